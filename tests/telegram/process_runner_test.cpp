#include "platform/process_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tablebot::platform {
namespace {

struct Captured {
  std::vector<std::string> chunks;
  std::string All() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

ProcessResult RunCaptured(const std::string& program, const std::vector<std::string>& args,
                          Captured& out, const std::string& input = "") {
  return RunProcess(program, args, input,
                    [&](std::string_view chunk) { out.chunks.emplace_back(chunk); });
}

TEST(RunProcess, JoinsStdoutAndStderrInBoundedChunks) {
  Captured out;
  auto result = RunCaptured(
      "sh", {"-c", "echo to-err >&2; head -c 20000 /dev/zero | tr '\\0' x; exit 3"}, out);
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_FALSE(result.Succeeded());
  EXPECT_EQ(out.All(), "to-err\n" + std::string(20000, 'x'));
  EXPECT_GE(out.chunks.size(), 5u);
  for (const auto& c : out.chunks) EXPECT_LE(c.size(), kMaxChunk);
}

TEST(RunProcess, PassesArgumentsVerbatimAndFeedsStandardInput) {
  Captured out;
  EXPECT_TRUE(RunCaptured("printf", {"%s|", "a b;$(echo no) `x` *"}, out).Succeeded());
  EXPECT_EQ(out.All(), "a b;$(echo no) `x` *|");

  // Much more input than a pipe holds, echoed back while it is still being written.
  std::string input;
  for (int i = 0; i < 300000; ++i) input.push_back(static_cast<char>('a' + i % 26));
  Captured echoed;
  EXPECT_TRUE(RunCaptured("cat", {}, echoed, input).Succeeded());
  EXPECT_EQ(echoed.All(), input);

  // A program that never reads its input does not take this process down with SIGPIPE.
  Captured none;
  EXPECT_TRUE(RunCaptured("true", {}, none, input).Succeeded());
  EXPECT_TRUE(none.chunks.empty());
}

TEST(RunProcess, ProgramThatCannotStartCallsNothing) {
  for (const std::string program : {"/nonexistent/dir/prog", "tablebot-no-such-program", ""}) {
    Captured out;
    auto result = RunCaptured(program, {"--version"}, out);
    EXPECT_FALSE(result.started) << program;
    EXPECT_FALSE(result.Succeeded());
    EXPECT_TRUE(out.chunks.empty());
  }
}

}  // namespace
}  // namespace tablebot::platform
