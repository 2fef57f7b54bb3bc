#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "testing/fake_repository_service.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn-revision/repository_create.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-transport/repository_client.hpp"
#include "vorn/repository_create.hpp"

namespace vorn {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;
namespace rev = vorn::revision;
namespace tr = vorn::transport;
namespace es = vorn::error_set;
namespace proc = facilities::process;

using testing_support::FakeRepositoryService;

struct Connection : rev::RemoteConnection {
  std::shared_ptr<FakeRepositoryService> service;
  std::string url;
  std::string remote_url() const override { return url; }
  std::string identity() const override { return "server-ann"; }
  std::shared_ptr<tr::RepositoryClient> repository_client() const override { return service; }
};

class RepositoryCreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rev::BranchServices s;
    s.update_branch = [this](const rev::Repository&,
                             const rev::BranchUpdate& u) -> rev::RepositoryResult<void> {
      std::lock_guard l(mu_);
      branches_[u.name] = u.id;
      return {};
    };
    rev::set_branch_services(s);
    rev::RemoteConnector c;
    c.connect = [this](const rev::RepositoryId&, const rev::RepositoryConfig& config,
                       std::string) -> rev::ConnectionResult {
      ++connects_;
      auto conn = std::make_shared<Connection>();
      conn->service = service_;
      conn->url = *config.remote_url;
      return conn;
    };
    rev::set_remote_connector(c);
  }
  void TearDown() override {
    rev::set_branch_services(rev::record_branch_services());
    rev::set_remote_connector({});
    rev::install_transport_remote_connector();  // as the library's start leaves it
  }

  struct Outcome {
    CallStatus status;
    std::vector<std::pair<std::string, std::string>> events;
  };
  Outcome create(const fs::path& path, VornRepositoryCreateArgs args,
                 std::function<void(VornCallGlobals&)> set = {}) {
    auto ctx = std::make_shared<rev::ExecutionContext>();
    ctx->globals.repository_path = path.string();
    if (set) set(ctx->globals);
    auto events = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    ctx->emit = [events](std::string_view n, std::string_view p) {
      if (n == "complete") return;  // the frame's, checked by the frame's tests
      events->emplace_back(std::string(n), std::string(p));
    };
    Outcome out;
    out.status = rev::with_execution_context(ctx, [&] { return repository_create(args); });
    out.events = *events;
    return out;
  }

  std::mutex mu_;
  std::map<std::string, rev::RepositoryId> branches_;
  std::atomic<int> connects_{0};
  std::shared_ptr<FakeRepositoryService> service_ = std::make_shared<FakeRepositoryService>();
};

// config.toml as Python's tomllib reads it.
nlohmann::json python_toml(const fs::path& file) {
  proc::Command cmd("/usr/bin/python3");
  cmd.arg("-c").arg(
      "import json,sys,tomllib\nprint(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))");
  cmd.arg(file.string());
  auto out = proc::run(cmd);
  EXPECT_TRUE(out && out->status.code == 0) << (out ? out->err : "");
  return out ? nlohmann::json::parse(out->out) : nlohmann::json();
}

std::string b3sum(std::string_view text) {
  proc::Command cmd("b3sum");
  cmd.arg("--no-names");
  auto out = proc::run(cmd, text);
  return out ? out->out.substr(0, 64) : "";
}

TEST_F(RepositoryCreateTest, DefaultBranchIdIsTheHashOfItsName) {
  EXPECT_EQ(facilities::text::hex_encode(rev::default_branch_id("main")),
            "e726318bbc3fd75ac8733a7e030cc35b");
  EXPECT_EQ(b3sum("main").substr(0, 32), "e726318bbc3fd75ac8733a7e030cc35b");
}

