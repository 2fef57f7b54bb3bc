#include "facilities/process/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "process_test_support.hpp"

namespace facilities::process {
namespace {

namespace rt = facilities::runtime;
using test::Fifo;
using test::process_alive;
using test::sh;

TEST(Run, ReportsExitCodesSignalsAndBothStreams) {
  struct Case {
    std::string script;
    ExitStatus status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"printf out; printf err >&2", {0, std::nullopt}, "out", "err"},
      {"echo x; exit 3", {3, std::nullopt}, "x\n", ""},
      {"kill -TERM $$", {std::nullopt, SIGTERM}, "", ""},
  };
  for (const auto& c : cases) {
    auto r = run(sh(c.script));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
  }
}

TEST(Run, UnknownProgramIsASpawnError) {
  auto r = run(Command("qm-no-such-program-anywhere"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunError::Kind::Spawn);
  EXPECT_NE(r.error().message.find("qm-no-such-program-anywhere"), std::string::npos);
}

TEST(Run, WorkingDirectoryAndEnvironmentReachTheChild) {
  testing_support::TempDir dir;
  auto c = sh("pwd; echo \"$QM_PROC_VALUE\"; echo \"${HOME-unset}\"");
  c.cwd = dir.path();
  c.set_env("QM_PROC_VALUE", "v").unset_env("HOME");
  auto r = run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\nv\nunset\n");
}

TEST(Run, StdinIsTheNullDeviceUnlessInputIsGiven) {
  auto none = run(Command("cat"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->out, "");
  EXPECT_TRUE(none->status.success());
}

// Far beyond a pipe's 64 KiB on every stream at once: input, output and error must all move
// or the child and we would wait on each other.
TEST(Run, MovesOutputBeyondPipeSizeOnAllStreamsAtOnce) {
  std::string input;
  for (int i = 0; i < 4 * 1024 * 1024; ++i) input.push_back(static_cast<char>(i * 7 + i / 256));
  auto r = run(sh("tee /dev/stderr"), input);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_TRUE(r->out == input);
  EXPECT_TRUE(r->err == input);
}

TEST(Run, CarriesEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  auto r = run(Command("cat"), all);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, all);
}

// A child that closes its input early: we see EPIPE and carry on; SIGPIPE would end us.
TEST(Run, ChildThatStopsReadingInputEndsNormally) {
  const std::string input(8 * 1024 * 1024, 'x');
  auto r = run(sh("exec 0<&-; echo done"), input);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Run, DescendantHoldingTheOutputDoesNotKeepTheRunWaiting) {
  // The background sleep keeps both pipes open long after the shell has exited.
  auto r = run(sh("sleep 1000 & echo $!; echo after >&2"));
  ASSERT_TRUE(r);
  const pid_t left = std::stoi(r->out);
  EXPECT_EQ(r->err, "after\n");
  EXPECT_EQ(::kill(left, 0), 0) << "the descendant is left alone";
  ::kill(left, SIGKILL);
}

TEST(Run, ChildStartsWithDefaultSignalsInItsOwnSession) {
  // Ignored and blocked in us; the child must see neither.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_int {};
  sigaction(SIGINT, &ignore, &old_int);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto r =
      run(sh("grep -E '^(SigBlk|SigIgn):' /proc/self/status; ps -o sid= -o pgid= -p $$; echo $$"));
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  ASSERT_TRUE(r);
  EXPECT_NE(r->out.find("SigBlk:\t0000000000000000"), std::string::npos) << r->out;
  const auto ign = r->out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  const auto ignored = std::stoull(r->out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u) << r->out;
  // sid and pgid are the shell's own pid.
  std::istringstream in(r->out.substr(r->out.find('\n', r->out.find("SigIgn")) + 1));
  long sid = 0, pgid = 0, pid = 0;
  in >> sid >> pgid >> pid;
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(pgid, pid);
}

// Streams as sockets behave as pipes: every byte on all three at once, far past their buffers;
// each carries bytes one way only (the child reading its output sees the end at once rather
// than waiting for us); a reader that closes its end stops a writing child by SIGPIPE.
TEST(Spawn, SocketStreamsCarryBytesOneWayAsPipesDo) {
  std::string input;
  for (int i = 0; i < 4 * 1024 * 1024; ++i) input.push_back(static_cast<char>(i * 7 + i / 256));
  auto all =
      sh("test -S /dev/stdin && test -S /dev/stdout && test -S /dev/stderr || exit 9;"
         "exec 3<&0; cat <&3 & head -c 3000000 /dev/zero | tr '\\0' e >&2; wait");
  all.stdin_mode = all.stdout_mode = all.stderr_mode = Stdio::Socket;
  auto child = spawn(all);
  ASSERT_TRUE(child) << child.error().message;
  std::string out, err;
  auto r = drive(*child, input, [&](StreamId id, std::string_view bytes) {
    (id == StreamId::Stdout ? out : err).append(bytes);
  });
  ASSERT_EQ(r.end, DriveEnd::Finished);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->code, 0);
  EXPECT_EQ(out.size(), input.size());
  EXPECT_TRUE(out == input);
  EXPECT_TRUE(err == std::string(3000000, 'e'));

  auto back = sh("timeout 5 cat <&1 >&2; echo $?");
  back.stdout_mode = Stdio::Socket;
  auto read_back = run(back);
  ASSERT_TRUE(read_back) << read_back.error().message;
  EXPECT_EQ(read_back->out, "0\n");
  EXPECT_EQ(read_back->err, "");

  // A closed reader ends the writer. Unlike a pipe, a socket closed with bytes still unread
  // resets the connection: the writer's next write fails with ECONNRESET instead of raising
  // SIGPIPE, so `yes` may also end with its own failure.
  auto endless = Command("yes");
  endless.stdout_mode = Stdio::Socket;
  auto writer = spawn(endless);
  ASSERT_TRUE(writer);
  writer->take_stdout().reset();
  auto ended = writer->wait();
  ASSERT_TRUE(ended);
  if (ended->signal) {
    EXPECT_EQ(*ended->signal, SIGPIPE);
  } else {
    ASSERT_TRUE(ended->code);
    EXPECT_NE(*ended->code, 0);
  }
}

// A descriptor we opened without close-on-exec, and the pipes of an earlier child, never reach
// a later child: otherwise a stream would stay open after its owner ended.
TEST(Spawn, LeaksNoDescriptorIntoChildren) {
  int loose[2];
  ASSERT_EQ(::pipe(loose), 0);
  auto first = spawn(Command("cat").arg("-"));
  ASSERT_TRUE(first);
  UniqueFd first_out = first->take_stdout();

  auto blocked = Command("cat");
  blocked.stdin_mode = Stdio::Pipe;
  auto second = spawn(blocked);
  ASSERT_TRUE(second);

  ::close(loose[1]);
  ::fcntl(loose[0], F_SETFL, O_NONBLOCK);
  char c;
  EXPECT_EQ(::read(loose[0], &c, 1), 0) << "a child holds the loose pipe's write end";
  ::close(loose[0]);

  ASSERT_TRUE(first->wait());  // cat on /dev/null ends at once
  ::fcntl(first_out.get(), F_SETFL, O_NONBLOCK);
  EXPECT_EQ(::read(first_out.get(), &c, 1), 0) << "the second child holds the first's stdout";
  second->kill_tree();
}

TEST(KillTree, EndsGroupMembersAndDescendantsThatLeftTheGroup) {
  testing_support::TempDir dir;
  Fifo fifo(dir / "block");
  const std::string f = fifo.path.string();
  // A member of the group, a setsid grandchild whose parent lives, and one whose parent
  // has exited (reparented away from us, found by its mark alone).
  dir.write("tree.sh",
            "cat '" + f +
                "' & echo $!\n"
                "setsid sh -c 'echo $$; exec cat \"$0\"' '" +
                f +
                "' &\n"
                "sh -c 'setsid sh -c \"echo \\$\\$; exec cat \\\"\\$0\\\"\" \"$0\" &' '" +
                f +
                "'\n"
                "echo $$\n"
                "exec cat '" +
                f + "'\n");
  auto c = Command("sh").arg((dir / "tree.sh").string());
  auto child = spawn(c);
  ASSERT_TRUE(child) << child.error().message;
  UniqueFd out = child->take_stdout();
  const auto lines = test::read_lines(out.get(), 4);
  ASSERT_EQ(lines.size(), 4u);
  std::vector<pid_t> pids;
  for (const auto& l : lines) pids.push_back(static_cast<pid_t>(std::stol(l)));
  for (pid_t p : pids) EXPECT_TRUE(process_alive(p)) << p;

  child->kill_tree();
  for (pid_t p : pids) EXPECT_FALSE(process_alive(p)) << p;
  ASSERT_TRUE(child->status());
  EXPECT_EQ(child->status()->signal, SIGKILL);
}

TEST(KillTree, DoesNothingOnceTheChildWasReaped) {
  testing_support::TempDir dir;
  Fifo fifo(dir / "block");
  auto child = spawn(sh("cat '" + fifo.path.string() + "' & echo $!"));
  ASSERT_TRUE(child);
  UniqueFd out = child->take_stdout();
  const auto lines = test::read_lines(out.get(), 1);
  ASSERT_EQ(lines.size(), 1u);
  const pid_t left = static_cast<pid_t>(std::stol(lines[0]));
  ASSERT_TRUE(child->wait());
  child->kill_tree();
  EXPECT_TRUE(process_alive(left));
  fifo.release();
}

TEST(Child, DestroyingAnUnreapedChildEndsItsTree) {
  testing_support::TempDir dir;
  Fifo fifo(dir / "block");
  pid_t grandchild = 0;
  {
    auto child = spawn(sh("cat '" + fifo.path.string() + "' & echo $!; wait"));
    ASSERT_TRUE(child);
    UniqueFd out = child->take_stdout();
    const auto lines = test::read_lines(out.get(), 1);
    ASSERT_EQ(lines.size(), 1u);
    grandchild = static_cast<pid_t>(std::stol(lines[0]));
  }
  EXPECT_FALSE(process_alive(grandchild));
}

struct BlockedChild {
  testing_support::TempDir dir;
  Fifo fifo{dir / "block"};
  std::expected<Child, SpawnError> child = spawn(
      sh("cat '" + fifo.path.string() + "' & echo $!; exec cat '" + fifo.path.string() + "'"));
};

TEST(Drive, CancellationFromAnotherThreadEndsTheTree) {
  BlockedChild b;
  ASSERT_TRUE(b.child);
  rt::CancellationToken token;
  std::promise<pid_t> started;
  std::thread canceller([&] {
    started.get_future().wait();
    token.cancel();
  });
  std::string out;
  bool told = false;
  const auto r = drive(
      *b.child, {},
      [&](StreamId, std::string_view bytes) {
        out.append(bytes);
        if (!told && out.find('\n') != std::string::npos) {
          told = true;
          started.set_value(0);
        }
      },
      Limits{&token, std::nullopt});
  canceller.join();
  EXPECT_EQ(r.end, DriveEnd::Cancelled);
  EXPECT_TRUE(r.killed);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->signal, SIGKILL);
  EXPECT_FALSE(process_alive(static_cast<pid_t>(std::stol(out))));
}

