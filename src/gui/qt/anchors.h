// Anchors as the form designer sets them: a child keeps its distances to the
// anchored edges of its parent when the parent changes size. Anchored to the
// left only (or to neither side) it keeps its place, to the right only it
// moves with the right edge, to both it stretches; the same for top and
// bottom. The windows list their anchored children once and let them follow
// whenever a parent has changed size.
#pragma once

#include <QSize>
#include <vector>

class QWidget;

class TAnchors {
 public:
  enum Edge { kLeft = 1, kTop = 2, kRight = 4, kBottom = 8 };

  // Anchors child, as it stands now, to the edges of its parent, whose size
  // it was placed for is parent_size (the parent's present size when empty).
  void Add(QWidget* child, int edges, QSize parent_size = QSize());

  // Every anchored child follows its parent's present size, in the order
  // they were added (so add a parent before the children anchored in it).
  void Follow();
  // The children of parent only, as for a parent of `size`; the next follow
  // to that size changes nothing.
  void FollowFor(const QWidget* parent, QSize size);
  // The size the children of parent were last placed for (its present size
  // when none is anchored).
  QSize PlacedFor(const QWidget* parent) const;

 private:
  struct Anchored {
    QWidget* child;
    int edges;
    QSize placed_for;  // the parent's size the child's geometry was made for
  };
  static void Place(Anchored& a, QSize size);
  std::vector<Anchored> anchored_;
};
