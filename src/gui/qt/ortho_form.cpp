/*
 * Draws three perpendicular planes through one shared point of the volume and keeps them in step.
 * Clicks and wheel steps change model_, then Refresh() renders the planes under a read lock and
 * updates pictures, cross-hairs, captions and labels. Right drags go to the TSliceLook instead,
 * which holds the window/level and calls Refresh() itself while this form is visible. MouseOver()
 * works with the size that Refresh() last gave model_, and clears the readout when the volume has
 * another size by then.
 */
#include "gui/qt/ortho_form.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QStatusBar>
#include <QVBoxLayout>
#include <cmath>

#include "gui/qt/image_box.h"
#include "gui/qt/slice_look.h"
#include "setup/slice_state.h"

using varnock::OrthoPlane;

namespace {

constexpr OrthoPlane kPlanes[3] = {OrthoPlane::kAxial, OrthoPlane::kCoronal, OrthoPlane::kSagittal};

QString CaptionOf(OrthoPlane plane, int index) {
  switch (plane) {
    case OrthoPlane::kAxial:
      return QString("Axial (z = %1)").arg(index);
    case OrthoPlane::kCoronal:
      return QString("Coronal (y = %1)").arg(index);
    case OrthoPlane::kSagittal:
      break;
  }
  return QString("Sagittal (x = %1)").arg(index);
}

// Floors before the cast, because a plain cast rounds toward zero: -0.3 becomes -1 here and
// MouseOver() rejects it, where a cast alone would give pixel 0.
varnock::PixelIndex PixelOf(QPointF image_point) {
  return {static_cast<int>(std::floor(image_point.x())),
          static_cast<int>(std::floor(image_point.y()))};
}

}  // namespace

