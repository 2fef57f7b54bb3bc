/*
 * Creates, opens, clones and forks repositories in temporary folders and checks the files, locks,
 * stores and errors that result. Many tests follow one path: create a repository, drop the handle,
 * alter files under ".vorn", open again and look at what was recovered, moved or refused. The
 * fixture replaces the branch services with an in-memory map for the length of a test, while tests
 * that need a server install a connector of their own and clear it afterwards. Handles hold the
 * lock and may hold a write token, so the order in which they are dropped is part of many tests.
 */
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/branch/branch_records.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "facilities/process/child.hpp"
#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "log_records.hpp"
#include "own_global_path.hpp"
#include "state_builder/state_builder.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_list.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/instance.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository_clone.hpp"
#include "vorn-revision/repository_metadata.hpp"
#include "vorn-storage/immutable_bucket.hpp"
#include "vorn-storage/mutable_bucket.hpp"

namespace vorn::revision {
namespace {

using testing_support::TempDir;
namespace es = error_set;
namespace fs = std::filesystem;
namespace proc = facilities::process;

// Branch records as the branch code keeps them, in memory.
struct FakeBranches {
  // Taken by both callbacks. Tests read the map directly, without it, once the call under test has
  // returned.
  std::mutex mu;
  std::map<std::string, RepositoryId> branches;

  BranchServices services() {
    BranchServices s;
    // Both callbacks capture this object by pointer, so it must outlive the installed services;
    // the fixture puts others in place before its member is destroyed.
    s.find_branch_by_name = [this](const Repository&,
                                   std::string_view name) -> std::optional<RepositoryId> {
      std::lock_guard l(mu);
      auto it = branches.find(std::string(name));
      if (it == branches.end()) return std::nullopt;
      return it->second;
    };
    s.update_branch = [this](const Repository&, const BranchUpdate& u) -> RepositoryResult<void> {
      std::lock_guard l(mu);
      // Adds the name or overwrites its id, so a test can tell from the stored id whether an
      // existing branch was written again.
      branches[u.name] = u.id;
      return {};
    };
    return s;
  }
};

class RepositoryOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { set_branch_services(branches_.services()); }
  // The services are installed outside the fixture object, so without this a later test would call
  // into a destroyed map.
  void TearDown() override { set_branch_services(record_branch_services()); }
  // Creates a repository with fixed ids and returns null after recording a test failure. It uses
  // EXPECT because ASSERT needs a function that returns void; callers therefore check the pointer
  // themselves before using it.
  SharedRepository create(const fs::path& tree, RepositoryConfig config = {}) {
    CreateRepositoryInputs in;
    in.worktree = tree;
    in.repository_id[0] = 0x42;
    in.branch_id[0] = 0x07;
    in.config = std::move(config);
    auto token = repository_acquire_write_token(tree);
    auto made = create_repository(in, token);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().to_string());
    return made ? *made : nullptr;
  }
  test::OwnGlobalPath global_;
  FakeBranches branches_;
};

// Gives an empty text on success, so it can be streamed into an assertion message without checking
// the result first.
std::string error_of(const RepositoryResult<SharedRepository>& r) {
  return r ? std::string() : r.error().to_string();
}

TEST_F(RepositoryOpenTest, CreateWritesTheFolderAndRegistersTheInstance) {
  TempDir tree;
  const auto config = RepositoryConfig::for_new_repository("vorn://h/x", "ann", std::nullopt);
  // Neither "deep" nor "work" exists beforehand, so creating must also make the missing folders.
  auto repo = create(tree / "deep" / "work", config);
  ASSERT_NE(repo, nullptr);
  const fs::path folder = tree / "deep" / "work" / ".vorn";
  for (const char* entry : {"id", "instance", "config.toml", "immutable", "mutable"}) {
    EXPECT_TRUE(fs::exists(folder / entry)) << entry;
  }
  // Ids are stored as 16 raw bytes, not as hex text, which would take 32.
  EXPECT_EQ(fs::file_size(folder / "id"), 16u);
  EXPECT_EQ(fs::file_size(folder / "instance"), 16u);
  EXPECT_EQ(*load_repository_config(folder / "config.toml"), config);
  EXPECT_EQ(branches_.branches.at("main")[0], 0x07);
  auto anchor = load_current_anchor(*repo);
  ASSERT_TRUE(anchor.has_value()) << anchor.error().to_string();
  EXPECT_EQ(anchor->branch[0], 0x07);
  // A zero revision stands for a branch without any revision yet.
  EXPECT_EQ(anchor->revision, error_set::Hash{});
  const auto regs = list_instance_registrations(*repo);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].id, repo->instance_id);
  EXPECT_EQ(regs[0].path, normalize_path((tree / "deep" / "work").string()));
  // The high four bits of byte 6 hold the version of a UUID; 7 is the time-ordered kind.
  EXPECT_EQ(repo->instance_id.bytes[6] >> 4, 7);
  // An existing branch is not written again, but the anchor still gets the given ID.
  repo.reset();
  // The old folder has to go first, since creating refuses a tree that already has one.
  fs::remove_all(tree / "deep" / "work" / ".vorn");
  // The branch now has id 9 while create() passes 0x07, so the two checks below can tell the
  // stored branch from the given one.
  branches_.branches["main"] = RepositoryId{9};
  repo = create(tree / "deep" / "work");
  ASSERT_NE(repo, nullptr);
  EXPECT_EQ(branches_.branches.at("main")[0], 9);
  EXPECT_EQ(load_current_anchor(*repo)->branch[0], 0x07);
}

