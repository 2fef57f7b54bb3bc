#include "qm2-git/runner.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "facilities/runtime/spawn.hpp"
#include "git_fixture.hpp"
#include "qm2-logging/command_run.hpp"
#include "testing/log_capture.hpp"

namespace qm2::git {
namespace {

namespace rt = facilities::runtime;
using test::Repo;
using vcs::VcsErrorKind;

const VcsErrorKind::CommandFailed& failed(const std::expected<GitOutput, VcsErrorKind>& r) {
  static const VcsErrorKind::CommandFailed none{};
  if (r || !r.error().is<VcsErrorKind::CommandFailed>()) {
    ADD_FAILURE() << "not a command failure";
    return none;
  }
  return std::get<VcsErrorKind::CommandFailed>(r.error().value);
}

TEST(RunGitCommand, FailureTextFallsBackFromErrorToOutputStream) {
  Repo repo;
  repo.dir.write("a.txt", "two\n");
  struct Case {
    std::vector<std::string> args;
    std::int32_t code;
    std::string text_start;
  };
  const Case cases[] = {
      {{"rev-parse", "--verify", "nope"}, 128, "fatal: Needed a single revision\n"},
      // Exit 1, the diff on the output stream only.
      {{"diff", "--exit-code"}, 1, "diff --git a/a.txt b/a.txt\n"},
      // Exit 1, nothing on either stream: the (empty) error text.
      {{"diff", "--quiet"}, 1, ""},
  };
  for (const auto& c : cases) {
    auto r = run_git_command(repo.command(c.args, GitLockMode::Unlocked), {});
    const auto& f = failed(r);
    EXPECT_EQ(f.exit_code, c.code) << c.args[0];
    EXPECT_TRUE(f.stderr_text.starts_with(c.text_start)) << f.stderr_text;
    if (c.text_start.empty()) {
      EXPECT_EQ(f.stderr_text, "");
    }
    EXPECT_EQ(f.classification, nullptr);
  }
  EXPECT_EQ(git_failure_text(" \n", "\u3000\n"), "\u3000\n");
  EXPECT_EQ(git_failure_text("out\n", " \u00a0\n"), "out\n");
}

TEST(RunGitCommand, AllowedExitCodeIsSuccess) {
  Repo repo;
  repo.dir.write("a.txt", "two\n");
  auto cmd = git_command_allow_exit_codes(repo.command({"diff", "--quiet"}), {1});
  auto r = run_git_command(std::move(cmd), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
}

struct Binary : Repo {
  std::string all;
  Binary() {
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    dir.write("bin.dat", all);
    test::git(path(), {"add", "bin.dat"});
    test::git(path(), {"commit", "-q", "-m", "binary"});
  }
};

// Success is the exit status: the text runner hands the output back as git wrote it too.
TEST(RunGitCommandBytes, BlobComesBackByteForByteFromBothRunners) {
  Binary repo;
  auto bytes = run_git_command_bytes(
      repo.command({"cat-file", "-p", "HEAD:bin.dat"}, GitLockMode::Unlocked), {});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->stdout_bytes, repo.all);

  auto text =
      run_git_command(repo.command({"cat-file", "-p", "HEAD:bin.dat"}, GitLockMode::Unlocked), {});
  ASSERT_TRUE(text) << vcs::display_vcs_error(text.error());
  EXPECT_EQ(text->stdout_text, repo.all);
}

TEST(RunGitCommandBytes, MergeFileReportsConflictsAsItsExitCode) {
  Repo repo;
  const std::string middle = "b\nc\nd\ne\nf\ng\nh\ni\n";
  repo.dir.write("base", "a\n" + middle + "z\n");
  repo.dir.write("ours", "A1\n" + middle + "Z1\n");
  repo.dir.write("theirs", "A2\n" + middle + "Z2\n");
  auto plain = run_git_command_bytes(
      repo.command({"merge-file", "--stdout", "ours", "base", "theirs"}, GitLockMode::Unlocked),
      {});
  ASSERT_FALSE(plain);
  const auto& f = std::get<VcsErrorKind::CommandFailed>(plain.error().value);
  EXPECT_EQ(f.exit_code, 2);
  // Nothing on the error stream: the output, decoded, is the failure text.
  EXPECT_TRUE(f.stderr_text.starts_with("<<<<<<< ours\nA1\n")) << f.stderr_text;

  auto allowed = run_git_command_bytes(
      git_command_allow_exit_codes(
          repo.command({"merge-file", "--stdout", "ours", "base", "theirs"}, GitLockMode::Unlocked),
          {1, 2}),
      {});
  ASSERT_TRUE(allowed);
  // Two conflicts, seven markers each.
  EXPECT_EQ(std::count(allowed->stdout_bytes.begin(), allowed->stdout_bytes.end(), '<'), 14);
}

TEST(RunGitCommand, InputReachesGit) {
  Repo repo;
  auto r = run_git_command_with_input(
      repo.command({"hash-object", "--stdin"}, GitLockMode::Unlocked), "one\n", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, test::git(repo.path(), {"rev-parse", "HEAD:a.txt"}));
}

// git's credential-cache daemon, started by a run that ends normally, stays in that run's
// process group: a normal exit must leave it running with what it cached.
TEST(RunGitCommand, NormalExitLeavesTheCredentialCacheDaemonRunning) {
  Repo repo;
  // The daemon refuses a socket folder others can read.
  const auto folder = repo.path() / "cache";
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  const auto socket = (folder / "socket").string();
  const std::string helper = "credential.helper=cache --socket " + socket;
  auto approved = run_git_command_with_input(
      repo.command({"-c", helper, "credential", "approve"}, GitLockMode::Unlocked),
      "protocol=https\nhost=example.com\nusername=u\npassword=kept\n\n", {});
  ASSERT_TRUE(approved) << vcs::display_vcs_error(approved.error());
  auto filled = test::git(repo.path(), {"-c", helper, "credential", "fill"},
                          "protocol=https\nhost=example.com\n\n");
  EXPECT_NE(filled.find("password=kept\n"), std::string::npos) << filled;
  test::git(repo.path(), {"credential-cache", "--socket", socket, "exit"});
}

TEST(RunGitCommand, MissingExecutableIsIo) {
  Repo repo;
  auto ctx = std::make_shared<GitContext>(*repo.context);
  ctx->git_executable = repo.path() / "no-git-here";
  auto r = run_git_command(git_command_new(ctx, repo.path(), repo.lock), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<VcsErrorKind::Io>());
}

// A fetch whose transport is a shell script that starts a grandchild in a session of its own
// and reports both pids on a FIFO, then blocks reading another FIFO.
struct BlockedFetch : Repo {
  std::filesystem::path report = dir / "report";
  std::filesystem::path block = dir / "block";
  BlockedFetch() {
    test::make_fifo(report);
    test::make_fifo(block);
    dir.write("transport.sh", "{ setsid sh -c 'echo $$; exec cat \"$1\" >/dev/null' sh '" +
                                  block.string() + "' & echo $$; } > '" + report.string() +
                                  "'\nexec cat '" + block.string() + "'\n");
  }
  GitCommand fetch(GitLockMode mode = GitLockMode::Locked) const {
    return command(
        {"-c", "protocol.ext.allow=always", "fetch", "ext::sh " + (dir / "transport.sh").string()},
        mode);
  }
  std::vector<pid_t> started_pids() const {
    std::vector<pid_t> pids;
    for (const auto& l : test::read_fifo_lines(report, 2)) pids.push_back(std::stoi(l));
    return pids;
  }
  // Both readers must be opening (or hold) the block FIFO before it is released: one that
  // came to it later would wait for a writer that never comes, and its fetch with it.
  void release(const std::vector<pid_t>& pids) const {
    const auto target = std::filesystem::canonical(block);
    // Bounded, in case /proc hides where a process waits: then this is the old race again.
    for (pid_t p : pids)
      for (int i = 0; i < 5000 && test::process_alive(p) && !at_fifo(p, target); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    test::release_fifo(block);
  }
  static bool at_fifo(pid_t pid, const std::filesystem::path& target) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string wchan;
    std::getline(std::ifstream(proc + "/wchan"), wchan);
    // Blocked opening it for reading (the name depends on how the kernel was built).
    if (wchan == "wait_for_partner" || wchan == "fifo_open") return true;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec))
      if (std::filesystem::read_symlink(fd.path(), ec) == target) return true;
    return false;
  }
  void write_lock(std::filesystem::file_time_type when) const {
    dir.write(".git/index.lock", "");
    std::filesystem::last_write_time(path() / ".git/index.lock", when);
  }
  bool lock_exists() const { return std::filesystem::exists(path() / ".git/index.lock"); }
};

