/*
 * Starts a program with fork and execve and connects its streams to pipes. Standard output and
 * error share one pipe that WaitFor reads into output_, which grows across calls. Standard input
 * is a pipe whose write end the parent holds open. The child's environment is the test's own minus
 * TABLEBOT_* and NOTIFY_SOCKET entries, plus the given map. Wait reads the output to its end and
 * then reaps the child; the destructor kills and reaps a child that was not reaped.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace tablebot::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  int out[2];
  int in[2];
  // If a pipe fails, pid_ stays -1, so started() is false and Wait returns -1.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    // 9 and 14 are the lengths of the two prefixes being removed.
    if (std::strncmp(*e, "TABLEBOT_", 9) != 0 && std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) {
      vars.emplace_back(*e);
    }
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  // argv and envp are built before fork, so the child only calls dup2, execve and _exit.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  pid_ = ::fork();
  // execve does no PATH search, so args[0] must be a path. If execve fails, the child exits with
  // 127, which Wait reports.
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  // The parent closed its copies of the child's ends, so the output pipe reaches end of file once
  // the child's side closes.
  output_fd_ = out[0];
  input_fd_ = in[1];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGCONT);  // a stopped child must be able to die
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (output_fd_ >= 0) ::close(output_fd_);
  if (input_fd_ >= 0) ::close(input_fd_);
}

bool ChildProcess::WaitFor(const std::string& needle, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (output_.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{output_fd_, POLLIN, 0};
    // The poll uses only the time left, so the whole call stays within limit.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(output_fd_, buf, sizeof buf);
    // End of output or a read error stops the wait, returning whether the needle had already
    // arrived.
    if (n <= 0) return output_.find(needle) != std::string::npos;
    output_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return -1;
  WaitFor("\x01never\x01", limit);  // all of the output, until it closes
  int status = 0;
  pid_t ended = 0;
  // Once the output has closed, the exit is checked every 20 ms for at most 5 s more.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended != pid_) return -1;  // the destructor kills it
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::Signal(int number) {
  // Does nothing once the child is reaped, so no signal goes to a reused pid.
  if (pid_ > 0 && !reaped_) ::kill(pid_, number);
}

}  // namespace tablebot::testing
