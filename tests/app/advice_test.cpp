/*
 * Table-driven checks of the advice given after a failed run. Each row hands the same FailureFacts
 * to FailureCause and to AdviceLine, so the cause and its sentence are fixed together. A second
 * test requires empty advice for exit codes that count as success.
 */
#include "app/advice.hpp"

#include <gtest/gtest.h>

#include <string>

namespace isp::app {
namespace {

// Each failure the table knows, from what a run showed, to its cause and
// the words its advice must carry.
TEST(Advice, EachFailureGetsItsCauseAndNextStep) {
  struct Case {
    const char* what;
    FailureFacts facts;
    Cause cause;
    const char* says;
  };
  auto facts = [](std::int32_t code, std::string line = {}, std::string word = {},
                  std::optional<int> percent = {}) {
    FailureFacts f;
    f.exitCode = code;
    f.line = std::move(line);
    f.word = std::move(word);
    f.percent = percent;
    return f;
  };
  // The busy and the denied port share exit code 2, so only the port message can tell their causes
  // apart.
  FailureFacts busy = facts(2);
  busy.portMessage = "/dev/ttyUSB0: the port is busy (in use by another program)";
  FailureFacts denied = facts(2);
  denied.portMessage = "/dev/ttyUSB0: Permission denied";
  FailureFacts missing = facts(4);
  missing.missingAnswer = "the card address (--address=N)";
  // The percentage has to reach the sentence: 72 comes back as "72 %" next to the line's own word,
  // "programming".
  FailureFacts vanished = facts(4, "Programming", "port gone", 72);
  const Case cases[] = {
      {"no answer to the entry", facts(3, "Starting ISP mode", "?"), Cause::NoEntryAnswer,
       "check power, cable and the RS-485 switch; try --slow"},
      {"port vanished", vanished, Cause::PortVanished,
       "disconnected at 72 % of programming; connect it and run the update again"},
      {"verification", facts(4, "Verifying", "ERROR"), Cause::VerificationFailed,
       "does not hold the image"},
      {"versions", facts(4, "ISP module version", "ERROR"), Cause::VersionConflict,
       "does not fit the device"},
      {"busy port", busy, Cause::PortBusy, "in use by another program"},
      {"permission", denied, Cause::PortPermission, "no permission"},
      {"missing answer", missing, Cause::MissingAnswer, "--address=N"},
      {"expanders left out", facts(4, "Expanders found but not updated: 1", "ERROR"),
       Cause::ExpandersLeftOut, "its own address"},
      {"other", facts(4, "Erasing", "ERROR"), Cause::Other, "at erasing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FailureCause(c.facts), c.cause);
    // Only a fragment is searched for, so the rest of the sentence can change without breaking the
    // row.
    EXPECT_NE(AdviceLine(c.facts).find(c.says), std::string::npos) << AdviceLine(c.facts);
  }
}

TEST(Advice, ASuccessGetsNoAdvice) {
  // The last code is 87 * 256 + 6 = 22278: a letter packed above the low byte must not turn a 6
  // into a failure.
  for (std::int32_t code : {0, 5, 6, 6 | ('W' << 8)}) {
    FailureFacts f;
    f.exitCode = code;
    EXPECT_EQ(AdviceLine(f), "") << code;
  }
}

}  // namespace
}  // namespace isp::app
