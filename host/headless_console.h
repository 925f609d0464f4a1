// The headless front end: `tablebot --headless [--config PATH] [--run LIST]`.
//
// Every operator log line goes to standard output as the log stamped it (time, level). LIST (comma-
// separated command words) runs in order once the event loop runs; then standard input
// is read line by line: the command words, "show-feed on|off", "show-telegram on|off",
// "handoff on|off", "audit" and "quit". SIGINT and SIGTERM act like "quit": ShutdownServices,
// then exit status 0; status 3 when the database command found another instance serving
// the group (one instance per group); kLeaseLostExitStatus (4) when the group's lease was
// lost while serving (App::SetLeaseLostHandler); kSchemaExitStatus (5) when the database's
// schema is not this program's version and could not be brought to it. End of input leaves
// the program running (a service started with stdin closed keeps going until it is
// signalled). SIGHUP is logged and otherwise ignored: settings are read at start only.
// SIGUSR1 and SIGUSR2 are ignored.
//
// Under systemd (standard output is the stream named by JOURNAL_STREAM) each line starts
// with its syslog priority, "<3>" ERROR, "<4>" WARN, "<6>" INFO, which the journal takes
// as the entry's priority (SyslogLevelPrefix=, on by default) and removes.
//
// Start steps. The words of LIST that start something (db, server-start, feed, poll,
// webhook-set) must succeed: the database connected, the server listening, the feed's
// first connection open. One that fails ends the program with status 1 and a last line
// (ERROR, after everything has stopped) naming the step and the reason, so that a service manager
// sees the failure and can restart it; with behaviour.start_retry_seconds set the step is tried
// again after that long instead, and the words after it wait. Once every word has run, a service
// manager that asked for it is told the service is ready, and then watchdog pings follow.
//
// Threads: commands run on the Qt main thread. A reader thread owned here waits on
// standard input (and on a stop pipe, so it can be ended), queues each line under a
// std::mutex and writes one byte to a wake-up pipe that the main thread watches; the
// main thread then takes the queued lines. (Lines never travel inside Qt's own
// cross-thread events, whose hand-off the thread sanitizer cannot see.) The signal
// handler likewise only writes one byte to a pipe the main thread watches.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/app.h"
#include "host/exit_status.h"

namespace tablebot::host {

struct ConsoleOptions {
  std::string config_path = "tablebot.toml";
  std::vector<std::string> run;  // command words from --run
};

class HeadlessConsole {
 public:
  explicit HeadlessConsole(App& app);
  ~HeadlessConsole();
  HeadlessConsole(const HeadlessConsole&) = delete;
  HeadlessConsole& operator=(const HeadlessConsole&) = delete;

  // One console line, on the main thread. Returns false for "quit" (the caller ends the
  // event loop after shutting down).
  bool Execute(const std::string& line);

  // Starts the reader thread. After queuing each line it writes one byte to `wake_fd`
  // (owned by the caller, kept open until StopReading returns).
  void StartReading(int wake_fd);
  // The lines queued since the last call, oldest first. Main thread.
  std::vector<std::string> TakeLines();
  // Ends the reader thread; idempotent.
  void StopReading();

 private:
  App& app_;
  std::thread reader_;
  int stop_pipe_[2] = {-1, -1};
  std::mutex lines_mutex_;
  std::deque<std::string> lines_;  // guarded by lines_mutex_
};

// Drops Qt's "XDG_RUNTIME_DIR not set" line, which every start without a login session
// printed; call before the Q(Gui)Application is made.
void QuietQtRuntimeDirectoryWarning();

// The whole headless run: settings, Qt application, App, console, event loop.
// Returns the process exit status.
int RunHeadless(int argc, char** argv, const ConsoleOptions& options);

// The first line of `lines` (each a console line, e.g. "settle G1 1/4") whose first word
// the console does not know; "" when it knows them all.
std::string FirstUnknownWord(const std::vector<std::string>& lines);

// A database whose schema this program cannot use: another start cannot help until an
// operator runs `tablebot --migrate`, so the service manager is told not to restart.
constexpr int kSchemaExitStatus = kExitSchema;

// One physical line per log line (CR/LF inside become " | ").
std::string FormatConsoleLine(const std::string& line);
// The same with the line's syslog priority in front, for the journal.
std::string FormatJournalLine(const std::string& stamped_line);
// Whether standard output is the journal stream systemd connected (JOURNAL_STREAM).
bool StdoutIsJournal();

}  // namespace tablebot::host