TEST_F(RepositoryOpenTest, CreateRefusesAnExistingFolderOrFile) {
  for (const char* name : {".vorn", ".hvc"}) {
    // A plain file under either name blocks creation just as a folder does.
    for (bool as_file : {false, true}) {
      TempDir tree;
      if (as_file) {
        tree.write(name, "x");
      } else {
        fs::create_directory(tree / name);
      }
      CreateRepositoryInputs in;
      in.worktree = tree.path();
      auto made = create_repository(in, repository_acquire_write_token(tree.path()));
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().to_string(),
                "Repository already exist in path " + tree.path().string());
      EXPECT_EQ(made.error().kind(), error_set::Kind::RepositoryAlreadyExists);
    }
  }
}

TEST_F(RepositoryOpenTest, OpenFailuresTable) {
  struct Case {
    // Also steers the setup: the rows "short id" and "short instance" get truncated contents
    // instead of 16 bytes.
    std::string_view name;
    bool folder, id, instance;
    OpenAccess access;
    std::string_view error;
  };
  // The same missing folder gives two errors: with disk access the open fails while getting
  // exclusive access, whereas without disk access it goes on to find no repository. A missing
  // instance file is an error only without disk access, because a disk open can restore it; a
  // truncated one is refused even for reading.
  const Case cases[] = {
      {"no folder, read", false, false, false, OpenAccess::Read,
       "Failed to get exclusive access to repository"},
      {"no folder, no disk", false, false, false, OpenAccess::NoDisk, "Repository not found"},
      {"no id", true, false, true, OpenAccess::Write, "Repository not found"},
      {"short id", true, true, true, OpenAccess::Read, "Repository not found"},
      {"no instance, no disk", true, true, false, OpenAccess::NoDisk,
       "Repository requires migration, open with disk access first"},
      {"short instance", true, true, true, OpenAccess::Read, "Repository not found"},
  };
  for (const Case& c : cases) {
    TempDir tree;
    if (c.folder) fs::create_directory(tree / ".vorn");
    if (c.id)
      tree.write(".vorn/id", c.name == std::string_view("short id") ? "short" : "0123456789abcdef");
    // An id must be exactly 16 bytes; the ten bytes of the short variant make the file count as
    // damaged, not as missing.
    if (c.instance)
      tree.write(".vorn/instance",
                 c.name == std::string_view("short instance") ? "0123456789" : "0123456789abcdef");
    auto opened = open_repository_instance(std::nullopt, tree.path(), c.access);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_TRUE(error_of(opened).starts_with(c.error)) << c.name << ": " << error_of(opened);
  }
}

TEST_F(RepositoryOpenTest, LostInstanceFileIsRecoveredFromTheRegistration) {
  TempDir tree;
  InstanceId original;
  {
    // The inner scope drops the repository before its file is removed, leaving only what is on
    // disk for the next open.
    auto repo = create(tree.path());
    ASSERT_NE(repo, nullptr);
    original = repo->instance_id;
  }
  fs::remove(tree / ".vorn" / "instance");
  test::LogRecords logs;
  auto opened = open_repository_instance(std::nullopt, tree.path(), OpenAccess::Read);
  ASSERT_TRUE(opened.has_value()) << error_of(opened);
  // The id comes from the registration whose path matches this tree, so the working copy keeps its
  // identity.
  EXPECT_EQ((*opened)->instance_id, original);
  EXPECT_EQ(logs.with("Recovered instance ID " + original.to_string() + " from path match").size(),
            1u);
  EXPECT_EQ(logs.with("Instance ID set to: " + original.to_string()).size(), 1u);
  // The recovered id is written back although the open asked only for reading.
  EXPECT_EQ(fs::file_size(tree / ".vorn" / "instance"), 16u);
}

TEST_F(RepositoryOpenTest, AZeroInstanceFileCountsAsUnsetEvenForReading) {
  TempDir tree;
  InstanceId original;
  {
    auto repo = create(tree.path());
    ASSERT_NE(repo, nullptr);
    original = repo->instance_id;
  }
  // The length is right, so this passes as a complete file; it is the zero value that makes it
  // count as unset and starts the same recovery as a missing file.
  tree.write(".vorn/instance", std::string(16, '\0'));
  auto opened = open_repository_instance(std::nullopt, tree.path(), OpenAccess::Read);
  ASSERT_TRUE(opened.has_value()) << error_of(opened);
  EXPECT_EQ((*opened)->instance_id, original);
  EXPECT_NE(tree.read(".vorn/instance"), std::string(16, '\0'));
}

TEST_F(RepositoryOpenTest, MovedWorkingCopyGetsANewInstance) {
  TempDir tree;
  InstanceId original;
  {
    auto repo = create(tree / "a");
    original = repo->instance_id;
  }
  // The registration still names the path of "a", so after the move no registration matches and
  // the old id cannot be found by path.
  fs::rename(tree / "a", tree / "b");
  fs::remove(tree / "b" / ".vorn" / "instance");
  auto opened = open_repository_instance(std::nullopt, tree / "b", OpenAccess::Write);
  ASSERT_TRUE(opened.has_value()) << error_of(opened);
  // A fresh id is made instead of taking over the one registered for the other path.
  EXPECT_FALSE((*opened)->instance_id == original);
  EXPECT_FALSE((*opened)->instance_id.is_zero());
}

