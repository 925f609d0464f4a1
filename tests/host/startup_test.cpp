// The real program at start, as a service manager runs it: --check-config and headless
// --run against bad settings and missing files (the exit status and the line that names
// the problem), and a good start that reports ready, lives through SIGHUP, keeps retrying
// a failed step when asked to, and ends cleanly on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bot_api_standin.h"
#include "tests/support/feed_server.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_database.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace tablebot::testing {
namespace {

using std::chrono::seconds;
using Env = std::map<std::string, std::string>;

constexpr const char* kSecret = "startup-webhook-secret-91c2";

// A socket bound to a free loopback port, listening while the object lives (`listen`)
// or closed again at once, leaving a port where nothing answers.
class Port {
 public:
  explicit Port(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    number_ = ntohs(addr.sin_port);
    if (listen) {
      ::listen(fd_, 1);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Text() const { return std::to_string(number_); }

 private:
  int fd_ = -1;
  int number_ = 0;
};

// The program as a child: its standard output and error in one pipe, its standard input
// an open pipe (a console that never types), TABLEBOT_* taken only from `env`. With
// `journal` the pipe is announced as the journal's stream, as systemd does.
class Program {
 public:
  Program(const std::vector<std::string>& args, const Env& env, bool journal = false) {
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    std::vector<std::string> vars;
    struct stat st {};
    if (journal && ::fstat(out[1], &st) == 0) {
      vars.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                     std::to_string(st.st_ino));
    }
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TABLEBOT_", 9) != 0 && std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 &&
          std::strncmp(*e, "JOURNAL_STREAM=", 15) != 0 &&
          std::strncmp(*e, "CREDENTIALS_DIRECTORY=", 22) != 0) {
        vars.emplace_back(*e);
      }
    }
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    output_fd_ = out[0];
    input_fd_ = in[1];
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_fd_ >= 0) ::close(output_fd_);
    if (input_fd_ >= 0) ::close(input_fd_);
  }

  // Reads until `needle` has shown up in the output `times` times, or the output ends or
  // time runs out.
  bool WaitFor(const std::string& needle, seconds limit = seconds(60), size_t times = 1) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Count(needle) < times) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{output_fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(output_fd_, buf, sizeof buf);
      if (n <= 0) return Count(needle) >= times;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  size_t Count(const std::string& needle) const {
    size_t count = 0;
    for (size_t at = output_.find(needle); at != std::string::npos;
         at = output_.find(needle, at + needle.size())) {
      ++count;
    }
    return count;
  }

  // The exit status once the program has ended (bounded wait); -1 when it did not end
  // by itself or ended by a signal.
  int Wait(seconds limit = seconds(60)) {
    WaitFor("\x01never\x01", limit);  // all of the output, until it closes
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool Running() {
    int status = 0;
    return !reaped_ && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  void Signal(int number) { ::kill(pid_, number); }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int output_fd_ = -1;
  int input_fd_ = -1;
  std::string output_;
};

// The datagrams a service manager receives on its notification socket.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = "/tmp/tablebot-notify-" + std::to_string(::getpid()) + ".sock";
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  // Collects datagrams until one holds `needle` (bounded wait).
  bool WaitFor(const std::string& needle, seconds limit = seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (received_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) received_.append(buf, static_cast<size_t>(n)).append("\n");
    }
    return true;
  }
  const std::string& received() const { return received_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string received_;
};

// A complete, working set of settings in the environment (the file that --config names is
// empty): the run's database with a configuration row whose feed address answers nothing,
// the Bot API stand-in, the test certificate and a free webhook port.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok()) << certs_.error;
    db_ = FreshDatabase("startup");
    ConfigRow row;
    row.wsUrl = "ws://127.0.0.1:" + no_feed_.Text();
    ASSERT_TRUE(SeedConfig(db_, row));
    ASSERT_TRUE(standin_.Start());
    dir_ = MakeTempDir("startup");
    config_ = dir_ + "/tablebot.toml";
    std::ofstream(config_).close();
    ::chmod(config_.c_str(), 0600);
    env_ = {
        {"TABLEBOT_DATABASE_HOST", db_.host},
        {"TABLEBOT_DATABASE_PORT", std::to_string(db_.port)},
        {"TABLEBOT_DATABASE_SOCKET", db_.socket},
        {"TABLEBOT_DATABASE_USER", db_.user},
        {"TABLEBOT_DATABASE_PASSWORD", db_.password},
        {"TABLEBOT_DATABASE_NAME", db_.name},
        {"TABLEBOT_DATABASE_POOL_SIZE", "2"},
        {"TABLEBOT_TELEGRAM_TOKEN", standin_.Token()},
        {"TABLEBOT_TELEGRAM_API_BASE_URL", standin_.BaseUrl()},
        {"TABLEBOT_TELEGRAM_CA_FILE", certs_.ca_file},
        {"TABLEBOT_TELEGRAM_GROUP_CHAT_ID", "-1001234567890"},
        {"TABLEBOT_WEBHOOK_LISTEN_ADDRESS", "127.0.0.1"},
        {"TABLEBOT_WEBHOOK_PORT", webhook_port_.Text()},
        {"TABLEBOT_WEBHOOK_CERT_FILE", certs_.cert_file},
        {"TABLEBOT_WEBHOOK_KEY_FILE", certs_.key_file},
        {"TABLEBOT_WEBHOOK_SECRET_TOKEN", kSecret},
        {"TABLEBOT_BEHAVIOUR_PICTURE_DIR", dir_},
    };
  }

  Env With(const Env& changes) const {
    Env env = env_;
    for (const auto& [name, value] : changes) env[name] = value;
    return env;
  }

  // No secret of the settings in what the program printed.
  void ExpectNoSecrets(const std::string& output) const {
    EXPECT_EQ(output.find(kSecret), std::string::npos);
    EXPECT_EQ(output.find(standin_.Token()), std::string::npos);
    if (!db_.password.empty()) {
      EXPECT_EQ(output.find(db_.password), std::string::npos);
    }
  }

  const TestCerts& certs_ = SharedTestCerts();
  Port no_feed_{false};
  Port webhook_port_{false};
  base::DatabaseSettings db_;
  BotApiStandin standin_{BotApiStandin::Options{.cert_file = SharedTestCerts().cert_file,
                                                .key_file = SharedTestCerts().key_file}};
  std::string dir_;
  std::string config_;
  Env env_;
};

