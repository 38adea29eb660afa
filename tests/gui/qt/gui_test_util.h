// Shared pieces of the GUI tests: how long to wait for the window system, the
// mouse entering and leaving a control, and for the main window tests a fresh
// working folder per test, stand-in jobs that behave like the real ones toward
// the job control (they post their done event as their last act), and
// recording dialog hooks.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEnterEvent>
#include <QFileDialog>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine_state.h"
#include "core/job_control.h"
#include "gui/qt/main_form.h"
#include "gui/qt/ui_hooks.h"
#include "setup/engine_data.h"
#include "setup/setup_file.h"

namespace gui_test {

// How long a test waits for something that happens on another thread or in
// the event loop: generous, so that a slow, loaded machine does not fail a
// test; a passing test never waits this long.
constexpr int kWaitMs = 30000;

// The mouse entering (enter) or leaving widget, as the window system reports it.
inline void SendHover(QWidget* widget, bool enter) {
  if (enter) {
    const QPointF at(1, 1);
    QEnterEvent event(at, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &event);
  } else {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(widget, &event);
  }
}

// Makes a fresh temporary folder the working folder; restores the old one.
class WorkingFolder {
 public:
  WorkingFolder() : old_(QDir::currentPath()) { QDir::setCurrent(dir_.path()); }
  ~WorkingFolder() { QDir::setCurrent(old_); }
  std::string Path() const { return dir_.path().toStdString(); }
  std::string File(const std::string& name) const { return Path() + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    const QString path = QString::fromStdString(File(name));
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(text.data(), static_cast<qint64>(text.size()));
  }
  std::string Read(const std::string& name) const {
    QFile file(QString::fromStdString(File(name)));
    if (!file.open(QIODevice::ReadOnly)) return std::string();
    return file.readAll().toStdString();
  }

 private:
  QString old_;
  QTemporaryDir dir_;
};

// Waits until no job runs and the event queue holds nothing that starts
// one: a handled done event may post the next start event (LoadDone ->
// ProcessStart), so the window counts as idle only after a few rounds of
// delivering every posted event without a job running. False on time-out.
inline bool WaitUntilIdle(const TMForm& form, int timeout_ms = kWaitMs) {
  QDeadlineTimer deadline(timeout_ms);
  int quiet_rounds = 0;
  while (quiet_rounds < 3) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents();
    if (form.JobRunning()) {
      quiet_rounds = 0;
      QTest::qWait(5);
    } else {
      ++quiet_rounds;
    }
  }
  return true;
}

// Stand-in jobs. Each counts its runs, records its parameters, runs the
// optional action on the job thread, then waits while the gate is closed
// (or until STOP when release_on_stop is set), and posts its done event.
class FakeJobs {
 public:
  std::atomic<int> loads{0};
  std::atomic<int> processes{0};
  std::atomic<int> exports{0};
  std::atomic<bool> gate_open{true};
  std::atomic<bool> release_on_stop{false};
  std::atomic<int> load_result{1};
  std::atomic<int> process_result{0};
  // The stop flag as each job found it when it began.
  std::atomic<int> stop_seen_at_start{-1};
  std::function<void()> on_load;  // runs on the job thread

