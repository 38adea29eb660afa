// The About box: program name, version, date and author with two links.
// Borderless and modal; Esc or a click anywhere but on a link closes it.
#pragma once

#include <QDialog>
#include <QLabel>

class QFrame;

// A label that reports clicks and the mouse entering and leaving it.
class TClickLabel : public QLabel {
  Q_OBJECT

 public:
  explicit TClickLabel(const QString& text, QWidget* parent = nullptr);

 signals:
  void Clicked();
  void MouseEnter();
  void MouseLeave();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
};

// A panel with a raised outer bevel, a border and a lowered inner bevel that
// reports clicks.
class TBevelPanel : public QWidget {
  Q_OBJECT

 public:
  explicit TBevelPanel(QWidget* parent = nullptr);

 signals:
  void Clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

class TAForm : public QDialog {
  Q_OBJECT

 public:
  explicit TAForm(QWidget* parent = nullptr);

  // The address of the project's web page, opened by a click on the site link.
  static const char kProjectPage[];

  void FormKeyPress(QKeyEvent* event);
  void CloseClick();  // the picture, the panels and every label but the links
  void Label7Click();
  void Label10Click();
  void Label7MouseEnter() { SetLinkHighlight(Label7, true); }
  void Label7MouseLeave() { SetLinkHighlight(Label7, false); }
  void Label10MouseEnter() { SetLinkHighlight(Label10, true); }
  void Label10MouseLeave() { SetLinkHighlight(Label10, false); }
  static void SetLinkHighlight(QLabel* label, bool on);

  TBevelPanel* Panel1 = nullptr;
  TClickLabel* Image1 = nullptr;
  TBevelPanel* Panel2 = nullptr;
  TClickLabel* Label1 = nullptr;
  QFrame* Shape1 = nullptr;
  TClickLabel* Label8 = nullptr;
  TClickLabel* Label3 = nullptr;
  QFrame* Shape2 = nullptr;
  TClickLabel* Label4 = nullptr;
  TClickLabel* Label6 = nullptr;
  TClickLabel* Label5 = nullptr;
  TClickLabel* Label7 = nullptr;
  TClickLabel* Label9 = nullptr;
  TClickLabel* Label10 = nullptr;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // The steps of construction.
  void CreateLogoPanel();
  void CreateTitleLines(const QFont& font);
  void CreateAuthorLines(const QFont& font);
  void ConnectClicks();
};

extern TAForm* AForm;

// The program's logo, width x height pixels.
QPixmap DrawLogo(int width, int height);