TEST_F(RepositoryCreateTest, LocalCreateLaysTheRepositoryOut) {
  TempDir tree;
  VornRepositoryCreateArgs args;
  args.repository_url = "project";
  args.id = "00112233445566778899AABBCCDDEEFF";
  auto out = create(tree / "w", args, [](VornCallGlobals& g) {
    g.local = 1;
    g.identity = "ann";
  });
  ASSERT_EQ(out.status.code, 0u) << out.status.message.value_or("");
  EXPECT_FALSE(out.status.message.has_value());
  EXPECT_TRUE(out.status.trace.empty());
  EXPECT_EQ(connects_.load(), 0);
  const fs::path folder = tree / "w" / ".vorn";
  EXPECT_EQ(tree.read("w/.vorn/id"),
            std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16));
  const std::string instance = tree.read("w/.vorn/instance");
  ASSERT_EQ(instance.size(), 16u);
  EXPECT_EQ(static_cast<unsigned char>(instance[6]) >> 4, 7);
  const nlohmann::json want = nlohmann::json::parse(R"({
      "identity": "ann",
      "store": {"max_capacity": 2000000, "eviction_delay": 30, "max_size": 10737418240,
                "compaction_delay": 50},
      "file": {"direct_write": false, "flush_write": false}})");
  EXPECT_EQ(python_toml(folder / "config.toml"), want);
  EXPECT_EQ(facilities::text::hex_encode(branches_.at("main")), "e726318bbc3fd75ac8733a7e030cc35b");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].first, "repositoryCreate");
  const auto event = nlohmann::json::parse(out.events[0].second);
  EXPECT_EQ(event["id"], "00112233445566778899aabbccddeeff");
  EXPECT_EQ(event["name"], "project");
  EXPECT_EQ(event["path"], (tree / "w").string());

  // The metadata record, its pointer and the name mapping are in the stores.
  auto opened = rev::open_repository_instance(std::nullopt, tree / "w", rev::OpenAccess::Read);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto address = rev::load_repository_metadata_address(**opened);
  ASSERT_TRUE(address.has_value()) << address.error().to_string();
  auto metadata = rev::load_repository_metadata(**opened, *address);
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->name, "project");
  EXPECT_EQ(metadata->creator, "ann");
  EXPECT_EQ(metadata->default_branch_name, "main");
}

TEST_F(RepositoryCreateTest, RemoteCreateRegistersOnTheServerFirst) {
  TempDir tree;
  VornRepositoryCreateArgs args;
  args.repository_url = "vorn://user:secret@host:4000/team/project/";
  args.description = "art";
  auto out = create(tree.path(), args);
  ASSERT_EQ(out.status.code, 0u) << out.status.message.value_or("");
  ASSERT_EQ(service_->created.size(), 1u);
  EXPECT_EQ(service_->created[0].name, "team/project");
  EXPECT_EQ(facilities::text::hex_encode(service_->created[0].default_branch),
            "e726318bbc3fd75ac8733a7e030cc35b");
  EXPECT_EQ(service_->created[0].creator, "server-ann");
  EXPECT_EQ(service_->created[0].description, "art");
  const auto toml = python_toml(tree / ".vorn" / "config.toml");
  EXPECT_EQ(toml["remote_url"], "vorn://host:4000");
  EXPECT_EQ(toml["identity"], "server-ann");  // learnt from the connection
  EXPECT_EQ(out.events.size(), 1u);
}

TEST_F(RepositoryCreateTest, RefusalsTable) {
  struct Case {
    const char* url;
    bool local;
    std::uint32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"project", false, 4294967295u, "parsing repository URL: Invalid URL"},
      {"vorn://h/a//b", false, 4294967295u, "Invalid repository URL"},
      {"vorn://h/.a", false, 4294967295u, "Invalid repository URL"},
      {"vorn://h/a/.b", false, 4294967295u, "Invalid repository URL"},
      {"vorn://h/a b", false, 4294967295u, "Invalid repository URL"},
      {"vorn://h:99999/a", false, 4294967295u, nullptr},
  };
  for (const Case& c : cases) {
    TempDir tree;
    VornRepositoryCreateArgs args;
    args.repository_url = c.url;
    auto out = create(tree.path(), args, [&](VornCallGlobals& g) { g.local = c.local; });
    EXPECT_EQ(out.status.code, c.code) << c.url;
    if (c.message) {
      EXPECT_EQ(out.status.message.value_or(""), c.message) << c.url;
    }
    EXPECT_FALSE(out.status.trace.empty()) << c.url;
    EXPECT_TRUE(out.events.empty()) << c.url;
    EXPECT_FALSE(fs::exists(tree / ".vorn")) << c.url;
  }
  EXPECT_TRUE(service_->created.empty());
  // 1000 allowed bytes pass the name rule, 1001 do not.
  for (std::size_t n : {1000u, 1001u}) {
    TempDir tree;
    VornRepositoryCreateArgs args;
    args.repository_url = std::string(n, 'a');
    auto out = create(tree.path(), args, [](VornCallGlobals& g) { g.offline = 1; });
    EXPECT_EQ(out.status.code, n == 1000 ? 0u : 4294967295u) << n;
  }
}

