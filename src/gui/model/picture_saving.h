// Saving a picture under a file name the user chose, for the main window's
// slice pictures and the raycaster's image: ".bmp" added to a name without an
// extension, an existing file overwritten only after a Yes to "File already
// exists! Owerwrite?", and a write that fails reported in a warning box.
#pragma once

#include <functional>
#include <string>

namespace varnock {

// The message boxes a window shows; all with the warning icon.
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Yes and No buttons; true for Yes.
  virtual bool AskWarning(const std::string& text, const std::string& caption) = 0;
  // An OK button.
  virtual void ShowWarning(const std::string& text, const std::string& caption) = 0;
};

enum class PictureSaved {
  kDeclined,  // the file exists and the user said No: nothing written
  kFailed,    // the write failed (reported to the user)
  kWritten,
};

// write(name) writes the picture and returns 0, or 1 when it failed. *name
// gets the name used. failure_caption: the caption of the warning box, whose
// text is "Saving the image failed!" and the name on a line of its own.
PictureSaved SavePicture(const std::string& chosen, const std::string& failure_caption,
                         const std::function<int(const std::string&)>& write, MessageBoxes& boxes,
                         std::string* name);

}  // namespace varnock