struct BadCase {
  std::string name;
  Env changes;
  std::string line;  // the line (or its start) that names the problem
};

TEST_F(StartupTest, CheckConfigNamesEachProblemOnItsOwnLine) {
  const base::DatabaseSettings empty = EmptyDatabase("startup_empty");
  const TestCerts other = MakeTestCerts(dir_ + "/other");
  ASSERT_TRUE(other.ok()) << other.error;
  Port nothing(false);
  const std::vector<BadCase> cases = {
      {"port out of range",
       {{"TABLEBOT_WEBHOOK_PORT", "70000"}},
       "FAIL settings: setting webhook.port (TABLEBOT_WEBHOOK_PORT) is 70000; it must be 1 to "
       "65535"},
      {"negative pool",
       {{"TABLEBOT_DATABASE_POOL_SIZE", "-3"}},
       "FAIL settings: setting database.pool_size (TABLEBOT_DATABASE_POOL_SIZE) is -3"},
      {"zero time-out",
       {{"TABLEBOT_TELEGRAM_CONNECT_TIMEOUT_SECONDS", "0"}},
       "FAIL settings: setting telegram.connect_timeout_seconds"},
      {"missing secret",
       {{"TABLEBOT_WEBHOOK_SECRET_TOKEN", ""}},
       "FAIL settings for server-start: missing webhook.secret_token"},
      {"missing certificate",
       {{"TABLEBOT_WEBHOOK_CERT_FILE", dir_ + "/missing.pem"}},
       "FAIL webhook certificate: certificate chain " + dir_ +
           "/missing.pem not usable: No such file or directory"},
      {"key of another certificate",
       {{"TABLEBOT_WEBHOOK_KEY_FILE", other.key_file}},
       "FAIL webhook certificate: private key " + other.key_file +
           " does not match the certificate " + certs_.cert_file},
      {"missing feed CA file",
       {{"TABLEBOT_FEED_CA_FILE", dir_ + "/no-ca.pem"}},
       "FAIL feed.ca_file: " + dir_ + "/no-ca.pem is not a readable file"},
      {"missing picture directory",
       {{"TABLEBOT_BEHAVIOUR_PICTURE_DIR", dir_ + "/none"}},
       "FAIL behaviour.picture_dir: " + dir_ + "/none is not a writable directory"},
      {"wrong database password",
       {{"TABLEBOT_DATABASE_PASSWORD", "wrong-password"}},
       "FAIL database: "},
      {"unreachable database",
       {{"TABLEBOT_DATABASE_SOCKET", ""}, {"TABLEBOT_DATABASE_PORT", nothing.Text()}},
       "FAIL database: "},
      {"database without tables",
       {{"TABLEBOT_DATABASE_NAME", empty.name}},
       "FAIL database schema: at version 0, this program needs"},
      {"wrong bot token",
       {{"TABLEBOT_TELEGRAM_TOKEN", "1234567890:not-the-standin-token-abcdefghijk"}},
       "FAIL telegram token: getMe refused"},
      {"port in the host name as well",
       {{"TABLEBOT_WEBHOOK_HOST_NAME", "bot.example.org:8443"}, {"TABLEBOT_WEBHOOK_PORT", "8443"}},
       "FAIL webhook address: webhook.host_name bot.example.org:8443 holds a port, and the "
       "webhook address takes webhook.port 8443 as well: https://bot.example.org:8443:8443/ "
       "would be registered; write host_name = \"bot.example.org\" and the port in "
       "webhook.port (giving https://bot.example.org:8443/)"},
      {"certificate for another name",
       {{"TABLEBOT_WEBHOOK_HOST_NAME", "bot.example.org"}},
       "FAIL webhook certificate: the certificate " + certs_.cert_file +
           " does not name bot.example.org, so Telegram refuses to post to it"},
      {"webhook port taken by health",
       {{"TABLEBOT_HEALTH_PORT", webhook_port_.Text()}},
       "FAIL webhook.port: webhook.port " + webhook_port_.Text() + " is health.port as well"},
      {"empty token",
       {{"TABLEBOT_TELEGRAM_TOKEN", ""}},
       "FAIL telegram token: telegram.token (TABLEBOT_TELEGRAM_TOKEN) is empty"},
      {"token file missing",
       {{"TABLEBOT_TELEGRAM_TOKEN", ""}, {"TABLEBOT_TELEGRAM_TOKEN_FILE", dir_ + "/no-token"}},
       "FAIL settings: telegram.token_file (TABLEBOT_TELEGRAM_TOKEN_FILE): cannot read " + dir_ +
           "/no-token: No such file or directory"},
      {"token inline and in a file",
       {{"TABLEBOT_TELEGRAM_TOKEN_FILE", config_}},
       "FAIL settings: setting telegram.token (TABLEBOT_TELEGRAM_TOKEN) is given inline and by "
       "telegram.token_file (TABLEBOT_TELEGRAM_TOKEN_FILE); keep one"},
  };
  // The feed the configuration row names takes its token and answers with a Login.
  FeedServer feed(FeedServerOptions{
      .token = "check-feed-token", .greeting = R"({"action":"Login","msg":"登录成功","data":[]})"});
  ASSERT_TRUE(feed.listening());
  ConfigRow row;
  row.wsUrl = feed.Url();
  row.wsToken = "check-feed-token";
  ASSERT_TRUE(SeedConfig(db_, row));
  {
    Program good({TABLEBOT_BINARY, "--check-config", "--config", config_}, env_);
    EXPECT_EQ(good.Wait(), 0) << good.output();
    EXPECT_NE(good.output().find("ok   feed: " + feed.Url() + " took the token (Login 登录成功)"),
              std::string::npos)
        << good.output();
    EXPECT_EQ(good.output().find("check-feed-token"), std::string::npos);
    EXPECT_TRUE(feed.WaitForNoClient());
    EXPECT_NE(good.output().find("ok   database schema: at version"), std::string::npos);
    EXPECT_NE(good.output().find("ok   telegram token: getMe answers @standin_bot"),
              std::string::npos);
    // The media ids are still empty: listed, but no reason to refuse.
    EXPECT_NE(good.output().find("warn media ids: 23 empty (not sent): media.opening_video_id"),
              std::string::npos);
    EXPECT_NE(good.output().find("check-config: ready"), std::string::npos) << good.output();
    ExpectNoSecrets(good.output());
  }
  // A setting fails with 2; a database that does not answer with 1, its schema with 5.
  const std::map<std::string, int> not_settings = {
      {"wrong database password", 1}, {"unreachable database", 1}, {"database without tables", 5}};
  for (const BadCase& c : cases) {
    Program check({TABLEBOT_BINARY, "--check-config", "--config", config_}, With(c.changes));
    const auto status = not_settings.find(c.name);
    EXPECT_EQ(check.Wait(), status == not_settings.end() ? 2 : status->second) << c.name << "\n"
                                                                               << check.output();
    EXPECT_NE(("\n" + check.output()).find("\n" + c.line), std::string::npos) << c.name << "\n"
                                                                              << check.output();
    EXPECT_EQ(check.output().find("check-config: ready"), std::string::npos) << c.name;
    ExpectNoSecrets(check.output());
  }

  // Privacy mode on, and the bot no administrator of the group: no typed bet arrives.
  standin_.SetResponder([](const RecordedRequest& request) -> std::optional<StandinAnswer> {
    if (request.api_method != "getMe") return std::nullopt;
    return StandinAnswer{200, R"({"ok":true,"result":{"id":1234567890,"is_bot":true,)"
                              R"("username":"standin_bot","can_read_all_group_messages":false}})"};
  });
  {
    Program check({TABLEBOT_BINARY, "--check-config", "--config", config_}, env_);
    EXPECT_EQ(check.Wait(), 2) << check.output();
    EXPECT_NE(check.output().find("FAIL privacy mode: on: typed bets such as 庄100 never reach "
                                  "the bot. In @BotFather send /setprivacy"),
              std::string::npos)
        << check.output();
  }
  standin_.SetResponder(nullptr);

  // The feed: a token it does not know, then an address where nothing answers.
  row.wsToken = "not-the-feed-token";
  ASSERT_TRUE(SeedConfig(db_, row));
  {
    Program check({TABLEBOT_BINARY, "--check-config", "--config", config_}, env_);
    EXPECT_EQ(check.Wait(), 2) << check.output();
    EXPECT_NE(
        check.output().find("FAIL feed: " + feed.Url() + " closed the connection without a Login"),
        std::string::npos)
        << check.output();
    EXPECT_EQ(check.output().find("not-the-feed-token"), std::string::npos);
  }
  row.wsUrl = "ws://127.0.0.1:" + nothing.Text() + "/";
  ASSERT_TRUE(SeedConfig(db_, row));
  {
    Program check({TABLEBOT_BINARY, "--check-config", "--config", config_}, env_);
    EXPECT_EQ(check.Wait(), 1) << check.output();
    EXPECT_NE(check.output().find("FAIL feed: no connection to ws://127.0.0.1:" + nothing.Text()),
              std::string::npos)
        << check.output();
  }
}

