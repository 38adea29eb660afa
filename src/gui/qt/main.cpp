// varnock: the desktop program for cone-beam CT reconstruction.
#include <cstdlib>
#include <exception>

#include "gui/qt/main_form.h"
#include "gui/qt/program.h"

int main(int argc, char** argv) {
  VarnockApplication app(argc, argv);
  try {
    QApplication::setApplicationName("Varnock");
    app.setQuitOnLastWindowClosed(false);
    CreateProgramWindows();
    // Registered after everything the threads use exists, so it runs before
    // any of that is destroyed at exit.
    std::atexit(StopProgramWorkers);
    QObject::connect(MForm, &TMForm::Closed, &app, &QApplication::quit, Qt::QueuedConnection);
    MForm->show();
    app.exec();
    DestroyProgramWindows();
  } catch (const std::exception& error) {
    ShowErrorBox(QString::fromLocal8Bit(error.what()));
  } catch (...) {
    ShowErrorBox(QString());
  }
  return 0;
}