TEST(RunGitCommand, CancelEndsTheWholeTreeAndRemovesOnlyItsOwnIndexLock) {
  struct Case {
    bool lock_is_older;
    bool lock_stays;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    BlockedFetch repo;
    if (c.lock_is_older)
      repo.write_lock(std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    vcs::CancelToken token;
    std::expected<GitOutput, VcsErrorKind> result;
    std::thread run([&] { result = run_git_command_streaming(repo.fetch(), token, std::nullopt); });
    const auto pids = repo.started_pids();
    ASSERT_EQ(pids.size(), 2u);
    if (!c.lock_is_older) repo.write_lock(std::filesystem::file_time_type::clock::now());
    token.cancel();
    run.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<VcsErrorKind::Cancelled>());
    for (pid_t p : pids) EXPECT_FALSE(test::process_alive(p)) << p;
    EXPECT_EQ(repo.lock_exists(), c.lock_stays);
    EXPECT_TRUE(repo.lock.try_lock().has_value());
  }
}

TEST(RunGitCommand, TimeoutEndsTheTreeAndLeavesTheIndexLock) {
  BlockedFetch repo;
  repo.write_lock(std::filesystem::file_time_type::clock::now() + std::chrono::seconds(1));
  auto cmd = repo.fetch();
  cmd.timeout = std::chrono::milliseconds(500);
  std::expected<GitOutput, VcsErrorKind> result;
  std::atomic<bool> done{false};
  std::thread run([&] {
    result = run_git_command(std::move(cmd), {});
    done = true;
  });
  // On a loaded machine the time-out may come before the transport reports; then there are
  // fewer pids to check, never a wait on a FIFO nobody opens.
  const auto pids = test::read_fifo_lines_until(repo.report, 2, done);
  run.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<VcsErrorKind::Timeout>());
  for (const auto& p : pids) EXPECT_FALSE(test::process_alive(std::stoi(p))) << p;
  EXPECT_TRUE(repo.lock_exists());
}

