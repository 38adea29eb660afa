// The raycaster window: camera, clipping, pre-filter, ray mode and post-filter
// controls over the background render job, with the rendered image on top.
#pragma once

#include <QWidget>

namespace varnock {
class IniFile;
}

class TVVForm : public QWidget {
  Q_OBJECT

 public:
  explicit TVVForm(QWidget* parent = nullptr);
  ~TVVForm() override;

  // Turns the control positions into one view request and hands it to the
  // render job (only while the window is visible); refreshes every label.
  void ApplyView();
  // Puts every control back to the initial configuration, first copying the
  // render job's last rendered view into it when take_snapshot is true.
  void ResetToConfig(bool take_snapshot);
  // The export dialog's folder, section PATH key export_raycast_path.
  void ReadSettings(const varnock::IniFile& ini);
  void WriteSettings(varnock::IniFile& ini);
};

extern TVVForm* VVForm;
