#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/recording_clone_body.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-base/log.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/global_config.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_clone.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;
using testing_support::RecordingCloneBody;
using testing_support::TempDir;

// The wrapper's own log lines (target vorn::util) while it lives.
struct UtilLines {
  std::mutex mu;
  std::vector<std::string> lines;
  UtilLines() {
    base::set_max_log_level(base::kLogTrace);
    base::set_log_callback(&UtilLines::receive, this);
  }
  ~UtilLines() {
    base::set_log_callback(nullptr, nullptr);
    base::set_max_log_level(base::kLogInfo);
  }
  static void receive(std::uint32_t, std::string_view target, std::string_view m, void* self) {
    if (target != "vorn::util") return;
    auto* s = static_cast<UtilLines*>(self);
    std::lock_guard lock(s->mu);
    s->lines.emplace_back(m);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// The library as a call starts it, before a test puts its own clone body in: the call's own
// first start would put the real body back over it.
void start_before_recording() { start_library(); }

CallStatus clone_in(const fs::path& working, std::string repository_path,
                    VornRepositoryCloneArgs args) {
  auto ctx = std::make_shared<rev::ExecutionContext>();
  ctx->globals.repository_path = std::move(repository_path);
  ctx->globals.working_directory = working.string();
  ctx->globals.correlation_id = "call-7";
  return rev::with_execution_context(std::shared_ptr<const rev::ExecutionContext>(ctx),
                                     [&] { return repository_clone(std::move(args)); });
}

void set_global_shared_default(bool value) {
  auto locked = rev::GlobalConfig::load_locked();
  ASSERT_TRUE(locked.has_value()) << locked.error().to_string();
  locked->first.use_shared_store_automatically = value;
  ASSERT_TRUE(rev::GlobalConfig::save(locked->first, std::move(locked->second)).has_value());
}

TEST(RepositoryClone, OptionsAreMadeFromTheRecordAndTheCall) {
  start_before_recording();
  TempDir work;
  RecordingCloneBody body;
  VornRepositoryCloneArgs a;
  a.repository_url = "vorn://ann:secret@example.test/team/game";
  a.revision = "r42";
  a.view = "views/../art.view";
  a.bare = 2;  // any non-zero byte is set
  a.direct_file_write = 1;
  a.layer = "textures";
  a.layer_metadata = "k=v";
  a.prefetch = "*.png";
  a.use_shared_store = 1;
  a.shared_store_path = "cache";
  a.no_tracking = 7;
  a.root_files = {"a.txt", "b/c.txt"};
  a.dependency_tags = {"lod0"};
  a.dependency_recursive = 1;
  a.dependency_depth_limit = 3;
  const CallStatus status = clone_in(work.path(), "game/", a);
  EXPECT_EQ(status.code, 0u);
  EXPECT_FALSE(status.message.has_value());
  const auto calls = body.calls();
  ASSERT_EQ(calls.size(), 1u);
  const rev::CloneOptions& o = calls[0];
  EXPECT_EQ(o.destination, work.path() / "game");
  EXPECT_TRUE(o.bare);
  EXPECT_FALSE(o.reserved_flag);
  EXPECT_FALSE(o.virtually);
  EXPECT_TRUE(o.direct_file_write);
  EXPECT_TRUE(o.no_tracking);
  ASSERT_TRUE(o.view.has_value());
  EXPECT_EQ(*o.view, work.path() / "art.view");
  EXPECT_EQ(o.prefetch, "*.png");
  ASSERT_TRUE(o.shared_store.has_value());
  EXPECT_EQ(o.shared_store->folder, work.path() / "cache");
  EXPECT_EQ(o.root_files, (std::vector<std::string>{"a.txt", "b/c.txt"}));
  EXPECT_EQ(o.dependency_tags, (std::vector<std::string>{"lod0"}));
  EXPECT_TRUE(o.dependency_recursive);
  EXPECT_EQ(o.dependency_depth_limit, 3u);
  ASSERT_TRUE(o.layer.has_value());
  EXPECT_EQ(o.layer->module, "textures");
  EXPECT_EQ(o.layer->metadata, std::optional<std::string>("k=v"));
  EXPECT_TRUE(o.layer->module_path.empty() && o.layer->layer_path.empty());
  EXPECT_EQ(o.repository_url, a.repository_url);  // the body gets it whole
  EXPECT_EQ(o.revision, "r42");
  EXPECT_EQ(o.call_text, "call-7");
}

TEST(RepositoryClone, SharedStoreFollowsTheChoiceAndTheGlobalDefault) {
  start_before_recording();
  TempDir work;
  struct Case {
    std::uint32_t use;
    bool global_default;
    std::string path;
    bool shared;
    bool with_folder;
  };
  for (const Case& c : std::vector<Case>{
           {0, false, "", false, false},
           {0, true, "", true, false},
           {0, true, "store", true, true},
           {1, false, "", true, false},
           {1, false, "rel/store", true, true},  // relative: below the call's folder
           {2, true, "store", false, false},     // the path is not even looked at
           {3, true, "store", false, false},
           {9, true, "store", false, false},  // above 2: Disabled
       }) {
    SCOPED_TRACE(::testing::Message() << c.use << " " << c.global_default << " " << c.path);
    set_global_shared_default(c.global_default);
    RecordingCloneBody body;
    VornRepositoryCloneArgs a;
    a.repository_url = "vorn://example.test/r";
    a.use_shared_store = c.use;
    a.shared_store_path = c.path;
    ASSERT_EQ(clone_in(work.path(), "dest", a).code, 0u);
    const auto calls = body.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].shared_store.has_value(), c.shared);
    if (c.shared) {
      EXPECT_EQ(calls[0].shared_store->folder.has_value(), c.with_folder);
      if (c.with_folder) {
        EXPECT_EQ(*calls[0].shared_store->folder, work / c.path);
      }
    }
    EXPECT_FALSE(calls[0].view.has_value());
    EXPECT_FALSE(calls[0].layer.has_value());
  }
  set_global_shared_default(false);
}