// What --check-config says about the settings file itself: one whose name is given but
// which is not there fails like any other setting (status 2, as the help says), and a
// warning names its source once.
TEST_F(StartupTest, CheckConfigOnTheSettingsFileItself) {
  {
    Program check({TABLEBOT_BINARY, "--check-config", "--config", dir_ + "/absent.toml"}, env_);
    EXPECT_EQ(check.Wait(), 2) << check.output();
    EXPECT_NE(
        check.output().find("FAIL settings: settings file " + dir_ + "/absent.toml does not exist"),
        std::string::npos)
        << check.output();
  }
  const std::string odd = dir_ + "/odd.toml";
  std::ofstream(odd) << "[telegram]\nbogus = 1\n";
  ::chmod(odd.c_str(), 0600);
  Program check({TABLEBOT_BINARY, "--check-config", "--config", odd, "--run", "db"}, env_);
  check.Wait();
  EXPECT_NE(check.output().find("\nwarn settings: unknown key telegram.bogus ignored"),
            std::string::npos)
      << check.output();
  EXPECT_EQ(check.output().find("settings: settings:"), std::string::npos) << check.output();
}

// Under systemd every line carries its syslog priority for the journal, and a start that
// fails ends with its reason as the last line (an error), not with "shutting down".
TEST_F(StartupTest, JournalLinesCarryTheirPriorityAndAFailedStartEndsWithItsReason) {
  const std::string odd = dir_ + "/odd.toml";
  std::ofstream(odd) << "[telegram]\nbogus = 1\n";
  ::chmod(odd.c_str(), 0600);
  Program run({TABLEBOT_BINARY, "--headless", "--config", odd, "--run", "db,server-start"},
              With({{"TABLEBOT_DATABASE_PASSWORD", "wrong-password"}}), /*journal=*/true);
  EXPECT_EQ(run.Wait(), 1) << run.output();
  std::vector<std::string> lines;
  for (size_t at = 0; at < run.output().size();) {
    const size_t end = run.output().find('\n', at);
    lines.push_back(run.output().substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    const bool prefixed =
        line.rfind("<3>", 0) == 0 || line.rfind("<4>", 0) == 0 || line.rfind("<6>", 0) == 0;
    EXPECT_TRUE(prefixed) << line;
    // The priority follows the level the line shows.
    if (line.find(" ERROR ") != std::string::npos) {
      EXPECT_EQ(line.rfind("<3>", 0), 0u) << line;
    }
    if (line.find(" WARN ") != std::string::npos) {
      EXPECT_EQ(line.rfind("<4>", 0), 0u) << line;
    }
    if (line.find(" INFO ") != std::string::npos) {
      EXPECT_EQ(line.rfind("<6>", 0), 0u) << line;
    }
  }
  EXPECT_NE(run.output().find(" WARN settings: unknown key telegram.bogus ignored"),
            std::string::npos)
      << run.output();
  EXPECT_NE(lines.back().find(" ERROR start: db failed: "), std::string::npos) << run.output();
  EXPECT_EQ(run.output().find("shutting down"), std::string::npos) << run.output();
  // Nothing of Qt's own at start.
  EXPECT_EQ(run.output().find("QStandardPaths"), std::string::npos) << run.output();
  ExpectNoSecrets(run.output());
}

// A schema older than the program, under a database user that may not change tables: the
// program says to migrate and ends with the status the unit does not restart on.
TEST_F(StartupTest, AnOldSchemaUnderALeastPrivilegeUserEndsWithItsOwnStatus) {
  const base::DatabaseSettings empty = EmptyDatabase("startup_old_schema");
  const std::string user = "tb_old_" + std::to_string(::getpid());
  const std::string password = "old-schema-password-7a2c";
  ASSERT_TRUE(ExecSql(db_, "DROP USER IF EXISTS '" + user + "'@'%'; CREATE USER '" + user +
                               "'@'%' IDENTIFIED BY '" + password + "'; GRANT SELECT, INSERT, " +
                               "UPDATE, DELETE ON `" + empty.name + "`.* TO '" + user + "'@'%'"));
  Program run({TABLEBOT_BINARY, "--headless", "--config", config_, "--run", "db,server-start"},
              With({{"TABLEBOT_DATABASE_USER", user},
                    {"TABLEBOT_DATABASE_PASSWORD", password},
                    {"TABLEBOT_DATABASE_SOCKET", ""},
                    {"TABLEBOT_DATABASE_NAME", empty.name},
                    {"TABLEBOT_BEHAVIOUR_START_RETRY_SECONDS", "1"}}));
  EXPECT_EQ(run.Wait(), 5) << run.output();
  EXPECT_NE(run.output().find("ERROR database: the schema is at version 0, this program needs "),
            std::string::npos)
      << run.output();
  EXPECT_NE(run.output().find("run tablebot --migrate"), std::string::npos);
  EXPECT_NE(run.output().find("exiting with status 5"), std::string::npos);
  EXPECT_EQ(run.output().find("trying again"), std::string::npos) << run.output();
  EXPECT_EQ(run.output().find(password), std::string::npos);
  ExecSql(db_, "DROP USER IF EXISTS '" + user + "'@'%'");
}

TEST_F(StartupTest, HeadlessRunEndsWithAStatusAndTheReasonWhenAStartStepFails) {
  Port busy(true);
  struct RunCase {
    BadCase bad;
    std::string config;
    std::string run;
    int status;
  };
  const std::vector<RunCase> cases = {
      {{"port out of range",
        {{"TABLEBOT_WEBHOOK_PORT", "70000"}},
        "tablebot: setting webhook.port (TABLEBOT_WEBHOOK_PORT) is 70000"},
       config_,
       "db,server-start",
       2},
      {{"missing settings file",
        {},
        "tablebot: settings file " + dir_ + "/absent.toml does not exist"},
       dir_ + "/absent.toml",
       "db",
       2},
      {{"unknown run word", {}, "tablebot: unknown --run word: sever-start"},
       config_,
       "db,sever-start",
       2},
      {{"wrong database password",
        {{"TABLEBOT_DATABASE_PASSWORD", "wrong-password"}},
        "start: db failed: "},
       config_,
       "db,server-start",
       1},
      {{"missing certificate",
        {{"TABLEBOT_WEBHOOK_CERT_FILE", dir_ + "/missing.pem"}},
        "start: server-start failed: webhook server: certificate chain " + dir_ +
            "/missing.pem not usable"},
       config_,
       "server-start",
       1},
      {{"port in use",
        {{"TABLEBOT_WEBHOOK_PORT", busy.Text()}},
        "start: server-start failed: webhook server: cannot listen on 127.0.0.1:" + busy.Text() +
            ": the port is in use by another program"},
       config_,
       "server-start",
       1},
      {{"feed answers nothing",
        {},
        "start: feed failed: the first connection to the feed closed before it opened"},
       config_,
       "db,feed,server-start",
       1},
  };
  for (const RunCase& c : cases) {
    Program run({TABLEBOT_BINARY, "--headless", "--config", c.config, "--run", c.run},
                With(c.bad.changes));
    EXPECT_EQ(run.Wait(), c.status) << c.bad.name << "\n" << run.output();
    EXPECT_NE(run.output().find(c.bad.line), std::string::npos) << c.bad.name << "\n"
                                                                << run.output();
    // The steps after a failed one never ran.
    EXPECT_EQ(run.output().find("webhook server listening"), std::string::npos) << c.bad.name;
    ExpectNoSecrets(run.output());
  }
}

TEST_F(StartupTest, GoodStartReportsReadyIgnoresSighupAndStopsOnSigterm) {
  NotifySocket manager;
  Env env = env_;
  env["NOTIFY_SOCKET"] = manager.path();
  Program run({TABLEBOT_BINARY, "--headless", "--config", config_, "--run", "db,server-start"},
              env);
  ASSERT_TRUE(run.WaitFor("start: every --run step is done")) << run.output();
  EXPECT_TRUE(manager.WaitFor("READY=1")) << manager.received();

  run.Signal(SIGHUP);
  ASSERT_TRUE(run.WaitFor("SIGHUP ignored")) << run.output();
  EXPECT_TRUE(run.Running());

  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0) << run.output();
  EXPECT_TRUE(manager.WaitFor("STOPPING=1")) << manager.received();
  EXPECT_NE(run.output().find("webhook server stopped"), std::string::npos);
}

