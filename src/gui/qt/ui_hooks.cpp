/*
 * Supplies the default user-interface hooks and holds the one set in use. Code looks the set up
 * through Hooks() at each call, so a function assigned there takes effect at once, also for
 * HookMessageBoxes, which passes the model's warnings on as QString.
 */
#include "gui/qt/ui_hooks.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>

namespace {

UiHooks DefaultHooks() {
  UiHooks hooks;
  hooks.run_file_dialog = [](QFileDialog& dialog) -> std::optional<QString> {
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    // Cancelling, an empty selection and an empty name all give no value, so a returned name is
    // not empty.
    if (files.isEmpty() || files.front().isEmpty()) return std::nullopt;
    return files.front();
  };
  hooks.ask_yes_no = [](QWidget* parent, const QString& text, const QString& caption,
                        QMessageBox::Icon icon) {
    QMessageBox box(icon, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
    // Closing the box without choosing Yes counts as No.
    return box.exec() == QMessageBox::Yes;
  };
  hooks.show_message = [](QWidget* parent, const QString& text, const QString& caption,
                          QMessageBox::Icon icon) {
    QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
    box.exec();
  };
  hooks.run_modal = [](QDialog& dialog) { return dialog.exec(); };
  hooks.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return hooks;
}

}  // namespace

UiHooks& Hooks() {
  // Built on the first call, so initialisation order between files does not matter.
  static UiHooks hooks = DefaultHooks();
  return hooks;
}

void ResetUiHooks() {
  Hooks() = DefaultHooks();
}

bool HookMessageBoxes::AskWarning(const std::string& text, const std::string& caption) {
  return Hooks().ask_yes_no(parent_, QString::fromStdString(text), QString::fromStdString(caption),
                            QMessageBox::Warning);
}

void HookMessageBoxes::ShowWarning(const std::string& text, const std::string& caption) {
  Hooks().show_message(parent_, QString::fromStdString(text), QString::fromStdString(caption),
                       QMessageBox::Warning);
}