TOrthoForm::TOrthoForm(TSliceLook* look, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      look_(look) {
  setWindowTitle("Orthogonal views");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(4, 4, 4, 0);
  auto* grid = new QGridLayout();
  outer->addLayout(grid, 1);
  const QString tip =
      "Click: move the point; wheel: step through the planes; Ctrl+wheel: zoom;\n"
      "middle button: pan; F or right click: fit; right drag: window/level";
  for (int p = 0; p < 3; ++p) {
    auto* box = new QGroupBox(this);
    auto* inner = new QVBoxLayout(box);
    inner->setContentsMargins(4, 2, 4, 4);
    Caption[p] = new QLabel(CaptionOf(kPlanes[p], 0), box);
    inner->addWidget(Caption[p]);
    Plane[p] = new TImageBox(box);
    Plane[p]->setObjectName(QString("Plane%1").arg(p));
    Plane[p]->setMinimumSize(200, 200);
    Plane[p]->SetViewControls(true);
    Plane[p]->SetWheelSteps(true);
    Plane[p]->setToolTip(tip);
    inner->addWidget(Plane[p], 1);
    // Fills the grid row by row: p = 0, 1, 2 land in cells (0,0), (0,1) and (1,0), which leaves
    // (1,1) for the side panel.
    grid->addWidget(box, p / 2, p % 2);
    connect(Plane[p], &TImageBox::Clicked, this, [this, p](QPointF at) {
      model_.ClickAt(kPlanes[p], PixelOf(at));
      Refresh();
    });
    connect(Plane[p], &TImageBox::WheelStepped, this, [this, p](int steps) {
      // Away from the user goes up the axis.
      model_.Step(kPlanes[p], steps);
      Refresh();
    });
    connect(Plane[p], &TImageBox::ViewChanged, this, [this, p] { ShareView(p); });
    // No Refresh() here: DragWindow() ends in TSliceLook::WindowChanged(), which refreshes this
    // form when it is visible.
    connect(Plane[p], &TImageBox::RightDragged, this,
            [this](QPoint delta, bool finished) { look_->DragWindow(delta, finished); });
    connect(Plane[p], &TImageBox::MouseMovedOver, this,
            [this, p](QPointF at) { MouseOver(p, at); });
    connect(Plane[p], &TImageBox::MouseLeft, this, [this] { SBreadout->clear(); });
  }
  auto* side = new QWidget(this);
  auto* side_layout = new QVBoxLayout(side);
  CBfit = new QCheckBox("Fit", side);
  CBfit->setObjectName("CBfit");
  CBfit->setChecked(true);
  LblPoint = new QLabel(side);
  LblWindow = new QLabel(side);
  LblWindow->setObjectName("LblWindow");
  auto* hint = new QLabel(tip, side);
  hint->setWordWrap(true);
  side_layout->addWidget(CBfit);
  side_layout->addWidget(LblPoint);
  side_layout->addWidget(LblWindow);
  side_layout->addWidget(hint);
  side_layout->addStretch(1);
  grid->addWidget(side, 1, 1);
  connect(CBfit, &QCheckBox::toggled, this, [this](bool on) {
    for (TImageBox* plane : Plane) plane->SetFit(on);
  });

  SB = new QStatusBar(this);
  SB->setSizeGripEnabled(true);
  SBreadout = new QLabel(SB);
  SBreadout->setObjectName("SBreadout");
  SB->addWidget(SBreadout, 1);
  outer->addWidget(SB);

  // CBfit was checked before its toggled signal was connected, so the planes have to be put into
  // the fit state directly.
  for (TImageBox* plane : Plane) plane->SetFit(true);
  resize(560, 560);
}

// Copies the view of the plane that changed to the other two. A fitted source passes on the fit
// state rather than its scale and offset, so each plane fits its own box.
void TOrthoForm::ShareView(int from) {
  const TImageBox* source = Plane[from];
  for (int p = 0; p < 3; ++p) {
    if (p == from) continue;
    if (source->Fit()) {
      Plane[p]->SetFit(true);
    } else {
      Plane[p]->SetScaleAndOffset(source->View().Scale(), source->View().Offset());
    }
  }
  if (CBfit->isChecked() != source->Fit()) {
    // Without the blocker, toggled would call SetFit() on all three planes, the source included,
    // while its view is being shared.
    const QSignalBlocker block(CBfit);
    CBfit->setChecked(source->Fit());
  }
}

void TOrthoForm::Refresh() {
  varnock::GreyPicture pictures[3];
  int n = 0;
  {
    // The lock covers the size and all three renderings, so they come from one state of the
    // volume; it is released before the widgets are touched.
    const varnock::VolumeReadLock lock(TSliceLook::FdkMethod());
    n = lock.Samples().n;
    if (n <= 0) return;
    model_.SetSize(n);
    varnock::GreyMap map;
    varnock::BuildGreyMap(varnock::SliceThreshold(), varnock::SliceGamma(), look_->Window(), &map);
    for (int p = 0; p < 3; ++p) {
      varnock::RenderOrthoPlane(lock.Samples(), kPlanes[p], model_.Point(), map, &pictures[p]);
    }
  }
  const varnock::VoxelIndex point = model_.Point();
  for (int p = 0; p < 3; ++p) {
    Plane[p]->SetPicture(
        GreyQImage(pictures[p].width, pictures[p].height, pictures[p].grey.data()));
    const varnock::PixelIndex cross = varnock::OrthoPixelOf(kPlanes[p], point);
    // A pixel index names the pixel's corner, so half a pixel more puts the cross at its middle:
    // pixel 10 is marked at 10.5.
    Plane[p]->SetCrossHair(true, QPointF(cross.x + 0.5, cross.y + 0.5));
    Caption[p]->setText(CaptionOf(kPlanes[p], model_.PlaneIndex(kPlanes[p])));
  }
  LblPoint->setText(
      QString("Point (%1, %2, %3) of %4^3").arg(point.x).arg(point.y).arg(point.z).arg(n));
  const varnock::WindowLevel& window = look_->Window();
  LblWindow->setText(window.on ? QString("Window/level: W %1, L %2")
                                     .arg(window.width, 0, 'g', 6)
                                     .arg(window.level, 0, 'g', 6)
                               : QString("Window/level: off (threshold and gamma)"));
}

void TOrthoForm::MouseOver(int plane, QPointF image_point) {
  const int n = model_.Size();
  const varnock::PixelIndex pixel = PixelOf(image_point);
  if (n <= 0 || pixel.x < 0 || pixel.y < 0 || pixel.x >= n || pixel.y >= n) {
    SBreadout->clear();
    return;
  }
  const varnock::VoxelIndex voxel = varnock::OrthoVoxelAt(kPlanes[plane], model_.Point(), pixel);
  const varnock::VolumeReadLock lock(TSliceLook::FdkMethod());
  const varnock::VolumeSamples& s = lock.Samples();
  // The volume may have been replaced since the last Refresh(); voxel was computed for size n and
  // could lie outside a smaller one.
  if (s.n != n) {
    SBreadout->clear();
    return;
  }
  SBreadout->setText(QString::fromStdString(
      varnock::VoxelReadout(voxel, s.Value(voxel.x, voxel.y, voxel.z), s.Attenuation())));
}
