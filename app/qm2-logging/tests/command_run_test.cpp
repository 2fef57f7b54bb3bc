/*
 * Tests the start and end records of git and vorn commands, the ids that tie them together, and
 * the cutting of long text. The fixture's tests run commands' logging calls against a capture that
 * stores events, then drain it and compare field names, order and values. Since draining empties
 * the capture, start records have to be taken out before an end record can be checked alone.
 */
#include "qm2-logging/command_run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/log_capture.hpp"

namespace {

using namespace qm2::logging;
using testing_support::CapturedEvent;

class CommandRun : public ::testing::Test {
 protected:
  // Drains whatever an earlier test left behind, since the capture outlives a single fixture.
  void SetUp() override {
    testing_support::install_log_capture();
    testing_support::take_captured_events();
  }
  // EXPECT_EQ does not stop the test, so an empty capture returns a blank event instead of
  // indexing past the end.
  static CapturedEvent only_event() {
    auto evs = testing_support::take_captured_events();
    EXPECT_EQ(evs.size(), 1u);
    return evs.empty() ? CapturedEvent{} : evs[0];
  }
};

// Six base-32 digits, five bits each, lowest digit first. 32 is digit 0 then digit 1, hence
// "abaaaa"; 31 is the last letter of the alphabet, "7". Only 30 bits fit, so 1 << 30 wraps to
// "aaaaaa".
TEST(ContextId, AlphabetLowestBitsFirst) {
  EXPECT_EQ(context_id_for(0), "aaaaaa");
  EXPECT_EQ(context_id_for(1), "baaaaa");
  EXPECT_EQ(context_id_for(2), "caaaaa");
  EXPECT_EQ(context_id_for(32), "abaaaa");
  EXPECT_EQ(context_id_for(31), "7aaaaa");
  EXPECT_EQ(context_id_for(1u << 30), "aaaaaa");
}

TEST_F(CommandRun, GitAndVornDrawFromOneSequence) {
  auto a = log_git_command_start("/tmp", {}, false);
  auto b = command_context_start("status");
  auto c = log_git_command_start("/tmp", {}, false);
  // Decodes an id from its last, highest digit down to its first, then encodes the following
  // number: "baaaaa" is 1, so the result is "caaaaa". This checks the sequence without knowing
  // where it started.
  auto next = [](const std::string& id) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz234567";
    std::uint64_t n = 0;
    for (int i = 5; i >= 0; --i) n = (n << 5) | alphabet.find(id[i]);
    return context_id_for(n + 1);
  };
  EXPECT_EQ(b.id, next(a.id));
  EXPECT_EQ(c.id, next(b.id));
}

// The URL's user and password are replaced while the quoting and escapes of the argument list
// survive. parent_id is empty outside a scope and takes the scope's value inside one.
TEST_F(CommandRun, GitStartRecordRedactsArgsAndReadsTheParentScope) {
  auto ctx =
      log_git_command_start("/work/repo", {"push", "https://me:pw@host/r.git", "a\"b\\c"}, false);
  CapturedEvent ev = only_event();
  EXPECT_EQ(ev.target, "git");
  EXPECT_EQ(ev.level, Level::Info);
  EXPECT_EQ(ev.names(), (std::vector<std::string>{"ev", "id", "cwd", "args", "parent_id"}));
  EXPECT_EQ(ev.text("ev"), "start");
  EXPECT_EQ(ev.text("id"), ctx.id);
  EXPECT_EQ(ev.text("cwd"), "/work/repo");
  EXPECT_EQ(ev.text("args"), R"(["push", "https://[REDACTED]@host/r.git", "a\"b\\c"])");
  EXPECT_EQ(ev.text("parent_id"), "");

  command_log_id.scope("cmdlog1", [] { (void)command_context_start("status"); });
  EXPECT_EQ(only_event().text("parent_id"), "cmdlog1");
}

TEST_F(CommandRun, GitEndRecordsShortAndVerbose) {
  auto quiet = log_git_command_start("/r", {"status"}, false);
  // Throws away the start record so that only_event sees just the end record.
  testing_support::take_captured_events();
  log_git_command_end_ok(quiet, {0, "out", "err"});
  CapturedEvent ev = only_event();
  EXPECT_EQ(ev.names(),
            (std::vector<std::string>{"ev", "id", "duration_ms", "outcome", "exit_code"}));
  EXPECT_EQ(ev.text("outcome"), "ok");
  EXPECT_EQ(ev.text("exit_code"), "0");

  auto loud = log_git_command_start("/r", {"status"}, true);
  testing_support::take_captured_events();
  log_git_command_end_ok(loud, {1, "token https://a:b@h", std::string(70000, 'e')});
  ev = only_event();
  EXPECT_EQ(ev.names(), (std::vector<std::string>{"ev", "id", "duration_ms", "outcome", "exit_code",
                                                  "stdout_full", "stderr_full", "pid"}));
  EXPECT_EQ(ev.text("stdout_full"), "token https://[REDACTED]@h");
  // 70000 bytes are cut to 65536, and the three dots come on top of that limit.
  EXPECT_EQ(ev.text("stderr_full").size(), 65536u + 3);
  EXPECT_EQ(ev.text("pid"), std::to_string(::getpid()));
}

// Both kinds of command report the same failure fields in the same order; the vorn record also
// carries cmd after the id. A successful vorn end has no exit_code, unlike a git one.
TEST_F(CommandRun, FailureRecordsCarryTheGivenFields) {
  RunFailure f{"spawn_failed", -1, "BinaryNotFound", "", "git not found", "git not found"};
  auto git = log_git_command_start("/r", {}, false);
  auto vorn = command_context_start("branch-info");
  testing_support::take_captured_events();
  log_git_command_end_error(git, f);
  command_context_end_failed(vorn, f);
  auto evs = testing_support::take_captured_events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].names(),
            (std::vector<std::string>{"ev", "id", "duration_ms", "outcome", "exit_code",
                                      "error_kind", "error_class", "stderr_snippet"}));
  EXPECT_EQ(evs[0].text("exit_code"), "-1");
  EXPECT_EQ(evs[1].target, "vorn");
  EXPECT_EQ(evs[1].names(),
            (std::vector<std::string>{"ev", "id", "cmd", "duration_ms", "outcome", "exit_code",
                                      "error_kind", "error_class", "stderr_snippet"}));
  EXPECT_EQ(evs[1].text("cmd"), "branch-info");

  auto ok = command_context_start("status");
  testing_support::take_captured_events();
  command_context_end_ok(ok);
  EXPECT_EQ(only_event().names(),
            (std::vector<std::string>{"ev", "id", "cmd", "duration_ms", "outcome"}));
}

// The limit counts bytes, but a cut never splits a character. With 499 letters and a two-byte
// character, byte 500 falls inside that character, so the cut moves back to 499; the three-byte
// case moves back to 498. Text exactly at the limit gets no dots.
TEST(TruncateForLog, CutsAtCharacterBoundaries) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {std::string(500, 'a'), 500, std::string(500, 'a')},
      {std::string(501, 'a'), 500, std::string(500, 'a') + "..."},
      {std::string(499, 'a') + "\xC3\xA9", 500, std::string(499, 'a') + "..."},
      {std::string(498, 'a') + "\xE2\x82\xAC", 500, std::string(498, 'a') + "..."},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_for_log(c.in, c.limit), c.out);
}

}  // namespace
