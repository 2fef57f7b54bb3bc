/*
 * Exercises the terminal commands against real shells: a test registers a project, opens a shell
 * through `FrontEnd::call`, types text into it and waits on the channel's message log until the
 * decoded output holds a marker. `TerminalProject` carries the shared state, the front end and the
 * project folder, and a project must be opened there before a shell can start in it. Later tests
 * go below the commands, to shell discovery, the environment a shell gets and the startup files
 * staged for bash and PowerShell. Several steps depend on the environment variables PATH, HOME and
 * XDG_RUNTIME_DIR, and on process ids to prove that a shell is gone.
 */
#include "desktop/terminal_commands.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <facilities/text/uuid.hpp>

#include <testing/scoped_env.hpp>

#include "desktop/terminal_integration.hpp"
#include "front_end.hpp"

namespace desktop::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// `TerminalProject` opens this project in its constructor; `kQ` stays closed until a test opens
// it, which the refusal test relies on.
const std::string kP = "77777777-7777-4777-8777-777777777777";
const std::string kQ = "88888888-8888-4888-8888-888888888888";

// Writes a shell script and makes it executable. The inner block closes the stream before the
// script can be run: buffered text would otherwise be missing, and Linux refuses to execute a file
// that is still open for writing.
void write_script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p) << "#!/bin/sh\n" << body; }
  fs::permissions(p, fs::perms::owner_all);
}

// A missing file reads as an empty string, not as an error, so a caller can poll for a file that a
// shell has yet to write.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes of every output message so far.
std::string output_of(const std::vector<ordered_json>& messages) {
  // Joins the data of separate messages, because a read from the terminal may split a text at any
  // byte; searching message by message could miss it.
  std::string out;
  for (const auto& m : messages)
    if (m["type"] == "output")
      for (const auto& b : m["data"]) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}
// Compares the whole serialized message, so an exit message with an extra field would not be
// counted.
std::size_t exits_of(const std::vector<ordered_json>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m.dump() == R"({"type":"exited"})";
  return n;
}
// Searches the output from the channel's start, not from the last command. A text that was printed
// earlier matches at once, so a marker has to be new to its channel.
bool wait_for_output(const std::shared_ptr<ChannelLog>& log, const std::string& text) {
  return log->wait_until(
      [&](const auto& m) { return output_of(m).find(text) != std::string::npos; });
}

// An open project of the kind, rooted in a folder of the test.
struct TerminalProject {
  // Must stay declared before `root`, whose initializer uses its data folder; members are
  // initialized in the order of declaration.
  FrontEnd fe;
  fs::path root = fe.data.path() / "work";
  TerminalProject() { open(kP, ProjectKind::Vorn); }
  // Registers a fresh service under the id, replacing an earlier one, so it also serves to put a
  // project back after it was deleted.
  void open(const std::string& id, ProjectKind kind,
            std::shared_ptr<const qm2::git::GitContext> context = nullptr) {
    auto service = std::make_shared<ProjectService>();
    service->kind = kind;
    service->root = root;
    service->git_context = std::move(context);
    fs::create_directories(root);
    fe.state->open_projects.write()->insert_or_assign(*facilities::text::parse_uuid(id), service);
  }
  // The channel travels as a string: channel 1 becomes "__CHANNEL__:1", and the messages sent to
  // it are then read with `fe.channel(1)`.
  Outcome start(const std::string& profile, std::uint64_t channel, int rows = 24, int cols = 80,
                const std::string& project = kP) {
    return fe.call("terminal_open", {{"projectId", project},
                                     {"profileId", profile},
                                     {"rows", rows},
                                     {"cols", cols},
                                     {"channel", "__CHANNEL__:" + std::to_string(channel)}});
  }
  // Sends the text exactly as given; a command line runs only if the caller ends it with a
  // newline.
  Outcome type(const std::string& text, const std::string& project = kP) {
    return fe.call("terminal_write", {{"projectId", project}, {"data", text}});
  }
};

