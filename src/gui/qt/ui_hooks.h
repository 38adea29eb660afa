// The few places where the desktop program hands control to the user or to
// the desktop: file dialogs, message boxes, modal windows and opening
// documents. Each goes through a replaceable function so that the windows can
// be driven without a person in front of them.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "gui/model/picture_saving.h"

class QDialog;
class QFileDialog;
class QWidget;

struct UiHooks {
  // Shows the dialog modally; the chosen file, or nothing when cancelled.
  std::function<std::optional<QString>(QFileDialog& dialog)> run_file_dialog;
  // A Yes/No message box with the given icon; true for Yes.
  std::function<bool(QWidget* parent, const QString& text, const QString& caption,
                     QMessageBox::Icon icon)>
      ask_yes_no;
  // A message box with an OK button and the given icon.
  std::function<void(QWidget* parent, const QString& text, const QString& caption,
                     QMessageBox::Icon icon)>
      show_message;
  // Shows a dialog modally and returns its result.
  std::function<int(QDialog& dialog)> run_modal;
  // Hands a document or a link to the desktop's default handler.
  std::function<bool(const QUrl& url)> open_url;
};

// The hooks in use; every member is set (the defaults show the real thing).
UiHooks& Hooks();
// Puts every hook back to its default.
void ResetUiHooks();

// The model's warning boxes through the hooks, with parent as their owner.
class HookMessageBoxes : public varnock::MessageBoxes {
 public:
  explicit HookMessageBoxes(QWidget* parent) : parent_(parent) {}
  bool AskWarning(const std::string& text, const std::string& caption) override;
  void ShowWarning(const std::string& text, const std::string& caption) override;

 private:
  QWidget* parent_;
};
