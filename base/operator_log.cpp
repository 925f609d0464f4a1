#include "base/operator_log.h"
#include <exception>

#include <cstdio>
#include <ctime>
#include <utility>

namespace tablebot::base {

namespace {
void MaskAll(std::string& text, const std::string& secret) {
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
}
}  // namespace

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kInfo:
      break;
  }
  return "INFO";
}

std::string IsoLocalTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(when);
  const int millis =
      static_cast<int>(duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[48];
  size_t len = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is the zone's offset in seconds; ISO 8601 writes it +HH:MM.
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  std::snprintf(stamp + len, sizeof stamp - len, ".%03d%c%02ld:%02ld", millis < 0 ? 0 : millis,
                offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
  return stamp;
}

void OperatorLog::AppendLog(std::string_view text) { AppendLog(LogLevel::kInfo, text); }

void OperatorLog::AppendLog(LogLevel level, std::string_view text) {
  std::string prefix = IsoLocalTime(std::chrono::system_clock::now());
  prefix += ' ';
  prefix += LevelName(level);
  prefix += ' ';
  std::string line(text);
  std::unique_lock lock(mutex_);
  // Only the text is masked, so the prefix keeps its length.
  for (const auto& secret : secrets_) MaskAll(line, secret);
  if (kept_.size() >= kMaxKept) kept_.erase(kept_.begin(), kept_.begin() + kMaxKept / 2);
  kept_.push_back(Kept{prefix + line, prefix.size()});
  if (!sinks_) return;
  // A full queue means the sinks are stuck: wait rather than lose the line. The writer
  // itself (a sink that logs) never waits for room it alone would make.
  if (queued_.size() >= kMaxQueued && !OnWriterThread()) {
    written_cv_.wait(lock, [this] { return queued_.size() < kMaxQueued || stopping_; });
  }
  // The queue's order is the order of kept_: both are appended under this one lock.
  queued_.push_back(kept_.back().stamped);
  ++appended_;
  lock.unlock();
  queued_cv_.notify_one();
}

void OperatorLog::AddSink(Sink sink) {
  std::lock_guard lock(mutex_);
  auto sinks = sinks_ ? std::make_shared<Sinks>(*sinks_) : std::make_shared<Sinks>();
  sinks->push_back(std::move(sink));
  sinks_ = std::move(sinks);
  if (!writer_.joinable()) {
    writer_ = std::thread([this] { WriteQueued(); });
    writer_id_ = writer_.get_id();
  }
}

void OperatorLog::WriteQueued() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_cv_.wait(lock, [this] { return !queued_.empty() || stopping_; });
    if (queued_.empty()) return;  // stopping, and every line is written
    std::deque<std::string> batch;
    batch.swap(queued_);
    const std::shared_ptr<const Sinks> sinks = sinks_;
    written_cv_.notify_all();  // room for callers waiting on a full queue
    lock.unlock();
    for (const std::string& line : batch) {
      for (const Sink& sink : *sinks) {
        // A sink that throws must not end the writer (and with it every later line).
        try {
          sink(line);
        } catch (const std::exception& e) {
          // Not through the log itself: the failing sink would be asked again.
          std::fprintf(stderr, "tablebot: a log sink failed (%s); the line is lost there\n",
                       e.what());
        } catch (...) {
          std::fputs("tablebot: a log sink failed; the line is lost there\n", stderr);
        }
      }
    }
    lock.lock();
    written_ += batch.size();
    written_cv_.notify_all();
  }
}

void OperatorLog::Flush() {
  std::unique_lock lock(mutex_);
  if (!writer_.joinable() || OnWriterThread()) return;
  const uint64_t target = appended_;
  written_cv_.wait(lock, [this, target] { return written_ >= target; });
}

OperatorLog::~OperatorLog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_cv_.notify_all();
  written_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void OperatorLog::AddSecret(std::string secret) {
  if (secret.size() < 4) return;
  std::lock_guard lock(mutex_);
  secrets_.push_back(std::move(secret));
}

std::vector<std::string> OperatorLog::Lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(kept_.size());
  for (const Kept& k : kept_) out.push_back(k.stamped.substr(k.text_at));
  return out;
}

namespace {
// Where the level word of a stamped line starts and ends; npos when it has no stamp.
std::pair<size_t, size_t> LevelSpan(const std::string& stamped_line) {
  constexpr auto kNone = std::make_pair(std::string::npos, std::string::npos);
  const size_t time_end = stamped_line.find(' ');
  if (time_end == std::string::npos || time_end < 20 || stamped_line[4] != '-') return kNone;
  const size_t level_end = stamped_line.find(' ', time_end + 1);
  if (level_end == std::string::npos) return kNone;
  const std::string level = stamped_line.substr(time_end + 1, level_end - time_end - 1);
  if (level != "INFO" && level != "WARN" && level != "ERROR") return kNone;
  return {time_end + 1, level_end};
}
}  // namespace

std::string WithoutStamp(const std::string& stamped_line) {
  const auto [begin, end] = LevelSpan(stamped_line);
  if (begin == std::string::npos) return stamped_line;
  return stamped_line.substr(end + 1);
}

LogLevel LevelOfStamped(const std::string& stamped_line) {
  const auto [begin, end] = LevelSpan(stamped_line);
  if (begin == std::string::npos) return LogLevel::kInfo;
  const std::string_view level = std::string_view(stamped_line).substr(begin, end - begin);
  if (level == "ERROR") return LogLevel::kError;
  if (level == "WARN") return LogLevel::kWarn;
  return LogLevel::kInfo;
}

std::vector<std::string> OperatorLog::StampedLines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(kept_.size());
  for (const Kept& k : kept_) out.push_back(k.stamped);
  return out;
}

bool OperatorLog::Contains(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  for (const Kept& k : kept_) {
    if (std::string_view(k.stamped).substr(k.text_at).find(needle) != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace tablebot::base
