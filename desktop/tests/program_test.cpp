/*
 * Runs the built desktop program as a child process and judges it from outside: by its output
 * lines, its exit status, the crash envelopes that reach a test endpoint, screenshots of the X
 * display and the files left in its data folder. The Program class owns the process and both
 * pipes. A run with --self-test=hold follows a fixed order: read the report line, look at the
 * screen, send "close", read the shutdown notice, then wait for the exit. Tests that need a
 * display are skipped when no X server can be started.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <facilities/crash/minidump.hpp>
#include <nlohmann/json.hpp>
#include <testing/temp_dir.hpp>
#include <testing/xvfb.hpp>

#include <algorithm>
#include <tuple>

#include <facilities/process/run.hpp>
#include <facilities/sql/sql.hpp>

#include "crash_endpoint.hpp"
#include "git_fixture.hpp"
#include "vorn_repo.hpp"

// POSIX leaves this declaration to the program that uses it; the Program constructor copies the
// test's environment from it.
extern char** environ;

namespace {

using desktop_testing::CrashEndpoint;
using desktop_testing::envelope_items;
using desktop_testing::Item;

// The real program under the test's own X server, talked to through its standard streams.
class Program {
 public:
  // Starts the program with `args` after its own path and with a copy of the test's environment,
  // where an entry of `extra_env` replaces the one of the same name. Only standard input and
  // output are redirected; standard error stays the test's own.
  Program(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    int in[2], out[2];
    // Close-on-exec keeps the four original pipe ends out of the child, while the copies made by
    // dup2 on 0 and 1 lose the flag and survive. Otherwise the child would hold a write end of its
    // own input and never see it end.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      bool overridden = false;
      // The names are compared with their "=" included, so "DISPLAY=:0" matches "DISPLAY=:7"
      // through "DISPLAY=", but a variable whose name merely begins the same way does not match.
      for (auto& x : extra_env)
        overridden |= entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
      if (!overridden) env_store.push_back(entry);
    }
    for (auto& e : extra_env) env_store.push_back(e);
    // These pointers lead into the strings of env_store, so that vector must be complete before
    // the first one is taken and must live until the spawn returns: growing it could move the
    // strings. The same holds for argv_store and argv.
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store{QM_DESKTOP_EXE};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself, so zero means the child was started.
    EXPECT_EQ(posix_spawn(&pid_, QM_DESKTOP_EXE, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop the child's ends: with out[1] still open here, line() would block after
    // the program ended instead of seeing the end of the stream.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
  }
  ~Program() {
    // A failed ASSERT leaves a test early with the program still running, so it is killed and
    // reaped here. After wait() the pid may belong to another process and must not be signalled,
    // which is what reaped_ guards.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_) fclose(stdout_);
    if (stdin_ >= 0) close(stdin_);
  }
  // The next line of output; empty at end of stream.
  std::string line() {
    char* buf = nullptr;
    size_t cap = 0;
    // Blocks until a full line or the end of the stream. The newline stays in the result, so a
    // blank line comes back as "\n" and cannot be confused with the empty string for the end. The
    // buffer is allocated by getline and has to be freed in either case.
    auto n = getline(&buf, &cap, stdout_);
    std::string s = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    free(buf);
    return s;
  }
  // Adds no newline; a caller sending a command line includes it.
  void send(const std::string& text) {
    EXPECT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Blocks until the program ends and folds both kinds of ending into one number: exit status 1
  // gives 1, and death by SIGSEGV, signal 11 on Linux, gives 128 + 11 = 139. Call it once, since
  // it reaps the process.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

TEST(Program, ForceCrashSendsAMinidumpReportThroughTheReporterChild) {
  // The program must be running normally when the test crash comes, so it needs its display.
  auto display = testing_support::process_display(2560, 1440);
  if (!display) GTEST_SKIP() << "no X server could be started: " << display.error();
  CrashEndpoint endpoint;
  testing_support::TempDir dir;
  Program program({"--force-crash=0"},
                  {"QM2_TEST_CRASH_DSN=" + endpoint.dsn(),
                   "QM2_DATA_DIR=" + (dir / "data").string(), "DISPLAY=" + *display});
  EXPECT_EQ(program.wait(), 128 + SIGSEGV);
  auto envelope = endpoint.first_envelope();
  ASSERT_TRUE(envelope) << "no crash report arrived";
  auto items = envelope_items(*envelope);
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[0].header["type"], "event");
  auto event = nlohmann::json::parse(items[0].payload);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "qm2-desktop@1.0.0");
  EXPECT_EQ(event["environment"], "stable");
  // Passes when the event has no tags at all as well as when its tags lack this key.
  EXPECT_FALSE(event.contains("tags") && event["tags"].contains("event.process"));
  const Item* dump = nullptr;
  // Not every envelope item has an attachment type, so a missing one reads as an empty text and is
  // passed over.
  for (const auto& item : items)
    if (item.header.value("attachment_type", "") == "event.minidump") dump = &item;
  ASSERT_NE(dump, nullptr);
  std::vector<std::uint8_t> bytes(dump->payload.begin(), dump->payload.end());
  auto parsed = facilities::crash::read_minidump(bytes);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->exception_code, static_cast<std::uint32_t>(SIGSEGV));
  // The thread the exception is charged to must also be in the dump's thread list, or the report
  // would point at a thread with no record.
  bool crashing_thread = false;
  for (const auto& t : parsed->threads) crashing_thread |= t.tid == parsed->exception_tid;
  EXPECT_TRUE(crashing_thread);
  EXPECT_GE(parsed->threads.size(), 2u);  // the test-crash thread and the main thread at least
  bool exe = false;
  for (const auto& m : parsed->modules) exe |= m.path == std::string(QM_DESKTOP_EXE);
  EXPECT_TRUE(exe);
}

TEST(Program, StartsShowsThePageRoundTripsAndShutsDownInOrder) {
  auto display = testing_support::process_display(2560, 1440);
  if (!display) GTEST_SKIP() << "no X server could be started: " << display.error();
  testing_support::TempDir dir;
  CrashEndpoint endpoint;  // the crash reporter runs beside the program and ends with it
  Program program({"--self-test=hold"}, {"DISPLAY=" + *display, "QM2_TEST_WINDOW_QUADRANT=3",
                                         "QM2_TEST_CRASH_DSN=" + endpoint.dsn(),
                                         "QM2_DATA_DIR=" + (dir / "data").string()});
  // Blocks until the program prints its report, so everything below runs against a page that is
  // already up.
  std::string report_line = program.line();
  const std::string prefix = "self-test report: ";
  // rfind with start position 0 can match only at the beginning, so it works as a "starts with"
  // test: 0 on a match, npos otherwise.
  ASSERT_EQ(report_line.rfind(prefix, 0), 0u) << report_line;
  auto report = nlohmann::json::parse(report_line.substr(prefix.size()));
  EXPECT_EQ(report["version"], "1.0.0");
  EXPECT_EQ(report["capabilities"].dump(), R"({"cloud":false,"git":false})");
  // An exact count, so a change in the number of commands the program reports has to be made here
  // too.
  EXPECT_EQ(report["commands"], 137);
  EXPECT_TRUE(report["video"].is_null());
  EXPECT_EQ(report["unknown"], "Command no_such_command not found");
  EXPECT_EQ(report["missing_arg"],
            "invalid args `projectId` for command `path_exists`: command path_exists missing "
            "required key projectId");
  EXPECT_EQ(report["op"]["kind"], "self_test");  // the op:started event reached the page

  // The window shows the page in the bottom-right quarter, frameless.
  // The page reported after painting; a loaded machine may still take a few frames to put
  // that on the screen, so the screenshot is retaken a bounded number of times.
  auto shot = dir / "program.png";
  std::string header;
  // The header starts empty, so at least one screenshot is taken. After 50 misses the loop gives
  // up, and the check below reports the last colour seen.
  for (int attempt = 0; attempt < 50 && header != "srgb(61,126,166)"; ++attempt) {
    ASSERT_TRUE(testing_support::screenshot(*display, shot));
    // On the 2560 by 1440 screen the bottom-right quarter begins at (1280, 720); this samples a
    // point 300 right of and 20 below the window's corner, (1580, 740) on the screen.
    header = testing_support::pixel_at(shot, 1280 + 300, 720 + 20).value_or("?");
  }
  testing_support::keep_screenshot(shot, "program.png");
  EXPECT_EQ(header, "srgb(61,126,166)");  // the header band
  // The pixel diagonally outside the window's top-left corner: black there means that no frame or
  // border reaches past the quarter.
  EXPECT_EQ(testing_support::pixel_at(shot, 1279, 719).value_or("?"), "srgb(0,0,0)");
  EXPECT_EQ(testing_support::pixel_at(shot, 1280 + 5, 720 + 715).value_or("?"),
            "srgb(31,36,48)");  // the page body reaches the window's last rows

  program.send("close\n");
  // The shutdown waits for the page to see the flushing notice, so the notice path ran.
  EXPECT_EQ(program.line(), "self-test: shutdown notice reached the page\n");
  EXPECT_EQ(program.wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "db" / "projects.db"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "logs"));
  // Read only after the program has ended; an orderly run must have sent no report.
  EXPECT_TRUE(endpoint.envelopes.empty());
}

// Needs no display and has no skip: the program is expected to end before it would open a window.
TEST(Program, ACrashServerThatCannotServeEndsWithoutStartingAnApplication) {
  testing_support::TempDir dir;
  // The socket's folder does not exist, so the server cannot listen.
  Program program({"--crash-reporter-server=" + (dir / "missing" / "temp-socket-1").string()},
                  {"QM2_TEST_CRASH_DSN=http://0123456789abcdef@127.0.0.1:9/42",
                   "QM2_DATA_DIR=" + (dir / "data").string()});
  // Only the end of the stream gives an empty string, so this also waits until the program has
  // closed its output.
  EXPECT_EQ(program.line(), "");  // no window, no self test, nothing on stdout
  EXPECT_EQ(program.wait(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "db"));
}

TEST(Program, AFailedStartSendsAFatalEventAndEndsWith101) {
  auto display = testing_support::process_display(2560, 1440);
  if (!display) GTEST_SKIP() << "no X server could be started: " << display.error();
  CrashEndpoint endpoint;
  testing_support::TempDir dir;
  // A regular file already has the name of the database folder, so the folder cannot be created
  // and the start fails.
  dir.write("data/db", "a file where the database folder belongs");
  Program program({}, {"DISPLAY=" + *display, "QM2_TEST_CRASH_DSN=" + endpoint.dsn(),
                       "QM2_DATA_DIR=" + (dir / "data").string()});
  EXPECT_EQ(program.wait(), 101);
  auto envelope = endpoint.first_envelope();
  ASSERT_TRUE(envelope) << "no fatal event arrived";
  auto items = envelope_items(*envelope);
  ASSERT_GE(items.size(), 1u);
  auto event = nlohmann::json::parse(items[0].payload);
  EXPECT_EQ(event["level"], "fatal");
  // Only the beginning of the message is fixed; the cause that follows it is left open.
  EXPECT_EQ(
      event["message"]["formatted"].get<std::string>().rfind("failed to initialize app state: ", 0),
      0u)
      << event.dump();
  for (std::size_t i = 1; i < items.size(); ++i)  // the log files, when written by then
    EXPECT_EQ(items[i].header["content_type"], "text/plain");
}

}  // namespace

namespace {

// The program's self test with its project panel opening `folder`: the report's "project".
nlohmann::json panel_report(const std::string& display, const std::filesystem::path& home,
                            const std::filesystem::path& folder,
                            const std::filesystem::path& shot = {}) {
  // The home and configuration folders lie under `home`, apart from the tester's own, and the data
  // folder is there too, so a caller can open the project database afterwards or run again on the
  // same data.
  Program program(
      {"--self-test=hold"},
      {"DISPLAY=" + display, "QM2_TEST_WINDOW_QUADRANT=3",
       "QM2_DATA_DIR=" + (home / "data").string(), "HOME=" + home.string(),
       "XDG_CONFIG_HOME=" + (home / "config").string(),
       "XDG_DATA_HOME=" + (home / "share").string(), "QM2_SELF_TEST_FOLDER=" + folder.string()});
  const std::string line = program.line();
  const std::string prefix = "self-test report: ";
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  // A function that returns a value cannot use ASSERT, so a missing report ends it by hand with
  // null, which callers catch with is_object(). The Program destructor then kills the process.
  if (line.rfind(prefix, 0) != 0) return nullptr;
  auto report = nlohmann::json::parse(line.substr(prefix.size()));
  if (!shot.empty()) {
    // This reference points into `report` while panel_colours is added to the same "project"
    // object below. nlohmann::json keeps objects in a std::map by default, where an insertion
    // leaves references to other entries valid.
    const auto& r = report["project"]["shown"]["rect"];
    // The panel as the screen shows it (the window fills the bottom-right quarter), retaken a
    // bounded number of times while the compositor catches up; it holds more than one colour.
    for (int attempt = 0; attempt < 50; ++attempt) {
      EXPECT_TRUE(testing_support::screenshot(display, shot));
      // ImageMagick crops the screenshot to the panel and prints its number of distinct colours
      // (%k). The page's coordinates are shifted by the window's corner: a 400 by 300 panel at
      // (20, 60) gives the crop "400x300+1300+780".
      facilities::process::Command count("convert");
      count.args = {shot.string(),
                    "-crop",
                    std::to_string(r["width"].get<int>()) + "x" +
                        std::to_string(r["height"].get<int>()) + "+" +
                        std::to_string(1280 + r["x"].get<int>()) + "+" +
                        std::to_string(720 + r["y"].get<int>()),
                    "+repage",
                    "-format",
                    "%k",
                    "info:"};
      auto counted = facilities::process::run(count);
      // A failed count is taken as 0 and so leads to another try. Three or more colours end the
      // loop; after 50 tries the last count stays in the report for the caller to judge.
      const int colours = counted && counted->status.success() ? std::stoi(counted->out) : 0;
      report["project"]["panel_colours"] = colours;
      if (colours > 2) break;
    }
    testing_support::keep_screenshot(shot, "project-panel.png");
  }
  program.send("close\n");
  EXPECT_EQ(program.line(), "self-test: shutdown notice reached the page\n");
  // The process is gone before the report is returned, so callers read its files in their final
  // state.
  EXPECT_EQ(program.wait(), 0);
  return report["project"];
}

TEST(Program, ProjectPanelShowsAVornProjectAndRefusesGit) {
  auto display = testing_support::process_display(2560, 1440);
  if (!display) GTEST_SKIP() << "no X server could be started: " << display.error();
  testing_support::TempDir home;
  qm2::vorn_backend::test::VornRepo repo;
  // a.txt is committed twice, so the three timeline entries cannot be mistaken for a list of
  // files.
  for (const auto& [file, content, message] :
       {std::tuple{"a.txt", "a\n", "first"}, std::tuple{"b.txt", "b\n", "second"},
        std::tuple{"a.txt", "a2\n", "third"}}) {
    repo.write(file, content);
    repo.stage({file});
    repo.commit(message);
  }
  // Edits made after the last commit and left uncommitted: these are the two changes the panel has
  // to list.
  repo.write("a.txt", "a3\n");
  repo.write("b.txt", "b3\n");

  const auto project = panel_report(*display, home.path(), repo.root(), home / "panel.png");
  ASSERT_TRUE(project.is_object()) << project;
  const auto& shown = project["shown"];
  EXPECT_EQ(shown["error"], nullptr);
  EXPECT_EQ(shown["branch"], "main");
  auto changes = shown["changes"].get<std::vector<std::string>>();
  // Sorted so that the check does not depend on the order in which the panel lists the files.
  std::sort(changes.begin(), changes.end());
  EXPECT_EQ(changes, (std::vector<std::string>{"Modified a.txt", "Modified b.txt"}));
  EXPECT_EQ(shown["timeline"], nlohmann::json({"third", "second", "first"}));
  // What the panel shows is what the commands answered.
  const auto& answers = project["answers"];
  EXPECT_EQ(shown["branch"], answers["status"]["branch"]);
  ASSERT_EQ(answers["page"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shown["timeline"][i], answers["page"][i]["commit"]["message"]);
    // Each flag adds 0 or 1, so a commit that is local only must show one mark and one with
    // neither flag none.
    EXPECT_EQ(shown["marks"][i].size(), answers["page"][i]["is_local_only"].get<bool>() +
                                            answers["page"][i]["is_remote_only"].get<bool>());
  }
  // The default of 0 makes a report without a colour count fail here.
  EXPECT_GT(project.value("panel_colours", 0), 2);

  qm2::git::test::Repo git_repo;
  // Runs on the same home as before, so the project of the first run is already in the data
  // folder. No screenshot path is given, which skips the colour count.
  const auto refused = panel_report(*display, home.path(), git_repo.path());
  EXPECT_EQ(refused["shown"]["error"], "This build of Quillmarrow does not support Git projects.");
  EXPECT_EQ(refused["shown"]["branch"], nullptr);
}

// A path typed into the panel that names no folder makes nothing: the panel says so, and no
// folder and no project appear (before, a mistyped folder was made, empty, as a new project).
// A folder that is there, empty, still becomes a project.
TEST(Program, ProjectPanelRefusesAPathThatIsNoFolderAndMakesNothing) {
  auto display = testing_support::process_display(2560, 1440);
  if (!display) GTEST_SKIP() << "no X server could be started: " << display.error();
  for (const char* name : {"missing", "file", "empty folder"}) {
    SCOPED_TRACE(name);
    // A new home for each case gives each its own database, so the counts below are 0 or 1
    // whatever the earlier cases did.
    testing_support::TempDir home;
    const std::string kind = name;
    const auto path = home / "work" / "projekt";
    // Stays empty for the empty folder, and that selects the branch below in which a project is
    // expected.
    std::string error;
    if (kind == "missing") error = "The folder " + path.string() + " does not exist.";
    if (kind == "file") {
      home.write("work/projekt", "notes\n");
      error = path.string() + " is a file, not a folder.";
    }
    if (kind == "empty folder") std::filesystem::create_directories(path);
    const auto project = panel_report(*display, home.path(), path);
    ASSERT_TRUE(project.is_object()) << project;
    auto rows = facilities::sql::Connection::open(home / "data" / "db" / "projects.db");
    ASSERT_TRUE(rows);
    auto count = rows->prepare("SELECT count(*) FROM projects");
    ASSERT_TRUE(count);
    // A count query yields a row even for an empty table, so step() must report one.
    ASSERT_EQ(count->step(), true);
    if (!error.empty()) {
      EXPECT_EQ(project["shown"]["error"], error);
      EXPECT_EQ(project["shown"]["branch"], nullptr);
      // The fallback of -1 differs from both expected counts, so a value that cannot be read fails
      // in either branch.
      EXPECT_EQ(count->integer(0).value_or(-1), 0);
      // Holds for both refused cases: the missing path was not created, and the file was not
      // replaced by a folder.
      EXPECT_EQ(std::filesystem::is_directory(path), false);
    } else {
      EXPECT_EQ(project["shown"]["error"], nullptr);
      EXPECT_EQ(count->integer(0).value_or(-1), 1);
    }
  }
}

}  // namespace
