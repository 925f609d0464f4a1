// A program run as a child process for tests: its standard output and error read through
// one pipe, its standard input an open pipe (a console that never types), and only the
// TABLEBOT_* variables the test gives (none of the test's own environment's).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tablebot::testing {

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~ChildProcess();  // SIGKILL when it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads the output until `needle` has shown up, the output ends or time runs out.
  bool WaitFor(const std::string& needle,
               std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The exit status once it has ended (bounded wait); -1 when it did not end by itself in
  // time (it is then killed) or ended by a signal.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  void Signal(int number);
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int output_fd_ = -1;
  int input_fd_ = -1;
  std::string output_;
};

}  // namespace tablebot::testing
