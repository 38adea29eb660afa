// Option helpers over CLI11. Numbers are read as the program reads typed
// numbers (ParseInt, ParseReal: blanks around ignored, either decimal
// separator), and a bad value is refused with a message that names the
// option and what it takes: "--threads: 0 not in 1..1024",
// "--size: 'ten' is not a whole number", "--mode: 'sideways' is not ray or voxel".
// Each helper sets its target only when the option is given, so the target's
// value before parsing is the default.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace varnock {

// --name TYPE, a whole number in low..high.
CLI::Option* AddIntOption(CLI::App* app, const std::string& name, int* value,
                          const std::string& type, int low, int high, const std::string& help);
// --name TYPE, any whole number (32 bits).
CLI::Option* AddIntOption(CLI::App* app, const std::string& name, int* value,
                          const std::string& type, const std::string& help);
// --name TYPE, any real number.
CLI::Option* AddRealOption(CLI::App* app, const std::string& name, double* value,
                           const std::string& type, const std::string& help);
// --name one of the words in choices; *index is the position of the word given.
CLI::Option* AddChoiceOption(CLI::App* app, const std::string& name, int* index,
                             const std::vector<std::string>& choices, const std::string& help);
// --name TYPE, a file name (not empty).
CLI::Option* AddPathOption(CLI::App* app, const std::string& name, std::string* value,
                           const std::string& type, const std::string& help);
// --name without a value.
CLI::Option* AddFlag(CLI::App* app, const std::string& name, bool* value, const std::string& help);

// The messages of the validators, for the tests: "" when text is accepted.
std::string CheckWholeNumber(const std::string& text, int low, int high);
std::string CheckChoice(const std::string& text, const std::vector<std::string>& choices);

}  // namespace varnock
