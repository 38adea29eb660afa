// The raycaster window: camera, clipping box, pre-filter window, ray mode and
// post-filter controls over the background render job, with the rendered
// image on top. The window owns no rendering: every control change becomes
// one view request for the render job, whose render-done notice comes back
// to RenderDone on the user-interface thread. The window is wiring: what a
// control change means is its model's (gui/model/raycaster_model.h).
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "gui/model/raycaster_model.h"
#include "gui/qt/anchors.h"
#include "platform/image.h"
#include "setup/raycast_state.h"

class QCheckBox;
class QComboBox;
class QFileDialog;
class QFrame;
class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;
class QSlider;
class QTabWidget;

namespace varnock {
class IniFile;
}

// The image control: shows the window's 24-bit bitmap at its top-left corner.
class TRaycastImage : public QWidget {
  Q_OBJECT

 public:
  explicit TRaycastImage(QWidget* parent = nullptr);

  // The bitmap that ShowRaycast draws into and the export saves.
  varnock::Rgb24Image& Bitmap() { return bitmap_; }
  const varnock::Rgb24Image& Bitmap() const { return bitmap_; }
  // Takes the bitmap's current content to the screen.
  void BitmapChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  varnock::Rgb24Image bitmap_;
  QImage shown_;
};

class TVVForm : public QWidget {
  Q_OBJECT

 public:
  explicit TVVForm(QWidget* parent = nullptr);
  ~TVVForm() override;

  // Turns the control positions into one view request and hands it to the
  // render job (only while the window is visible); sets the saturation and
  // refreshes every label.
  void ApplyView();
  // Puts every control back to the initial configuration, first copying the
  // render job's last rendered view into it when take_snapshot is true.
  void ResetToConfig(bool take_snapshot);
  // The export dialog's folder, section PATH key export_raycast_path.
  void ReadSettings(const varnock::IniFile& ini);
  [[nodiscard]] int WriteSettings(varnock::IniFile& ini);

  // The render-done message (also posted by the window to itself with
  // lparam 0 to redraw the last image): draws the front image with the
  // overlays; a non-zero lparam is the render time shown in the caption.
  void RenderDone(int wparam, uint32_t lparam);
  // Gamma and display mode to the render job, then a redraw.
  void PostFilterChanged();
  // Queues a RenderDone(0, 0) on the user-interface thread.
  void PostRedraw();

  // Power-curve track bars: fine steps at the low end of the range.
  static int PowerBarValue(const QSlider* bar);
  static void SetPowerBarPosition(QSlider* bar, int value);
  // A track bar's range and position.
  static varnock::BarState BarStateOf(const QSlider* bar);

  // The pop-up menu's "Export image": dialog, extension, overwrite question.
  void ExportImage();
  // The same after the dialog, for a chosen file name; returns 0 when a file
  // was written, else 1.
  [[nodiscard]] int ExportImageTo(const QString& chosen_name);
  QString ExportFolder() const { return export_folder_; }

  // Observation points for tests and tools: how many requests the window has
  // handed to the render job (and the last of them), and how many redraws
  // RenderDone has done (renders and self-posted redraws alike).
  int SubmittedRequests() const { return model_.SubmittedRequests(); }
  const varnock::RaycastRequest& LastSubmittedRequest() const {
    return model_.LastSubmittedRequest();
  }
  int Redraws() const { return redraws_; }
  // Render-done notices received from the render job (finished renders).
  int RendersReceived() const { return renders_received_; }
  // The request of the render whose render-done notice arrived last (all
  // zero before the first). Notices arrive in render order, so once this
  // equals the last submitted request (a request unlike the ones before it),
  // no notice for an earlier render is still on its way.
  const varnock::RaycastRequest& LastNoticedRender() const { return last_noticed_render_; }

