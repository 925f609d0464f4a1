// A live baccarat table served over WebSocket: clients connect to ws://HOST:PORT/<token>,
// get a Login, then every table event as one JSON text message (see feed_messages.h).
//
// Threading: a TableServer lives on the thread that runs its Qt event loop; every timer,
// socket event and send happens there. The optional live-video signal is a blocking HTTPS
// GET made on that thread just before a betting open, so it always precedes the Betting
// message it announces.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/simulator/baccarat.h"
#include "tools/simulator/feed_messages.h"

class QWebSocket;
class QWebSocketServer;

namespace tablebot::sim {

class HttpsClient;

struct TableOptions {
  quint16 port = 0;  // 0 picks a free port (see Port())
  std::string token;
  std::uint64_t seed = 1;
  int decks = 8;
  int betting_ms = 15000;        // from the Betting message to its stopTime
  int pace_ms = 1000;            // between dealing steps
  int pause_ms = 3000;           // after a result, before the next game
  int games = 0;                 // stop after this many; 0 = play until stopped
  int wait_for_clients = 0;      // games start once this many clients have logged in; 0 = at once
  int dealer_change_every = 5;   // games between dealer changes; 0 = never
  std::int64_t first_round = 0;  // first rId; 0 = from the clock (see TableServer)
  int linger_ms = 2000;          // after the last game, before the sockets close
  std::string video_signal_url;  // https URL to GET before each betting open; may be empty
  std::string ca_file;           // CA that signs the video-signal server's certificate
  TableIds ids;
  // Faults, for showing the bot's recovery (game numbers count from 1; 0 = none):
  int drop_clients_in_game = 0;  // close every client halfway through that game's betting
  int cancel_game = 0;           // call that game off after its betting instead of dealing
};

class TableServer : public QObject {
  Q_OBJECT

 public:
  // `log` receives one line per message sent and per connection event; it never sees the
  // token or the video-signal address.
  TableServer(TableOptions options, std::function<void(const std::string&)> log,
              QObject* parent = nullptr);
  ~TableServer() override;

  // Listens on 127.0.0.1. Games start at once, or when wait_for_clients clients have
  // logged in (counting every accepted login, also of clients that left again).
  bool Listen();
  quint16 Port() const;
  int GamesPlayed() const { return games_played_; }
  // Closes every client and stops the games; Finished() follows.
  void Stop();
  // A fault asked for while the table plays (the fault runner's control file), one word
  // with its argument: "drop" closes every client now; "cancel" calls the game in play off
  // now (ignored between games); "result repeat|late|foreign|contradict" makes this game's
  // Result (or the next game's, between games) arrive twice, 4 s late, preceded by a Result
  // for another game, or followed by a second Result with other codes. Fault messages are
  // logged as "fault (KIND): {...}", never as "send {...}": the table's own results stay
  // what a log reader takes for them. Returns false for a word it does not know.
  bool Control(const std::string& command);

 signals:
  void Finished();

 private:
  using Step = std::function<void()>;

  void OnNewConnection();
  void Broadcast(const std::string& text);
  void Schedule(int delay_ms, Step step);
  void ArmTimer();
  void RunNextStep();
  void StartGame();
  void DropClients();
  void FinishGame();
  void SendResult();
  void CancelNow();
  void BroadcastFault(const std::string& kind, const std::string& text);
  void SignalVideo();
  void NewShoe();
  std::string NextRoundId();

  TableOptions options_;
  std::function<void(const std::string&)> log_;
  std::unique_ptr<QWebSocketServer> server_;
  std::vector<QWebSocket*> clients_;  // owned by server_'s children list via deleteLater
  std::unique_ptr<HttpsClient> video_client_;
  std::string video_path_;

  std::deque<std::pair<int, Step>> steps_;
  QTimer step_timer_;
  bool running_step_ = false;
  bool started_ = false;
  bool stopping_ = false;

  std::unique_ptr<Shoe> shoe_;
  int shoes_used_ = 0;
  std::int64_t next_round_ = 0;
  int games_played_ = 0;
  int dealer_index_ = 0;
  int logins_ = 0;
  std::string round_id_;
  std::string previous_round_id_;
  bool in_game_ = false;      // from a Betting message to the game's end
  std::string result_fault_;  // for the coming Result; "" = none
  Coup coup_;
};

}  // namespace tablebot::sim