TEST_F(RepositoryOpenTest, IdentityChoiceAndHvcFolder) {
  TempDir tree;
  RepositoryConfig config;
  config.identity = "from-config";
  config.file = FileConfig{true, std::nullopt};
  ASSERT_NE(create(tree.path(), config), nullptr);
  auto ctx = std::make_shared<ExecutionContext>();
  // Both a given and a configured identity exist here; the given one must win.
  ctx->globals.identity = "given";
  test::LogRecords logs;
  auto opened = with_execution_context(
      ctx, [&] { return open_repository_instance(std::nullopt, tree.path(), OpenAccess::Read); });
  ASSERT_TRUE(opened.has_value()) << error_of(opened);
  // The open leaves its choice in the execution context, where later code reads it.
  EXPECT_EQ(ctx->read_identity_setting(), "given");
  EXPECT_EQ(logs.with("Using given identity: given").size(), 1u);
  EXPECT_TRUE((*opened)->direct_write);
  EXPECT_TRUE((*opened)->vorn_folder);
  // The configuration names no remote address, so there is nothing to connect to.
  EXPECT_FALSE((*opened)->connection->has_remote());
  // A context without an identity of its own falls back to the configured one.
  auto plain = std::make_shared<ExecutionContext>();
  auto second = with_execution_context(
      plain, [&] { return open_repository_instance(std::nullopt, tree.path(), OpenAccess::Read); });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(plain->read_identity_setting(), "from-config");
  // A ".hvc" folder wins over ".vorn".
  opened->reset();
  // Both handles are dropped before the folder under them is renamed.
  second->reset();
  fs::rename(tree / ".vorn", tree / ".hvc");
  // This folder is empty. Had the open picked it, it would have failed for want of an id file, so
  // success alone already shows the choice.
  fs::create_directory(tree / ".vorn");
  auto hvc = open_repository_instance(std::nullopt, tree.path(), OpenAccess::Read);
  ASSERT_TRUE(hvc.has_value()) << error_of(hvc);
  EXPECT_FALSE((*hvc)->vorn_folder);
}

TEST_F(RepositoryOpenTest, BadFilterFileKeepsTheBuiltInExclusions) {
  TempDir tree;
  ASSERT_NE(create(tree.path()), nullptr);
  // The second pattern must neither fail the open nor cost the built-in exclusion of ".vorn"; the
  // first pattern still takes effect.
  tree.write(".vornignore", "*.tmp\n!**/keep\n");
  auto opened = open_repository_instance(std::nullopt, tree.path(), OpenAccess::Read);
  ASSERT_TRUE(opened.has_value()) << error_of(opened);
  const auto& f = *(*opened)->filters;
  EXPECT_TRUE(filters_exclude(f, ".vorn", ".vorn", true));
  EXPECT_TRUE(filters_exclude(f, "a.tmp", "a.tmp", false));
}

TEST_F(RepositoryOpenTest, OldAnchorFilesMoveIntoTheMutableStore) {
  TempDir tree;
  ASSERT_NE(create(tree.path()), nullptr);
  // Older clients wrote the revision first, then the branch id.
  std::string anchor(48, 'c');
  // Bytes 0 to 31 are the revision and 32 to 47 the branch id, 48 in all. Marking the first byte
  // of each part would make an import visible: the anchor would then show branch 0x22 instead of
  // 0x07.
  anchor[0] = 0x11;
  anchor[32] = 0x22;
  // Bytes after the first 48 do not make the file damaged.
  tree.write(".vorn/current", anchor + "trailing");
  tree.write(".vorn/staged", "short");
  auto token = repository_acquire_write_token(tree.path());
  auto opened = open_repository_instance(token, tree.path(), OpenAccess::Write);
  ASSERT_TRUE(opened.has_value()) << error_of(opened);
  // The create already anchored the instance: that entry is newer than the file, which only
  // goes away (a stale file never moves the instance back).
  auto moved = load_current_anchor(**opened);
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_EQ(moved->revision, error_set::Hash{});
  EXPECT_EQ(moved->branch[0], 0x07);
  // The load itself succeeds and reports that nothing is staged; the short file contributes no
  // entry.
  EXPECT_EQ(load_staged_anchor(**opened).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(tree / ".vorn" / "current"));
  EXPECT_TRUE(fs::exists(tree / ".vorn" / "staged"));  // damaged: logged and left
  opened->reset();
  // The handle and this variable both go before the token for the same tree is acquired again
  // below.
  token.reset();
  // Unlike a damaged staged file, which is left aside, a damaged current file fails the whole open
  // and stays on disk.
  tree.write(".vorn/current", "damaged");
  auto failed = open_repository_instance(repository_acquire_write_token(tree.path()), tree.path(),
                                         OpenAccess::Write);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(error_of(failed).starts_with("Failed to deserialize repository anchor"))
      << error_of(failed);
  EXPECT_TRUE(fs::exists(tree / ".vorn" / "current"));
}

// Whether another process could take the lock file right now (util-linux flock).
bool lock_is_free(const fs::path& lock_file) {
  proc::Command cmd("flock");
  // With -n the tool gives up at once instead of waiting, so a held lock shows as a nonzero exit.
  // If it gets the lock it runs "true" and releases it on exit, so the probe leaves nothing held.
  cmd.arg("-n").arg(lock_file.string()).arg("true");
  auto out = proc::run(cmd);
  // A tool that could not be run is recorded as a failure, so it is not mistaken for a held lock.
  EXPECT_TRUE(out.has_value());
  return out && out->status.code == 0;
}

