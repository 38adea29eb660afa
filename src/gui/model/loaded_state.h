// What the main window shows of what is loaded: the window title with the
// setup or volume file and a mark for setup changes not yet saved, the note
// of the reconstruction method when it is not one of the volume modes, and
// the status text of "Find axis".
#pragma once

#include <string>

#include "gui/model/setup_edits.h"
#include "setup/engine_data.h"

namespace varnock {

// The window's caption alone when nothing is loaded; else the caption, " - "
// and the file name, followed by " *" while the setup has changes that are
// not saved: "Varnock tool by Dremholt - head.ini *".
std::string MainWindowTitle(const std::string& file_name, bool modified);

// The setup values the edits set, as the edits show them: two setups with
// equal values here save the same geometry, volume and filter keys.
struct SetupEditValues {
  GeometryEdits geometry;
  int vol_mode = 0;
  FilterEdits filter;
  bool operator==(const SetupEditValues&) const = default;
};
SetupEditValues SetupEditValuesOf(const BackprojectionSetup& setup);

// The note beside the volume mode when the setup reconstructs with the FDK
// method, naming its ramp window (and the cut-off when below Nyquist):
// "FDK method, hann window" or "FDK method, hann window, cut-off 0.80";
// empty for the ray- and voxel-driven modes.
std::string MethodNote(const BackprojectionSetup& setup);

}  // namespace varnock
