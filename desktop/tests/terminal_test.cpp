/*
 * Runs the terminal error texts and the session table against real /bin/sh children. A helper
 * starts a shell, waits for its first output and hands back a session, which the tests insert into
 * a TerminalManager, replace, remove or close together with the rest. The tests keep their own
 * shared pointers, so a session's closed flag can still be read after the manager has dropped it.
 * The last test needs no shell: it counts how often the profile discovery callback runs.
 */
#include "desktop/terminal.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

using namespace desktop;
using facilities::text::parse_uuid;

std::shared_ptr<TerminalSession> sleeping_session(const facilities::text::Uuid& project) {
  facilities::pty::PtySpawn spawn;
  spawn.program = "/bin/sh";
  // With exec, sleep takes over the shell's process, so the session's pid is the sleeping process
  // itself and no grandchild can outlive a kill.
  spawn.args = {"-c", "echo up; exec sleep 1000"};
  spawn.env = {"PATH=/usr/bin:/bin"};
  auto pty = facilities::pty::Pty::spawn(spawn);
  EXPECT_TRUE(pty) << pty.error();
  auto session = std::make_shared<TerminalSession>("sh", project, std::move(*pty));
  // Wait until the shell runs, so a kill hits it and not a half-started child.
  auto reader = session->handles.clone_reader();
  std::string out;
  char c;
  // One byte per read. A read error becomes 0 through value_or, so it ends the loop just as end of
  // output does, even if "up" never came.
  while (out.find("up") == std::string::npos &&
         facilities::pty::read_output(reader->get(), &c, 1).value_or(0) == 1)
    out += c;
  return session;
}

// Signal 0 delivers nothing and only checks that the pid exists. A killed child that nobody has
// waited for still counts as alive, so a false result here also means it was reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(TerminalError, Texts) {
  EXPECT_EQ((TerminalError{TerminalError::Kind::Pty, "bad size", ""}).text(),
            "failed to open pseudo-terminal: bad size");
  // Only this text uses the third field, the shell's path.
  EXPECT_EQ((TerminalError{TerminalError::Kind::Spawn, "No such file", "/bin/zsh"}).text(),
            "failed to spawn shell '/bin/zsh': No such file");
  EXPECT_EQ((TerminalError{TerminalError::Kind::Io, "Broken pipe", ""}).text(),
            "terminal I/O error: Broken pipe");
}

TEST(TerminalManager, OneSessionPerProjectAndCloseKillsTheShell) {
  TerminalManager terminals;
  auto a = *parse_uuid("11111111-1111-4111-8111-111111111111");
  auto b = *parse_uuid("22222222-2222-4222-8222-222222222222");
  auto first = sleeping_session(a);
  auto other = sleeping_session(b);
  pid_t first_pid = first->handles.pid();
  terminals.insert(first);
  terminals.insert(other);
  EXPECT_EQ(terminals.get(a), first);
  EXPECT_EQ(first->id.size(), 36u);

  // A second session for the same project closes the first.
  auto second = sleeping_session(a);
  terminals.insert(second);
  EXPECT_TRUE(first->closed->load());
  EXPECT_FALSE(alive(first_pid));
  EXPECT_EQ(terminals.get(a), second);
  // Three inserts, two projects: the replaced session no longer counts.
  EXPECT_EQ(terminals.session_count(), 2u);

  // Closing one project's terminal leaves the other's shell running; a second close is a no-op.
  terminals.remove(a);
  terminals.remove(a);
  EXPECT_EQ(terminals.get(a), nullptr);
  EXPECT_TRUE(second->closed->load());
  EXPECT_FALSE(other->closed->load());
  EXPECT_TRUE(alive(other->handles.pid()));
  EXPECT_EQ(terminals.session_count(), 1u);
}

TEST(TerminalManager, CloseAllKillsEveryShellAndEmptiesTheTable) {
  TerminalManager terminals;
  std::vector<std::shared_ptr<TerminalSession>> sessions;
  for (const char* id :
       {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
        "33333333-3333-4333-8333-333333333333"}) {
    sessions.push_back(sleeping_session(*parse_uuid(id)));
    terminals.insert(sessions.back());
  }
  std::vector<pid_t> pids;
  // Pids are collected while the sessions are still open.
  for (auto& s : sessions) pids.push_back(s->handles.pid());
  close_all_terminal_sessions(terminals);
  EXPECT_EQ(terminals.session_count(), 0u);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    EXPECT_TRUE(sessions[i]->closed->load());
    EXPECT_FALSE(alive(pids[i])) << i;
  }
}

TEST(TerminalManager, ProfilesAreDiscoveredOnce) {
  // Declared before the manager, whose callback holds a reference to it.
  int runs = 0;
  TerminalManager terminals([&runs] {
    ++runs;
    return std::vector<ShellProfile>{{"bash", "Bash", "/bin/bash", {"-l", "-i"}}};
  });
  std::vector<std::thread> threads;
  // Four threads may all ask before any list exists; with the call after the joins that makes five
  // requests for one discovery.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { EXPECT_EQ(terminals.profiles().size(), 1u); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(terminals.profiles()[0].id, "bash");
  EXPECT_EQ(runs, 1);
}

}  // namespace
