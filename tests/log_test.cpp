// The log rule: which lines reach on_log at which log_level, and how long
// lines are bounded.
#include "log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dovetel/client.hpp"
#include "support/session_fixture.hpp"

namespace dovetel::test {
namespace {

struct RuleCase {
  std::uint8_t log_level;
  std::vector<std::uint8_t> delivered;  // which of the levels 1..4 get through
};

class LogRule : public SessionTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(LogRule, LetsThroughExactlyTheLevelsUpToLogLevel) {
  capture_logs(GetParam().log_level);
  for (std::uint8_t level = 1; level <= 4; ++level) {
    log_text(level, "fixed\n");
    log_format(level, 1024, "level %d\n", level);
  }
  std::vector<LogLine> expected;
  for (auto level : GetParam().delivered) {
    expected.push_back({level, "fixed\n"});
    expected.push_back({level, "level " + std::to_string(level) + "\n"});
  }
  EXPECT_EQ(logs, expected);
}

INSTANTIATE_TEST_SUITE_P(Levels, LogRule,
                         ::testing::Values(RuleCase{0, {}}, RuleCase{1, {1}}, RuleCase{2, {1, 2}},
                                           RuleCase{3, {1, 2, 3}}, RuleCase{4, {1, 2, 3, 4}},
                                           RuleCase{200, {1, 2, 3, 4}},
                                           RuleCase{255, {1, 2, 3, 4}}),
                         [](const auto& info) {
                           return "log_level_" + std::to_string(info.param.log_level);
                         });

TEST_F(SessionTest, AbsentLogHookIsSkippedAtAnyLevel) {
  session.log_level = 4;
  log_text(1, "nobody listens\n");
  log_format(1, 64, "%s\n", "nobody listens");
  // A failing operation goes on as if the hook had been called.
  EXPECT_EQ(connect_server("nonexistent.invalid", 4000), -1);
}

TEST_F(SessionTest, HookReceivesTheCurrentTime) {
  std::time_t seen = 0;
  session.log_level = 1;
  session.hooks.on_log = [&](std::time_t t, std::uint8_t, const char*) { seen = t; };
  const std::time_t before = std::time(nullptr);
  log_text(1, "x\n");
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, std::time(nullptr));
}

TEST_F(SessionTest, FormattedLineLongerThanItsBufferIsCut) {
  capture_logs(4);
  const std::string long_text(3000, 'h');
  log_format(2, 512, "Can't find hostname: %s\n", long_text.c_str());
  log_format(2, 4096, "%s", long_text.c_str());  // asks for more than any buffer holds
  log_format(2, 0, "%s", long_text.c_str());     // no room at all: an empty line
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].text, "Can't find hostname: " + std::string(511 - 21, 'h'));
  EXPECT_EQ(logs[1].text.size(), 1023u);
  EXPECT_EQ(logs[2].text, "");
}

}  // namespace
}  // namespace dovetel::test
