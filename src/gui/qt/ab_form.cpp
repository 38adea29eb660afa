/*
 * Builds a fixed-size dialog from two bevelled panels holding labels that report clicks, and
 * connects nearly all of them to closing it. The construction steps depend on their order: each
 * panel exists before its labels, and all the labels exist before ConnectClicks uses them. Widgets
 * accept their mouse events, so one click gives one signal, from the topmost of them. The two link
 * labels call the open_url hook instead and change their look through SetLinkHighlight. The
 * position is worked out at each show, not at construction.
 */
#include "gui/qt/ab_form.h"

#include <qdrawutil.h>

#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyle>

#include "gui/qt/ui_hooks.h"
#include "gui/qt/window_placement.h"

// Starts null, and the constructor does not set it, so creating a TAForm alone leaves it null.
TAForm* AForm = nullptr;

const char TAForm::kProjectPage[] = "https://github.com/varnock/varnock";

namespace {

const char kMailAddress[] = "varnock@users.noreply.github.com";
// Only shown: a click opens kProjectPage, so the two must be changed together.
const char kSiteShown[] = "github.com/varnock/varnock";

// Sizes are in pixels because the labels are laid out at fixed pixel positions. Bold and italic
// are always set, so the base font's own styles do not carry over.
QFont SizedFont(const QFont& base, int pixels, bool bold = false, bool italic = false) {
  QFont font(base);
  font.setPixelSize(pixels);
  font.setBold(bold);
  font.setItalic(italic);
  return font;
}

}  // namespace

TClickLabel::TClickLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

// Accepting the press keeps it from passing to the panel and makes this label the one that
// receives the release.
void TClickLabel::mousePressEvent(QMouseEvent* event) {
  event->accept();
}

void TClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  // Taken here, so that the panel below does not see the click too.
  event->accept();
  // Dragging off the label before letting go cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit Clicked();
  }
}

void TClickLabel::enterEvent(QEnterEvent* event) {
  emit MouseEnter();
  QLabel::enterEvent(event);
}

void TClickLabel::leaveEvent(QEvent* event) {
  emit MouseLeave();
  QLabel::leaveEvent(event);
}

TBevelPanel::TBevelPanel(QWidget* parent) : QWidget(parent) {}

void TBevelPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPalette& pal = palette();
  // Raised outer bevel, a border of three pixels, lowered inner bevel.
  qDrawShadePanel(&painter, rect(), pal, false, 1);
  // The inset of 4 is one pixel of outer bevel plus three of border.
  qDrawShadePanel(&painter, rect().adjusted(4, 4, -4, -4), pal, true, 1);
}

void TBevelPanel::mousePressEvent(QMouseEvent* event) {
  event->accept();
}

// Clicks on the labels do not arrive here, since the labels accept them; this reports those on the
// bare panel.
void TBevelPanel::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() == Qt::LeftButton) emit Clicked();
}

