#include "tests/support/feed_server.h"

#include "platform/qt_thread_call.h"

#include <QFile>
#include <QHostAddress>
#include <QMetaObject>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>
#include <condition_variable>
#include <mutex>

namespace tablebot::testing {

struct FeedServer::Impl {
  FeedServerOptions options;

  // Observations, guarded by mutex; `changed` is notified on every change.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> received;
  std::vector<std::string> paths;
  int accepted = 0;
  int rejected = 0;
  int connected_now = 0;
  bool listening = false;
  uint16_t port = 0;

  std::unique_ptr<platform::QtEventThread> thread;  // its context parents server and clients
  QObject* context = nullptr;                       // thread->context()
  // Touched only on `thread`.
  QWebSocketServer* server = nullptr;
  std::vector<QWebSocket*> clients;

  template <typename Fn>
  bool WaitFor(std::chrono::milliseconds timeout, Fn done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, done);
  }

  template <typename Change>
  void Note(Change change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  // On `thread`.
  void Start() {
    const bool secure = !options.cert_file.empty();
    server = new QWebSocketServer(
        QStringLiteral("tablebot-test-feed"),
        secure ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, context);
    if (secure) {
      QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
      tls.setLocalCertificateChain(
          QSslCertificate::fromPath(QString::fromStdString(options.cert_file)));
      QFile key_file(QString::fromStdString(options.key_file));
      if (key_file.open(QIODevice::ReadOnly)) {
        const QByteArray pem = key_file.readAll();
        QSslKey key(pem, QSsl::Ec, QSsl::Pem);
        if (key.isNull()) key = QSslKey(pem, QSsl::Rsa, QSsl::Pem);
        tls.setPrivateKey(key);
      }
      tls.setPeerVerifyMode(QSslSocket::VerifyNone);
      server->setSslConfiguration(tls);
    }
    QObject::connect(server, &QWebSocketServer::newConnection, context, [this] { Accept(); });
    const bool ok = server->listen(QHostAddress::LocalHost, options.port);
    Note([&] {
      listening = ok;
      port = ok ? server->serverPort() : 0;
    });
  }

  void Accept() {
    while (QWebSocket* client = server->nextPendingConnection()) {
      client->setParent(context);
      const QString path = client->requestUrl().path();
      const QString last = path.section(QLatin1Char('/'), -1);
      Note([&] { paths.push_back(path.toStdString()); });
      if (last != QString::fromStdString(options.token)) {
        QObject::connect(client, &QWebSocket::disconnected, client, &QObject::deleteLater);
        client->close(QWebSocketProtocol::CloseCodePolicyViolated);
        Note([&] { ++rejected; });
        continue;
      }
      clients.push_back(client);
      QObject::connect(
          client, &QWebSocket::textMessageReceived, context,
          [this](const QString& text) { Note([&] { received.push_back(text.toStdString()); }); });
      QObject::connect(client, &QWebSocket::disconnected, context, [this, client] {
        std::erase(clients, client);
        client->deleteLater();
        Note([&] { --connected_now; });
      });
      Note([&] {
        ++accepted;
        ++connected_now;
      });
      if (!options.greeting.empty())
        client->sendTextMessage(QString::fromStdString(options.greeting));
    }
  }

  void StopOnThread() {
    for (QWebSocket* client : clients) client->abort();
    clients.clear();
    delete server;
    server = nullptr;
  }
};

FeedServer::FeedServer(FeedServerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->options = std::move(options);
  impl->thread = std::make_unique<platform::QtEventThread>();
  impl->context = impl->thread->context();
  platform::CallOnThread(impl->context, [impl] { impl->Start(); });
}

FeedServer::~FeedServer() {
  Impl* impl = impl_.get();
  platform::CallOnThread(impl->context, [impl] { impl->StopOnThread(); });
  impl->thread->Stop();
}

bool FeedServer::listening() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->listening;
}

uint16_t FeedServer::port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

std::string FeedServer::Url() const {
  const char* scheme = impl_->options.cert_file.empty() ? "ws" : "wss";
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + "/";
}

std::vector<std::string> FeedServer::Received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<std::string> FeedServer::Paths() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->paths;
}

int FeedServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

int FeedServer::rejected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->rejected;
}

int FeedServer::connected_now() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connected_now;
}

bool FeedServer::WaitForReceived(size_t count, std::chrono::milliseconds timeout) {
  return impl_->WaitFor(timeout, [&] { return impl_->received.size() >= count; });
}

bool FeedServer::WaitForAccepted(int count, std::chrono::milliseconds timeout) {
  return impl_->WaitFor(timeout, [&] { return impl_->accepted >= count; });
}

bool FeedServer::WaitForRejected(int count, std::chrono::milliseconds timeout) {
  return impl_->WaitFor(timeout, [&] { return impl_->rejected >= count; });
}

bool FeedServer::WaitForNoClient(std::chrono::milliseconds timeout) {
  return impl_->WaitFor(timeout, [&] { return impl_->connected_now == 0; });
}

int FeedServer::Send(const std::string& text) {
  Impl* impl = impl_.get();
  int sent = 0;
  platform::CallOnThread(impl->context, [impl, &text, &sent] {
    for (QWebSocket* client : impl->clients) {
      client->sendTextMessage(QString::fromStdString(text));
      ++sent;
    }
  });
  return sent;
}

void FeedServer::DropClients() {
  Impl* impl = impl_.get();
  platform::CallOnThread(impl->context, [impl] {
    for (QWebSocket* client : impl->clients) client->close(QWebSocketProtocol::CloseCodeGoingAway);
  });
}

}  // namespace tablebot::testing
