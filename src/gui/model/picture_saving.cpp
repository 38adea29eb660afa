/*
 * Asks, writes and reports in that order. *name is set before the first return, so the caller gets
 * the final name, any added extension included, even when the user declines or the write fails.
 */
#include "gui/model/picture_saving.h"

#include "gui/model/program_settings.h"
#include "platform/files.h"

namespace varnock {

PictureSaved SavePicture(const std::string& chosen, const std::string& failure_caption,
                         const std::function<int(const std::string&)>& write, MessageBoxes& boxes,
                         std::string* name) {
  *name = ImageSaveName(chosen);
  if (FileExists(*name) &&
      !boxes.AskWarning("File already exists! Owerwrite?", "Overwrite file ...")) {
    return PictureSaved::kDeclined;
  }
  if (write(*name) != 0) {
    boxes.ShowWarning("Saving the image failed!\n" + *name, failure_caption);
    return PictureSaved::kFailed;
  }
  return PictureSaved::kWritten;
}

}  // namespace varnock
