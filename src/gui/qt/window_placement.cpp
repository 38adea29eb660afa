#include "gui/qt/window_placement.h"

#include <QApplication>
#include <QMainWindow>
#include <QScreen>
#include <QWidget>
#include <algorithm>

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
  if (!over.isValid()) return;
  MoveOnScreen(window, over.center() - QPoint(outer.width() / 2, outer.height() / 2));
}

void MoveOnScreen(QWidget* window, QPoint at) {
  // The whole window on the screen it opens on: its title bar never above
  // the top, its bottom never below the taskbar (as far as the screen holds
  // it; the top-left corner comes first).
  const QSize outer = window->frameGeometry().size();
  const QScreen* screen =
      QGuiApplication::screenAt(at + QPoint(outer.width() / 2, outer.height() / 2));
  if (screen == nullptr) screen = window->screen();
  if (screen != nullptr) {
    const QRect room = screen->availableGeometry();
    at.setX(std::max(room.left(), std::min(at.x(), room.right() + 1 - outer.width())));
    at.setY(std::max(room.top(), std::min(at.y(), room.bottom() + 1 - outer.height())));
  }
  window->move(at);
}