// A wss:// feed whose certificate comes from a private CA is reached once feed.ca_file
// names that CA; without it, the feed step fails and ends the program.
TEST_F(StartupTest, FeedCaFileIsTrustedForAWssFeed) {
  FeedServer feed(FeedServerOptions{
      .token = "wss-token-1", .cert_file = certs_.cert_file, .key_file = certs_.key_file});
  ASSERT_TRUE(feed.listening());
  ConfigRow row;
  row.wsUrl = feed.Url();
  row.wsToken = "wss-token-1";
  ASSERT_TRUE(SeedConfig(db_, row));
  {
    Program untrusting({TABLEBOT_BINARY, "--headless", "--config", config_, "--run", "db,feed"},
                       env_);
    EXPECT_EQ(untrusting.Wait(), 1) << untrusting.output();
    EXPECT_NE(untrusting.output().find("start: feed failed"), std::string::npos);
  }
  Program trusting({TABLEBOT_BINARY, "--headless", "--config", config_, "--run", "db,feed"},
                   With({{"TABLEBOT_FEED_CA_FILE", certs_.ca_file}}));
  EXPECT_TRUE(trusting.WaitFor("start: every --run step is done")) << trusting.output();
  EXPECT_TRUE(feed.WaitForAccepted(1));
  trusting.Signal(SIGTERM);
  EXPECT_EQ(trusting.Wait(), 0) << trusting.output();
  EXPECT_EQ(trusting.output().find("wss-token-1"), std::string::npos);
}

