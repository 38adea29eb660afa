/*
 * Creates the raycaster window as a titled Qt tool window that stays above other windows; the
 * global pointer starts out null.
 */
#include "raycaster/vv_form.h"

#include "platform/ini_file.h"

TVVForm* VVForm = nullptr;

TVVForm::TVVForm(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
  setWindowTitle("Voxel volume raycaster");
}

TVVForm::~TVVForm() = default;

void TVVForm::ApplyView() {}

void TVVForm::ResetToConfig(bool) {}

void TVVForm::ReadSettings(const varnock::IniFile&) {}

void TVVForm::WriteSettings(varnock::IniFile&) {}