TEST_F(RepositoryOpenTest, InProcessOpensShareOneLockReleasedAfterTheLast) {
  TempDir tree;
  ASSERT_NE(create(tree.path()), nullptr);
  const fs::path lock_file = fs::canonical(tree / ".vorn") / "lock";
  auto a = open_repository_instance(std::nullopt, tree.path(), OpenAccess::Read);
  ASSERT_TRUE(a.has_value()) << error_of(a);
  // The added "." spells the same folder differently; the open must still recognise it and share
  // the lock, even though the access differs.
  auto b = open_repository_instance(std::nullopt, tree.path() / ".", OpenAccess::Write);
  ASSERT_TRUE(b.has_value()) << error_of(b);
  EXPECT_EQ((*a)->lock.get(), (*b)->lock.get());
  EXPECT_FALSE(lock_is_free(lock_file));
  // One of two handles is gone, and the lock must stay until the other goes too.
  a->reset();
  EXPECT_FALSE(lock_is_free(lock_file));
  b->reset();
  EXPECT_TRUE(lock_is_free(lock_file));
  // After a full release the next open has to take the lock anew, not reuse a leftover of the old
  // one.
  auto c = open_repository_instance(std::nullopt, tree.path(), OpenAccess::Read);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(lock_is_free(lock_file));
}

TEST_F(RepositoryOpenTest, OpenWaitsForAnotherProcessHoldingTheLock) {
  TempDir tree;
  ASSERT_NE(create(tree.path()), nullptr);
  // Made canonical because it is compared below with the path the library passes to its lock call,
  // and a temporary folder may be reached through a symbolic link.
  const fs::path lock_file = fs::canonical(tree / ".vorn") / "lock";
  // The other process holds the lock until its input closes.
  proc::Command holder("flock");
  // The shell command starts only once flock has the lock, so "held" proves it is taken; cat then
  // blocks until its input ends.
  holder.arg(lock_file.string()).arg("-c").arg("echo held; cat >/dev/null");
  holder.stdin_mode = proc::Stdio::Pipe;
  auto child = proc::spawn(holder);
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout();
  char buf[8] = {};
  // Waits for the five bytes of "held" and its newline. Starting the opener any earlier would let
  // it win the lock.
  ASSERT_EQ(::read(out.get(), buf, 5), 5);
  ASSERT_EQ(std::string(buf, 5), "held\n");

  // Records the library's file operations, which lets the test see the lock attempt instead of
  // guessing with a delay.
  io::IoSeam seam;
  std::atomic<bool> done{false};
  // Written by the opener thread and read here only after the join, so it needs no lock of its
  // own.
  RepositoryResult<SharedRepository> opened;
  std::thread opener([&] {
    opened = open_repository_instance(std::nullopt, tree.path(), OpenAccess::Read);
    done = true;
  });
  // The opener has opened the lock file and is waiting on it.
  auto reached_lock = [&] {
    for (const auto& call : seam.calls()) {
      // Checks the path too, so that a lock call on some other file does not end the wait early.
      if (call.op == io::IoOp::Lock && call.path == lock_file) return true;
    }
    return false;
  };
  while (!reached_lock()) std::this_thread::yield();
  // The other process still holds the lock, so the open cannot have finished yet.
  EXPECT_FALSE(done.load());
  auto in = child->take_stdin();
  in.reset();  // the holder exits and its lock goes
  ASSERT_TRUE(child->wait().has_value());
  // Returns only once the open got the lock that the exited holder gave up.
  opener.join();
  EXPECT_TRUE(done.load());
  ASSERT_TRUE(opened.has_value()) << error_of(opened);
  EXPECT_FALSE(lock_is_free(lock_file));
}

TEST_F(RepositoryOpenTest, InMemoryOpensShareTheirStores) {
  TempDir tree;
  ASSERT_NE(create(tree.path()), nullptr);
  auto ctx = std::make_shared<ExecutionContext>();
  // Both opens below run in this one context, with stores kept in memory.
  ctx->globals.in_memory = true;
  test::LogRecords logs;
  auto run = [&] {
    return with_execution_context(
        ctx, [&] { return open_repository_instance(std::nullopt, tree.path(), OpenAccess::Read); });
  };
  auto first = run();
  ASSERT_TRUE(first.has_value()) << error_of(first);
  auto second = run();
  ASSERT_TRUE(second.has_value());
  // Compares the pointers: the second open uses the very store of the first, not an equal copy.
  EXPECT_EQ((*first)->mutable_store.get(), (*second)->mutable_store.get());
  EXPECT_EQ(logs.with("Reusing cached in-memory stores").size(), 1u);
  // Runs outside the in-memory context, so it must get stores of its own; without disk access it
  // also takes no lock.
  auto nodisk = open_repository_instance(std::nullopt, tree.path(), OpenAccess::NoDisk);
  ASSERT_TRUE(nodisk.has_value()) << error_of(nodisk);
  EXPECT_NE((*nodisk)->mutable_store.get(), (*first)->mutable_store.get());
  EXPECT_EQ((*nodisk)->lock, nullptr);
}

TEST_F(RepositoryOpenTest, UpgradeWithoutConnectionFails) {
  TempDir tree;
  ASSERT_NE(create(tree.path()), nullptr);
  // A mutable store of the first format: an index and version 1.
  tree.write(".vorn/mutable/version", std::string("\x01\x00\x00\x00", 4));
  // The default configuration names no remote, so the upgrade has no connection to work with and
  // the open must fail.
  auto opened = open_repository_instance(std::nullopt, tree.path(), OpenAccess::Read);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(error_of(opened),
            "Unable to upgrade local store to current client, need a connection to server");
}

