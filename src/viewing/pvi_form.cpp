/*
 * Creates the projection viewer's window: a titled tool window that stays on top of others.
 */
#include "viewing/pvi_form.h"

TPVForm* PVForm = nullptr;

TPVForm::TPVForm(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
  setWindowTitle("Projection image viewer");
}

TPVForm::~TPVForm() = default;

void TPVForm::RefreshProjectionViewer() {}

void TPVForm::FitToProjectionSize(int, int) {}
