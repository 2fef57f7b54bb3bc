#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <stdexcept>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "scan_support.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

using test::ScanWorld;
namespace fs = std::filesystem;
namespace rt = facilities::runtime;

// "action:path" of every change, sorted.
std::set<std::string> described(const std::vector<NodeChange>& changes) {
  std::set<std::string> out;
  for (const NodeChange& c : changes) {
    out.insert(std::to_string(static_cast<int>(c.action)) + ":" + std::string(c.path.display()));
  }
  return out;
}

ScanAddInput update_input(const ScanWorld& w, const SharedState& state, std::string_view path,
                          std::uint8_t update) {
  ScanAddInput input;
  input.target = ScanNodeRef{w.repository, state, SharedPath::from_str(path), kNoNode};
  input.base = ScanNodeRef{w.repository, state, SharedPath(), kNoNode};
  input.disk_path = SharedPath::from_str(path);
  input.update_target = update;
  return input;
}

TEST(ScanAdd, APathWithoutTargetNodeGetsItsFolderChainInUpdateModeOnly) {
  ScanWorld w;
  w.write("a/b/c/f.txt", "x");
  w.write("x/y/g.txt", "y");
  auto state = new_empty_state();
  const std::uint32_t a = w.folder(*state, "a");
  // A folder path is scanned against the node at the end of its chain, a file path has its
  // parent chain made and the file added under it.
  struct Case {
    const char* path;
    const char* change;
  } cases[] = {{"a/b/c", "1:a/b/c/f.txt"}, {"x/y/g.txt", "1:x/y/g.txt"}};
  for (std::uint8_t update : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + " update " + std::to_string(update));
      auto out = scan_add(update_input(w, state, c.path, update));
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ(described(out->changes), (std::set<std::string>{c.change}));
    }
    if (update == 0) {
      EXPECT_FALSE(resolve_state_path("a/b", *state, *w.repository));
      EXPECT_FALSE(resolve_state_path("x", *state, *w.repository));
    }
  }
  // The existing "a" was reused; b, c, x and y are new DirtyAdd folders.
  EXPECT_EQ(resolve_state_path("a", *state, *w.repository)->node, a);
  for (std::string_view dir : {"a/b", "a/b/c", "x", "x/y"}) {
    auto node = resolve_state_path(dir, *state, *w.repository);
    ASSERT_TRUE(node) << dir;
    auto record = load_state_node(*state, *w.repository, node->node);
    EXPECT_EQ(record->flags & node_flags::DirtyAdd, node_flags::DirtyAdd) << dir;
    EXPECT_FALSE(record->flags & (node_flags::File | node_flags::Link)) << dir;
  }
  for (std::string_view file : {"a/b/c/f.txt", "x/y/g.txt"}) {
    auto node = resolve_state_path(file, *state, *w.repository);
    ASSERT_TRUE(node) << file;
    EXPECT_TRUE(load_state_node(*state, *w.repository, node->node)->is_file()) << file;
  }
  // Once there, the chain is found again, not made twice.
  ASSERT_TRUE(scan_add(update_input(w, state, "a/b/c", 1)));
  auto b = resolve_state_path("a/b", *state, *w.repository);
  EXPECT_EQ(list_child_nodes(*state, *w.repository, a)->size(), 1u);
  EXPECT_EQ(list_child_nodes(*state, *w.repository, b->node)->size(), 1u);
}