// Stands in for a server connection and reports whatever address and identity the test gave it.
struct ScriptedConnection : RemoteConnection {
  std::string url, who;
  ScriptedConnection(std::string u, std::string w) : url(std::move(u)), who(std::move(w)) {}
  std::string remote_url() const override { return url; }
  std::string identity() const override { return who; }
};

// An open that upgrades a first-format store takes the remote address and identity of the
// connection it upgraded with, and saves them only with write access.
TEST_F(RepositoryOpenTest, UpgradeAlignsTheConfigurationWithTheConnection) {
  // The want fields are what the configuration file on disk must hold after the open, which is not
  // always what the connection reported.
  struct Case {
    OpenAccess access;
    const char* url;
    const char* who;
    const char* want_url;
    const char* want_who;
  };
  const Case cases[] = {
      {OpenAccess::Write, "vorn://h/moved", "bea", "vorn://h/moved", "bea"},
      {OpenAccess::Write, "vorn://h/p", "bea", "vorn://h/p", "bea"},
      {OpenAccess::Write, "vorn://h/p", "", "vorn://h/p", "ann"},
      {OpenAccess::Read, "vorn://h/moved", "bea", "vorn://h/p", "ann"},
  };
  for (const Case& c : cases) {
    TempDir tree;
    ASSERT_NE(create(tree.path(),
                     RepositoryConfig::for_new_repository("vorn://h/p", "ann", std::nullopt)),
              nullptr);
    const fs::path mutable_root = tree / ".vorn" / "mutable";
    storage::MutableBucket old;
    storage::Hash key;
    // The first two bytes choose the bucket file: 0xAB and 0xCD here match the path the bucket is
    // written to below.
    key.bytes = {0xAB, 0xCD, 0x33};
    old.entries.push_back({storage::Partition{}, key, storage::Hash{{9}}});
    // The entries are sorted before the bucket is written, as for each bucket these tests write by
    // hand.
    storage::sort_mutable_index(old);
    ASSERT_TRUE(storage::write_bucket(old, storage::bucket_index_path(mutable_root, 0xAB, 0xCD),
                                      storage::kMutableInitial, false)
                    .has_value());
    // Marks the store as first format again, which is what makes the next open upgrade it.
    tree.write(".vorn/mutable/version", std::string("\x01\x00\x00\x00", 4));
    std::atomic<int> connects{0};
    RemoteConnector connector;
    // Captures the counter and the row by reference, so the connector is cleared right after the
    // open, before either goes out of scope.
    connector.connect = [&](const RepositoryId&, const RepositoryConfig&,
                            std::string) -> ConnectionResult {
      ++connects;
      return std::make_shared<ScriptedConnection>(c.url, c.who);
    };
    set_remote_connector(connector);
    auto opened = open_repository_instance(std::nullopt, tree.path(), c.access);
    set_remote_connector({});
    ASSERT_TRUE(opened.has_value()) << error_of(opened);
    // The upgrade and the opened repository share one connection; a second attempt would show here
    // as 2.
    EXPECT_EQ(connects.load(), 1);
    EXPECT_FALSE((*opened)->mutable_store->needs_upgrade());
    EXPECT_EQ(tree.read(".vorn/mutable/version"), std::string("\x02\x00\x00\x00", 4));
    auto conn = (*opened)->connection->connection();
    ASSERT_TRUE(conn.has_value());
    // The live connection keeps its own address even in the read-only row, where the saved one
    // differs.
    EXPECT_EQ((*conn)->remote_url(), c.url);
    const auto saved = load_repository_config(tree / ".vorn" / "config.toml");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->remote_url.value_or(""), c.want_url) << c.url << " " << c.who;
    EXPECT_EQ(saved->identity.value_or(""), c.want_who) << c.url << " " << c.who;
  }
}

