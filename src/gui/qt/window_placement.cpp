#include "gui/qt/window_placement.h"

#include <QApplication>
#include <QMainWindow>
#include <QScreen>
#include <QWidget>

namespace {

// The program's main window while it is on screen: the tool windows are
// created without an owner, yet first appear centred on it.
const QWidget* ShownMainWindow(const QWidget* except) {
  for (const QWidget* top : QApplication::topLevelWidgets()) {
    if (top != except && top->isVisible() && qobject_cast<const QMainWindow*>(top) != nullptr)
      return top;
  }
  return nullptr;
}

}  // namespace

void CentreOnMainWindow(QWidget* window) {
  if (window->testAttribute(Qt::WA_Moved)) return;
  QRect over;
  if (window->parentWidget() != nullptr) {
    over = window->parentWidget()->window()->frameGeometry();
  } else if (const QWidget* main_window = ShownMainWindow(window)) {
    over = main_window->frameGeometry();
  } else if (QScreen* screen = window->screen()) {
    over = screen->availableGeometry();
  }
  const QSize outer = window->frameGeometry().size();
  if (over.isValid()) window->move(over.center() - QPoint(outer.width() / 2, outer.height() / 2));
}
