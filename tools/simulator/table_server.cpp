/*
 * Runs a simulated baccarat table as a WebSocket server on localhost and drives each game through
 * a queue of timed steps. Listen optionally sets up the video-signal client, opens the server and
 * the first shoe, then starts games at once or once enough clients have logged in. Connections are
 * checked against the token in the URL path, answered with a Login and kept in clients_ for
 * Broadcast. StartGame deals a coup and queues the betting, dealing, road, result and state
 * messages; FinishGame queues shoe and dealer changes and the next game. Control injects faults
 * between these steps, and Stop drains the queue and closes everything.
 */
#include "tools/simulator/table_server.h"

#include <QDateTime>
#include <QHostAddress>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <array>
#include <utility>

#include "tools/simulator/https_client.h"

namespace tablebot::sim {
namespace {

std::int64_t NowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Compares without an early exit, so the time taken says nothing about the token.
bool SameToken(const std::string& a, const std::string& b) {
  // A length mismatch sets diff at once, but the loop still runs over the longer length and pads
  // the shorter side with zero bytes. For example, "ab" against "abc" also ORs in 'c' ^ 0.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Dealers rotate in this order. dealer_index_ starts at 0, so the first change announces the
// second entry, and after the fourth it wraps.
const std::array<Dealer, 4> kDealers = {{
    {"小林", "13800000001", 101},
    {"Anna", "13800000002", 102},
    {"阿美", "13800000003", 103},
    {"Mika", "13800000004", 104},
}};

}  // namespace

// The single-shot timer runs one queued step per timeout. With no first_round, round ids start at
// the current Unix seconds times 1000 (1000 s would give 1000000) and then rise by one per game.
TableServer::TableServer(TableOptions options, std::function<void(const std::string&)> log,
                         QObject* parent)
    : QObject(parent), options_(std::move(options)), log_(std::move(log)) {
  step_timer_.setSingleShot(true);
  connect(&step_timer_, &QTimer::timeout, this, &TableServer::RunNextStep);
  next_round_ =
      options_.first_round > 0 ? options_.first_round : QDateTime::currentSecsSinceEpoch() * 1000;
}

TableServer::~TableServer() = default;

// Fails before opening any socket when the video-signal address is not https. On success the first
// shoe exists before any game can start.
bool TableServer::Listen() {
  if (!options_.video_signal_url.empty()) {
    std::optional<HttpsTarget> target = ParseHttpsUrl(options_.video_signal_url);
    if (!target) {
      log_("error: the video-signal address must be an https:// URL");
      return false;
    }
    video_path_ = target->path;
    video_client_ = std::make_unique<HttpsClient>(*target, options_.ca_file);
  }
  server_ = std::make_unique<QWebSocketServer>(QStringLiteral("table simulator"),
                                               QWebSocketServer::NonSecureMode);
  // Binds to LocalHost only. Port 0 lets the system pick a port, which Port() then reports.
  if (!server_->listen(QHostAddress::LocalHost, options_.port)) {
    log_("error: cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " +
         server_->errorString().toStdString());
    return false;
  }
  connect(server_.get(), &QWebSocketServer::newConnection, this, &TableServer::OnNewConnection);
  // Logs a placeholder for the path so the token never reaches the log.
  log_("listening on ws://127.0.0.1:" + std::to_string(Port()) + "/<token>");
  NewShoe();
  // With wait_for_clients 0 or less, the first game is queued at delay 0; otherwise
  // OnNewConnection starts it.
  if (options_.wait_for_clients <= 0) {
    started_ = true;
    Schedule(0, [this] { StartGame(); });
  }
  return true;
}

// Returns 0 until Listen has created the server.
quint16 TableServer::Port() const { return server_ ? server_->serverPort() : 0; }

// A second call returns at once. Clearing the steps and setting stopping_ keeps any game from
// starting or continuing, since ArmTimer and StartGame both check the flag.
void TableServer::Stop() {
  if (stopping_) return;
  stopping_ = true;
  steps_.clear();
  step_timer_.stop();
  log_("stopping after " + std::to_string(games_played_) + " games");
  // A copy: a close may report the disconnection at once, which edits clients_.
  const std::vector<QWebSocket*> clients = clients_;
  for (QWebSocket* client : clients) client->close(QWebSocketProtocol::CloseCodeNormal);
  if (server_) server_->close();
  // Give the close frames a moment to leave before the owner ends the event loop.
  QTimer::singleShot(200, this, [this] { emit Finished(); });
}

// Takes every pending connection in turn. The disconnected handler is attached before the token
// check, so refused sockets are deleted later too; they were never in clients_, so no "client
// left" is logged for them.
void TableServer::OnNewConnection() {
  while (QWebSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
      auto it = std::find(clients_.begin(), clients_.end(), socket);
      if (it != clients_.end()) {
        clients_.erase(it);
        log_("client left");
      }
      socket->deleteLater();
    });
    // The token is the last path segment of the address; it is never logged.
    QString path = socket->requestUrl().path();
    if (path.startsWith('/')) path.remove(0, 1);
    // While stopping, every new client is refused as well, even one with the right token.
    if (stopping_ || !SameToken(path.toStdString(), options_.token)) {
      // The refusal is a Login with its success flag false, sent before the close so the client
      // learns why.
      const std::string refusal = LoginMessage(false, options_.ids, NowMs());
      socket->sendTextMessage(QString::fromStdString(refusal));
      log_("refused a client with a wrong token; send " + refusal);
      socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
      continue;
    }
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
      // Only the exact text PING gets an answer; anything else is logged, cut to 200 characters.
      if (text == QStringLiteral("PING")) {
        const std::string answer = PingAnswer(NowMs());
        socket->sendTextMessage(QString::fromStdString(answer));
        log_("recv PING; send " + answer);
      } else {
        log_("recv (ignored) " + text.left(200).toStdString());
      }
    });
    clients_.push_back(socket);
    log_("client joined from " + socket->peerAddress().toString().toStdString());
    const std::string login = LoginMessage(true, options_.ids, NowMs());
    socket->sendTextMessage(QString::fromStdString(login));
    log_("send " + login);
    // logins_ counts every accepted login ever, not live clients, so one client connecting twice
    // counts twice toward wait_for_clients.
    ++logins_;
    if (!started_ && logins_ >= options_.wait_for_clients) {
      started_ = true;
      // A short breath so the client has handled its Login before betting opens.
      Schedule(500, [this] { StartGame(); });
    }
  }
}