// A working copy whose mutable store is still of the first format (the records of three
// branches, the repository's metadata and its name entry under plain keys, as an older client
// kept them) is upgraded by its open; afterwards, and again after a second open, every branch
// loads by name with its head and metadata, the branch list names each of them, and the
// repository's metadata names its default branch.
TEST_F(RepositoryOpenTest, AFirstFormatStoreUpgradesAndEveryBranchThenLoads) {
  // Replaces the fixture's map with the services that keep branches as records, since it is those
  // stored records that the upgrade has to carry over.
  set_branch_services(record_branch_services());
  TempDir tree;
  // Ids as a client makes them: sixteen random-looking bytes.
  RepositoryId repository_id{}, main{}, feature{}, release{};
  for (std::uint8_t i = 0; i < 16; ++i) {
    // The cast keeps the low byte when a sum passes 255: release[15] is 0x74 + 17 * 15 = 371,
    // stored as 115. The different starts and steps keep the four ids apart.
    repository_id[i] = static_cast<std::uint8_t>(0x31 + 7 * i);
    main[i] = static_cast<std::uint8_t>(0x52 + 11 * i);
    feature[i] = static_cast<std::uint8_t>(0x63 + 13 * i);
    release[i] = static_cast<std::uint8_t>(0x74 + 17 * i);
  }
  CreateRepositoryInputs in;
  in.worktree = tree.path();
  in.repository_id = repository_id;
  in.branch_id = main;
  in.config = RepositoryConfig::for_new_repository("vorn://h/p", "ann", std::nullopt);
  auto created = create_repository(in, repository_acquire_write_token(tree.path()));
  ASSERT_TRUE(created) << created.error().to_string();
  SharedRepository repo = std::move(*created);  // the only holder of the write token
  // Two states with different contents give two addresses, so a head attached to the wrong branch
  // would show.
  auto first = test::write_state(*repo, {test::StateRow::file("a.txt", "alpha")});
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = test::write_state(*repo, {test::StateRow::file("b.txt", "beta")});
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_TRUE(write_branch_head(*repo, main, {}, first->address, false));
  // What each branch must look like after the upgrade; the same list drives the setup and the
  // checks.
  struct Made {
    RepositoryId id;
    const char* name;
    std::vector<BranchParent> stack;
    es::Hash head;  // zero: no head record
  };
  // Both later branches leave main at its first state. Only release has no head, which covers a
  // branch whose head record is absent.
  const std::vector<Made> made = {{main, "main", {}, first->address},
                                  {feature, "feature", {{main, first->address}}, second->address},
                                  {release, "release", {{main, first->address}}, {}}};
  for (const Made& b : made) {
    // Creating the repository has already written main's metadata and name entry; its head was
    // stored above.
    if (b.id == main) continue;
    MetadataBytes m;
    ASSERT_TRUE(
        populate_branch_metadata(m, b.id, b.name, "feature", "ann", 1700000000000, b.stack));
    // A branch consists of separate records: its metadata, the entry from name to id and, if it
    // has one, its head. The upgrade has to bring over each of them.
    ASSERT_TRUE(serialize_branch_metadata(*repo, b.id, m));
    ASSERT_TRUE(store_name_to_id(*repo, b.name, b.id));
    if (b.head != es::Hash{}) {
      ASSERT_TRUE(write_branch_head(*repo, b.id, {}, b.head, false));
    }
  }
  RepositoryMetadata about;
  about.name = "project";
  about.description = "a repository";
  about.default_branch = main;
  auto record = repository_metadata_record(about);
  ASSERT_TRUE(record);
  // The metadata itself goes into a blob; the mutable store keeps only the blob's hash, which is
  // the record rewritten below.
  auto blob = write_metadata_blob(*repo, *record);
  ASSERT_TRUE(blob) << blob.error().to_string();
  ASSERT_TRUE(store_repository_metadata_hash(*repo, *blob));
  ASSERT_TRUE(store_repository_id_for_name(*repo, "project", repository_id));

  // The records a first-format store held, read under their kinds and written back under
  // their plain keys.
  struct Kept {
    storage::Partition partition;
    es::Hash key;
    storage::MutableKeyType kind;
  };
  using storage::MutableKeyType;
  // The name entry lies under the empty partition and the metadata under the repository's own.
  // With three records each for main and feature and two for release, ten entries are kept in all.
  std::vector<Kept> kept = {
      {repo->partition(), repository_metadata_key(repository_id),
       MutableKeyType::repositoryMetadata},
      {storage::Partition{}, repository_name_key("project"), MutableKeyType::repositoryId}};
  for (const Made& b : made) {
    kept.push_back({repo->partition(),
                    branch_key_address("branch-metadata", repository_id, b.id).hash,
                    MutableKeyType::branchMetadata});
    kept.push_back(
        {repo->partition(), text_key_address("id", b.name).hash, MutableKeyType::branchId});
    if (b.head != es::Hash{}) {
      kept.push_back({repo->partition(),
                      branch_key_address("branch-head", repository_id, b.id).hash,
                      MutableKeyType::branchLatestPointer});
    }
  }
  // Keyed by the first two bytes of each key, which also name the bucket file, so entries that
  // share a file are collected before it is written once.
  std::map<std::pair<int, int>, storage::MutableBucket> buckets;
  for (const Kept& k : kept) {
    // Read while the store is still in the present format; its files are deleted further down.
    auto value = repo->mutable_store->get(k.partition, k.key, static_cast<std::uint32_t>(k.kind));
    ASSERT_TRUE(value) << facilities::text::hex_encode(k.key.bytes);
    buckets[{k.key.bytes[0], k.key.bytes[1]}].entries.push_back({k.partition, k.key, *value});
  }
  // Makes sure the states and blobs are on disk before the handle goes; the rewritten mutable
  // entries refer to them.
  ASSERT_TRUE(flush_stores(*repo));
  // Drops the last handle, and with it the write token, before files are removed and the tree is
  // opened again.
  repo.reset();
  const fs::path mutable_root = tree / ".vorn" / "mutable";
  // Removes the whole mutable store, including the anchor made at creation. With no newer entry
  // left, the anchor file written below is the one that counts.
  fs::remove_all(mutable_root);
  for (auto& [at, bucket] : buckets) {
    storage::sort_mutable_index(bucket);
    ASSERT_TRUE(storage::write_bucket(bucket,
                                      storage::bucket_index_path(mutable_root, at.first, at.second),
                                      storage::kMutableInitial, false));
  }
  tree.write(".vorn/mutable/version", std::string("\x01\x00\x00\x00", 4));
  // Such a client kept the working copy's anchor in a file of its own.
  std::string anchor_file(first->address.bytes.begin(), first->address.bytes.end());
  // The revision's 32 bytes come first and the branch id's 16 after them, 48 in all.
  anchor_file.append(main.begin(), main.end());
  tree.write(".vorn/current", anchor_file);

  RemoteConnector connector;
  connector.connect = [&](const RepositoryId&, const RepositoryConfig&,
                          std::string) -> ConnectionResult {
    // Reports the address and identity already configured, so the upgrade has nothing to align
    // here.
    return std::make_shared<ScriptedConnection>("vorn://h/p", "ann");
  };
  set_remote_connector(connector);
  // The first pass upgrades the store, the second opens the upgraded one; both must see the same
  // branches and metadata. The handle goes at the end of each pass, which frees the token for the
  // next.
  for (int open = 0; open < 2; ++open) {
    auto opened = open_repository_instance(repository_acquire_write_token(tree.path()), tree.path(),
                                           OpenAccess::Write);
    ASSERT_TRUE(opened.has_value()) << error_of(opened);
    EXPECT_EQ(tree.read(".vorn/mutable/version"), std::string("\x02\x00\x00\x00", 4));
    const Repository& r = **opened;
    auto context = std::make_shared<ExecutionContext>();
    context->globals.local = 1;
    std::vector<std::string> listed;
    std::mutex listed_mu;
    context->emit = [&](std::string_view name, std::string_view payload) {
      if (name != kBranchListEntryEvent) return;
      // Guards the list so that events may arrive from more than one thread.
      std::lock_guard l(listed_mu);
      listed.push_back(nlohmann::json::parse(payload).value("name", std::string()));
    };
    // A failed ASSERT inside this function leaves only the function, so the checks after it still
    // run.
    with_execution_context(context, [&] {
      for (const Made& b : made) {
        auto loaded = load_branch(r, b.name);
        ASSERT_TRUE(loaded) << b.name << ": " << loaded.error().to_string();
        EXPECT_EQ(loaded->id, b.id) << b.name;
        EXPECT_TRUE(loaded->local) << b.name;
        // For release this compares with the zero hash: a missing head record means no revision,
        // not a failed load.
        EXPECT_EQ(loaded->latest, b.head) << b.name;
        auto metadata = load_branch_metadata(r, b.id);
        ASSERT_TRUE(metadata) << b.name << ": " << metadata.error().to_string();
        EXPECT_EQ(*metadata_get_text(*metadata, "name"), b.name);
        const auto stack = read_branch_parent(*metadata);
        // Must stop on a mismatch, because the loop below indexes both stacks with the same
        // counter.
        ASSERT_EQ(stack.size(), b.stack.size()) << b.name;
        for (std::size_t i = 0; i < stack.size(); ++i) {
          EXPECT_EQ(stack[i].branch, b.stack[i].branch) << b.name;
          EXPECT_EQ(stack[i].point, b.stack[i].point) << b.name;
        }
      }
      auto list = list_branches(*opened, {});
      ASSERT_TRUE(list) << list.error().to_string();
    });
    // Sorted because the order in which branches are listed is not part of this test.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"feature", "main", "release"})) << open;
    auto address = load_repository_metadata_address(r);
    ASSERT_TRUE(address) << address.error().to_string();
    auto metadata = load_repository_metadata(r, *address);
    ASSERT_TRUE(metadata) << metadata.error().to_string();
    EXPECT_EQ(metadata->default_branch, main);
    // The entry was rewritten under its plain key, yet is now found through its kind: the upgrade
    // has moved it.
    auto named = r.mutable_store->get(storage::Partition{}, repository_name_key("project"),
                                      static_cast<std::uint32_t>(MutableKeyType::repositoryId));
    ASSERT_TRUE(named);
    // Compares only the leading 16 bytes, since the id is shorter than the stored value.
    EXPECT_TRUE(std::equal(repository_id.begin(), repository_id.end(), named->bytes.begin()));
    auto anchor = load_current_anchor(r);
    ASSERT_TRUE(anchor) << anchor.error().to_string();
    EXPECT_EQ(anchor->branch, main);
    // Comes from the anchor file on the first pass and must still be there on the second.
    EXPECT_EQ(anchor->revision, first->address);
  }
  // Removes the connector so that it does not serve opens in later tests.
  set_remote_connector({});
}