// Positions follow the given size, but pen widths and the focus dot stay fixed in pixels. Later
// shapes cover earlier ones, so the cube hides the rays behind it. As with any QPixmap, the
// application object must exist first.
QPixmap DrawLogo(int width, int height) {
  QPixmap pixmap(width, height);
  pixmap.fill(QColor(24, 32, 48));
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 0, height);
  sky.setColorAt(0, QColor(30, 44, 72));
  sky.setColorAt(1, QColor(10, 14, 24));
  p.fillRect(pixmap.rect(), sky);
  // The focus, a fan of rays through the object and the detector below.
  const QPointF focus(width * 0.5, height * 0.10);
  const double detector_y = height * 0.86;
  const double detector_half = width * 0.42;
  // Partly transparent, so the rays grow brighter where they crowd together at the focus.
  QColor ray(255, 210, 90, 110);
  p.setPen(QPen(ray, 1.0));
  // Nine rays reach the detector from end to end, the fifth straight down: at width 100 they end
  // at x = 8, 18.5 and so on up to 92.
  for (int i = 0; i <= 8; ++i) {
    const double x = width * 0.5 - detector_half + i * detector_half / 4.0;
    p.drawLine(focus, QPointF(x, detector_y));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 230, 140));
  p.drawEllipse(focus, 3.0, 3.0);
  // The object: a voxel cube.
  const double s = width * 0.26;
  const QPointF c(width * 0.5, height * 0.55);
  QPainterPath front;
  front.addRect(QRectF(c.x() - s * 0.6, c.y() - s * 0.4, s, s));
  QPolygonF top;
  top << QPointF(c.x() - s * 0.6, c.y() - s * 0.4) << QPointF(c.x() - s * 0.2, c.y() - s * 0.8)
      << QPointF(c.x() + s * 0.8, c.y() - s * 0.8) << QPointF(c.x() + s * 0.4, c.y() - s * 0.4);
  QPolygonF side;
  side << QPointF(c.x() + s * 0.4, c.y() - s * 0.4) << QPointF(c.x() + s * 0.8, c.y() - s * 0.8)
       << QPointF(c.x() + s * 0.8, c.y() + s * 0.2) << QPointF(c.x() + s * 0.4, c.y() + s * 0.6);
  p.setPen(QPen(QColor(20, 40, 60), 1.0));
  p.setBrush(QColor(90, 170, 220));
  p.drawPath(front);
  p.setBrush(QColor(150, 210, 240));
  p.drawPolygon(top);
  p.setBrush(QColor(60, 120, 170));
  p.drawPolygon(side);
  // The detector with a few grey levels of a projection on it.
  for (int i = 0; i < 12; ++i) {
    // The strips brighten towards the middle and darken again: 60, 90 and so on to 210 at strips 5
    // and 6, then back to 60. Twelve strips of a sixth of the half width cover the detector
    // exactly.
    const int grey = 60 + (i < 6 ? i : 11 - i) * 30;
    p.fillRect(QRectF(width * 0.5 - detector_half + i * detector_half / 6.0, detector_y,
                      detector_half / 6.0, height * 0.05),
               QColor(grey, grey, grey));
  }
  return pixmap;
}

TAForm::TAForm(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  QFont font("Tahoma");
  font.setPixelSize(11);
  setFont(font);
  // The panels fill this exactly: 97 + 408 = 505 wide, each 159 high. Resizing a panel means
  // changing this too.
  setFixedSize(505, 159);
  setModal(true);
  CreateLogoPanel();
  CreateTitleLines(font);
  CreateAuthorLines(font);
  ConnectClicks();
}

void TAForm::CreateLogoPanel() {
  Panel1 = new TBevelPanel(this);
  Panel1->setGeometry(0, 0, 97, 159);
  Image1 = new TClickLabel(QString(), Panel1);
  // Centred in the panel: 15 + 67 + 15 = 97 and 13 + 133 + 13 = 159. The logo is drawn at the
  // label's size so that it is not cut off.
  Image1->setGeometry(15, 13, 67, 133);
  Image1->setPixmap(DrawLogo(67, 133));
}

void TAForm::CreateTitleLines(const QFont& font) {
  Panel2 = new TBevelPanel(this);
  Panel2->setGeometry(97, 0, 408, 159);

  Label1 = new TClickLabel("Varnock tool", Panel2);
  Label1->setGeometry(40, 9, 329, 25);
  Label1->setAlignment(Qt::AlignCenter);
  Label1->setFont(SizedFont(font, 21, true));

  // A plain QFrame ignores mouse events, so a click on this line passes to Panel2 and still closes
  // the box.
  Shape1 = new QFrame(Panel2);
  Shape1->setGeometry(11, 38, 387, 3);
  Shape1->setFrameShape(QFrame::HLine);
  Shape1->setFrameShadow(QFrame::Sunken);

  Label8 = new TClickLabel("V1.00", Panel2);
  Label8->setGeometry(172, 45, 49, 14);
  Label8->setAlignment(Qt::AlignCenter);
  Label8->setFont(SizedFont(font, 12, false, true));

  Label3 = new TClickLabel("14.4.2013 ", Panel2);
  Label3->setGeometry(322, 45, 75, 14);
  Label3->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  Label3->setFont(SizedFont(font, 12, false, true));

  Shape2 = new QFrame(Panel2);
  Shape2->setGeometry(11, 65, 387, 3);
  Shape2->setFrameShape(QFrame::HLine);
  Shape2->setFrameShadow(QFrame::Sunken);
}