TEST(TerminalProfiles, DiscoveryAlongThePathAndTheDefault) {
  testing_support::TempDir bin;
  write_script(bin.path() / "a" / "pwsh", "");
  fs::create_directories(bin.path() / "b" / "bash");  // a folder is no program
  write_script(bin.path() / "c" / "bash", "");
  // The folders are searched in this order: `b` with its directory named bash, an empty entry, a
  // relative one, `a` with pwsh, `c` with the real bash script. The directory in `b` must not hide
  // the script in `c`.
  const std::string path = (bin.path() / "b").string() +
                           "::relative:" + (bin.path() / "a").string() + ":" +
                           (bin.path() / "c").string();
  auto found = discover_terminal_shells(path);
  // Three results although two scripts were written: /bin/sh is listed first without being in any
  // of the folders. The others follow as pwsh, then bash.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].id, "sh");
  EXPECT_EQ(found[0].program, "/bin/sh");
  EXPECT_TRUE(found[0].args.empty());
  EXPECT_EQ(found[1].label, "PowerShell");
  EXPECT_EQ(found[1].program, bin.path() / "a" / "pwsh");
  EXPECT_EQ(found[1].args, (std::vector<std::string>{"-NoLogo"}));
  EXPECT_EQ(found[2].program, bin.path() / "c" / "bash");
  EXPECT_EQ(found[2].args, (std::vector<std::string>{"-l", "-i"}));
  // No PATH: the fixed places.
  auto fixed = discover_terminal_shells(std::nullopt);
  // PowerShell may or may not be installed on the machine, so the count has only a lower bound and
  // bash is looked for at the end.
  ASSERT_GE(fixed.size(), 2u);
  EXPECT_EQ(fixed.back().program, "/bin/bash");

  struct Case {
    std::vector<std::string> ids;
    std::optional<fs::path> login;
    std::optional<std::string> expected;
  };
  // The login shell wins if its file name is a listed id; the programs here are named like
  // "/x/sh-bin", so their paths cannot produce the match. With zsh as login shell, which is not
  // listed, bash is taken; without bash, pwsh; then sh; an empty list gives no default.
  const std::vector<Case> cases{
      {{"sh", "pwsh", "bash"}, fs::path("/bin/sh"), "sh"},
      {{"sh", "pwsh", "bash"}, fs::path("/usr/bin/zsh"), "bash"},
      {{"sh", "pwsh"}, std::nullopt, "pwsh"},
      {{"sh"}, fs::path("/usr/local/bin/pwsh"), "sh"},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<ShellProfile> profiles;
    for (const auto& id : c.ids) profiles.push_back({id, id, "/x/" + id + "-bin", {}});
    EXPECT_EQ(default_profile_id(profiles, c.login), c.expected);
  }

  TerminalProject t;
  auto listed = t.fe.call("terminal_list_profiles").value;
  // Adding up the flags shows that exactly one profile is the default. The key string also pins
  // the field order: sorted keys would read "id,is_default,label,".
  int defaults = 0;
  for (const auto& p : listed) {
    defaults += p["is_default"].get<bool>();
    std::string keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys += it.key() + ",";
    EXPECT_EQ(keys, "id,label,is_default,");
  }
  EXPECT_EQ(defaults, 1);
}

TEST(TerminalEvents, RawBytesAsNumbers) {
  // The length is passed because the leading zero byte would otherwise end the string. 0xff must
  // come out as 255, not as a negative number, and the lone 0xc3 is not valid UTF-8, so the bytes
  // cannot pass through as text.
  EXPECT_EQ(terminal_output_json(std::string("\0\xff\xc3", 3)),
            R"({"type":"output","data":[0,255,195]})");
  EXPECT_EQ(terminal_output_json(""), R"({"type":"output","data":[]})");
  EXPECT_EQ(std::string(kTerminalExitedJson), R"({"type":"exited"})");
}