// Sends to each current client and logs one "send" line even when no client is connected.
void TableServer::Broadcast(const std::string& text) {
  const QString message = QString::fromStdString(text);
  for (QWebSocket* client : clients_) client->sendTextMessage(message);
  log_("send " + text);
}

// A delay runs from the moment the previous step ran, not from now, since the timer is only
// started for the front step. Negative delays count as 0. While a step runs, RunNextStep arms the
// timer afterwards instead.
void TableServer::Schedule(int delay_ms, Step step) {
  steps_.emplace_back(std::max(0, delay_ms), std::move(step));
  if (!running_step_ && !step_timer_.isActive()) ArmTimer();
}

// Starts the timer for the front step's own delay, and does nothing once stopping.
void TableServer::ArmTimer() {
  if (!steps_.empty() && !stopping_) step_timer_.start(steps_.front().first);
}

// The step is moved out and popped before it runs, so a step that clears or extends steps_ never
// touches its own storage. The single ArmTimer after it picks up whatever is then first.
void TableServer::RunNextStep() {
  if (steps_.empty()) return;
  Step step = std::move(steps_.front().second);
  steps_.pop_front();
  running_step_ = true;
  step();
  running_step_ = false;
  ArmTimer();
}

void TableServer::StartGame() {
  if (stopping_) return;
  if (video_client_) SignalVideo();
  // The previous id is kept for the "foreign" Result fault.
  previous_round_id_ = round_id_;
  round_id_ = NextRoundId();
  in_game_ = true;
  // The whole coup is drawn up front; the later steps only replay its cards.
  coup_ = DealCoup([this] { return shoe_->Draw(); });
  const std::int64_t now = NowMs();
  Broadcast(BettingMessage(options_.ids, round_id_, now + options_.betting_ms, now));

  const int game = games_played_ + 1;
  int betting_left_ms = options_.betting_ms;
  // The drop fault splits the betting time: with betting_ms 15000, the drop runs 7500 ms in and
  // the next step 7500 ms after that, so the total stays the same.
  if (game == options_.drop_clients_in_game) {
    Schedule(betting_left_ms / 2, [this] { DropClients(); });
    betting_left_ms -= betting_left_ms / 2;
  }
  // A cancelled game is still counted as played by FinishGame.
  if (game == options_.cancel_game) {
    Schedule(betting_left_ms, [this] {
      Broadcast(CancelMessage(options_.ids, round_id_, NowMs()));
      FinishGame();
    });
    return;
  }
  Schedule(betting_left_ms,
           [this] { Broadcast(StateMessage(options_.ids, round_id_, kStateDealing, NowMs())); });
  // Each card gets a step pace_ms after the one before, then road, result and result state follow,
  // each another pace_ms later. With pace 1000 and four cards, the result state comes 7 s after
  // betting closes.
  for (const auto& [position, card] : DealingOrder(coup_)) {
    // Init-captures copy each position and card into its step, because the step runs long after
    // this loop ends.
    Schedule(options_.pace_ms, [this, position = position, card = card] {
      Broadcast(DealingMessage(options_.ids, round_id_, position, card, NowMs()));
    });
  }
  Schedule(options_.pace_ms,
           [this] { Broadcast(RoadMessage(options_.ids, round_id_, coup_, NowMs())); });
  Schedule(options_.pace_ms, [this] { SendResult(); });
  Schedule(options_.pace_ms, [this] {
    Broadcast(StateMessage(options_.ids, round_id_, kStateResult, NowMs()));
    FinishGame();
  });
}

