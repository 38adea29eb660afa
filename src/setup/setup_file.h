// The setup file (an INI file) and the setup record: clamped key readers,
// reading a whole file, saving, closing the loaded data.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ini_file.h"

namespace varnock {

// A missing key or a text that is not a number gives the default; the value
// is then clamped to [min, max], compared in single precision.
float ReadRealKey(const IniFile& ini, const std::string& section, const std::string& key,
                  double default_value, double min, double max);
// A missing key or a text that is not an integer gives the default; then clamped.
int32_t ReadIntKey(const IniFile& ini, const std::string& section, const std::string& key,
                   int32_t default_value, int32_t min, int32_t max);

// Reads every key (setup/setup_keys.h) into the setup record, the slice
// viewer state and the raycaster's view state; setup_folder resolves a
// relative image folder.
void ReadSetupFile(const IniFile& ini, const std::string& setup_folder);
// The RAYCASTER keys only, under the display token.
void ReadRaycasterKeys(const IniFile& ini);
// 0, or 1 when a key could not be written.
[[nodiscard]] int WriteRaycasterKeys(IniFile& ini);

// Saves the setup record into setup_file (new_file empty) or, for save-as,
// copies setup_file to new_file first and then writes there. Returns 0 when
// written, 1 when nothing (or not everything) was written; setup_file then
// stays as it was.
[[nodiscard]] int SaveSetup(int ask_overwrite, const std::string& new_file = std::string());

// Frees the projections and, when ask is nonzero and a setup file is present,
// offers to save it.
void CloseSetupData(int ask);

// 1 when setup_file is not empty and the file exists.
[[nodiscard]] int SetupFilePresent();

// Clears the projection count and working data and empties setup_file, path
// and mask, freeing nothing.
void ForgetSetup();

// Volume diagonal for an edge of vol_size voxels: ceil(sqrt(3 vol_size^2)).
int32_t VolumeDiagonal(int32_t vol_size);

}  // namespace varnock