TEST(Drive, DeadlineEndsTheTree) {
  BlockedChild b;
  ASSERT_TRUE(b.child);
  const pid_t pid = b.child->pid();
  const auto r = drive(*b.child, {}, nullptr,
                       Limits{nullptr, rt::Clock::now() + std::chrono::milliseconds(20)});
  EXPECT_EQ(r.end, DriveEnd::TimedOut);
  EXPECT_TRUE(b.child->reaped());
  EXPECT_FALSE(process_alive(pid));
}

TEST(Drive, CancelledBeforeStartEndsAtOnce) {
  BlockedChild b;
  ASSERT_TRUE(b.child);
  rt::CancellationToken token;
  token.cancel();
  EXPECT_EQ(drive(*b.child, {}, nullptr, Limits{&token, std::nullopt}).end, DriveEnd::Cancelled);
}

// After the child's own exit a grandchild may still hold the output pipe; cancellation still
// ends the drive, and it kills nothing, since the child's exit was seen.
TEST(Drive, WatchesCancellationAfterTheExitAndKillsNothingThen) {
  testing_support::TempDir dir;
  Fifo fifo(dir / "block");
  auto child = spawn(sh("cat '" + fifo.path.string() + "' & echo $!"));
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  rt::CancellationToken token;
  // Cancels once drive() has reaped the child: a reaped pid no longer takes signals.
  std::thread canceller([&] {
    while (::kill(pid, 0) == 0) std::this_thread::yield();
    token.cancel();
  });
  std::string out;
  const auto r = drive(
      *child, {}, [&](StreamId, std::string_view bytes) { out.append(bytes); },
      Limits{&token, std::nullopt});
  canceller.join();
  EXPECT_EQ(r.end, DriveEnd::Cancelled);
  EXPECT_FALSE(r.killed);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->code, 0);
  ASSERT_TRUE(out.ends_with('\n'));
  EXPECT_TRUE(process_alive(static_cast<pid_t>(std::stol(out))));
  fifo.release();
}

}  // namespace
}  // namespace facilities::process