void TableServer::DropClients() {
  log_("fault: dropping every client's connection");
  // A copy: a close may report the disconnection at once, which edits clients_.
  const std::vector<QWebSocket*> clients = clients_;
  // abort drops the connection without a close handshake; the disconnected handler then removes
  // each client.
  for (QWebSocket* client : clients) client->abort();
}

void TableServer::SendResult() {
  const std::vector<int> codes = ResultCodes(coup_);
  // The armed fault is taken and cleared here, so it applies to one Result only.
  const std::string fault = std::exchange(result_fault_, std::string());
  if (fault == "foreign") {
    // A Result naming another game (the one before, or one never announced) first.
    const std::string other =
        previous_round_id_.empty() ? std::to_string(next_round_ + 1000) : previous_round_id_;
    BroadcastFault(fault, ResultMessage(options_.ids, other, {2}, NowMs()));
  }
  if (fault == "late") {
    // The table's state moves on and the Result follows 4 s later: at the fast pace, after
    // the next game has opened.
    log_("fault (late): holding this game's Result back for 4 s");
    // The round id is copied now because round_id_ may have moved on when the timer fires. The
    // timer lies outside the step queue, so the following steps are not held back.
    const std::string round = round_id_;
    QTimer::singleShot(4000, this, [this, round, codes] {
      if (!stopping_) Broadcast(ResultMessage(options_.ids, round, codes, NowMs()));
    });
    return;
  }
  Broadcast(ResultMessage(options_.ids, round_id_, codes, NowMs()));
  if (fault == "repeat") {
    BroadcastFault(fault, ResultMessage(options_.ids, round_id_, codes, NowMs()));
  } else if (fault == "contradict") {
    // Banker for player and player for banker (a tie stays a tie: then say banker).
    std::vector<int> other;
    // Codes 1 and 2 swap, 3 becomes 1 and any other code passes through, so {1, 4} becomes {2, 4}
    // and {3} becomes {1}.
    for (int code : codes) other.push_back(code == 1 ? 2 : code == 2 ? 1 : code == 3 ? 1 : code);
    BroadcastFault(fault, ResultMessage(options_.ids, round_id_, other, NowMs()));
  }
}

