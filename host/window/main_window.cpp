#include "host/window/main_window.h"

#include "host/repair_commands.h"

#include <fcntl.h>
#include <unistd.h>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QSocketNotifier>
#include <QVBoxLayout>

#include <utility>
#include <vector>

namespace tablebot::host {
namespace {

constexpr const char* kCreatedTitle = "我的主窗口";
constexpr const char* kOperatorTitle = "Ferrowind开发";

// The log view's face: 黑体 where it is installed, else the first CJK sans face found.
const QStringList kLogFontFaces = {"黑体", "SimHei", "WenQuanYi Micro Hei", "Noto Sans CJK SC",
                                   "Source Han Sans SC"};
constexpr int kLogFontPoints = 10;

struct ButtonPlace {
  Command command;
  int id;
  QRect rect;
};

// Captions come from the command layer's table; ids and places are the window's own.
const std::array<ButtonPlace, kCommandCount> kButtons = {{
    {Command::kDatabase, 103, {19, 25, 101, 64}},
    {Command::kFeed, 104, {19, 115, 101, 64}},
    {Command::kPoll, 102, {19, 205, 101, 64}},
    {Command::kServerStart, 105, {19, 295, 101, 64}},
    {Command::kServerStop, 108, {19, 385, 101, 64}},
    {Command::kWebhookSet, 109, {19, 475, 101, 64}},
    {Command::kWebhookDelete, 107, {19, 569, 101, 64}},
    // In the gap between the two webhook commands it belongs with.
    {Command::kWebhookInfo, 116, {19, 541, 101, 26}},
    {Command::kTest, 112, {19, 793, 72, 24}},
}};

size_t Index(Command command) { return static_cast<size_t>(command); }

void Place(QWidget* widget, int id, const QRect& rect) {
  widget->setObjectName(QString::number(id));
  widget->setProperty("controlId", id);
  widget->setGeometry(rect);
}

QFont LogFont() {
  QFont font;
  const QStringList installed = QFontDatabase::families();
  QStringList faces;
  for (const QString& face : kLogFontFaces) {
    if (installed.contains(face, Qt::CaseInsensitive)) faces << face;
  }
  // Nothing installed: keep the list anyway, so fontconfig's own substitution decides.
  font.setFamilies(faces.isEmpty() ? kLogFontFaces : faces);
  font.setPointSize(kLogFontPoints);
  return font;
}

// One log line as the view shows it: the line break that ends every line is the view's
// own, so a line break a chunk of output already ends with is dropped; CR LF and lone CR
// inside become plain line breaks.
QString LogText(const std::string& line) {
  QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r'))) text.chop(1);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

}  // namespace

// ---------------------------------------------------------------- inbox

struct MainWindow::Inbox {
  std::mutex mutex;              // guards every member
  MainWindow* window = nullptr;  // null once detached
  bool drain_posted = false;
  // The write end of the window's wake-up pipe. A byte there wakes the GUI thread, which
  // drains the inbox: no object crosses threads inside Qt's event queue, whose locking the
  // thread sanitizer cannot see.
  int wake_fd = -1;
  std::vector<std::string> lines;
  std::vector<std::pair<Command, bool>> changes;
  std::vector<Command> finished;

  // Any thread. Called with the mutex held: one drain event is queued per batch, so a
  // burst of lines costs one event, and the caller never waits for the GUI thread.
  void WakeLocked() {
    if (drain_posted || window == nullptr || wake_fd < 0) return;
    drain_posted = true;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &byte, 1);
  }
  void AddLine(const std::string& line) {
    std::lock_guard lock(mutex);
    if (window == nullptr) return;
    lines.push_back(line);
    WakeLocked();
  }
  void AddChange(Command command, bool enabled) {
    std::lock_guard lock(mutex);
    if (window == nullptr) return;
    changes.emplace_back(command, enabled);
    WakeLocked();
  }
  void AddFinished(Command command) {
    std::lock_guard lock(mutex);
    if (window == nullptr) return;
    finished.push_back(command);
    WakeLocked();
  }
  void Detach() {
    std::lock_guard lock(mutex);
    window = nullptr;
    wake_fd = -1;
    lines.clear();
    changes.clear();
    finished.clear();
  }
};

// ---------------------------------------------------------------- command thread

MainWindow::CommandThread::CommandThread(CommandLayer& commands, base::OperatorLog& log,
                                         std::shared_ptr<Inbox> inbox)
    : commands_(commands), log_(log), inbox_(std::move(inbox)), thread_([this] { Loop(); }) {}

MainWindow::CommandThread::~CommandThread() { Stop(); }

void MainWindow::CommandThread::Enqueue(Command command) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(command);
  }
  wake_.notify_one();
}

