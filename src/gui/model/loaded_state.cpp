/*
 * Turns the loaded setup into what the main window shows: its title, its edit values and a note on
 * the method.
 */
#include "gui/model/loaded_state.h"

#include "engine/fdk.h"
#include "platform/text_format.h"

namespace varnock {

std::string MainWindowTitle(const std::string& file_name, bool modified) {
  std::string title = "Varnock tool by Dremholt";
  // Without a file name the modified mark is left out too.
  if (file_name.empty()) return title;
  title += " - " + file_name;
  if (modified) title += " *";
  return title;
}

SetupEditValues SetupEditValuesOf(const BackprojectionSetup& setup) {
  SetupEditValues values;
  values.geometry = GeometryEditsFromSetup(setup);
  values.vol_mode = setup.vol_mode;
  values.filter = FilterEditsFromSetup(setup);
  return values;
}

std::string MethodNote(const BackprojectionSetup& setup) {
  if (setup.method != 1) return std::string();
  std::string note = std::string("FDK method, ") +
                     FdkWindowName(static_cast<FdkWindow>(setup.fdk_window)) + " window";
  // A cut-off of 1 or more goes unmentioned; 0.8 adds ", cut-off 0.80".
  if (setup.fdk_cutoff < 1.0f) {
    note += ", cut-off " + FormatFixed(setup.fdk_cutoff, 2);
  }
  return note;
}

}  // namespace varnock
