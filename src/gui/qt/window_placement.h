// Where the tool windows first appear.
#pragma once

class QPoint;
class QWidget;

// Moves window so that it is centred on its owner, else on the program's main
// window while that is on screen, else on its screen. A window the user (or
// the program) has already moved stays where it is.
void CentreOnMainWindow(QWidget* window);

// Moves window's top-left corner (frame included) to `at`, or as near to it
// as keeps the whole window on the screen it opens on.
void MoveOnScreen(QWidget* window, QPoint at);
