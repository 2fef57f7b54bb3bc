#include "qm2-logging/log_files.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qm2-logging/log_bus.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace {

using namespace qm2::logging;
namespace fs = std::filesystem;
using testing_support::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Event make_event(std::string_view target, Level level, std::span<const Field> fields) {
  return Event{target, level, fields,
               std::chrono::system_clock::time_point(std::chrono::milliseconds(1772356507042))};
}

// Runs this test executable again with only `filter` selected and `env` added; returns its
// exit status and pid.
std::pair<int, pid_t> run_child(const std::string& filter, const std::string& env) {
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  std::string brief = "--gtest_brief=1";
  char* argv[] = {exe.data(), filter_arg.data(), brief.data(), nullptr};
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back(env);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return {-1, 0};
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, pid};
}

TEST(LogLine, TimeFirstThenFieldsInDeclaredOrderRedacted) {
  const Field fields[] = {{"message", "push https://me:pw@h/r"},
                          {"n", std::int64_t{-3}},
                          {"u", std::uint64_t{7}},
                          {"x", 0.5},
                          {"bad", std::numeric_limits<double>::infinity()},
                          {"ok", false},
                          {"dbg", DebugText{"Bearer abc"}}};
  EXPECT_EQ(
      format_log_line(make_event("app", Level::Info, fields)),
      R"j({"ts":"2026-03-01T09:15:07.042Z","message":"push https://[REDACTED]@h/r","n":-3,"u":7,"x":0.5,"ok":false,"dbg":"Bearer [REDACTED]"})j");
  const Field with_ts[] = {{"a", 1}, {"ts", "given"}};
  EXPECT_EQ(format_log_line(make_event("app", Level::Info, with_ts)), R"({"ts":"given","a":1})");
}

TEST(RollingLogWriter, RotatesAtTheLimitAndShiftsOlderFiles) {
  TempDir dir;
  dir.write("desktop.log", std::string(1'048'000, 'x'));
  for (int k = 1; k <= 5; ++k)
    dir.write("desktop." + std::to_string(k) + ".log", std::to_string(k));
  auto w = RollingLogWriter::open(dir.path(), "desktop", 1'048'576, 5);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->written(), 1'048'000u);
  std::string fits(576, 'a');
  ASSERT_TRUE(w->write(fits));
  ASSERT_TRUE(w->flush());
  EXPECT_EQ(fs::file_size(dir / "desktop.log"), 1'048'576u);  // exactly at the limit: no rotation
  ASSERT_TRUE(w->write("b\n"));
  ASSERT_TRUE(w->flush());
  EXPECT_EQ(dir.read("desktop.log"), "b\n");
  EXPECT_EQ(fs::file_size(dir / "desktop.1.log"), 1'048'576u);
  for (int k = 2; k <= 5; ++k)
    EXPECT_EQ(dir.read("desktop." + std::to_string(k) + ".log"), std::to_string(k - 1));
  EXPECT_FALSE(fs::exists(dir / "desktop.6.log"));

  std::string huge(1'048'577, 'h');
  ASSERT_TRUE(w->write(huge));
  ASSERT_TRUE(w->flush());
  EXPECT_EQ(fs::file_size(dir / "desktop.log"), huge.size());
  EXPECT_EQ(dir.read("desktop.1.log"), "b\n");
}

TEST(LossyLineQueue, CountsWhatAFullQueueDrops) {
  LossyLineQueue q(3);
  for (int i = 0; i < 5; ++i) q.offer("line" + std::to_string(i));
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_EQ(*q.receiver().try_recv(), "line0");
  EXPECT_TRUE(q.offer("again"));
  EXPECT_EQ(q.dropped(), 2u);
}

TEST(LogRoutes, EventsReachTheirOwnFolderOnly) {
  TempDir dir;
  LogConfig cfg;
  cfg.dir = dir / "logs";
  auto routes = LogRoutes::open(cfg);
  ASSERT_TRUE(routes) << routes.error().display();
  const Field f[] = {{"message", "hello"}};
  (*routes)->on_event(make_event("git", Level::Info, f));
  (*routes)->on_event(make_event("application", Level::Info, f));
  (*routes)->flush();
  EXPECT_EQ(read_file(cfg.dir / "git" / "desktop.log"),
            "{\"ts\":\"2026-03-01T09:15:07.042Z\",\"message\":\"hello\"}\n");
  EXPECT_EQ(read_file(cfg.dir / "app" / "desktop.log"), "");
  EXPECT_TRUE(fs::exists(cfg.dir / "vorn" / "desktop.lock"));
  EXPECT_EQ((*routes)->dropped_lines("git"), 0u);

  // A second holder in the same process gets the pid-suffixed files.
  auto second = LogRoutes::open(cfg);
  ASSERT_TRUE(second);
  const std::string pid_stem = "desktop-" + std::to_string(::getpid());
  EXPECT_EQ((*second)->stem("app"), pid_stem);
  EXPECT_TRUE(fs::exists(cfg.dir / "app" / (pid_stem + ".log")));
  // A third cannot get either lock.
  auto third = LogRoutes::open(cfg);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, LoggingError::Kind::CreateRollingWriter);
  EXPECT_EQ(third.error().display(),
            "failed to create rolling writer: both base and pid-suffixed lock files are contended");
}