TEST(ScanAdd, SkippedAndMountedFoldersAreNotNewFolders) {
  ScanWorld w;
  for (const char* file : {"code/keep.txt", "code/vendor/v.txt", "fresh/f.txt",
                           "fresh/vendor/v.txt", "mnt/m.txt", "mnt/new.txt", "mnt/inner/i.txt"}) {
    w.write(file, file);
  }
  auto state = new_empty_state();
  w.add_file(*state, "code/keep.txt");
  // The mounted state holds m.txt at its root, as it is on disk.
  auto mounted = new_empty_state();
  StateNode m;
  m.flags = node_flags::File;
  m.name_hash = name_hash_lowercase("m.txt");
  m.size = fs::file_size(w.root() / "mnt/m.txt");
  auto hash = ScanWorld::content_hash(w.root() / "mnt/m.txt");
  std::memcpy(m.address.data(), hash.bytes.data(), 32);
  ASSERT_TRUE(add_child_node(*mounted, *w.repository, 0, "m.txt", m));

  auto mounts = std::make_shared<const std::vector<MountEntry>>(std::vector<MountEntry>{
      {"mnt", w.repository, mounted, 0}, {"mnt/inner", w.repository, mounted, 0}});
  for (std::uint8_t update : {0, 1}) {
    SCOPED_TRACE(update);
    auto target = new_empty_state();
    w.add_file(*target, "code/keep.txt");
    ScanAddInput input;
    input.target = ScanNodeRef{w.repository, target, SharedPath(), 0};
    input.base = ScanNodeRef{w.repository, state, SharedPath(), 0};
    input.mounts = mounts;
    input.skip_dirs = std::make_shared<const std::vector<std::string>>(
        std::vector<std::string>{"code/vendor", "fresh/vendor"});
    input.update_target = update;
    auto out = scan_add(input);
    ASSERT_TRUE(out) << out.error().to_string();
    // Skipped below a known and a new folder; the mount scanned against its own state, a
    // mount inside it not seen as one.
    EXPECT_EQ(described(out->changes),
              (std::set<std::string>{"1:fresh", "1:fresh/f.txt", "1:mnt/new.txt", "1:mnt/inner",
                                     "1:mnt/inner/i.txt"}));
    for (std::string_view skipped : {"code/vendor", "fresh/vendor", "mnt"}) {
      EXPECT_FALSE(resolve_state_path(skipped, *target, *w.repository)) << skipped;
    }
  }
}

TEST(ScanWorkingTree, ABaseLinkMountIsNeitherReportedNorScanned) {
  ScanWorld w;
  w.write("lib/inside.txt", "linked content");
  w.write("own/a.txt", "a");
  auto base = new_empty_state();
  const std::uint32_t lib = w.folder(*base, "lib");
  LinkRecordFields link;
  link.link_id.fill(7);
  link.signature.bytes.fill(9);
  link.local_node = lib;
  ASSERT_TRUE(add_link_entry(*base, *w.repository, link));
  ASSERT_EQ(*collect_link_paths(base, w.repository), std::vector<std::string>{"lib"});
  auto target = new_empty_state();
  auto out = scan_working_tree(SharedPath(), w.repository, target, w.repository, base, nullptr, 0,
                               0, kScanIgnoreFilter);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(described(out->changes), (std::set<std::string>{"1:own", "1:own/a.txt"}));

  // A mount point whose node no longer resolves ends the call before anything is scanned.
  auto broken = new_empty_state();
  link.local_node = 600000;
  ASSERT_TRUE(add_link_entry(*broken, *w.repository, link));
  auto failed = scan_working_tree(SharedPath(), w.repository, target, w.repository, broken, nullptr,
                                  0, 0, kScanIgnoreFilter);
  EXPECT_FALSE(failed);
}

TEST(ScanAdd, AChildScanThatThrowsFailsTheScanWithTaskFailure) {
  ScanWorld w;
  w.write("top.txt", "t");
  w.write("sub/deep/f.txt", "f");
  auto state = new_empty_state();
  w.add_file(*state, "top.txt");
  w.add_file(*state, "sub/deep/f.txt");
  set_file_change_check([](std::int64_t, std::uint64_t, const Repository&, const StateNode&,
                           const SharedPath& path,
                           bool) -> std::expected<std::uint8_t, StateError> {
    if (path.display() == "sub/deep/f.txt") throw std::runtime_error("check exploded");
    return 0;
  });
  // Spawned child scans, and child scans run in place for want of a free task slot.
  for (std::size_t slots : {64, 0}) {
    SCOPED_TRACE(slots);
    ScanAddInput input;
    input.target = ScanNodeRef{w.repository, state, SharedPath(), 0};
    input.base = input.target;
    input.bound = std::make_shared<const TaskBound>(slots);
    auto out = scan_add(input);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "Task failure: check exploded");
  }
}

