/*
 * Forwards TCP connections from a loopback port of its own to target_port on one pump thread, and
 * can break a connection at a COMMIT. The constructor binds an ephemeral listener and starts Pump,
 * which polls the listener, a wake pipe and both sockets of each accepted pair, copying bytes in
 * each direction. When cut_ is armed, the first client chunk containing the COMMIT query disarms
 * it and closes that pair. For kAfterServer the chunk is forwarded and the server's reply
 * discarded first; cuts_ counts these cuts. Close sets closing_, writes to the wake pipe and joins
 * the thread.
 */
#include "tests/support/cut_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <string_view>

namespace tablebot::testing {

namespace {

// A COM_QUERY packet's command byte and text: "COMMIT" as Transaction sends it.
constexpr std::string_view kCommitQuery{
    "\x03"
    "COMMIT",
    7};

int ConnectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Turns off Nagle's algorithm on the forward leg, so small packets are passed on without delay.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops over partial sends. MSG_NOSIGNAL makes a write to a closed peer fail instead of raising
// SIGPIPE in the test process.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

CutProxy::CutProxy(int target_port) : target_port_(target_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 in the zeroed address lets the kernel choose; getsockname reads the choice back into
  // port_.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 64);
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // On failure both ends are -1. poll ignores a negative fd, and the pump still notices closing_
  // within its 200 ms time-out.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { Pump(); });
}

CutProxy::~CutProxy() {
  Close();
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void CutProxy::Close() {
  // exchange makes Close run once, so the destructor's call after an explicit Close returns at
  // once.
  if (closing_.exchange(true)) return;
  const char byte = 1;
  if (::write(wake_[1], &byte, 1) < 0) {
    // The pump sees `closing_` within its poll time-out anyway.
  }
  if (thread_.joinable()) thread_.join();
}

void CutProxy::ClosePair(Pair& pair) {
  if (pair.client >= 0) ::close(pair.client);
  if (pair.server >= 0) ::close(pair.server);
  pair.client = pair.server = -1;
}

void CutProxy::Pump() {
  char buffer[65536];
  while (!closing_.load()) {
    std::vector<pollfd> fds;
    fds.push_back({listener_, POLLIN, 0});
    fds.push_back({wake_[0], POLLIN, 0});
    for (const Pair& pair : pairs_) {
      fds.push_back({pair.client, POLLIN, 0});
      fds.push_back({pair.server, POLLIN, 0});
    }
    const size_t polled = pairs_.size();  // a pair accepted below is polled next time
    // The 200 ms limit bounds how long closing_ goes unseen; a failed poll, such as an interrupted
    // one, just retries.
    if (::poll(fds.data(), fds.size(), 200) < 0) continue;
    if (closing_.load()) break;
    if (fds[0].revents & POLLIN) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int server = ConnectTo(target_port_);
        if (server < 0) {
          ::close(client);
        } else {
          int one = 1;
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          pairs_.push_back({client, server});
        }
      }
    }
    for (size_t k = 0; k < polled; ++k) {
      Pair& pair = pairs_[k];
      const pollfd& from_client = fds[2 + 2 * k];
      const pollfd& from_server = fds[3 + 2 * k];
      if (pair.client < 0) continue;
      // A hang-up or error also goes to recv, whose 0 or -1 closes the pair.
      if (from_client.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(pair.client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          ClosePair(pair);
          continue;
        }
        const std::string_view data(buffer, static_cast<size_t>(n));
        Cut cut = cut_.load();
        if (cut != Cut::kNone && data.find(kCommitQuery) != std::string_view::npos &&
            cut_.compare_exchange_strong(cut, Cut::kNone)) {
          // Any other armed value closes the pair without forwarding, so the server never sees the
          // COMMIT.
          if (cut == Cut::kAfterServer && SendAll(pair.server, buffer, data.size())) {
            // The server's answer, read and dropped: it has committed by then.
            pollfd answer{pair.server, POLLIN, 0};
            // Waits at most 5 s for the server's reply.
            if (::poll(&answer, 1, 5000) > 0) (void)::recv(pair.server, buffer, sizeof buffer, 0);
          }
          ++cuts_;
          ClosePair(pair);
          continue;
        }
        if (!SendAll(pair.server, buffer, data.size())) ClosePair(pair);
      }
      if (pair.client >= 0 && (from_server.revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::recv(pair.server, buffer, sizeof buffer, 0);
        if (n <= 0 || !SendAll(pair.client, buffer, static_cast<size_t>(n))) ClosePair(pair);
      }
    }
    // Closed pairs are removed only after the loop, so fds indices stay aligned with pairs_ while
    // it runs.
    std::erase_if(pairs_, [](const Pair& pair) { return pair.client < 0; });
  }
  // On exit the pump thread itself closes every remaining connection and the listener.
  for (Pair& pair : pairs_) ClosePair(pair);
  pairs_.clear();
  ::close(listener_);
  listener_ = -1;
}

}  // namespace tablebot::testing
