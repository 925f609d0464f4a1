// Runs one external program and streams its output back (the webhook registration's
// curl, test helpers).
//
// The program is started directly with an argument vector (never through a shell), so
// no argument is ever interpreted. Its standard output and standard error share one
// pipe; what the pipe delivers is handed to the callback in chunks of at most
// kMaxChunk bytes, on the caller's thread, as it arrives. Run blocks until the pipe
// closes and the program has ended. Callable from any thread; holds no state.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tablebot::platform {

struct ProcessResult {
  bool started = false;  // false: the program could not be started (callback never called)
  bool exited = false;   // ended by exit (not by a signal)
  int exit_code = -1;    // valid when exited
  bool Succeeded() const { return started && exited && exit_code == 0; }
};

using OutputChunk = std::function<void(std::string_view chunk)>;

inline constexpr size_t kMaxChunk = 4095;

// `program` is a path, or a bare name looked up in PATH. `args` are the arguments after
// the program name. `stdin_data` is written to the program's standard input, which is
// then closed (an empty text: the program sees end of input at once).
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stdin_data, const OutputChunk& on_output);

}  // namespace tablebot::platform