TEST(LogRoutes, FileInTheWayOfTheFolder) {
  TempDir dir;
  dir.write("logs", "not a folder");
  LogConfig cfg;
  cfg.dir = dir / "logs";
  auto routes = LogRoutes::open(cfg);
  ASSERT_FALSE(routes);
  EXPECT_EQ(routes.error().kind, LoggingError::Kind::CreateLogDirectory);
  EXPECT_TRUE(routes.error().display().starts_with("failed to create log directory: "));
}

TEST(LogConfig, VerboseOnlyForTheExactWord) {
  struct Case {
    const char* value;
    bool verbose;
  } cases[] = {{"verbose", true}, {"Verbose", false}, {"1", false}, {"", false}};
  for (const Case& c : cases) {
    setenv("QM2_LOG", c.value, 1);
    EXPECT_EQ(log_config_from_env("/x").verbose, c.verbose) << c.value;
  }
  unsetenv("QM2_LOG");
  EXPECT_FALSE(log_config_from_env("/x").verbose);
}

// Child side of the process tests below: does nothing unless started by them.
TEST(LogFilesChild, InitLoggingTwice) {
  const char* dir = std::getenv("QM_LOG_CHILD_DIR");
  if (!dir) GTEST_SKIP();
  auto cfg = log_config_from_env(dir);
  auto guards = init_logging(cfg);
  ASSERT_TRUE(guards) << guards.error().display();
  emit("app", Level::Debug, {{"message", "app debug"}});
  emit("app", Level::Trace, {{"message", "app trace"}});
  emit("git", Level::Debug, {{"message", "git debug"}});
  emit("application", Level::Info, {{"message", "elsewhere"}});
  emit("vorn", Level::Info, {{"message", "x?token=1 Authorization: x"}});
  guards->routes->flush();
  auto snap = LogBus::instance().snapshot();
  ASSERT_EQ(snap.size(), 5u);
  EXPECT_EQ(snap[3].target, "application");
  auto again = init_logging(cfg);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, LoggingError::Kind::AlreadyInitialized);
  std::ofstream(fs::path(dir) / "child.pid") << ::getpid();
}

TEST(InitLogging, FiltersFilesBusAndSecondCall) {
  TempDir dir;
  auto [status, pid] =
      run_child("LogFilesChild.InitLoggingTwice", "QM_LOG_CHILD_DIR=" + (dir / "logs").string());
  ASSERT_EQ(status, 0);
  const fs::path logs = dir / "logs";
  std::string app = read_file(logs / "app" / "desktop.log");
  EXPECT_NE(app.find("\"app debug\""), std::string::npos);
  EXPECT_EQ(app.find("app trace"), std::string::npos);
  EXPECT_EQ(read_file(logs / "git" / "desktop.log"), "");
  EXPECT_NE(read_file(logs / "vorn" / "desktop.log").find("Authorization: [REDACTED]"),
            std::string::npos);
  EXPECT_EQ(read_file(logs / "vorn" / "desktop.log").find("token=1"), std::string::npos);
  // The refused second set-up had already opened pid-suffixed files.
  for (const char* route : {"git", "app", "vorn"}) {
    EXPECT_TRUE(fs::exists(logs / route / ("desktop-" + std::to_string(pid) + ".log"))) << route;
  }
}

TEST(LogFilesChild, WriteOneLine) {
  const char* dir = std::getenv("QM_LOG_CHILD_DIR");
  if (!dir) GTEST_SKIP();
  auto guards = init_logging(log_config_from_env(dir));
  ASSERT_TRUE(guards) << guards.error().display();
  EXPECT_EQ(guards->routes->stem("app"), "desktop-" + std::to_string(::getpid()));
  emit("app", Level::Info, {{"message", "from the second process"}});
}

TEST(InitLogging, SecondProcessWritesPidSuffixedFiles) {
  TempDir dir;
  LogConfig cfg;
  cfg.dir = dir / "logs";
  auto first = LogRoutes::open(cfg);
  ASSERT_TRUE(first);
  const Field f[] = {{"message", "from the first process"}};
  (*first)->on_event(make_event("app", Level::Info, f));
  auto [status, pid] =
      run_child("LogFilesChild.WriteOneLine", "QM_LOG_CHILD_DIR=" + cfg.dir.string());
  ASSERT_EQ(status, 0);
  (*first)->flush();
  EXPECT_NE(read_file(cfg.dir / "app" / "desktop.log").find("from the first process"),
            std::string::npos);
  EXPECT_NE(read_file(cfg.dir / "app" / ("desktop-" + std::to_string(pid) + ".log"))
                .find("from the second process"),
            std::string::npos);
}

TEST(CurrentLogFile, NamesTable) {
  struct Case {
    const char* name;
    bool current;
  } cases[] = {{"desktop.log", true},    {"desktop-4242.log", true}, {"desktop.1.log", false},
               {"desktop.5.log", false}, {"desktop..log", false},    {"desktop.v2.log", true},
               {"desktop.txt", false},   {"desktop.log.bak", false}};
  for (const Case& c : cases) EXPECT_EQ(is_current_log_file(c.name), c.current) << c.name;
}

}  // namespace