// Sends exactly as Broadcast does but logs under "fault (kind)", so a reader of "send" lines sees
// only the table's own messages.
void TableServer::BroadcastFault(const std::string& kind, const std::string& text) {
  const QString message = QString::fromStdString(text);
  for (QWebSocket* client : clients_) client->sendTextMessage(message);
  log_("fault (" + kind + "): " + text);
}

// Stopping the timer keeps a step already timed for this game from firing; FinishGame's own
// Schedule calls then re-arm it.
void TableServer::CancelNow() {
  // The rest of this game's steps are dropped; what FinishGame schedules comes after.
  steps_.clear();
  step_timer_.stop();
  Broadcast(CancelMessage(options_.ids, round_id_, NowMs()));
  FinishGame();
  if (!running_step_) ArmTimer();
}

// While stopping, every command counts as accepted and does nothing.
bool TableServer::Control(const std::string& command) {
  if (stopping_) return true;
  if (command == "drop") {
    DropClients();
  } else if (command == "cancel") {
    if (!in_game_) {
      log_("fault (cancel): no game in play; ignored");
      return true;
    }
    log_("fault (cancel): calling game " + round_id_ + " off now");
    CancelNow();
  } else if (command.rfind("result ", 0) == 0) {
    const std::string kind = command.substr(7);
    if (kind != "repeat" && kind != "late" && kind != "foreign" && kind != "contradict") {
      return false;
    }
    // Arming a second kind before a Result replaces the first.
    result_fault_ = kind;
    log_("fault (" + kind + "): armed for the next Result");
  } else {
    return false;
  }
  return true;
}

// Once the game limit is reached, only Stop is queued, after linger_ms. Otherwise the shoe change,
// the dealer change and the next game each come pause_ms after the step before, so with both
// changes the next game opens 3 × pause_ms later.
void TableServer::FinishGame() {
  in_game_ = false;
  ++games_played_;
  if (options_.games > 0 && games_played_ >= options_.games) {
    Schedule(options_.linger_ms, [this] { Stop(); });
    return;
  }
  // The check runs now, but the new shoe is made only when its step runs, before the next
  // StartGame draws from it.
  if (shoe_->CutCardOut()) {
    Schedule(options_.pause_ms, [this] {
      Broadcast(ChangeShoeMessage(options_.ids, kStateShuffling, NowMs()));
      NewShoe();
    });
  }
  // With dealer_change_every 5, changes follow games 5, 10, 15 and so on.
  if (options_.dealer_change_every > 0 && games_played_ % options_.dealer_change_every == 0) {
    Schedule(options_.pause_ms, [this] {
      dealer_index_ = (dealer_index_ + 1) % static_cast<int>(kDealers.size());
      Broadcast(DealerChangeMessage(options_.ids, kDealers[dealer_index_], kStateResting, NowMs()));
    });
  }
  Schedule(options_.pause_ms, [this] { StartGame(); });
}

// This call blocks the event loop until the GET ends. A status of 0 means no HTTP answer and is
// logged with the client's error; any status, error codes included, counts as answered.
void TableServer::SignalVideo() {
  const HttpsAnswer answer = video_client_->Get(video_path_);
  if (answer.status != 0) {
    log_("video signal answered HTTP " + std::to_string(answer.status));
  } else {
    log_("video signal failed: " + answer.error);
  }
}

void TableServer::NewShoe() {
  // Shoe k of a run uses seed + k, so any shoe can be replayed from the log.
  const std::uint64_t seed = options_.seed + static_cast<std::uint64_t>(shoes_used_++);
  shoe_ = std::make_unique<Shoe>(seed, options_.decks);
  // The cut position is logged one-based.
  log_("new shoe: seed " + std::to_string(seed) + ", " + std::to_string(shoe_->Order().size()) +
       " cards, burned " + std::to_string(shoe_->BurnCount()) + ", cut card before card " +
       std::to_string(shoe_->CutPosition() + 1));
}

// Returns the current number and advances it for the next game.
std::string TableServer::NextRoundId() { return std::to_string(next_round_++); }

}  // namespace tablebot::sim