TEST(TerminalSessions, RealShellsEchoResizeExitAndClose) {
  TerminalProject t;
  for (const std::string profile : {"sh", "bash"}) {
    SCOPED_TRACE(profile);
    // A channel of its own for each profile, so that bash is not credited with output sh already
    // left in the log.
    const std::uint64_t ch = profile == "sh" ? 1 : 2;
    // Asks for 0 rows and 0 columns; the "1 1" from stty below shows that both are raised to 1.
    auto out = t.start(profile, ch, 0, 0);
    ASSERT_TRUE(out.ok) << out.value.dump();
    auto log = t.fe.channel(ch);
    // The terminal echoes what is typed, so the word is split by quotes: the echo shows h""i, and
    // "hi" can come only from the shell having run the command.
    EXPECT_TRUE(t.type("echo h\"\"i\n").ok);
    EXPECT_TRUE(wait_for_output(log, "hi"));
    EXPECT_TRUE(t.type("stty size\n").ok);
    EXPECT_TRUE(wait_for_output(log, "1 1"));
    EXPECT_TRUE(t.fe.call("terminal_resize", {{"projectId", kP}, {"rows", 33}, {"cols", 101}}).ok);
    EXPECT_TRUE(t.type("stty size\n").ok);
    EXPECT_TRUE(wait_for_output(log, "33 101"));
    EXPECT_TRUE(t.type("").ok);
    EXPECT_TRUE(t.type("exit\n").ok);
    EXPECT_TRUE(log->wait_until([](const auto& m) { return exits_of(m) == 1; }));
    // Still registered until closed; writing to the gone shell is an I/O error or nothing.
    EXPECT_NE(t.fe.state->terminals.get(*facilities::text::parse_uuid(kP)), nullptr);
    // Closing twice succeeds both times, and neither close adds a second exit message to the one
    // the shell's own end produced.
    EXPECT_TRUE(t.fe.call("terminal_close", {{"projectId", kP}}).ok);
    EXPECT_TRUE(t.fe.call("terminal_close", {{"projectId", kP}}).ok);
    EXPECT_EQ(exits_of(log->messages()), 1u);
  }
  // One argument object serves both commands, each finding its own fields in it. The last close
  // above removed the session, hence the refusal.
  for (const char* cmd : {"terminal_write", "terminal_resize"}) {
    json args{{"projectId", kP}, {"data", "x"}, {"rows", 1}, {"cols", 1}};
    auto out = t.fe.call(cmd, args);
    EXPECT_EQ(out.value, "no terminal session for project") << cmd;
  }
}