CloneInitializeInputs clone_inputs(const fs::path& tree) {
  CloneInitializeInputs in;
  in.create.worktree = tree;
  in.create.repository_id[0] = 0x42;
  in.create.branch_id[0] = 0x07;
  // The token travels inside the inputs, so a clone that is given them takes over the write
  // access.
  in.token = repository_acquire_write_token(tree);
  return in;
}

TEST_F(RepositoryOpenTest, CloneInitializeCreatesReopensAndFetches) {
  TempDir tree;
  test::LogRecords logs;
  std::atomic<int> fetches{0};
  // The fetch result can be of any type; a plain int is enough to see that it is handed back
  // unchanged.
  auto done = clone_initialize<int>(clone_inputs(tree.path()), [&]() -> RepositoryResult<int> {
    ++fetches;
    return 5;
  });
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(done->remote_branch, 5);
  ASSERT_NE(done->repository, nullptr);
  // The existing note on the lock matters because an open without disk access would leave it null.
  EXPECT_NE(done->repository->lock, nullptr);  // reopened with disk access
  EXPECT_TRUE(done->repository->write_token.has_value());
  EXPECT_EQ(logs.with("Initialized repository on disk in " + tree.path().string()).size(), 1u);

  TempDir own;
  auto in = clone_inputs(own.path());
  // When the caller names a revision itself, the remote branch is not needed: the fetch must not
  // run, so the counter stays at 1 and the result is empty.
  in.names_own_revision = true;
  auto no_fetch = clone_initialize<int>(std::move(in), [&]() -> RepositoryResult<int> {
    ++fetches;
    return 6;
  });
  ASSERT_TRUE(no_fetch.has_value());
  EXPECT_FALSE(no_fetch->remote_branch.has_value());
  EXPECT_EQ(fetches.load(), 1);
}

