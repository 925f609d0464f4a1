// A loopback TCP forwarder between the pool and the test's MariaDB server, which cuts a
// connection at a chosen moment: a network fault as a test input, with a real server on
// the other side.
//
// CutAtCommit arms one cut for the next text-protocol COMMIT a client sends:
//   kBeforeServer  the COMMIT never reaches the server (which rolls back when the
//                  connection closes);
//   kAfterServer   the COMMIT reaches the server, which commits and answers; the answer
//                  is dropped and the connection closed: the client cannot know.
// Close() ends every connection and stops listening: the node is gone.
//
// Threads: one thread of its own pumps every connection; the calls are thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tablebot::testing {

class CutProxy {
 public:
  enum class Cut { kNone, kBeforeServer, kAfterServer };

  // Forwards to 127.0.0.1:`target_port`; listens on a free loopback port.
  explicit CutProxy(int target_port);
  ~CutProxy();
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  int port() const { return port_; }
  void CutAtCommit(Cut cut) { cut_.store(cut); }
  // How many cuts were made.
  int cuts() const { return cuts_.load(); }
  void Close();

 private:
  struct Pair {
    int client = -1;
    int server = -1;
  };
  void Pump();
  void ClosePair(Pair& pair);

  const int target_port_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<Cut> cut_{Cut::kNone};
  std::atomic<int> cuts_{0};
  std::atomic<bool> closing_{false};
  std::vector<Pair> pairs_;  // the pump thread's
  std::thread thread_;
};

}  // namespace tablebot::testing
