/*
 * Saves a picture under a name derived from the chosen one, asking before an existing file is
 * replaced and reporting a failed write in a message box. The name used goes back through *name in
 * every outcome, declined and failed included.
 */
#include "gui/qt/picture_saving.h"

#include <QMessageBox>

#include "gui/model/program_settings.h"
#include "gui/qt/ui_hooks.h"
#include "platform/files.h"

PictureSaved SavePicture(QWidget* parent, const std::string& chosen, const QString& failure_caption,
                         const std::function<int(const std::string&)>& write, std::string* name) {
  *name = varnock::ImageSaveName(chosen);
  if (varnock::FileExists(*name) &&
      !Hooks().ask_yes_no(parent, "File already exists! Owerwrite?", "Overwrite file ...",
                          QMessageBox::Warning)) {
    return PictureSaved::kDeclined;
  }
  if (write(*name) != 0) {
    Hooks().show_message(parent, "Saving the image failed!\n" + QString::fromStdString(*name),
                         failure_caption, QMessageBox::Warning);
    return PictureSaved::kFailed;
  }
  return PictureSaved::kWritten;
}