TEST_F(RepositoryOpenTest, CloneInitializeStopsAtTheFirstFailure) {
  // The fetch fails while the create writes the first branch: the create stops before
  // "config.toml", keeps what it wrote, and the clone reports the fetch's failure.
  TempDir tree;
  // Signals that the create has reached its branch write. Together with the stop token it fixes
  // the order: the fetch waits for the branch write, and the branch write waits for the stop.
  facilities::runtime::CancellationToken in_branch;
  auto in = clone_inputs(tree.path());
  // Copied before the inputs are moved away; the copy still sees the stop requested by the clone.
  const auto stop = in.create.stop;
  BranchServices s = branches_.services();
  // Captures local variables by reference, so the fixture's services are put back before the test
  // goes on.
  s.update_branch = [&](const Repository&, const BranchUpdate&) -> RepositoryResult<void> {
    in_branch.cancel();
    // Blocks until the failed fetch makes the clone request a stop. The two steps only finish
    // because create and fetch run at the same time.
    stop.wait();
    return {};
  };
  set_branch_services(s);
  auto failed = clone_initialize<int>(std::move(in), [&]() -> RepositoryResult<int> {
    in_branch.wait();
    return std::unexpected(error_set::traced_error_from_message<error_set::RepositoryError>(
        "Failed to get information from remote"));
  });
  ASSERT_FALSE(failed.has_value());
  // The fetch's own message is kept behind a prefix saying which step of the clone failed.
  EXPECT_EQ(failed.error().to_string(),
            "Failed to load repository state from remote: Failed to get information from remote");
  // The id file is written before the branch and the configuration after it, so these two checks
  // show where the create stopped.
  EXPECT_TRUE(fs::exists(tree / ".vorn" / "id"));
  EXPECT_FALSE(fs::exists(tree / ".vorn" / "config.toml"));

  // A create that fails ends the clone with its own error.
  set_branch_services(branches_.services());
  TempDir taken;
  // Writing a file inside it is enough to make the ".vorn" folder exist, so creating is refused.
  taken.write(".vorn/x", "");
  // This fetch succeeds, so the reported error can only come from the create.
  auto refused = clone_initialize<int>(clone_inputs(taken.path()),
                                       []() -> RepositoryResult<int> { return 1; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "Repository already exist in path " + taken.path().string());
}

TEST_F(RepositoryOpenTest, UnfilteredForkSharesEverythingButTokenAndFilters) {
  TempDir tree;
  auto repo = create(tree.path());
  ASSERT_NE(repo, nullptr);
  // Hands in a write token so that the fork's lack of one is visible; it is for another folder, as
  // the repository from the create is still held.
  auto opened = open_repository_instance(repository_acquire_write_token(tree / "other"),
                                         tree.path(), OpenAccess::Read);
  ASSERT_TRUE(opened.has_value()) << error_of(opened);
  // An opened repository is shared as const; the cast lets the test set values that differ from
  // those a fork starts with.
  auto original = std::const_pointer_cast<Repository>(*opened);
  original->word_a = 5;
  original->word_b = 6;
  // Confirms that the original does exclude the folder; otherwise the opposite check on the fork
  // would prove nothing.
  ASSERT_TRUE(filters_exclude(*original->filters, ".vorn", ".vorn", true));
  auto fork = fork_repository_unfiltered(*original);
  EXPECT_FALSE(fork->write_token.has_value());
  EXPECT_FALSE(filters_exclude(*fork->filters, ".vorn", ".vorn", true));
  EXPECT_EQ(fork->word_a, 0u);
  // All 64 bits set, the starting value, in place of the 6 stored in the original.
  EXPECT_EQ(fork->word_b, ~std::uint64_t{0});
  // These compare pointers: the fork uses the same stores, connection and lock, so it sees the
  // original's data and keeps the lock held for as long as it lives.
  EXPECT_EQ(fork->mutable_store, original->mutable_store);
  EXPECT_EQ(fork->immutable_store, original->immutable_store);
  EXPECT_EQ(fork->connection, original->connection);
  EXPECT_EQ(fork->lock, original->lock);
  EXPECT_EQ(fork->repository_id, original->repository_id);
  EXPECT_EQ(fork->instance_id, original->instance_id);
  EXPECT_EQ(fork->worktree, original->worktree);
}

TEST(ConnectTask, AFailedTaskIsAnErrorNotACrash) {
  auto task =
      facilities::runtime::spawn([]() -> ConnectionResult { throw std::runtime_error("x"); });
  // The exception thrown in the task must come out as an error value here and not travel on to the
  // caller.
  auto r = await_connect_task(std::move(task));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "connect task failed");
  RepositoryConfig c;
  c.remote_url = "vorn://h/x";
  // An address is configured, so an attempt is started and handed back as pending; it then ends
  // without a connection instead of failing the start itself.
  auto d = start_remote_connection(RepositoryId{}, false, c, "");
  ASSERT_FALSE(d.no_remote);
  EXPECT_FALSE(ConnectionSlot::pending(d.pending)->connection().has_value());
  // With the second argument true no attempt is made, even though the address is set.
  EXPECT_TRUE(start_remote_connection(RepositoryId{}, true, c, "").no_remote);
  // An empty address counts as having no remote, just like an unset one.
  c.remote_url = "";
  EXPECT_TRUE(start_remote_connection(RepositoryId{}, false, c, "").no_remote);
}

}  // namespace
}  // namespace vorn::revision