// A run whose caller goes away: the task's token is cancelled with its handle, and the tree
// ends before the run lock is free again.
TEST(RunGitCommand, AbandonedRunEndsItsTree) {
  BlockedFetch repo;
  std::vector<pid_t> pids;
  {
    auto handle = rt::spawn(rt::blocking_pool(), [&](const rt::CancellationToken& token) {
      return run_git_command(repo.fetch(), token).has_value();
    });
    pids = repo.started_pids();
  }
  // Once the lock can be had again the run has finished, tree included.
  auto guard = repo.lock.lock();
  for (pid_t p : pids) EXPECT_FALSE(test::process_alive(p)) << p;
}

TEST(RunGitCommand, LockedRunsQueueWhileUnlockedOnesPass) {
  BlockedFetch repo;
  std::atomic<bool> second_done{false};
  std::thread first([&] { (void)run_git_command(repo.fetch(), {}); });
  const auto pids = repo.started_pids();
  ASSERT_EQ(pids.size(), 2u);
  std::thread second([&] {
    auto r = run_git_command(
        repo.command({"status", "--porcelain=v2"}, GitLockMode::LockedReadOnly), {});
    EXPECT_TRUE(r);
    second_done = true;
  });
  while (repo.lock.waiter_count() == 0) std::this_thread::yield();
  auto query = run_git_command(repo.command({"rev-parse", "HEAD"}, GitLockMode::Unlocked), {});
  EXPECT_TRUE(query);
  EXPECT_FALSE(second_done.load());
  // Ends the transport's read; git then fails the fetch and exits on its own.
  repo.release(pids);
  first.join();
  second.join();
  EXPECT_TRUE(second_done.load());
  // A normal exit leaves the transport's own session alone; the test ends it.
  for (pid_t p : pids) ::kill(p, SIGKILL);
}

