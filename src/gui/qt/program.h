// Start and end of the desktop program: the application with its error box
// and the four windows, created in their fixed order.
#pragma once

#include <QApplication>

class VarnockApplication : public QApplication {
 public:
  VarnockApplication(int& argc, char** argv);
  // An error escaping an event handler is shown in the error box; the
  // program goes on.
  bool notify(QObject* receiver, QEvent* event) override;
};

// The standard error box with the error's message (empty when it has none).
void ShowErrorBox(const QString& message);

// Creates MForm, PVForm, VVForm and AForm in this order; processor_count 0
// asks the system.
void CreateProgramWindows(int processor_count = 0);
// Destroys the four windows (the raycaster window stops its render threads).
void DestroyProgramWindows();
// Stops and waits for every thread of the program: the job thread with the
// workers of its job, and the raycaster's render threads. For an end that
// destroys no window: when the display goes away, the window system ends the
// process with exit() from inside the event loop, and the threads must be
// gone before the records they use are destroyed.
void StopProgramWorkers();