TEST(ScanAdd, AnEntryThatCannotBeReadFailsInsteadOfLookingDeleted) {
  ScanWorld w;
  w.write("sub/f.txt", "f");
  w.write("sub/inner/g.txt", "g");
  w.write("other.txt", "o");
  auto state = new_empty_state();
  for (const char* file : {"sub/f.txt", "sub/inner/g.txt", "other.txt"}) w.add_file(*state, file);
  const fs::path sub = w.root() / "sub";
  struct Case {
    const char* name;
    io::IoFault fault;
    const char* scanned;     // disk path of the scan
    const char* fails_with;  // empty: succeeds
  } cases[] = {
      {"folder that cannot be listed",
       {.op = io::IoOp::ReadDir, .path = sub, .error = EACCES},
       "",
       "scan add: failed to list directory"},
      {"folder whose metadata fails",
       {.op = io::IoOp::Metadata, .path = sub, .error = EIO},
       "",
       "scan add: failed to read metadata"},
      {"file whose metadata fails",
       {.op = io::IoOp::Metadata, .path = sub / "f.txt", .error = EIO},
       "sub/f.txt",
       "scan add: failed to read metadata"},
      {"listing cut short after its first entry",
       {.op = io::IoOp::ReadDirNext, .path = sub, .error = EIO, .skip = 1},
       "",
       "scan add: failed to list directory"},
      {"entry of a listing whose lookup fails",
       {.op = io::IoOp::Metadata, .path = sub / "f.txt", .error = EIO},
       "",
       "scan add: failed to read metadata"},
      {"folder entry of a listing whose lookup fails",
       {.op = io::IoOp::Metadata, .path = sub / "inner", .error = EACCES},
       "sub",
       "scan add: failed to read metadata"},
      {"folder gone between look and listing",
       {.op = io::IoOp::ReadDir, .path = sub / "inner", .error = ENOENT},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint8_t update : {0, 1}) {
      io::IoSeam seam;
      seam.fail(c.fault);
      auto target = state;
      ScanAddInput input;
      std::uint32_t id = 0;
      if (*c.scanned) id = resolve_state_path(c.scanned, *state, *w.repository)->node;
      input.target = ScanNodeRef{w.repository, target, SharedPath::from_str(c.scanned), id};
      input.base = input.target;
      input.disk_path = SharedPath::from_str(c.scanned);
      input.update_target = update;
      auto out = scan_add(input);
      if (*c.fails_with) {
        ASSERT_FALSE(out);
        EXPECT_NE(out.error().to_string().find(c.fails_with), std::string::npos)
            << out.error().to_string();
        continue;
      }
      // A folder that is really gone is its deletion.
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ(described(out->changes),
                (std::set<std::string>{"2:sub/inner", "2:sub/inner/g.txt"}));
      break;  // the update scan would mark the shared state
    }
  }
  // Without faults the tree is clean.
  ScanAddInput input;
  input.target = ScanNodeRef{w.repository, state, SharedPath(), 0};
  input.base = input.target;
  auto clean = scan_add(input);
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_TRUE(clean->changes.empty());
}

// A FIFO (as a socket or device) is never opened, where opening would block the scan: where a
// file was it is a change of kind, as a link there is; with no node it is not reported, as git
// leaves an untracked one out (no revision can hold it); as the scanned path it is taken as a
// link.
TEST(ScanAdd, AFifoIsTakenAsALinkAndNeverOpened) {
  ScanWorld w;
  w.write("d/keep.txt", "k");
  w.write("d/pipe", "was a file");
  w.write("d/link", "was a file");
  // One state for the report-only scan, one for the update scan to edit.
  auto state = new_empty_state();
  auto edited = new_empty_state();
  for (const char* file : {"d/keep.txt", "d/pipe", "d/link"}) {
    w.add_file(*state, file);
    w.add_file(*edited, file);
  }
  fs::remove(w.root() / "d/pipe");
  fs::remove(w.root() / "d/link");
  ASSERT_EQ(::mkfifo((w.root() / "d/pipe").c_str(), 0600), 0);
  fs::create_symlink("keep.txt", w.root() / "d/link");
  ASSERT_EQ(::mkfifo((w.root() / "d/new_pipe").c_str(), 0600), 0);
  fs::create_symlink("keep.txt", w.root() / "d/new_link");
  std::set<std::string> checked;
  set_file_change_check([&](std::int64_t, std::uint64_t, const Repository&, const StateNode&,
                            const SharedPath& path,
                            bool) -> std::expected<std::uint8_t, StateError> {
    checked.insert(std::string(path.display()));
    return 0;
  });
  auto action_of = [](const std::vector<NodeChange>& changes, std::string_view path) {
    for (const NodeChange& c : changes)
      if (c.path.display() == path) return static_cast<int>(c.action);
    return -1;
  };
  for (std::uint8_t update : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(update));
    auto target = update ? edited : state;
    ScanAddInput input;
    input.target = ScanNodeRef{w.repository, target, SharedPath(), 0};
    input.base = input.target;
    input.update_target = update;
    checked.clear();
    auto out = scan_add(input);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(checked, (std::set<std::string>{"d/keep.txt"}));
    EXPECT_NE(action_of(out->changes, "d/link"), -1);
    EXPECT_EQ(action_of(out->changes, "d/pipe"), action_of(out->changes, "d/link"));
    EXPECT_NE(action_of(out->changes, "d/new_link"), -1);
    EXPECT_EQ(action_of(out->changes, "d/new_pipe"), -1);
  }
  // Scanned by its own path: as the link is.
  auto pipe = scan_add(update_input(w, state, "d/pipe", 0));
  auto link = scan_add(update_input(w, state, "d/link", 0));
  ASSERT_TRUE(pipe) << pipe.error().to_string();
  ASSERT_TRUE(link) << link.error().to_string();
  EXPECT_EQ(described(pipe->changes).size(), described(link->changes).size());
}