TEST(RunGitCommandStreaming, ClonePercentagesReachTheRelay) {
  Repo source;
  for (int i = 0; i < 50; ++i)
    source.dir.write("f" + std::to_string(i), std::string(1000 + i, 'x'));
  test::git(source.path(), {"add", "."});
  test::git(source.path(), {"commit", "-q", "-m", "many"});
  testing_support::TempDir target;
  auto [tx, rx] = vcs::new_progress_relay();
  auto cmd = git_command_new(source.context, target.path(), source.lock);
  cmd.args = {"clone", "--progress", "--no-local", "file://" + source.path().string(), "copy"};
  // The operation's reader: the relay holds 64 updates, a clone sends more.
  std::vector<std::pair<std::string, int>> seen;
  std::thread reader([&, rx = rx] {
    std::string last_message;
    while (auto u = rx.recv()) {
      if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u->value)) last_message = m->text;
      if (auto* p = std::get_if<vcs::ProgressUpdate::Percent>(&u->value))
        seen.emplace_back(last_message, p->value);
    }
  });
  auto r = run_git_command_streaming(std::move(cmd), {}, std::move(tx));
  reader.join();
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  // The progress path is lossy under bursts (a full relay drops the newest updates, and a slow
  // reader can miss every "Receiving objects" one); what arrives lies in each phase's range.
  // A dropped "Resolving deltas" message leaves that phase's percentages after the last
  // "Receiving objects" one, so a receiving percentage is only known to be at least its start.
  EXPECT_FALSE(seen.empty());
  for (const auto& [phase, p] : seen) {
    if (phase == "Receiving objects") {
      EXPECT_GE(p, 10);
      EXPECT_LE(p, 100);
    } else if (phase == "Resolving deltas") {
      EXPECT_GE(p, 90);
      EXPECT_LE(p, 100);
    }
  }
  EXPECT_NE(r->stderr_text.find("Receiving objects: 100%"), std::string::npos);
  EXPECT_EQ(r->stderr_text.find('\r'), std::string::npos);
}

TEST(LineSplitter, CutsAtLineFeedsAndCarriageReturnsDroppingEmptyLines) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string joined;
  };
  const Case cases[] = {
      {{"a\r\nb\n\nc"}, {"a", "b", "c"}, "a\nb\nc"},
      {{"Receiving objects:  50% (1/2)\rReceiving", " objects: 100% (2/2)\n"},
       {"Receiving objects:  50% (1/2)", "Receiving objects: 100% (2/2)"},
       "Receiving objects:  50% (1/2)\nReceiving objects: 100% (2/2)"},
      {{"\r\r\n\n"}, {}, ""},
      {{" x \xff\n"}, {" x \xef\xbf\xbd"}, " x \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    LineSplitter s;
    std::vector<std::string> delivered;
    auto on = [&](const std::string& l) { delivered.push_back(l); };
    for (const auto& ch : c.chunks) s.feed(ch, on);
    s.close(on);
    EXPECT_EQ(delivered, c.lines);
    EXPECT_EQ(s.lines(), c.lines);
    EXPECT_EQ(s.joined(), c.joined);
  }
}

TEST(RunGitCommand, LogsStartAndEndWithRedactedArguments) {
  testing_support::install_log_capture();
  Repo repo;
  (void)testing_support::take_captured_events();
  for (bool verbose : {false, true}) {
    logging::set_verbose_logging(verbose);
    (void)run_git_command(repo.command({"rev-parse", "HEAD"}, GitLockMode::Unlocked), {});
    (void)run_git_command(
        repo.command({"ls-remote", "https://user:s3cret@127.0.0.1:1/x.git"}, GitLockMode::Unlocked),
        {});
    logging::set_verbose_logging(false);
    std::vector<testing_support::CapturedEvent> git_events;
    for (auto& e : testing_support::take_captured_events()) {
      if (e.target == "git") git_events.push_back(std::move(e));
    }
    ASSERT_EQ(git_events.size(), 4u);
    EXPECT_EQ(git_events[0].text("ev"), "start");
    EXPECT_EQ(git_events[0].text("args"), "[\"rev-parse\", \"HEAD\"]");
    EXPECT_EQ(git_events[1].text("outcome"), "ok");
    EXPECT_EQ(git_events[1].text("id"), git_events[0].text("id"));
    EXPECT_EQ(git_events[2].text("args").find("s3cret"), std::string::npos)
        << git_events[2].text("args");
    EXPECT_EQ(git_events[3].text("outcome"), "error");
    EXPECT_EQ(git_events[3].text("error_kind"), "CommandFailed");
    EXPECT_EQ(git_events[1].find("stdout_full") != nullptr, verbose);
    EXPECT_EQ(git_events[3].find("stderr_full") != nullptr, verbose);
    if (verbose) {
      EXPECT_EQ(git_events[1].text("stdout_full"), test::git(repo.path(), {"rev-parse", "HEAD"}));
    }
  }
}

}  // namespace
}  // namespace qm2::git

