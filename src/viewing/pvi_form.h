// The projection viewer: one loaded projection at a time, original or
// filtered, at one screen pixel per image pixel.
#pragma once

#include <QWidget>

class TPVForm : public QWidget {
  Q_OBJECT

 public:
  explicit TPVForm(QWidget* parent = nullptr);
  ~TPVForm() override;

  // Called after every setup load: new track bar range, window fitted to the
  // projection size, current projection drawn.
  void RefreshProjectionViewer();
  void FitToProjectionSize(int w, int h);
};

extern TPVForm* PVForm;