TEST(RepositoryClone, CommandLinesMaskUserInfoAndAFailureIsTheOutcome) {
  start_before_recording();
  TempDir work;
  RecordingCloneBody body;
  body.fail_with("remote went away");
  UtilLines logs;
  VornRepositoryCloneArgs a;
  a.repository_url = "https://ann:hunter2@example.test/game";
  a.root_files = {"x\"y"};
  a.use_shared_store = 5;
  const CallStatus status = clone_in(work.path(), "dest", a);
  EXPECT_NE(status.code, 0u);
  EXPECT_EQ(status.message, "remote went away");
  EXPECT_FALSE(status.trace.empty());
  const auto lines = logs.all();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("Executing command: vorn::repository::clone "));
  EXPECT_EQ(lines[1],
            "Command arguments: VornRepositoryCloneArgs { repository_url: "
            "\"https://example.test/game\", revision: \"\", view: \"\", bare: 0, virtually: 0, "
            "direct_file_write: 0, layer: \"\", layer_metadata: \"\", prefetch: \"\", "
            "use_shared_store: Disabled, shared_store_path: \"\", no_tracking: 0, root_files: "
            "[\"x\\\"y\"], dependency_tags: [], dependency_recursive: 0, dependency_depth_limit: "
            "0 }");
  EXPECT_EQ(lines[1].find("hunter2"), std::string::npos);
  EXPECT_TRUE(lines[2].starts_with("Finished command: vorn::repository::clone ("));
  EXPECT_TRUE(lines[2].ends_with("s)"));
}

TEST(RepositoryClone, WithoutAnInstalledBodyTheCloneFailsAndStillFinishes) {
  start_before_recording();
  TempDir work;
  rev::set_clone_body({});  // whatever a library start in this process installed
  UtilLines logs;
  VornRepositoryCloneArgs a;
  a.repository_url = "vorn://example.test/r";
  const CallStatus status = clone_in(work.path(), "dest", a);
  EXPECT_NE(status.code, 0u);
  EXPECT_EQ(status.message, "Repository clone is not available");
  const auto lines = logs.all();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("Finished command: vorn::repository::clone ("));
}

}  // namespace
}  // namespace vorn