namespace qm2::git {
namespace {

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(RunGitCommandToFile, OutputLandsInTheFileWhateverItsSize) {
  Repo repo;
  // A blob larger than any pipe or copy buffer, byte for byte.
  std::string big(24 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  repo.dir.write("big.bin", big);
  test::git(repo.path(), {"add", "big.bin"});
  test::git(repo.path(), {"commit", "-q", "-m", "big"});
  const auto out = repo.path() / "out.bin";
  auto r = run_git_command_to_file(repo.command({"cat-file", "blob", "HEAD:big.bin"}), out, {});
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  EXPECT_TRUE(r->stdout_bytes.empty());
  EXPECT_EQ(file_text(out), big);

  // Nothing printed: an empty file. An existing file is truncated first.
  auto none = run_git_command_to_file(repo.command({"diff", "HEAD"}), out, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(std::filesystem::file_size(out), 0u);
}

TEST(RunGitCommandToFile, FileErrorsAndExitCodes) {
  Repo repo;
  // A folder that does not exist: the creation fails and git never runs.
  auto missing = run_git_command_to_file(repo.command({"version"}), repo.path() / "no" / "f", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<VcsErrorKind::Io>());
  // A new file only: an existing name, or a link, is refused.
  repo.dir.write("taken", "keep");
  auto taken = run_git_command_to_file(repo.command({"version"}), repo.path() / "taken", {},
                                       OutputFileMode::CreateNew);
  ASSERT_FALSE(taken);
  EXPECT_EQ(file_text(repo.path() / "taken"), "keep");
  std::filesystem::create_symlink(repo.path() / "target", repo.path() / "link");
  EXPECT_FALSE(run_git_command_to_file(repo.command({"version"}), repo.path() / "link", {}));
  EXPECT_FALSE(std::filesystem::exists(repo.path() / "target"));
  // A disk that takes nothing fails the run with the write's error.
  auto full =
      run_git_command_to_file(repo.command({"cat-file", "blob", "HEAD:a.txt"}), "/dev/full", {});
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is<VcsErrorKind::Io>()) << vcs::display_vcs_error(full.error());

  auto exit3 = [&] {
    return repo.command({"-c", "alias.three=!echo out; echo err >&2; exit 3", "three"});
  };
  const auto out = repo.path() / "out.txt";
  auto failed = run_git_command_to_file(exit3(), out, {});
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<VcsErrorKind::CommandFailed>());
  EXPECT_EQ(std::get<VcsErrorKind::CommandFailed>(failed.error().value).stderr_text, "err\n");
  EXPECT_EQ(file_text(out), "out\n");  // what was written stays for the caller
  auto allowed = run_git_command_to_file(git_command_allow_exit_codes(exit3(), {3}), out, {});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->stderr_text, "err\n");
}

TEST(RunGitCommandToFile, CancelAndTimeOutEndTheRunMidCopy) {
  Repo repo;
  const auto out = repo.path() / "endless.txt";
  auto endless = [&] { return repo.command({"-c", "alias.spam=!yes", "spam"}); };
  vcs::CancelToken token;
  std::expected<GitBytesOutput, VcsErrorKind> result;
  std::thread run([&] { result = run_git_command_to_file(endless(), out, token); });
  std::error_code ec;
  for (;;) {
    const auto size = std::filesystem::file_size(out, ec);
    if (!ec && size >= 65536) break;
    std::this_thread::yield();
  }
  token.cancel();
  run.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<VcsErrorKind::Cancelled>());
  const auto prefix = file_text(out);
  EXPECT_GE(prefix.size(), 65536u);
  EXPECT_EQ(prefix.substr(0, 6), "y\ny\ny\n");

  auto cmd = endless();
  cmd.timeout = std::chrono::milliseconds(300);
  auto timed = run_git_command_to_file(std::move(cmd), out, {});
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().is<VcsErrorKind::Timeout>());
}

}  // namespace
}  // namespace qm2::git
