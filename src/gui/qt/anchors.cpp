/*
 * Shifts or stretches child widgets by the change in their parent's size since each was last
 * placed. Place stores the new size each time, so repeating a call with the same size changes
 * nothing.
 */
#include "gui/qt/anchors.h"

#include <QWidget>
#include <algorithm>

void TAnchors::Add(QWidget* child, int edges, QSize parent_size) {
  if (!parent_size.isValid()) parent_size = child->parentWidget()->size();
  anchored_.push_back({child, edges, parent_size});
}

// When the parent grows from 200 to 230 wide, a child anchored left and right widens by 30 and one
// anchored right only moves by 30.
void TAnchors::Place(Anchored& a, QSize size) {
  const int dw = size.width() - a.placed_for.width();
  const int dh = size.height() - a.placed_for.height();
  a.placed_for = size;
  if (dw == 0 && dh == 0) return;
  QRect r = a.child->geometry();
  if (a.edges & kRight) {
    if (a.edges & kLeft) {
      r.setWidth(std::max(r.width() + dw, 0));
    } else {
      r.translate(dw, 0);
    }
  }
  if (a.edges & kBottom) {
    if (a.edges & kTop) {
      r.setHeight(std::max(r.height() + dh, 0));
    } else {
      r.translate(0, dh);
    }
  }
  a.child->setGeometry(r);
}

void TAnchors::Follow() {
  for (Anchored& a : anchored_) Place(a, a.child->parentWidget()->size());
}

void TAnchors::FollowFor(const QWidget* parent, QSize size) {
  for (Anchored& a : anchored_) {
    if (a.child->parentWidget() == parent) Place(a, size);
  }
}

QSize TAnchors::PlacedFor(const QWidget* parent) const {
  for (const Anchored& a : anchored_) {
    if (a.child->parentWidget() == parent) return a.placed_for;
  }
  return parent->size();
}