void MainWindow::CommandThread::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void MainWindow::CommandThread::Loop() {
  for (;;) {
    Command command;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      command = queue_.front();
      queue_.pop_front();
    }
    // The layer reports the command disabled while it runs and logs its own refusals, and
    // each action its own failure: the window has nothing to add to the log.
    static_cast<void>(commands_.Run(command));
    // The command's lines travel through the log's writer thread, its end straight to
    // the inbox: the end waits until every line it wrote has reached the window, so the
    // window never shows a command ended before its last output.
    log_.Flush();
    inbox_->AddFinished(command);
  }
}

// ---------------------------------------------------------------- window

MainWindow::MainWindow(App& app, QWidget* parent)
    : QWidget(parent), app_(app), inbox_(std::make_shared<Inbox>()) {
  setWindowTitle(QString::fromUtf8(kCreatedTitle));
  BuildControls();

  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_notifier_ = new QSocketNotifier(wake_pipe_[0], QSocketNotifier::Read, this);
    connect(wake_notifier_, &QSocketNotifier::activated, this, [this] {
      char drain[64];
      while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
      }
      DrainInbox();
    });
  }
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->window = this;
    inbox_->wake_fd = wake_pipe_[1];
  }
  // Observer first, then read the state: a change in between arrives through the inbox
  // after this read, so the buttons end on the newest state either way.
  app_.commands().SetObserver(
      [inbox = inbox_](Command command, bool enabled) { inbox->AddChange(command, enabled); });
  for (const CommandInfo& info : Commands()) {
    layer_enabled_[Index(info.command)] = app_.commands().IsEnabled(info.command);
    ShowButtonState(info.command);
  }

  // Lines logged before the window existed (settings notes), then every later line. The
  // window is made before any service runs, so no other thread logs in between.
  std::vector<std::string> earlier = app_.log().StampedLines();
  AppendLines(earlier);
  app_.log().AddSink([inbox = inbox_](const std::string& line) { inbox->AddLine(line); });

  command_thread_ = std::make_unique<CommandThread>(app_.commands(), app_.log(), inbox_);
}

MainWindow::~MainWindow() {
  ShutdownOnce();
  app_.commands().SetObserver(nullptr);
  inbox_->Detach();  // no thread writes to the pipe after this
  delete wake_notifier_;
  wake_notifier_ = nullptr;
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void MainWindow::BuildControls() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(false);
  outer->addWidget(scroll_);

  surface_ = new QWidget;
  surface_->setFixedSize(kDesignWidth, kDesignHeight);

  // The group box first, so the controls made after it are drawn above its frame.
  frame_ = new QGroupBox(surface_);
  Place(frame_, 101, {10, 10, 2147, 833});

  for (const ButtonPlace& place : kButtons) {
    auto* button = new QPushButton(QString::fromUtf8(InfoOf(place.command).caption), surface_);
    Place(button, place.id, place.rect);
    button->setProperty("command", static_cast<int>(place.command));
    connect(button, &QPushButton::clicked, this, &MainWindow::OnCommandClicked);
    buttons_[Index(place.command)] = button;
  }

  // The check boxes have no click handler of the window's: each writes its switch, which
  // the feed and the webhook intake read whenever they need it.
  auto make_switch = [&](const char* caption, int id, const QRect& rect, Switch which) {
    auto* box = new QCheckBox(QString::fromUtf8(caption), surface_);
    Place(box, id, rect);
    box->setChecked(app_.commands().SwitchOn(which));
    connect(box, &QCheckBox::toggled, this,
            [this, which](bool on) { app_.commands().SetSwitch(which, on); });
    return box;
  };
  show_feed_ = make_switch("显示赌场数据", 110, {20, 647, 93, 20}, Switch::kShowFeedData);
  show_telegram_ = make_switch("显示电报数据", 111, {20, 687, 93, 20}, Switch::kShowTelegramData);
  handoff_ = make_switch("启用多线程", 114, {20, 728, 93, 20}, Switch::kHandoff);

  // The audit reads only; its report lines reach the log view like every other line.
  audit_ = new QPushButton(QString::fromUtf8("对账"), surface_);
  Place(audit_, 115, {19, 755, 101, 30});
  // RunAudit logs each finding and its closing line: the report itself adds nothing here.
  connect(audit_, &QPushButton::clicked, this, [this] { static_cast<void>(app_.RunAudit()); });

  // Below the log view, inside the frame.
  repair_line_ = new QLineEdit(surface_);
  Place(repair_line_, 117, {139, 819, 1880, 22});
  repair_line_->setPlaceholderText(
      QString::fromUtf8("维护命令: settle 局号 结果(如 1,4) | refund 局号 | status | audit | "
                        "member add|credit|debit 会员ID 金额 原因 | member show 会员ID"));
  repair_run_ = new QPushButton(QString::fromUtf8("执行"), surface_);
  Place(repair_run_, 118, {2030, 819, 101, 22});
  connect(repair_run_, &QPushButton::clicked, this, &MainWindow::RunRepairLine);
  connect(repair_line_, &QLineEdit::returnPressed, this, &MainWindow::RunRepairLine);

  log_view_ = new QPlainTextEdit(surface_);
  Place(log_view_, 106, {139, 17, 1992, 800});
  log_view_->setReadOnly(true);
  log_view_->setFont(LogFont());
  log_view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);

  scroll_->setWidget(surface_);

  // The design size when the screen has room; otherwise as much as fits, and the scroll
  // bars reach the rest.
  QSize size(kDesignWidth, kDesignHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    size = size.boundedTo(screen->availableGeometry().size());
  }
  resize(size);
  setMaximumSize(kDesignWidth, kDesignHeight);
}