// Without a listen address the webhook takes connections over IPv4 and IPv6 alike.
TEST_F(StartupTest, TheDefaultListenAddressTakesIpv4AndIpv6) {
  Env env = env_;
  env.erase("TABLEBOT_WEBHOOK_LISTEN_ADDRESS");
  Program run({TABLEBOT_BINARY, "--headless", "--config", config_, "--run", "server-start"}, env);
  ASSERT_TRUE(run.WaitFor("webhook server listening on [::]:" + webhook_port_.Text()))
      << run.output();
  auto connects = [&](int family, const char* address) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(std::stoi(webhook_port_.Text())));
      ::inet_pton(AF_INET, address, &in->sin_addr);
      length = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(std::stoi(webhook_port_.Text())));
      ::inet_pton(AF_INET6, address, &in6->sin6_addr);
      length = sizeof *in6;
    }
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    ::close(fd);
    return ok;
  };
  EXPECT_TRUE(connects(AF_INET, "127.0.0.1"));
  EXPECT_TRUE(connects(AF_INET6, "::1"));
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0) << run.output();
}

// The rights the deployment guide grants the bot's own database user are enough to start,
// once the schema is current.
TEST_F(StartupTest, ADatabaseUserWithoutRightsToChangeTablesRunsTheBot) {
  const std::string user = "tb_least_" + std::to_string(::getpid());
  const std::string password = "least-rights-password-5d1e";
  ASSERT_TRUE(ExecSql(db_, "DROP USER IF EXISTS '" + user + "'@'%'; CREATE USER '" + user +
                               "'@'%' IDENTIFIED BY '" + password + "'; GRANT SELECT, INSERT, " +
                               "UPDATE, DELETE ON `" + db_.name + "`.* TO '" + user + "'@'%'"));
  const Env least = With({{"TABLEBOT_DATABASE_USER", user},
                          {"TABLEBOT_DATABASE_PASSWORD", password},
                          {"TABLEBOT_DATABASE_SOCKET", ""}});
  {
    Program check({TABLEBOT_BINARY, "--check-config", "--config", config_, "--run", "db"}, least);
    EXPECT_EQ(check.Wait(), 0) << check.output();
  }
  Program run({TABLEBOT_BINARY, "--headless", "--config", config_, "--run", "db,server-start"},
              least);
  EXPECT_TRUE(run.WaitFor("start: every --run step is done")) << run.output();
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0) << run.output();
  EXPECT_EQ(run.output().find(password), std::string::npos);
  ExecSql(db_, "DROP USER IF EXISTS '" + user + "'@'%'");
}

