// The real tablebot binary, headless, against the throwaway MariaDB: settings from the
// environment, commands from --run and standard input, shutdown by quit and by signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/telegram_fixtures.h"
#include "tests/support/test_database.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace tablebot::testing {
namespace {

// A port that was free a moment ago (the program binds it itself).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The program as a child with its standard input and output on pipes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TABLEBOT_", 9) != 0) env.emplace_back(*e);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void Send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Reads until `needle` shows up in the output or the output ends (bounded wait).
  bool WaitFor(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (output_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return output_.find(needle) != std::string::npos;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Waits for the exit (bounded); the exit status, or -1 when it did not end normally.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    WaitFor("\x01never\x01", limit);  // drain the output until it closes
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

enum class Ending { kQuit, kSigterm, kSigint };

class HeadlessTest : public ::testing::TestWithParam<Ending> {};

TEST_P(HeadlessTest, RunListBringsUpDatabaseAndServerAndShutsDownCleanly) {
  const TestCerts& certs = SharedTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error;
  base::DatabaseSettings db = FreshDatabase("intake_headless");
  ASSERT_TRUE(SeedConfig(db, ConfigRow{}));
  const int port = FreePort();
  const std::string dir = MakeTempDir("headless");
  const std::vector<std::string> env = {
      "TABLEBOT_DATABASE_HOST=" + db.host,
      "TABLEBOT_DATABASE_PORT=" + std::to_string(db.port),
      "TABLEBOT_DATABASE_SOCKET=" + db.socket,
      "TABLEBOT_DATABASE_USER=" + db.user,
      "TABLEBOT_DATABASE_PASSWORD=" + db.password,
      "TABLEBOT_DATABASE_NAME=" + db.name,
      "TABLEBOT_TELEGRAM_TOKEN=1234567890:headless-test-token-abcdefghijklmn",
      "TABLEBOT_TELEGRAM_GROUP_CHAT_ID=" + std::string(kGroupChatId),
      "TABLEBOT_WEBHOOK_LISTEN_ADDRESS=127.0.0.1",
      "TABLEBOT_WEBHOOK_PORT=" + std::to_string(port),
      "TABLEBOT_WEBHOOK_CERT_FILE=" + certs.cert_file,
      "TABLEBOT_WEBHOOK_KEY_FILE=" + certs.key_file,
      "TABLEBOT_WEBHOOK_SECRET_TOKEN=" + std::string(kWebhookSecret),
  };
  // Everything comes from the environment; a named settings file must exist.
  std::ofstream(dir + "/empty.toml").close();
  Child child(
      {TABLEBOT_BINARY, "--headless", "--config", dir + "/empty.toml", "--run", "db,server-start"},
      env);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.WaitFor("webhook server listening on 127.0.0.1:" + std::to_string(port)))
      << child.output();

  // Both are up: the server answers over TLS, and the database command is spent.
  auto client = MakeClient(port);
  auto r = client->Get("/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "test 数字证书 GET");
  child.Send("db");
  EXPECT_TRUE(child.WaitFor("db refused: the command is disabled")) << child.output();
  child.Send("handoff off");
  EXPECT_TRUE(child.WaitFor("handoff off")) << child.output();

  switch (GetParam()) {
    case Ending::kQuit:
      child.Send("quit");
      break;
    case Ending::kSigterm:
      ::kill(child.pid(), SIGTERM);
      break;
    case Ending::kSigint:
      ::kill(child.pid(), SIGINT);
      break;
  }
  EXPECT_EQ(child.Wait(), 0) << child.output();
  EXPECT_NE(child.output().find("webhook server stopped"), std::string::npos) << child.output();
  EXPECT_EQ(child.output().find(kWebhookSecret), std::string::npos);
  if (!db.password.empty()) {
    EXPECT_EQ(child.output().find(db.password), std::string::npos);
  }
  // One line per log entry, each with its time stamp (ISO 8601 with the zone) and level.
  size_t at = 0;
  while (at < child.output().size()) {
    size_t end = child.output().find('\n', at);
    std::string line = child.output().substr(at, end - at);
    if (!line.empty()) {
      EXPECT_TRUE(line.size() > 30 && line[4] == '-' && line[10] == 'T' && line[13] == ':' &&
                  (line[23] == '+' || line[23] == '-') && line[26] == ':')
          << line;
      const std::string level = line.substr(30, line.find(' ', 30) - 30);
      EXPECT_TRUE(level == "INFO" || level == "WARN" || level == "ERROR") << line;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

// One repair word per run, for scripts, next to the instance that serves the group (which
// holds the lease): the exit status says done, refused or could not run.
TEST(RepairCommandLine, RunsBesideTheServingInstanceAndAnswersByExitStatus) {
  base::DatabaseSettings db = FreshDatabase("intake_repair_line");
  ASSERT_TRUE(SeedConfig(db, ConfigRow{}));
  const std::string dir = MakeTempDir("repair-line");
  const std::vector<std::string> env = {
      "TABLEBOT_DATABASE_HOST=" + db.host,
      "TABLEBOT_DATABASE_PORT=" + std::to_string(db.port),
      "TABLEBOT_DATABASE_SOCKET=" + db.socket,
      "TABLEBOT_DATABASE_USER=" + db.user,
      "TABLEBOT_DATABASE_PASSWORD=" + db.password,
      "TABLEBOT_DATABASE_NAME=" + db.name,
      "TABLEBOT_TELEGRAM_GROUP_CHAT_ID=" + std::string(kGroupChatId),
  };
  const std::string config = dir + "/empty.toml";
  std::ofstream(config).close();
  // The serving instance holds the health port; a repair run must leave it alone.
  std::vector<std::string> serving_env = env;
  serving_env.push_back("TABLEBOT_HEALTH_PORT=" +
                        std::to_string(tablebot::testing::UnusedLoopbackPort()));
  Child serving({TABLEBOT_BINARY, "--headless", "--config", config, "--run", "db"}, serving_env);
  ASSERT_TRUE(serving.WaitFor("console: the word db is closed for now")) << serving.output();
  ASSERT_NE(serving.output().find("health listener on"), std::string::npos) << serving.output();

  struct Case {
    std::vector<std::string> words;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"member", "add", "5001", "100", "opening"}, 0, "member add 5001 100: done (opening)"},
      {{"member", "add", "5001", "100", "again"}, 1, "member add refused: member 5001 exists"},
      {{"member", "show", "5001"}, 0, "member 5001: balance 100.00"},
      {{"refund", "NOPE1"}, 1, "cancel of game NOPE1 ignored: the game is unknown"},
      {{"settle", "G1"}, 2, "usage: settle GAME CODES"},
      {{"audit"}, 0, "audit: holds"},
      {{"frobnicate"}, 2, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {TABLEBOT_BINARY, "--config", config, "--repair"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Child run(args, serving_env);
    EXPECT_EQ(run.Wait(), c.status) << c.words[0] << "\n" << run.output();
    EXPECT_EQ(run.output().find("health listener"), std::string::npos) << run.output();
    if (!c.line.empty()) {
      EXPECT_NE(run.output().find(c.line), std::string::npos) << run.output();
    }
  }
  // The day's report beside the serving instance: as text, and its member rows as CSV.
  ASSERT_TRUE(ExecSql(db,
                      "INSERT INTO ledger (userid, amount, kind, cause, ju, time) VALUES "
                      "('5001', -30, 'stake', 'stake:r1', 'G9', now())"));
  Child report({TABLEBOT_BINARY, "--config", config, "--report", "day"}, serving_env);
  EXPECT_EQ(report.Wait(), 0) << report.output();
  EXPECT_NE(report.output().find("流水：30.00"), std::string::npos) << report.output();
  Child csv({TABLEBOT_BINARY, "--config", config, "--report", "day", "--csv"}, serving_env);
  EXPECT_EQ(csv.Wait(), 0) << csv.output();
  EXPECT_NE(csv.output().find("day,member_id,name,staked,paid,net"), std::string::npos)
      << csv.output();
  EXPECT_NE(csv.output().find(",5001,,30.00,0.00,-30.00"), std::string::npos) << csv.output();
  Child bad({TABLEBOT_BINARY, "--config", config, "--report", "week"}, serving_env);
  EXPECT_EQ(bad.Wait(), 2) << bad.output();
  serving.Send("quit");
  EXPECT_EQ(serving.Wait(), 0) << serving.output();
}

INSTANTIATE_TEST_SUITE_P(Endings, HeadlessTest,
                         ::testing::Values(Ending::kQuit, Ending::kSigterm, Ending::kSigint),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ending::kQuit:
                               return "Quit";
                             case Ending::kSigterm:
                               return "Sigterm";
                             case Ending::kSigint:
                               return "Sigint";
                           }
                           return "";
                         });

}  // namespace
}  // namespace tablebot::testing