TEST(ScanAdd, ALinkAsTheScannedPathIsNotFollowed) {
  ScanWorld w;
  w.write("real/f.txt", "f");
  fs::create_directory_symlink("real", w.root() / "alias");
  auto state = new_empty_state();
  w.add_file(*state, "real/f.txt");
  auto out = scan_add(update_input(w, state, "alias", 0));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->changes.empty());
  // The whole tree: the link is a new entry of its own, never listed through.
  ScanAddInput input;
  input.target = ScanNodeRef{w.repository, state, SharedPath(), 0};
  input.base = input.target;
  auto whole = scan_add(input);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(described(whole->changes), (std::set<std::string>{"1:alias"}));
}

// A scan of the whole tree reads its state's node blocks ahead. A block that cannot be read but
// holds only nodes below an ignored folder, which the scan never looks at, neither fails nor
// changes the scan; a block the scan needs fails it with the block's own read error.
TEST(ScanAdd, AnUnreadableBlockReadAheadFailsTheScanOnlyWhereTheScanNeedsIt) {
  ScanWorld w;
  constexpr int kFiles = 1200;  // over two blocks of nodes each
  w.write(".vornignore", "ignored/\n");
  for (const char* folder : {"ignored", "kept"}) {
    for (int i = 0; i < kFiles; ++i) w.write(std::string(folder) + "/f" + std::to_string(i), "f");
  }
  w.reload_filters();
  auto built = new_empty_state();
  for (const char* folder : {"ignored", "kept"}) {
    for (int i = 0; i < kFiles; ++i)
      w.add_file(*built, std::string(folder) + "/f" + std::to_string(i));
  }
  w.add_file(*built, ".vornignore");
  auto address = write_revision_state(*built, *w.repository);
  ASSERT_TRUE(address) << address.error().to_string();
  // Nodes in the order added: block 1 holds files of "ignored" only, block 3 of "kept" only.
  auto fresh = read_state_data(state_content_address(*address), *w.repository);
  ASSERT_TRUE(fresh);
  for (const char* folder : {"ignored", "kept"}) {
    auto first = resolve_state_path(std::string(folder) + "/f0", **fresh, *w.repository);
    auto last = resolve_state_path(std::string(folder) + "/f" + std::to_string(kFiles - 1), **fresh,
                                   *w.repository);
    ASSERT_TRUE(first && last);
    const std::uint32_t only = folder == std::string("ignored") ? 1 : 3;
    EXPECT_LT(node_block_index(first->node), only) << folder;
    EXPECT_GT(node_block_index(last->node), only) << folder;
  }
  struct Case {
    const char* name;
    std::uint32_t lost;
    const char* fails_with;  // empty: succeeds
  };
  for (const Case& c : {Case{"block below the ignored folder", 1, ""},
                        Case{"block of scanned files", 3, "Address not found"}}) {
    SCOPED_TRACE(c.name);
    for (std::size_t workers : {1, 4}) {
      SCOPED_TRACE(workers);
      for (std::uint8_t update : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(update));
        auto state = test::lose_node_block(w.repository, *address, c.lost);
        ASSERT_TRUE(state);
        ScanAddInput input;
        input.target = ScanNodeRef{w.repository, state, SharedPath(), 0};
        input.base = input.target;
        input.filter = kScanIgnoreFilter;
        input.update_target = update;
        rt::ThreadPool pool = rt::ThreadPool::fixed("scan-ahead", workers);
        auto out = rt::spawn(pool.handle(), [&] { return scan_add(input); }).join();
        ASSERT_TRUE(out);
        if (*c.fails_with) {
          ASSERT_FALSE(*out);
          EXPECT_NE(out->error().to_string().find(c.fails_with), std::string::npos)
              << out->error().to_string();
          continue;
        }
        ASSERT_TRUE(*out) << out->error().to_string();
        EXPECT_TRUE((*out)->changes.empty()) << (*out)->changes.size();
      }
    }
  }
}

}  // namespace
}  // namespace vorn::revision