TEST_F(StartupTest, AFailedStepIsRetriedWhenTheSettingAsksAndTheStepsAfterItWait) {
  Program run({TABLEBOT_BINARY, "--headless", "--config", config_, "--run", "db,server-start"},
              With({{"TABLEBOT_DATABASE_PASSWORD", "wrong-password"},
                    {"TABLEBOT_BEHAVIOUR_START_RETRY_SECONDS", "1"}}));
  // Tried again and again, each time with its reason, while the program stays up.
  ASSERT_TRUE(run.WaitFor("start: db failed (", seconds(60), 2)) << run.output();
  EXPECT_EQ(run.Count("trying again in 1 s"), run.Count("start: db failed ("));
  EXPECT_TRUE(run.Running());
  EXPECT_EQ(run.output().find("webhook server listening"), std::string::npos);
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0) << run.output();
  ExpectNoSecrets(run.output());
}

// One table of exit statuses for every word and start step (tablebot --help): each word's
// failure ends with the status that says whether another try can help.
TEST_F(StartupTest, EveryWordEndsItsFailureWithTheStatusOfItsKind) {
  Port nothing(false);
  Port busy(true);
  const Env no_database = {{"TABLEBOT_DATABASE_SOCKET", ""},
                           {"TABLEBOT_DATABASE_PORT", nothing.Text()}};
  struct StatusCase {
    std::string name;
    std::vector<std::string> args;  // after the program and --config
    Env changes;
    int status;
    std::string line;  // a piece of the line that says why
  };
  const std::vector<StatusCase> cases = {
      {"unknown argument", {"--bogus"}, {}, 2, "unknown argument --bogus"},
      {"migrate without a database", {"--migrate"}, no_database, 1, ""},
      {"audit without a database", {"--audit"}, no_database, 1, ""},
      {"repair without a database",
       {"--repair", "status"},
       no_database,
       1,
       "the database could not be connected"},
      {"repair words without a reason",
       {"--repair", "member", "add", "555", "1000"},
       no_database,
       2,
       "usage: member add|credit|debit"},
      {"mistyped repair word, database down",
       {"--repair", "sett", "G1", "1,4"},
       no_database,
       2,
       "\"sett\" is no repair word"},
      {"unknown result code",
       {"--repair", "settle", "G1", "1,9"},
       {},
       2,
       "\"9\" is not a result code (1 庄 2 闲 3 和 4 庄对 5 闲对 6 幸运6)"},
      {"repair refused by the database",
       {"--repair", "member", "show", "999999"},
       {},
       1,
       "no such member"},
      {"missing secret at start",
       {"--headless", "--run", "db,server-start"},
       {{"TABLEBOT_WEBHOOK_SECRET_TOKEN", ""}},
       2,
       "exiting with status 2"},
      {"empty token at start",
       {"--headless", "--run", "server-start"},
       {{"TABLEBOT_TELEGRAM_TOKEN", ""}},
       2,
       "missing setting telegram.token"},
      {"webhook port is the health port",
       {"--headless", "--run", "server-start"},
       {{"TABLEBOT_HEALTH_PORT", webhook_port_.Text()}},
       2,
       "is health.port as well: the health listener takes it first"},
      {"database down at start",
       {"--headless", "--run", "db"},
       no_database,
       1,
       "exiting with status 1"},
      {"health port taken",
       {"--headless", "--run", "db"},
       {{"TABLEBOT_HEALTH_PORT", busy.Text()}},
       1,
       "start: health listener on 127.0.0.1:" + busy.Text() + " not started: "},
      {"check-config, a setting",
       {"--check-config"},
       {{"TABLEBOT_WEBHOOK_SECRET_TOKEN", ""}},
       2,
       "FAIL settings for server-start: missing webhook.secret_token"},
      {"check-config, the database down",
       {"--check-config"},
       no_database,
       1,
       "skip feed: not checked"},
      {"upload to no chat",
       {"--upload-media", dir_, "--chat", "nobody"},
       {},
       2,
       "--chat wants a chat id"},
      {"whoami", {"--whoami"}, {}, 0, "bot: @standin_bot (id 1234567890)"},
      {"whoami without a token",
       {"--whoami"},
       {{"TABLEBOT_TELEGRAM_TOKEN", ""}},
       2,
       "tablebot: missing setting telegram.token (TABLEBOT_TELEGRAM_TOKEN)"},
      {"whoami, Telegram not answering",
       {"--whoami"},
       {{"TABLEBOT_TELEGRAM_API_BASE_URL", "https://127.0.0.1:" + nothing.Text()}},
       1,
       "getMe: no answer from the Bot API"},
  };
  for (const StatusCase& c : cases) {
    std::vector<std::string> args = {TABLEBOT_BINARY, "--config", config_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Program run(args, With(c.changes));
    EXPECT_EQ(run.Wait(), c.status) << c.name << "\n" << run.output();
    EXPECT_NE(run.output().find(c.line), std::string::npos) << c.name << "\n" << run.output();
    ExpectNoSecrets(run.output());
  }
}

}  // namespace
}  // namespace tablebot::testing