  varnock::JobBodies Bodies() {
    varnock::JobBodies bodies;
    bodies.load = [this](const varnock::LoadJobParams& params) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        load_params_.push_back(params);
      }
      stop_seen_at_start = varnock::StopRequested();
      ++loads;
      if (on_load) on_load();
      Wait();
      const int result = load_result.load();
      varnock::PostJobEvent(varnock::LoadDone, result);
      return result;
    };
    bodies.process = [this](const varnock::ProcessJobParams& params) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        process_params_.push_back(params);
      }
      stop_seen_at_start = varnock::StopRequested();
      ++processes;
      Wait();
      const int result = process_result.load();
      varnock::PostJobEvent(varnock::ProcessDone, result);
      return result;
    };
    bodies.export_volume = [this](const std::string& prefix) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        export_prefixes_.push_back(prefix);
      }
      ++exports;
      Wait();
      varnock::PostJobEvent(varnock::ExportDone, 0);
      return 0;
    };
    return bodies;
  }

  std::vector<varnock::LoadJobParams> LoadParams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return load_params_;
  }
  std::vector<varnock::ProcessJobParams> ProcessParams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return process_params_;
  }
  std::vector<std::string> ExportPrefixes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return export_prefixes_;
  }

 private:
  void Wait() {
    while (!gate_open.load()) {
      if (release_on_stop.load() && varnock::StopRequested() != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::mutex mutex_;
  std::vector<varnock::LoadJobParams> load_params_;
  std::vector<varnock::ProcessJobParams> process_params_;
  std::vector<std::string> export_prefixes_;
};

// Dialogs and message boxes that answer from a script and record what they
// were shown.
struct Shown {
  QString title;
  QStringList filters;
  QString directory;
};
struct Message {
  QString text;
  QString caption;
  QMessageBox::Icon icon;
  bool on_ui_thread;
};

class RecordingHooks {
 public:
  RecordingHooks() {
    ResetUiHooks();
    Hooks().run_file_dialog = [this](QFileDialog& dialog) -> std::optional<QString> {
      dialogs.push_back(
          {dialog.windowTitle(), dialog.nameFilters(), dialog.directory().absolutePath()});
      if (next_files.isEmpty()) return std::nullopt;
      const QString file = next_files.takeFirst();
      if (file.isEmpty()) return std::nullopt;
      return file;
    };
    Hooks().ask_yes_no = [this](QWidget*, const QString& text, const QString& caption,
                                QMessageBox::Icon icon) {
      std::lock_guard<std::mutex> lock(mutex_);
      questions.push_back({text, caption, icon, QThread::currentThread() == qApp->thread()});
      return answer;
    };
    Hooks().show_message = [this](QWidget*, const QString& text, const QString& caption,
                                  QMessageBox::Icon icon) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages.push_back({text, caption, icon, true});
    };
    Hooks().open_url = [this](const QUrl& url) {
      urls.push_back(url);
      return true;
    };
    Hooks().run_modal = [this](QDialog&) {
      ++modal_runs;
      return 0;
    };
  }
  ~RecordingHooks() { ResetUiHooks(); }

  std::vector<Message> Questions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return questions;
  }

  QStringList next_files;  // answers of the file dialogs; an empty one cancels
  bool answer = true;      // answer of the Yes/No boxes
  std::vector<Shown> dialogs;
  std::vector<Message> questions;
  std::vector<Message> messages;
  std::vector<QUrl> urls;
  int modal_runs = 0;

 private:
  std::mutex mutex_;
};

// The main window under test with its own working folder, recording hooks
// and stand-in jobs, made afresh for every test function: a test class calls
// SetUpMainWindow from init and TearDownMainWindow from cleanup.
class MainWindowFixture {
 protected:
  void SetUpMainWindow() {
    folder_ = std::make_unique<WorkingFolder>();
    hooks_ = std::make_unique<RecordingHooks>();
    jobs_ = std::make_unique<FakeJobs>();
    varnock::ResetEngineState();
  }

  // Lets the window finish what it has started, then removes it.
  void TearDownMainWindow() {
    if (form_) {
      Settle();
      form_.reset();
    }
    MForm = nullptr;
    jobs_.reset();
    hooks_.reset();
    folder_.reset();
  }

  TMForm* MakeForm(int processors) {
    form_ = std::make_unique<TMForm>(nullptr, processors);
    MForm = form_.get();
    form_->SetJobBodies(jobs_->Bodies());
    return form_.get();
  }

  // Lets every posted job event be handled and the job thread end.
  void Settle() { QVERIFY(WaitUntilIdle(*form_)); }

  std::unique_ptr<WorkingFolder> folder_;
  std::unique_ptr<RecordingHooks> hooks_;
  std::unique_ptr<FakeJobs> jobs_;
  std::unique_ptr<TMForm> form_;
};

}  // namespace gui_test