void TAForm::CreateAuthorLines(const QFont& font) {
  auto lower_label = [&](const QString& text, int x, int y, const QFont& f) {
    auto* label = new TClickLabel(text, Panel2);
    label->setFont(f);
    // Must follow setFont, as the fitted size depends on the font. The label then covers just its
    // text, and clicks beside it go to the panel.
    label->adjustSize();
    label->move(x, y);
    return label;
  };
  const QFont f12 = SizedFont(font, 12);
  Label4 = lower_label("Author: ", 16, 99, f12);
  Label6 = lower_label("Dremholt", 80, 99, f12);
  Label5 = lower_label("E-mail: ", 16, 117, f12);
  Label7 = lower_label(kMailAddress, 80, 117, f12);
  Label9 = lower_label("www: ", 16, 135, f12);
  Label10 = lower_label(kSiteShown, 80, 136, font);
  for (QLabel* link : {static_cast<QLabel*>(Label7), static_cast<QLabel*>(Label10)}) {
    link->setCursor(Qt::PointingHandCursor);
    // Gives the links the same font and colour at the start as after the mouse has left them.
    SetLinkHighlight(link, false);
  }
}

// Labels keep their clicks from the panels, so each one needs its own connection; a label left out
// of this list would not react.
void TAForm::ConnectClicks() {
  // Every click closes the box except those on the two links.
  for (TClickLabel* label : {Image1, Label1, Label8, Label3, Label4, Label6, Label5, Label9}) {
    connect(label, &TClickLabel::Clicked, this, &TAForm::CloseClick);
  }
  connect(Panel1, &TBevelPanel::Clicked, this, &TAForm::CloseClick);
  connect(Panel2, &TBevelPanel::Clicked, this, &TAForm::CloseClick);
  connect(Label7, &TClickLabel::Clicked, this, &TAForm::Label7Click);
  connect(Label7, &TClickLabel::MouseEnter, this, &TAForm::Label7MouseEnter);
  connect(Label7, &TClickLabel::MouseLeave, this, &TAForm::Label7MouseLeave);
  connect(Label10, &TClickLabel::Clicked, this, &TAForm::Label10Click);
  connect(Label10, &TClickLabel::MouseEnter, this, &TAForm::Label10MouseEnter);
  connect(Label10, &TClickLabel::MouseLeave, this, &TAForm::Label10MouseLeave);
}

void TAForm::SetLinkHighlight(QLabel* label, bool on) {
  QFont f = label->font();
  f.setUnderline(on);
  label->setFont(f);
  QPalette pal = label->palette();
  // The normal colour comes from the application palette, not from a remembered value, so repeated
  // calls in either state do no harm.
  pal.setColor(QPalette::WindowText,
               on ? QColor(0, 0, 221) : QApplication::palette().color(QPalette::WindowText));
  label->setPalette(pal);
}

void TAForm::FormKeyPress(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) close();
}

// QDialog's own key handling is not called, so keys other than Esc, Enter included, do nothing
// here.
void TAForm::keyPressEvent(QKeyEvent* event) {
  FormKeyPress(event);
}

void TAForm::CloseClick() {
  close();
}

void TAForm::Label7Click() {
  // Uses the text on the label, so the address shown is the address opened.
  Hooks().open_url(QUrl(QStringLiteral("mailto:") + Label7->text()));
}

void TAForm::Label10Click() {
  Hooks().open_url(QUrl(QString::fromLatin1(kProjectPage)));
}

// Runs at each show, so the box follows a main window that has moved since.
void TAForm::showEvent(QShowEvent* event) {
  // Centred on the main window (the parent, or the window active at the call).
  QWidget* owner = parentWidget() ? parentWidget()->window() : QApplication::activeWindow();
  // Without a parent the active window could be this dialog itself; then, or with no window at
  // all, the position is left alone.
  if (owner != nullptr && owner != this) {
    const QRect frame = owner->frameGeometry();
    MoveOnScreen(this, frame.center() - QPoint(width() / 2, height() / 2));
  }
  QDialog::showEvent(event);
}