TEST_F(RepositoryCreateTest, AnExistingRepositoryAndForce) {
  TempDir tree;
  tree.write(".vorn/keep", "x");
  VornRepositoryCreateArgs args;
  args.repository_url = "vorn://h/p";
  auto refused = create(tree.path(), args);
  EXPECT_EQ(refused.status.code, 41u);
  EXPECT_EQ(refused.status.message.value_or(""),
            "Repository already exist in path " + tree.path().string());
  EXPECT_TRUE(service_->created.empty());
  EXPECT_TRUE(fs::exists(tree / ".vorn" / "keep"));

  // A forced create the server refuses deletes nothing.
  service_->refuse = true;
  auto force = [](VornCallGlobals& g) { g.force = 1; };
  auto denied = create(tree.path(), args, force);
  EXPECT_NE(denied.status.code, 0u);
  EXPECT_TRUE(fs::exists(tree / ".vorn" / "keep"));
  service_->refuse = false;

  // With force both folders go; a linked folder goes as a link, its target stays.
  tree.write(".hvc/old", "x");
  auto done = create(tree.path(), args, force);
  ASSERT_EQ(done.status.code, 0u) << done.status.message.value_or("");
  EXPECT_FALSE(fs::exists(tree / ".hvc"));
  EXPECT_FALSE(fs::exists(tree / ".vorn" / "keep"));
  EXPECT_TRUE(fs::exists(tree / ".vorn" / "config.toml"));

  TempDir linked, elsewhere;
  elsewhere.write("precious", "x");
  fs::create_directory_symlink(elsewhere.path(), linked / ".vorn");
  auto relinked = create(linked.path(), args, force);
  ASSERT_EQ(relinked.status.code, 0u) << relinked.status.message.value_or("");
  EXPECT_FALSE(fs::is_symlink(linked / ".vorn"));
  EXPECT_TRUE(fs::exists(elsewhere / "precious"));
}

// A final flush that stores none of the records (the mutable store's bucket files and its
// journal cannot be put in place) fails the call.
TEST_F(RepositoryCreateTest, AFailedFinalFlushFailsTheCall) {
  TempDir tree;
  io::IoSeam seam;
  seam.fail({io::IoOp::Rename, tree / ".vorn" / "mutable" / "index"});
  seam.fail({io::IoOp::Rename, tree / ".vorn" / "mutable" / "journal"});
  VornRepositoryCreateArgs args;
  args.repository_url = "p";
  auto out = create(tree.path(), args, [](VornCallGlobals& g) { g.local = 1; });
  EXPECT_NE(out.status.code, 0u);
  const bool flush_step =
      std::any_of(out.status.trace.begin(), out.status.trace.end(), [](auto& l) {
        return l.message == std::optional<std::string>("Failed to flush stores to disk");
      });
  EXPECT_TRUE(flush_step) << out.status.message.value_or("");
  EXPECT_TRUE(fs::exists(tree / ".vorn" / "config.toml"));  // it failed at the very end
  EXPECT_TRUE(out.events.empty());
}

// A create reported done survives a power loss right after it returned: every file it wrote
// was flushed, and so were the folders holding the names of the ones it made.
TEST_F(RepositoryCreateTest, ACreatedRepositoryOpensAfterAPowerLoss) {
  TempDir tree;
  io::IoSeam seam;
  seam.hold_until_sync(tree.path());
  VornRepositoryCreateArgs args;
  args.repository_url = "project";
  const fs::path worktree = tree / "made" / "w";
  auto out = create(worktree, args, [](VornCallGlobals& g) { g.local = 1; });
  ASSERT_EQ(out.status.code, 0u) << out.status.message.value_or("");
  seam.lose_power();

  auto opened = rev::open_repository_instance(std::nullopt, worktree, rev::OpenAccess::Read);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto anchor = rev::load_current_anchor(**opened);
  ASSERT_TRUE(anchor.has_value()) << anchor.error().to_string();
  EXPECT_EQ(anchor->branch, rev::default_branch_id("main"));
  auto address = rev::load_repository_metadata_address(**opened);
  ASSERT_TRUE(address.has_value()) << address.error().to_string();
  auto metadata = rev::load_repository_metadata(**opened, *address);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().to_string();
  EXPECT_EQ(metadata->name, "project");
}

TEST_F(RepositoryCreateTest, ArgumentsAreLoggedWithoutUserInfo) {
  VornRepositoryCreateArgs args;
  args.repository_url = "vorns://ann:secret@h/p";
  args.use_shared_store = 2;
  EXPECT_EQ(debug_arguments(args),
            "VornRepositoryCreateArgs { repository_url: \"vorns://h/p\", description: \"\", id: "
            "\"\", use_shared_store: Disabled, shared_store_path: \"\" }");
}

}  // namespace
}  // namespace vorn
