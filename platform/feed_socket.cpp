#include "platform/feed_socket.h"

#include "platform/qt_thread_call.h"

#include <QAbstractSocket>
#include <QMetaObject>
#include <QObject>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tablebot::platform {
namespace {
// Feed messages are small JSON objects; anything near this size is not one of them.
constexpr quint64 kMaxMessageBytes = 16u * 1024u * 1024u;
}  // namespace

struct FeedSocket::Impl {
  Impl(FeedSocketEvents e, FeedSocketOptions o) : events(std::move(e)), options(std::move(o)) {}

  FeedSocketEvents events;
  FeedSocketOptions options;

  // --- the feed event thread: runs queued events one at a time, in order.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::deque<std::function<void()>> queue;  // guarded by mutex
  bool accepting = true;                    // guarded by mutex; false once stopping
  std::jthread event_thread;

  // --- the I/O thread and what lives on it. `socket`, `timer` and `attempt_open` are
  // touched only on the I/O thread.
  std::unique_ptr<QtEventThread> io;  // its context is the parent of socket and timer
  QWebSocket* socket = nullptr;
  QTimer* timer = nullptr;
  // True from an Open until its closed event has been queued: exactly one closed event
  // per open, however the attempt ends (refused, TLS failure, dropped, closed by us).
  bool attempt_open = false;

  std::once_flag stop_once;

  void Post(std::function<void()> event) {
    {
      std::lock_guard lock(mutex);
      if (!accepting) return;
      queue.push_back(std::move(event));
    }
    wake.notify_one();
  }

  void RunEvents(std::stop_token stop) {
    std::unique_lock lock(mutex);
    while (true) {
      if (!wake.wait(lock, stop, [this] { return !queue.empty(); })) return;  // stop requested
      std::function<void()> event = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      event();
      lock.lock();
    }
  }

  // Runs `work` on the I/O thread.
  template <typename Work>
  void OnIo(Work work) {
    PostToThread(io->context(), std::move(work));
  }

  // --- everything below runs on the I/O thread.

  void AttemptEnded() {
    if (!attempt_open) return;
    attempt_open = false;
    timer->stop();
    if (events.closed) Post(events.closed);
  }

  void EnsureSocket() {
    if (socket != nullptr) return;
    QObject* context = io->context();
    socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, context);
    socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    timer = new QTimer(context);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, context, [this] {
      if (socket->state() != QAbstractSocket::ConnectedState) socket->abort();
      if (socket->state() == QAbstractSocket::UnconnectedState) AttemptEnded();
    });
    QObject::connect(socket, &QWebSocket::connected, context, [this] {
      timer->stop();
      if (events.connected) Post(events.connected);
    });
    QObject::connect(socket, &QWebSocket::stateChanged, context,
                     [this](QAbstractSocket::SocketState state) {
                       if (state == QAbstractSocket::UnconnectedState) AttemptEnded();
                     });
    QObject::connect(socket, &QWebSocket::disconnected, context, [this] { AttemptEnded(); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), context,
                     [this](QAbstractSocket::SocketError) {
                       if (socket->state() == QAbstractSocket::UnconnectedState) AttemptEnded();
                     });
    QObject::connect(socket, &QWebSocket::textMessageReceived, context,
                     [this](const QString& text) {
                       if (!events.message) return;
                       std::string utf8 = text.toStdString();
                       Post([this, utf8 = std::move(utf8)] { events.message(utf8); });
                     });
  }

  void OpenOnIo(const std::string& url) {
    EnsureSocket();
    if (socket->state() != QAbstractSocket::UnconnectedState) socket->abort();
    AttemptEnded();  // the earlier attempt owes its closed event first
    QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    if (address.scheme() == QLatin1String("wss")) {
      QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
      tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
      if (!options.ca_file.empty()) {
        tls.addCaCertificates(QString::fromStdString(options.ca_file), QSsl::Pem);
      }
      socket->setSslConfiguration(tls);
    }
    attempt_open = true;
    timer->start(options.handshake_timeout_ms);
    socket->open(address);
    // An address QWebSocket refuses outright (no scheme, not ws/wss) ends here without
    // any state change; it is still a failed open.
    if (socket->state() == QAbstractSocket::UnconnectedState) AttemptEnded();
  }

  void StopIo() {
    {
      std::lock_guard lock(mutex);
      // No events from here on: the closing below must not reach the handlers.
      accepting = false;
    }
    if (socket != nullptr) socket->abort();
    delete socket;
    delete timer;
    socket = nullptr;
    timer = nullptr;
  }
};

FeedSocket::FeedSocket(FeedSocketEvents events, FeedSocketOptions options)
    : impl_(std::make_unique<Impl>(std::move(events), std::move(options))) {
  Impl* impl = impl_.get();
  impl->event_thread = std::jthread([impl](std::stop_token stop) { impl->RunEvents(stop); });
  impl->io = std::make_unique<QtEventThread>();
}

FeedSocket::~FeedSocket() { Stop(); }

void FeedSocket::Open(const std::string& url) {
  Impl* impl = impl_.get();
  std::lock_guard lock(impl->mutex);  // nothing is posted once Stop has begun
  if (!impl->accepting) return;
  impl->OnIo([impl, url] { impl->OpenOnIo(url); });
}

void FeedSocket::SendText(const std::string& text) {
  Impl* impl = impl_.get();
  std::lock_guard lock(impl->mutex);
  if (!impl->accepting) return;
  impl->OnIo([impl, text] {
    if (impl->socket != nullptr && impl->socket->state() == QAbstractSocket::ConnectedState) {
      impl->socket->sendTextMessage(QString::fromStdString(text));
    }
  });
}

void FeedSocket::Close() {
  Impl* impl = impl_.get();
  std::lock_guard lock(impl->mutex);
  if (!impl->accepting) return;
  impl->OnIo([impl] {
    if (impl->socket == nullptr) return;
    if (impl->socket->state() == QAbstractSocket::ConnectedState) {
      impl->socket->close();
    } else {
      impl->socket->abort();
      impl->AttemptEnded();
    }
  });
}

void FeedSocket::Stop() {
  Impl* impl = impl_.get();
  std::call_once(impl->stop_once, [impl] {
    if (impl->io) {
      CallOnThread(impl->io->context(), [impl] { impl->StopIo(); });
      impl->io->Stop();
    }
    {
      std::lock_guard lock(impl->mutex);
      impl->accepting = false;
      impl->queue.clear();
    }
    impl->event_thread.request_stop();
    if (impl->event_thread.joinable()) impl->event_thread.join();
  });
}

}  // namespace tablebot::platform
