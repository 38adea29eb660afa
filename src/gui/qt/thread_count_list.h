// The thread-count lists of the main window and the raycaster window.
#pragma once

#include <QStringList>

class QComboBox;

// "1 thread", "2 threads", ... up to `processors` threads.
QStringList ThreadCountItems(int processors);
// Fills list with one entry per processor and selects the last (all of them).
void FillThreadCountList(QComboBox* list, int processors);