QString MainWindow::LogFontFamily() const { return QFontInfo(log_view_->font()).family(); }

void MainWindow::showEvent(QShowEvent* event) {
  // The first show stands for the window-created event: controls exist, nothing has
  // been clicked yet, and the title is set before the window first appears.
  if (!created_) {
    created_ = true;
    WindowCreated();
  }
  QWidget::showEvent(event);
}

void MainWindow::WindowCreated() {
  // Betting closed, the configuration before any row is loaded. A health listener that
  // cannot listen is the operator's to see in the log; the window serves on.
  if (const base::Status prepared = app_.Prepare(); !prepared) {
    app_.log().AppendLog(base::LogLevel::kError, prepared.error().reason);
  }
  setWindowTitle(QString::fromUtf8(kOperatorTitle));
}

void MainWindow::closeEvent(QCloseEvent* event) {
  ShutdownOnce();
  event->accept();
}

void MainWindow::RunRepairLine() {
  const std::string line = repair_line_->text().toStdString();
  const std::vector<std::string> words = SplitWords(line);
  if (words.empty()) return;
  app_.log().AppendLog("> " + line);
  if (RunRepairWord(app_, words) == RepairOutcome::kNotARepairWord) {
    app_.log().AppendLog(base::LogLevel::kWarn, "unknown repair command: " + line);
    return;  // kept, so the operator can correct it
  }
  repair_line_->clear();
}

void MainWindow::ShutdownOnce() {
  if (shut_down_) return;
  shut_down_ = true;
  // A running command ends first (curl is bounded by its own time-outs), so no command
  // can start a service after the shutdown has stopped them.
  if (command_thread_) command_thread_->Stop();
  app_.ShutdownServices();
}

void MainWindow::OnCommandClicked() {
  const QObject* from = sender();
  for (const ButtonPlace& place : kButtons) {
    if (from == buttons_[Index(place.command)]) {
      RequestCommand(place.command);
      return;
    }
  }
}

void MainWindow::RequestCommand(Command command) {
  if (shut_down_) return;
  const size_t i = Index(command);
  if (pending_[i]) return;
  if (command == Command::kTest) {
    // Returns at once and changes nothing; a refusal is logged by the layer.
    static_cast<void>(app_.commands().Run(command));
    return;
  }
  pending_[i] = true;
  ShowButtonState(command);
  command_thread_->Enqueue(command);
}

void MainWindow::ShowButtonState(Command command) {
  const size_t i = Index(command);
  buttons_[i]->setEnabled(layer_enabled_[i] && !pending_[i]);
}

void MainWindow::DrainInbox() {
  std::vector<std::string> lines;
  std::vector<std::pair<Command, bool>> changes;
  std::vector<Command> finished;
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->drain_posted = false;
    lines.swap(inbox_->lines);
    changes.swap(inbox_->changes);
    finished.swap(inbox_->finished);
  }
  AppendLines(lines);
  // A button's final look depends only on the last reported state and on whether its
  // command is still pending, so applying the changes before the ends is exact.
  for (const auto& [command, enabled] : changes) {
    layer_enabled_[Index(command)] = enabled;
    ShowButtonState(command);
  }
  for (Command command : finished) {
    pending_[Index(command)] = false;
    ShowButtonState(command);
  }
}

void MainWindow::AppendLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  for (const std::string& line : lines) log_view_->appendPlainText(LogText(line));
  // The end stays in view whatever the operator scrolled to.
  log_view_->moveCursor(QTextCursor::End);
  log_view_->verticalScrollBar()->setValue(log_view_->verticalScrollBar()->maximum());
}

}  // namespace tablebot::host
