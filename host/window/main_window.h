// The operator window: a thin Qt Widgets shell over one App. It shows the commands as
// buttons, the three switches as check boxes and the operator log; it decides nothing
// itself — every command goes through the App's command layer, the same one the headless
// console uses.
//
// Layout: the controls sit at fixed pixel positions on a 2166 x 867 design surface; the
// surface lives in a scroll area, so on a smaller screen the window scrolls instead of
// cutting controls off. Every control carries its numeric id as objectName ("103") and
// as the property "controlId".
//
// Threads. The window and its controls live on the GUI thread. Commands other than
// "test" run on the window's command thread, one at a time in click order, so a blocking
// command (curl for the webhook, a database connect, a Bot API request) never freezes the
// window; its button shows disabled from the click until the command has ended. The log
// sink and the command layer's observer may be called from any thread: they only queue
// the line or the change into an inbox that the GUI thread drains, and never wait for it.
//
// Lifetime: the App must outlive the window. Closing the window (or destroying it) ends
// the command thread and then runs ShutdownServices, once.
#pragma once

#include <QWidget>
#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/app.h"
#include "host/commands.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSocketNotifier;
class QScrollArea;

namespace tablebot::host {

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kDesignWidth = 2166;
  static constexpr int kDesignHeight = 867;

  explicit MainWindow(App& app, QWidget* parent = nullptr);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // The same path as a click on the command's button (used for --run): ignored while the
  // command is already waiting or running.
  void RequestCommand(Command command);
  // True from the click until the command has ended (its button shows disabled).
  bool CommandPending(Command command) const { return pending_[static_cast<size_t>(command)]; }

  // The face the log view ended up with ("黑体" where installed, else a CJK fallback).
  QString LogFontFamily() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private slots:
  // The one click handler of every command button; the sender tells them apart.
  void OnCommandClicked();

 private:
  // What other threads hand to the GUI thread. Shared with the log sink and the
  // observer, which may outlive the window (the log keeps its sinks): Detach cuts them off.
  struct Inbox;

  // Runs queued commands one at a time off the GUI thread.
  class CommandThread {
   public:
    CommandThread(CommandLayer& commands, base::OperatorLog& log, std::shared_ptr<Inbox> inbox);
    ~CommandThread();
    void Enqueue(Command command);
    // Drops what has not started, waits for the running command to end; idempotent.
    void Stop();

   private:
    void Loop();
    CommandLayer& commands_;
    base::OperatorLog& log_;
    std::shared_ptr<Inbox> inbox_;
    std::mutex mutex_;  // guards queue_ and stopping_
    std::condition_variable wake_;
    std::deque<Command> queue_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts after the members above exist
  };

  void BuildControls();
  void WindowCreated();  // the window-created step: App::Prepare, then the title
  void DrainInbox();     // GUI thread
  void AppendLines(const std::vector<std::string>& lines);
  void ShowButtonState(Command command);
  void ShutdownOnce();
  void RunRepairLine();

  App& app_;
  std::shared_ptr<Inbox> inbox_;
  int wake_pipe_[2] = {-1, -1};               // the inbox's wake-up pipe
  QSocketNotifier* wake_notifier_ = nullptr;  // reads it on the GUI thread

  QScrollArea* scroll_ = nullptr;
  QWidget* surface_ = nullptr;  // the 2166 x 867 design surface
  QGroupBox* frame_ = nullptr;
  std::array<QPushButton*, kCommandCount> buttons_{};
  QCheckBox* show_feed_ = nullptr;
  QCheckBox* show_telegram_ = nullptr;
  QCheckBox* handoff_ = nullptr;
  QPushButton* audit_ = nullptr;  // runs on the window's thread: a few reads
  // The repair words (settle, refund, status, member, audit), typed as on the console; a
  // word is one short transaction, so it runs on the window's thread.
  QLineEdit* repair_line_ = nullptr;
  QPushButton* repair_run_ = nullptr;
  QPlainTextEdit* log_view_ = nullptr;

  // GUI thread only: the layer's last reported state, and commands clicked but not ended.
  std::array<bool, kCommandCount> layer_enabled_{};
  std::array<bool, kCommandCount> pending_{};

  bool created_ = false;
  bool shut_down_ = false;
  std::unique_ptr<CommandThread> command_thread_;
};

}  // namespace tablebot::host