TEST(TerminalSessions, CloseAndReopenSendNoExitAndReapTheOldShell) {
  TerminalProject t;
  t.open(kQ, ProjectKind::Vorn);
  ASSERT_TRUE(t.start("sh", 1).ok);
  ASSERT_TRUE(t.start("sh", 2, 24, 80, kQ).ok);
  // The shell starts in the project's root, so the relative name ends up at `t.root /
  // "first.pid"`.
  ASSERT_TRUE(t.type("echo $$ > first.pid\n").ok);
  ASSERT_TRUE(t.type("echo other\n", kQ).ok);
  EXPECT_TRUE(wait_for_output(t.fe.channel(2), "other"));
  fs::path pid_file = t.root / "first.pid";
  // Waits up to 1000 times 5 ms, about 5 seconds, for the newline and not just for the file: the
  // redirection creates the file empty before the number is written, and `std::stoi` throws on an
  // empty string.
  for (int i = 0; i < 1000 && read(pid_file).find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const pid_t first = std::stoi(read(pid_file));
  // Opening a terminal again for the same project replaces the old one. The check follows at once,
  // so the old shell must be reaped by the time this call returns.
  ASSERT_TRUE(t.start("sh", 3).ok);
  EXPECT_EQ(::kill(first, 0), -1);  // killed and reaped: not even a zombie is left
  // Tells a process that no longer exists from one that may not be signalled, for which `kill`
  // returns -1 as well.
  EXPECT_EQ(errno, ESRCH);
  ASSERT_TRUE(t.type("echo second\n").ok);
  EXPECT_TRUE(wait_for_output(t.fe.channel(3), "second"));
  EXPECT_TRUE(t.fe.call("terminal_close", {{"projectId", kP}}).ok);
  // The other project's shell goes on.
  ASSERT_TRUE(t.type("echo still\n", kQ).ok);
  EXPECT_TRUE(wait_for_output(t.fe.channel(2), "still"));
  // A message that should not come cannot be waited for; the pause gives a late exit message time
  // to show up before the counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(exits_of(t.fe.channel(1)->messages()), 0u);
  EXPECT_EQ(exits_of(t.fe.channel(3)->messages()), 0u);
}

TEST(TerminalSessions, ABurstArrivesInOrderInBoundedMessages) {
  TerminalProject t;
  ASSERT_TRUE(t.start("sh", 1).ok);
  // Echo is switched off before the loop, and the end marker is split by quotes, so the echoed
  // command line cannot be mistaken for the end of the burst.
  ASSERT_TRUE(t.type("stty -echo; i=0; while [ $i -lt 2000 ]; do printf '%09d\\n' $i; i=$((i+1)); "
                     "done; echo E\"\"ND\n")
                  .ok);
  auto log = t.fe.channel(1);
  ASSERT_TRUE(wait_for_output(log, "END\r\n"));
  std::string all = output_of(log->messages());
  std::string expected;
  char line[16];
  for (int i = 0; i < 2000; ++i) {
    // The terminal turns the newline into "\r\n", so a line has 9 + 2 = 11 bytes, 12 with the
    // terminating zero.
    std::snprintf(line, sizeof line, "%09d\r\n", i);
    expected += line;
  }
  // The burst must appear as one unbroken run; a lost, repeated or swapped piece would break the
  // match.
  EXPECT_NE(all.find(expected), std::string::npos);
  for (const auto& m : log->messages())
    if (m["type"] == "output") {
      EXPECT_LE(m["data"].size(), 8192u);
    }
  // 2000 lines of 11 bytes are 22000 bytes, which need at least three messages of at most 8192
  // bytes.
  EXPECT_GE(log->messages().size(), 3u);
}

TEST(TerminalSessions, RefusalsBeforeAnyShell) {
  TerminalProject t;
  // `kQ` was not opened here, and the project is reported first. Profile ids are matched exactly:
  // "Bash" is not "bash", and an empty id is unknown, whereas a null id below selects the default
  // profile.
  EXPECT_EQ(t.start("sh", 1, 1, 1, kQ).value, "project " + kQ + " is not open");
  EXPECT_EQ(t.start("", 1).value, "unknown shell profile: ");
  EXPECT_EQ(t.start("Bash", 1).value, "unknown shell profile: Bash");
  auto defaulted = t.fe.call("terminal_open", {{"projectId", kP},
                                               {"profileId", nullptr},
                                               {"rows", 5},
                                               {"cols", 5},
                                               {"channel", "__CHANNEL__:9"}});
  EXPECT_TRUE(defaulted.ok) << defaulted.value.dump();
}

TEST(TerminalSessions, AShellThatCannotStartLeavesNoSession) {
  TerminalProject t;
  ASSERT_TRUE(t.start("sh", 1).ok);
  const auto id = *facilities::text::parse_uuid(kP);
  // Handed straight to `open_terminal_session`, because `terminal_open` takes a profile id and
  // would refuse one that discovery does not list.
  const ShellProfile missing{"gone", "Gone", "/nonexistent/shell", {}, ShellKind::Plain};
  auto out = open_terminal_session(t.fe.state->terminals, id, missing, t.root, {}, 0, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "failed to spawn shell '/nonexistent/shell': No such file or directory");
  // The earlier session was closed first and nothing took its place.
  EXPECT_EQ(t.fe.state->terminals.get(id), nullptr);
  EXPECT_EQ(exits_of(t.fe.channel(1)->messages()), 0u);
}

// A shell in raw mode that never reads its input: a large write fills the terminal and waits.
std::shared_ptr<TerminalSession> deaf_shell(TerminalProject& t, const std::string& project) {
  const ShellProfile deaf{
      "deaf", "Deaf", "/bin/sh", {"-c", "stty raw -echo; echo u\"\"p; exec sleep 1000"}, {}};
  auto opened = open_terminal_session(t.fe.state->terminals, *facilities::text::parse_uuid(project),
                                      deaf, t.root, {}, 0, 0);
  EXPECT_TRUE(opened) << opened.error();
  if (!opened) return nullptr;
  auto reader = (*opened)->handles.clone_reader();
  std::string out;
  char buf[256];
  // "up" is printed after stty has run; a write started earlier would meet the terminal in its
  // normal line mode. An error or the end of the output ends the wait too.
  while (out.find("up") == std::string::npos) {
    auto n = facilities::pty::read_output(reader->get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return *opened;
}

// A write of 1 MiB to a shell that does not read waits, but holds nothing that closing the
// terminal, deleting its project, opening another one or closing them all at exit needs.
TEST(TerminalSessions, AWriteToAShellThatDoesNotReadHoldsUpNoClose) {
  TerminalProject t;
  t.open(kQ, ProjectKind::Vorn);
  const std::string mib(1 << 20, 'x');
  constexpr auto kBound = std::chrono::seconds(10);
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  // Each step has to end the blocked write and the session of `kP` by its own road. The answer of
  // delete_project is dropped; its effect is judged by the common checks at the end of the loop.
  const std::vector<Step> steps{
      {"terminal_close",
       [&] {
         EXPECT_TRUE(t.fe.call("terminal_close", {{"projectId", kP}}).ok);
       }},
      {"delete_project",
       [&] {
         (void)t.fe.call("delete_project", {{"projectId", kP}});
       }},
      {"close at exit", [&] { close_all_terminal_sessions(t.fe.state->terminals); }},
  };
  std::uint64_t channel = 7;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // A new log for each round, so that the "free" of an earlier round cannot satisfy the wait.
    ++channel;
    auto session = deaf_shell(t, kP);
    ASSERT_NE(session, nullptr);
    // Noted before the step, since the check for a reaped process comes after the session has been
    // closed.
    const pid_t shell = session->handles.pid();
    auto write = std::async(std::launch::async, [&] { return t.type(mib); });
    // Still unfinished after 300 ms means that the write is blocked, the state this test needs. If
    // it did finish, its answer is printed.
    ASSERT_EQ(write.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the write did not wait: " << write.get().value.dump();
    // Another project's terminal opens and takes input meanwhile.
    auto other = std::async(std::launch::async, [&] {
      return t.start("sh", channel, 24, 80, kQ).ok && t.type("echo fr\"\"ee\n", kQ).ok;
    });
    const bool other_in_time = other.wait_for(kBound) == std::future_status::ready;
    // Its echo is seen before the step runs: closing all at exit closes this terminal too.
    const bool other_echoed = other_in_time && wait_for_output(t.fe.channel(channel), "free");
    auto closing = std::async(std::launch::async, step.run);
    const bool closed_in_time = closing.wait_for(kBound) == std::future_status::ready;
    const bool write_in_time = write.wait_for(kBound) == std::future_status::ready;
    // The negative number addresses the shell's whole process group. Without this, a stuck call
    // would hang the test instead of failing it, as the `get` calls below wait without limit and
    // so does the destructor of a future from `std::async`.
    if (!closed_in_time || !write_in_time || !other_in_time) ::kill(-shell, SIGKILL);  // unblock
    EXPECT_TRUE(other_in_time);
    EXPECT_TRUE(other.get());
    EXPECT_TRUE(other_echoed);
    EXPECT_TRUE(closed_in_time);
    EXPECT_TRUE(write_in_time);
    closing.get();
    // The interrupted write has to report a failure, not claim that the whole text was delivered.
    EXPECT_FALSE(write.get().ok);
    EXPECT_EQ(::kill(shell, 0), -1);  // killed and reaped
    EXPECT_EQ(t.fe.state->terminals.get(*facilities::text::parse_uuid(kP)), nullptr);
    // Clears the way for the next round: the other project's terminal goes, if closing them all
    // has not ended it already, and `kP` is registered again because a step may have deleted it.
    t.fe.state->terminals.remove(*facilities::text::parse_uuid(kQ));
    t.open(kP, ProjectKind::Vorn);
  }
}

TEST(TerminalEnvironmentOfAShell, ThePrefixFolders) {
  testing_support::TempDir own;
  // The program's own folder is left out while it is empty and counts once it holds "qm", written
  // next. The order is git's folder, the own folder, then the vorn folder; a bare "git" is first
  // looked up on PATH.
  EXPECT_EQ(terminal_path_prefix(fs::path("/opt/git/bin/git"), own.path(), std::nullopt),
            (std::vector<fs::path>{"/opt/git/bin"}));
  own.write("qm", "");
  const auto found = qm2::git::find_git_on_path();
  ASSERT_TRUE(found);
  EXPECT_EQ(terminal_path_prefix(fs::path("git"), own.path(), fs::path("/res/vorn")),
            (std::vector<fs::path>{found->parent_path(), own.path(), "/res/vorn"}));
  EXPECT_TRUE(terminal_path_prefix(std::nullopt, std::nullopt, std::nullopt).empty());
  // Without a prefix, PATH is the program's own; without either, it is not set.
  EXPECT_EQ(
      terminal_environment({}, {}, "/bin", true),
      (TerminalEnvironment{{"PATH", "/bin"}, {"QM2_TERMINAL", "1"}, {"QM2_CRASH_REPORTS", "1"}}));
  // With a prefix but no PATH, PATH is the prefix alone, without a trailing colon, which a shell
  // would read as the current folder.
  EXPECT_EQ(terminal_environment({}, {"/p"}, std::nullopt, false),
            (TerminalEnvironment{{"PATH", "/p"},
                                 {"_QM2_PATH_PREFIX", "/p"},
                                 {"QM2_TERMINAL", "1"},
                                 {"QM2_CRASH_REPORTS", "0"}}));
  EXPECT_EQ(terminal_environment({}, {}, std::nullopt, true).front().first, "QM2_TERMINAL");
}

TEST(TerminalEnvironmentOfAShell, PrefixFirstAndTheGitPairs) {
  TerminalProject t;
  testing_support::TempDir resources;
  write_script(resources.path() / "vorn" / "vorn", "echo 'complete -W x vorn'\n");
  // Has to be set before the terminal is opened, since the environment of the shell is put
  // together then.
  t.fe.events->resource_dir_ = resources.path();
  auto context = std::make_shared<qm2::git::GitContext>();
  context->git_executable = "/usr/bin/git";
  context->extra_config = {{"user.name", "T"}};
  t.open(kQ, ProjectKind::Git, context);
  t.fe.data.write("application.ini", "[app]\ncrash_reports = false\n");
  ASSERT_TRUE(t.start("sh", 1, 24, 80, kQ).ok);
  // The shell's printf repeats its format for each argument, giving one bracketed line per
  // variable. The typed text has END without brackets, so its echo does not match "<END>".
  ASSERT_TRUE(t.type("printf '<%s>\\n' \"$PATH\" \"$_QM2_PATH_PREFIX\" \"$QM2_TERMINAL\" "
                     "\"$QM2_CRASH_REPORTS\" \"$GIT_CONFIG_COUNT\" \"$GIT_CONFIG_KEY_0\" END\n",
                     kQ)
                  .ok);
  auto log = t.fe.channel(1);
  ASSERT_TRUE(wait_for_output(log, "<END>"));
  const std::string out = output_of(log->messages());
  const std::string prefix = "/usr/bin:" + (resources.path() / "vorn").string();
  // Git's folder comes from the context's executable, so the prefix is "/usr/bin", then the vorn
  // folder, and the inherited PATH follows it.
  EXPECT_NE(out.find("<" + prefix + ":" + std::getenv("PATH") + ">"), std::string::npos) << out;
  EXPECT_NE(out.find("<" + prefix + ">"), std::string::npos);
  EXPECT_NE(out.find("<1>\r\n<0>"), std::string::npos);
  // The count and the first key are printed next to each other; were both unset, two empty pairs
  // of brackets would follow one another.
  EXPECT_EQ(out.find("<>\r\n<>"), std::string::npos) << "git pairs missing: " << out;

  // A Vorn project: no git folder, crash reports on by default.
  fs::remove(t.fe.data.path() / "application.ini");
  ASSERT_TRUE(t.start("sh", 2).ok);
  // `${NAME-unset}` without a colon gives "unset" only for a variable that does not exist; one set
  // to an empty string would print as "<>".
  ASSERT_TRUE(t.type("printf '<%s>\\n' \"$_QM2_PATH_PREFIX\" \"$QM2_CRASH_REPORTS\" "
                     "\"${GIT_CONFIG_COUNT-unset}\" END\n")
                  .ok);
  ASSERT_TRUE(wait_for_output(t.fe.channel(2), "<END>"));
  const std::string vorn = output_of(t.fe.channel(2)->messages());
  EXPECT_NE(vorn.find("<" + (resources.path() / "vorn").string() + ">\r\n<1>\r\n<unset>"),
            std::string::npos)
      << vorn;
}

TEST(TerminalIntegration, BashRcfileReordersPathAfterTheUsersConfig) {
  TerminalProject t;
  testing_support::TempDir resources;
  write_script(resources.path() / "vorn" / "vorn",
               "[ \"$1 $2\" = 'completions bash' ] && echo 'complete -W \"sync submit\" vorn'\n");
  t.fe.events->resource_dir_ = resources.path();
  // HOME must be set, and its .bashrc is overwritten here and deleted once the output has been
  // read.
  const fs::path home = std::getenv("HOME");
  const std::string tools = (resources.path() / "vorn").string();
  { std::ofstream(home / ".bashrc") << "export PATH=/opt/first:" << tools << ":$PATH\n"; }
  ASSERT_TRUE(t.start("bash", 1).ok);
  // `complete -p` prints the definition as bash holds it, in bash's own quoting: the script's
  // double quotes come back as single ones in the check below.
  ASSERT_TRUE(t.type("echo \"<$PATH>\"; complete -p vorn; echo E\"\"ND\n").ok);
  auto log = t.fe.channel(1);
  ASSERT_TRUE(wait_for_output(log, "END\r\n"));
  const std::string out = output_of(log->messages());
  fs::remove(home / ".bashrc");
  // The user's file puts /opt/first before the tools folder. The staged rcfile runs after it,
  // moves the tools folder to the front and drops the later copy, which the next check looks for.
  EXPECT_NE(out.find("<" + tools + ":/opt/first:"), std::string::npos) << out;
  EXPECT_EQ(out.find(tools + ":/opt/first:" + tools), std::string::npos);
  EXPECT_NE(out.find("complete -W 'sync submit' vorn"), std::string::npos) << out;
  const fs::path dir = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "qm2-terminal-bash";
  EXPECT_EQ(read(dir / "rcfile"), kBashRcfile);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(TerminalIntegration, PowerShellGetsItsCommandText) {
  testing_support::TempDir bin, resources;
  const fs::path argv = bin.path() / "argv";
  // Stands in for PowerShell: it writes its arguments to a file, one per line, and ends. Its exit
  // message therefore tells that the file is complete.
  write_script(bin.path() / "pwsh",
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argv.string() + "'\n");
  write_script(resources.path() / "vorn" / "vorn", "echo 'Register-ArgumentCompleter vorn'\n");
  const std::string path = std::getenv("PATH");
  TerminalProject t;
  t.fe.events->resource_dir_ = resources.path();
  Outcome out;
  {
    // PATH is changed only while the terminal is opened, when the shells are looked up; the old
    // value is back at the end of the block.
    testing_support::ScopedEnv with_pwsh("PATH", (bin.path().string() + ":" + path).c_str());
    out = t.start("pwsh", 1);
  }
  ASSERT_TRUE(out.ok) << out.value.dump();
  ASSERT_TRUE(t.fe.channel(1)->wait_until([](const auto& m) { return exits_of(m) == 1; }));
  const fs::path dir = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "qm2-terminal-pwsh";
  EXPECT_EQ(read(argv), "-NoLogo\n-NoExit\n-Command\n" + powershell_command_text(dir) + "\n");
  EXPECT_EQ(read(dir / "vorn.ps1"), "Register-ArgumentCompleter vorn\n");
  // Inside a single-quoted PowerShell string a quote is written twice, so the path /tmp/it's
  // becomes '/tmp/it''s'.
  EXPECT_NE(powershell_command_text("/tmp/it's").find("-LiteralPath '/tmp/it''s' -Filter"),
            std::string::npos);
}

TEST(TerminalIntegration, StagingEdgesAndItsMends) {
  testing_support::TempDir resources;
  const fs::path tool = resources.path() / "vorn" / "vorn";
  write_script(tool, "echo 'complete -W a vorn'\n");
  IntegrationOptions options;
  options.resource_dir = resources.path();
  const fs::path dir = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "qm2-terminal-bash";
  // Starts from no folder at all. The parts below build on one another: the vorn.bash staged first
  // is what the later ones must leave unchanged.
  fs::remove_all(dir);
  const ShellProfile bash{"bash", "Bash", "/bin/bash", {"-l", "-i"}, ShellKind::Bash};

  // A plain shell stages nothing; PowerShell with nothing to stage keeps "-NoLogo".
  ShellProfile plain{"sh", "sh", "/bin/sh", {}, ShellKind::Plain};
  stage_shell_integration(plain, false, options);
  EXPECT_TRUE(plain.args.empty());
  ShellProfile pwsh{"pwsh", "PowerShell", "/x/pwsh", {"-NoLogo"}, ShellKind::Pwsh};
  stage_shell_integration(pwsh, true, IntegrationOptions{});
  EXPECT_EQ(pwsh.args, (std::vector<std::string>{"-NoLogo"}));

  ShellProfile first = bash;
  stage_shell_integration(first, true, options);
  // "-l" has to go, because bash reads the file given by --rcfile only in an interactive shell
  // that is not a login shell. The long option stands first, as bash requires.
  EXPECT_EQ(first.args, (std::vector<std::string>{"--rcfile", (dir / "rcfile").string(), "-i"}));
  EXPECT_EQ(read(dir / "vorn.bash"), "complete -W a vorn\n");
  // Checked only where a git completion script is found; the machine may have none.
  if (auto git = git_completion_script(options.resource_dir)) {
    EXPECT_TRUE(read(dir / "git.bash").ends_with(kGitCompletionSnippet));
  }

  // A failing tool writes nothing this time; the earlier file stays.
  write_script(tool, "echo broken; exit 1\n");
  ShellProfile second = bash;
  stage_shell_integration(second, true, options);
  EXPECT_EQ(read(dir / "vorn.bash"), "complete -W a vorn\n");

  // A tool that never ends is stopped with its group; one that says too much is ignored.
  const fs::path pid = resources.path() / "pid";
  // The script records its process id and then waits for a background sleep, so there is a child
  // besides the script itself.
  write_script(tool, "echo $$ > '" + pid.string() + "'; sleep 1000 & wait\n");
  options.completion_timeout = std::chrono::milliseconds(300);
  EXPECT_FALSE(vorn_completion_script(tool.parent_path(), "bash", options));
  // The process must be gone and reaped when the call returns. The file is there to read only if
  // the script got as far as its first command within the 300 ms.
  EXPECT_EQ(::kill(std::stoi(read(pid)), 0), -1);
  write_script(tool, "head -c 3000 /dev/zero\n");
  // 3000 bytes exceed a limit of 2048 and give no script at all, not the first 2048 bytes; under a
  // limit of 4096 all 3000 arrive.
  options.completion_limit = 2048;
  EXPECT_FALSE(vorn_completion_script(tool.parent_path(), "bash", options));
  options.completion_limit = 4096;
  EXPECT_EQ(vorn_completion_script(tool.parent_path(), "bash", options)->size(), 3000u);

  // A folder of another user, one open to others, or a link in its place: no staging.
  write_script(tool, "echo 'complete -W b vorn'\n");
  IntegrationOptions stranger = options;
  // Expects another user id than the one running, so the test's own folder passes for a stranger's
  // without the rights to change its owner.
  stranger.owner = ::getuid() + 1;
  ShellProfile foreign = bash;
  stage_shell_integration(foreign, false, stranger);
  // A refused folder leaves the arguments as they were, so bash still starts with "-l -i", just
  // without the staged files.
  EXPECT_EQ(foreign.args, bash.args);
  fs::permissions(dir, fs::perms::all);
  ShellProfile open_dir = bash;
  stage_shell_integration(open_dir, false, options);
  EXPECT_EQ(open_dir.args, bash.args);
  // The tool prints "-W b" by now; the old "-W a" shows that nothing was written into the refused
  // folder.
  EXPECT_EQ(read(dir / "vorn.bash"), "complete -W a vorn\n");
  fs::remove_all(dir);
  testing_support::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), dir);
  ShellProfile linked = bash;
  stage_shell_integration(linked, false, options);
  EXPECT_EQ(linked.args, bash.args);
  // Nothing may be written through the link into the folder it points to.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // Removes the link itself, not the folder behind it.
  fs::remove(dir);

  // Without XDG_RUNTIME_DIR the folder is the temporary one, named with the user.
  std::expected<fs::path, std::string> made;
  {
    // A null value takes the variable out of the environment for this block; `made` is declared
    // outside so that it can be checked afterwards.
    testing_support::ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
    made = make_shell_rc_dir("bash", options);
  }
  ASSERT_TRUE(made) << made.error();
  // The temporary folder is shared between users, so the user id is part of the name: for user
  // 1000 it is "qm2-terminal-1000-bash".
  EXPECT_EQ(made->filename(), "qm2-terminal-" + std::to_string(::getuid()) + "-bash");
}

}  // namespace
}  // namespace desktop::test