  // Controls, named as on the form.
  QGroupBox* GBimg = nullptr;
  TRaycastImage* img = nullptr;
  QTabWidget* PC1 = nullptr;
  QWidget* TSprefilter = nullptr;
  QWidget* TSclipping = nullptr;
  QWidget* TScamera = nullptr;
  QWidget* TSmode = nullptr;
  QWidget* TSpostfilter = nullptr;
  QLabel* LblTrs = nullptr;
  QSlider* TBtrs = nullptr;
  QLabel* LblCut = nullptr;
  QSlider* TBcut = nullptr;
  QLabel* LblXlim = nullptr;
  QSlider* TBclXmin = nullptr;
  QSlider* TBclXmax = nullptr;
  QLabel* LblYlim = nullptr;
  QSlider* TBclYmin = nullptr;
  QSlider* TBclYmax = nullptr;
  QLabel* LblZlim = nullptr;
  QSlider* TBclZmin = nullptr;
  QSlider* TBclZmax = nullptr;
  QLabel* LblCxa = nullptr;
  QSlider* TBcXa = nullptr;
  QLabel* LblCya = nullptr;
  QSlider* TBcYa = nullptr;
  QLabel* LblCza = nullptr;
  QSlider* TBcZa = nullptr;
  QLabel* LblCscl = nullptr;
  QSlider* TBcScl = nullptr;
  QLabel* LblCxpos = nullptr;
  QSlider* TBcXpos = nullptr;
  QSlider* TBcZpos = nullptr;
  QLabel* LblMode = nullptr;
  QComboBox* CBmode = nullptr;
  QLabel* LblMdTrs = nullptr;
  QSlider* TBmdTrs = nullptr;
  QLabel* LblMdDepth = nullptr;
  QSlider* TBmdDepth = nullptr;
  QLabel* LblGma = nullptr;
  QSlider* TBgma = nullptr;
  QLabel* LblPfSat = nullptr;
  QSlider* TBpfSat = nullptr;
  QCheckBox* CBpfSatFix = nullptr;
  QLabel* LblPfMode = nullptr;
  QComboBox* CBpfMode = nullptr;
  QCheckBox* CBdbnd = nullptr;
  QCheckBox* CBxyz = nullptr;
  QLabel* LblCore = nullptr;
  QComboBox* CBcore = nullptr;
  QPushButton* BtnRst = nullptr;
  QMenu* PMimg = nullptr;
  QAction* MIexport = nullptr;
  QAction* MIresetView = nullptr;
  QAction* MIresetConfig = nullptr;

 signals:
  // RenderDone has drawn the front image into the image control (emitted
  // before the control repaints).
  void ImageShown();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class RenderNotice;

  void CreatePages();
  void CreatePreFilterPage();
  void CreateClippingPage();
  void CreateCameraPage();
  void CreateModePage();
  void CreatePostFilterPage();
  void CreateBottomStrip();
  void ConnectEvents();
  void FillCoreList();
  // The track bars in the order of varnock::RaycastBar.
  std::vector<QSlider*> AllBars() const;
  QSlider* Bar(varnock::RaycastBar bar) const;
  // Places the image box, the page control and the bottom strip for the
  // design size and anchors them, so that they follow the window.
  void PlaceAtDesignSize();
  // Side-by-side bars and the bars stretched across a page follow the page
  // control's width.
  void LayoutPageControls();

  // What the model reads.
  varnock::RaycastControls ReadControls() const;
  varnock::CameraBars ReadCameraBars() const;
  void ShowLabels(const varnock::RaycastLabels& labels);
  // The power-curve bars reach up to the volume diagonal of the setup.
  void FollowVolumeDiagonal();
  void ResetToDefaultView();
  void imgMouseDown(QMouseEvent* event);
  void imgMouseMove(QMouseEvent* event);
  void imgMouseUp(QMouseEvent* event);
  void FormMouseWheel(int wheel_delta);
  void TrackBarEscape(QSlider* bar);

  varnock::RaycasterModel model_;

  QWidget* strip_ = nullptr;
  TAnchors anchors_;
  std::unique_ptr<RenderNotice> notice_;
  QString export_folder_;

  int redraws_ = 0;
  int renders_received_ = 0;
  varnock::RaycastRequest last_noticed_render_{};
  int last_image_width_ = -1;
  int last_image_height_ = -1;
  bool placed_ = false;
  bool render_job_started_ = false;
};

extern TVVForm* VVForm;
