/*
 * Passes exceptions from event handlers to an error box, and creates and deletes the program's
 * four windows through their global pointers. Creation order matters because TAForm receives the
 * finished MForm.
 */
#include "gui/qt/program.h"

#include <QMessageBox>
#include <exception>

#include "gui/qt/ab_form.h"
#include "gui/qt/main_form.h"
#include "gui/qt/pvi_form.h"
#include "gui/qt/vv_form.h"

VarnockApplication::VarnockApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool VarnockApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    ShowErrorBox(QString::fromLocal8Bit(error.what()));
  } catch (...) {
    ShowErrorBox(QString());
  }
  return false;
}

void ShowErrorBox(const QString& message) {
  QMessageBox::critical(nullptr, QApplication::applicationName(), message);
}

void CreateProgramWindows(int processor_count) {
  MForm = new TMForm(nullptr, processor_count);
  PVForm = new TPVForm();
  VVForm = new TVVForm();
  AForm = new TAForm(MForm);
}

void DestroyProgramWindows() {
  // Reverse order of creation: AForm was given MForm, so it goes while MForm still exists.
  delete AForm;
  AForm = nullptr;
  delete VVForm;
  VVForm = nullptr;
  delete PVForm;
  PVForm = nullptr;
  delete MForm;
  MForm = nullptr;
}
