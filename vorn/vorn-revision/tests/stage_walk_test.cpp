/*
 * Runs the staging walk on real folders and compares the resulting state, events and counters with
 * git, with hand-written tables or with the folder listing. Most tests follow one path: a
 * ScanWorld puts files on disk and matching nodes in a state, the disk is then changed, and
 * walk_root stages a path while StageEvents gathers what is reported. A StageScope carries the
 * options and the shared counters, so a test that wants fresh counts makes a new one. Further
 * tests call the parts directly: the file comparison, the search for case variations, staging from
 * a node and the link map.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <sys/stat.h>

#include "log_records.hpp"
#include "stage_support.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/stage/stage_delete.hpp"
#include "vorn-revision/stage/stage_fs_probe.hpp"
#include "vorn-revision/stage/stage_internal.hpp"
#include "vorn-storage/fragment_engine.hpp"

namespace vorn::revision {
namespace {

namespace fs = std::filesystem;
using test::ScanWorld;
using test::StageEvents;

// Runs the walk from node 0 with the collector's context installed for the length of the call,
// which is how emitted events reach the events argument. An empty path stages the whole tree.
// Tests that need force build their own context and call stage_path_walk themselves.
std::expected<StateNodeRef, StateError> walk_root(ScanWorld& w, const SharedState& state,
                                                  StageEvents& events, const StageScope& scope,
                                                  std::string_view path = "") {
  return with_execution_context(events.context, [&] {
    return stage_path_walk(w.root(), PathPair(), w.repository, state, SharedPath::from_str(path),
                           scope, nullptr, 0);
  });
}

// Every file below the root (but git's and the repository's folders) with its content.
std::map<std::string, std::string> disk_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // Relative paths with forward slashes let the expected maps be written as plain literals.
    std::string rel = fs::relative(e.path(), root).generic_string();
    if (rel.starts_with(".git") || !e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Lists the folder as it will look once the staged changes are applied: nodes staged for deletion
// remain in the chain but are left out here. The comparison asks for the full StagedDelete mask,
// because a node that shares just some of its bits is not a deletion. Sorting makes the result
// independent of the chain order.
std::vector<std::string> child_names(const SharedState& s, const Repository& r, std::uint32_t id) {
  std::vector<std::string> out;
  auto ids = list_child_nodes(*s, r, id);
  EXPECT_TRUE(ids);
  for (std::uint32_t c : *ids) {
    auto n = load_state_node(*s, r, c);
    if ((n->flags & node_flags::StagedDelete) == node_flags::StagedDelete) continue;
    out.push_back(*resolve_node_name(*s, r, c));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StagePathWalk, StagesWhatGitAddStagesForRandomEdits) {
  // Fixed seeds keep a failure repeatable; the seed is printed when the comparison fails.
  for (std::uint32_t seed : {11u, 2024u, 77u}) {
    ScanWorld w;
    std::mt19937 rng(seed);
    SharedState state = test::commit_random_tree(w, rng);
    test::random_edits(w, rng);
    StageEvents events;
    auto scope = test::new_scope();
    auto walked = walk_root(w, state, events, scope);
    ASSERT_TRUE(walked) << walked.error().to_string();
    EXPECT_EQ(walked->node, 0u);
    // Adding to git changes its index and leaves the worktree as it was, so git sees the same
    // files although it runs after the walk.
    const auto git = test::git_staged(w.root());
    // Guards against two empty or tiny sets that agree by accident: the edits must have produced a
    // removed folder and a new nested one.
    EXPECT_GT(git.size(), 10u);
    EXPECT_TRUE(git.count("D old/deep/f0") && git.count("A fresh/sub/b"));
    EXPECT_EQ(events.as_name_status(), git) << "seed " << seed;
    // Staging again finds everything staged: no event, no count.
    StageEvents again;
    // A new scope brings new counters, so a total of zero speaks for the second walk alone.
    auto scope2 = test::new_scope();
    ASSERT_TRUE(walk_root(w, state, again, scope2));
    EXPECT_TRUE(again.named("fileStageFile").empty());
    EXPECT_EQ(stage_count_snapshot(*scope2.shared).total, 0u);
  }
}

TEST(StagePathWalk, OnePermitAndManyGiveTheSameState) {
  std::vector<std::set<std::string>> seen;
  std::vector<FileStageCounts> counts;
  for (std::size_t permits : {1u, 64u}) {
    set_stage_task_permits(permits);
    ScanWorld w;
    // The same seed on both rounds builds the same tree and the same edits, which leaves the
    // number of permits as the one difference between the two results.
    std::mt19937 rng(5);
    SharedState state = test::commit_random_tree(w, rng);
    test::random_edits(w, rng);
    StageEvents events;
    auto scope = test::new_scope();
    ASSERT_TRUE(walk_root(w, state, events, scope));
    seen.push_back(events.as_name_status());
    counts.push_back(stage_count_snapshot(*scope.shared));
    // The count of folders in progress has to fall back to zero by the time the walk returns; a
    // folder entered but not released would show here.
    EXPECT_EQ(scope.shared->get(StageSharedContext::DirectoriesInProgress), 0u);
  }
  set_stage_task_permits(1);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(counts[0], counts[1]);
  EXPECT_GT(counts[0].total, 0u);
}

// New entries of a folder are added together, between the entries that have nodes: what is
// reported still follows the folder's listing, and a second spelling of a name just added
// still meets that node.
TEST(StagePathWalk, AFolderOfNewKnownAndIgnoredEntriesReportsInListingOrder) {
  // With a single permit the order of events can be compared one by one, which tasks running side
  // by side would not allow.
  set_stage_task_permits(1);
  ScanWorld w;
  w.write(".vornignore", "*.tmp\n");
  w.reload_filters();
  auto state = new_empty_state();
  // Thirty files get a node with the content "same". Those whose number divides by three, 0 to 27,
  // are then rewritten with a longer text, which gives ten changed files and twenty unchanged
  // ones.
  for (int i = 0; i < 30; ++i) {
    const std::string known = "mix/known" + std::to_string(i);
    w.write(known, "same");
    w.add_file(*state, known);
    if (i % 3 == 0) w.write(known, "changed " + std::to_string(i));
  }
  for (int i = 0; i < 300; ++i) w.write("mix/new" + std::to_string(i), "n");
  for (int i = 0; i < 12; ++i) w.write("mix/skip" + std::to_string(i) + ".tmp", "t");
  for (int i = 0; i < 3; ++i) w.write("mix/sub" + std::to_string(i) + "/inner", "i");

  // What the listing order asks for: an exclusion, an add or a change, nothing for the rest.
  std::vector<std::string> expected;
  // The iteration order of a folder is up to the file system, so the expected order is read from
  // the same folder, after the last file was written to it and before the walk.
  for (const auto& e : fs::directory_iterator(w.root() / "mix")) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) {
      expected.push_back("exclude mix/" + name);
    } else if (name.starts_with("new")) {
      expected.push_back("add mix/" + name);
    } else if (name.starts_with("known") && std::stoi(name.substr(5)) % 3 == 0) {
      // A changed file is reported under the action name "keep", the value that as_name_status
      // turns into "M". The number is cut from the name after its five letters: "known12" gives
      // 12, which divides by three and is expected.
      expected.push_back("keep mix/" + name);
    }
  }
  StageEvents events;
  auto scope = test::new_scope();
  ASSERT_TRUE(walk_root(w, state, events, scope, "mix"));
  std::vector<std::string> seen;
  for (auto& [name, payload] : events.seen) {
    const std::string path = payload.value("path", "");
    // Keeps direct entries of mix and nothing deeper. The search for a slash starts at index 4,
    // just after "mix/", so "mix/sub0/inner" is skipped while "mix/new0" stays.
    if (!path.starts_with("mix/") || path.find('/', 4) != std::string::npos) continue;
    if (name == "filterExclude") seen.push_back("exclude " + path);
    if (name == "fileStageFile") seen.push_back(payload["action"].get<std::string>() + " " + path);
  }
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], expected[i]) << "event " << i;
  const FileStageCounts counts = stage_count_snapshot(*scope.shared);
  // 303 is the 300 new files plus the inner file of each of the three new subfolders. The ten
  // changed files count as modifications and the .tmp files count nowhere.
  EXPECT_EQ(counts.file_add, 303u);
  EXPECT_EQ(counts.file_modify, 10u);
  EXPECT_EQ(counts.directory_add, 3u);
  auto mix = find_child_node(*state, *w.repository, 0, name_hash_lowercase("mix"));
  ASSERT_TRUE(mix);
  EXPECT_EQ(child_names(state, *w.repository, *mix).size(), 30u + 300u + 3u);
  // Takes a sample of nine files, 0, 37, 74 and so on up to 296, spread over the run of new
  // entries.
  for (int i = 0; i < 300; i += 37) {
    auto node = resolve_state_path("mix/new" + std::to_string(i), *state, *w.repository);
    ASSERT_TRUE(node);
    auto record = load_state_node(*state, *w.repository, node->node);
    EXPECT_EQ(record->flags & (node_flags::StagedAdd | node_flags::DirtyAdd),
              node_flags::StagedAdd | node_flags::DirtyAdd);
  }
  auto inner = resolve_state_path("mix/sub1/inner", *state, *w.repository);
  ASSERT_TRUE(inner);
  EXPECT_NE(inner->node, kNoNode);

  // Two new spellings of one name in one folder: the second meets the node of the first.
  w.write("twice/Name.txt", "a");
  // Both spellings have the same lowercase name hash, so this needs a file system that tells
  // letter case apart. Whichever is listed first is added and reported, and the second is refused
  // under the default case mode; hence exactly one event.
  w.write("twice/name.txt", "b");
  StageEvents clash;
  auto clash_scope = test::new_scope();
  auto refused = walk_root(w, state, clash, clash_scope, "twice");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "A name case mismatch was detected");
  EXPECT_EQ(clash.named("fileStageFile").size(), 1u);
}

// A node added to a folder once its walk has read the folder's nodes (as another walk of the
// same node adds it) is met by the entry of that name wherever the entry stands among new
// ones: staged over, never added a second time.
TEST(StagePathWalk, ANodeAddedWhileTheFolderIsListedIsMetNotAddedAgain) {
  set_stage_task_permits(1);
  for (const char* late_name : {"late", "new0_late", "zz_late"}) {
    SCOPED_TRACE(late_name);
    ScanWorld w;
    w.write("d/known", "k");
    for (int i = 0; i < 12; ++i) w.write("d/new" + std::to_string(i), "n");
    const std::string late_path = std::string("d/") + late_name;
    w.write(late_path, "late");
    auto state = new_empty_state();
    w.add_file(*state, "d/known");
    const std::uint32_t d = w.folder(*state, "d");
    // The clean node the other side adds, made before the walk: the seam's callback runs
    // with the seam locked and may do no file I/O.
    StateNode late;
    // Size, content hash and recorded time are all taken from the file on disk, so the node
    // describes it exactly. When the walk meets this node it has nothing to stage, which is why
    // the late path must not appear among the events.
    late.flags = node_flags::File;
    late.name_hash = name_hash_lowercase(late_name);
    late.size = fs::file_size(w.root() / late_path);
    const auto hash = ScanWorld::content_hash(w.root() / late_path);
    std::memcpy(late.address.data(), hash.bytes.data(), 32);
    w.recorded[late_path] = ScanWorld::disk_time_ms(w.root() / late_path);

    std::atomic<bool> added{false};
    std::uint32_t late_id = kNoNode;
    io::IoSeam seam;
    // Uses the seam as a hook and not to cause a failure: returning nullopt lets the call go on.
    // The first metadata lookup of an entry directly in d adds the node. The exchange is evaluated
    // last, so other calls do not use up the flag, and later lookups find it already set.
    seam.fail_when([&](const io::IoCall& call) -> std::optional<int> {
      if (call.op == io::IoOp::Metadata && call.path.parent_path() == w.root() / "d" &&
          !added.exchange(true))
        late_id = *add_child_node(*state, *w.repository, d, late_name, late);
      return std::nullopt;
    });
    StageEvents events;
    auto scope = test::new_scope();
    auto walked = walk_root(w, state, events, scope, "d");
    ASSERT_TRUE(walked) << walked.error().to_string();
    ASSERT_TRUE(added.load());

    std::vector<std::string> expected{"known", late_name};
    for (int i = 0; i < 12; ++i) expected.push_back("new" + std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(child_names(state, *w.repository, d), expected);
    auto found = resolve_state_path(late_path, *state, *w.repository);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->node, late_id);
    std::set<std::string> reported;
    for (auto& payload : events.named("fileStageFile")) reported.insert(payload.value("path", ""));
    // Twelve new files are reported, not thirteen or fourteen: "known" is unchanged and the late
    // file already has its matching node.
    EXPECT_EQ(reported.size(), 12u);
    EXPECT_FALSE(reported.count(late_path));
    EXPECT_EQ(stage_count_snapshot(*scope.shared).file_add, 12u);
  }
}

// A folder-only pattern of the ignore file or of the view ("build/") leaves a file of that
// name alone, as the status does: staged by its own path and by its folder's walk, while what
// lies below a folder of that name stays out.
TEST(StagePathWalk, AFolderOnlyPatternLeavesAFileOfItsNameAlone) {
  for (const std::string pattern_file : {".vornignore", ".vorn/view"}) {
    SCOPED_TRACE(pattern_file);
    ScanWorld w;
    w.write(pattern_file, "build/\n");
    w.reload_filters();
    w.write("build", "a file\n");
    w.write("sub/build", "one down\n");
    w.write("out/build/x.o", "object\n");
    auto state = new_empty_state();
    StageEvents events;
    auto scope = test::new_scope();
    // A lookup can succeed and still carry kNoNode, so both have to be checked before a path
    // counts as present.
    auto in_state = [&](std::string_view path) {
      auto found = resolve_state_path(path, *state, *w.repository);
      return found && found->node != kNoNode;
    };

    auto file = walk_root(w, state, events, scope, "build");
    ASSERT_TRUE(file) << file.error().to_string();
    EXPECT_NE(file->node, kNoNode);
    for (const char* folder : {"sub", "out"})
      ASSERT_TRUE(walk_root(w, state, events, scope, folder)) << folder;
    EXPECT_TRUE(in_state("build"));
    EXPECT_TRUE(in_state("sub/build"));
    EXPECT_FALSE(in_state("out/build"));
    EXPECT_FALSE(in_state("out/build/x.o"));
    std::vector<std::string> excluded;
    for (auto& payload : events.named("filterExclude")) excluded.push_back(payload["path"]);
    // The folder is excluded as a whole, so there is one event for it and none for x.o below it.
    // The two files called "build" must not add an event either.
    EXPECT_EQ(excluded, std::vector<std::string>{"out/build"});
  }
}

TEST(StagePathWalk, IgnoredMissingAndUnsupportedPaths) {
  ScanWorld w;
  w.write(".vornignore", "*.tmp\n");
  w.reload_filters();
  w.write("a.tmp", "x");
  w.write("keep.txt", "k");
  fs::create_symlink("keep.txt", w.root() / "link");
  auto state = new_empty_state();
  StageEvents events;
  auto scope = test::new_scope();

  // An ignored path is no error: the walk succeeds with kNoNode and sends one exclusion event. A
  // path that does not exist, just below, fails instead.
  auto ignored = walk_root(w, state, events, scope, "a.tmp");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->node, kNoNode);
  ASSERT_EQ(events.named("filterExclude").size(), 1u);

  auto missing = walk_root(w, state, events, scope, "nowhere/x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("Invalid path nowhere/x"), std::string::npos);

  // A link is staged as a link node; a FIFO is left out, never opened, even when named (a
  // stage of everything goes on past it); any path through a link is refused.
  auto link = walk_root(w, state, events, scope, "link");
  ASSERT_TRUE(link) << link.error().to_string();
  EXPECT_TRUE(load_state_node(*state, *w.repository, link->node)->is_symlink());
  ASSERT_EQ(::mkfifo((w.root() / "pipe").c_str(), 0600), 0);
  auto pipe = walk_root(w, state, events, scope, "pipe");
  ASSERT_TRUE(pipe) << pipe.error().to_string();
  EXPECT_EQ(pipe->node, kNoNode);
  auto pipe_node = resolve_state_path("pipe", *state, *w.repository);
  // Either answer will do, a failed lookup or one without a node; what matters is that the FIFO
  // left no node behind.
  EXPECT_TRUE(!pipe_node || pipe_node->node == kNoNode);
  fs::create_directories(w.root() / "real");
  w.write("real/inside.txt", "i");
  fs::create_symlink("real", w.root() / "dir_link");
  auto through = walk_root(w, state, events, scope, "dir_link/inside.txt");
  ASSERT_FALSE(through);
  EXPECT_NE(through.error().to_string().find("unsupported type"), std::string::npos);

  auto forced = std::make_shared<ExecutionContext>();
  // Force changes both outcomes seen above. The path that does not exist now succeeds and returns
  // node 0, the root, since nothing further down could be staged, and the ignored file gets a
  // node.
  forced->globals.force = 1;
  forced->emit = events.context->emit;
  auto with_force = with_execution_context(forced, [&] {
    return stage_path_walk(w.root(), PathPair(), w.repository, state,
                           SharedPath::from_str("nowhere/x"), scope, nullptr, 0);
  });
  ASSERT_TRUE(with_force);
  EXPECT_EQ(with_force->node, 0u);
  auto ignored_forced = with_execution_context(forced, [&] {
    return stage_path_walk(w.root(), PathPair(), w.repository, state, SharedPath::from_str("a.tmp"),
                           scope, nullptr, 0);
  });
  ASSERT_TRUE(ignored_forced);
  EXPECT_NE(ignored_forced->node, kNoNode);
}

// A FIFO where a committed file was leaves that file's node as it is, with its content: it is
// no deletion, and nothing of the FIFO can be staged.
TEST(StagePathWalk, ALinkInAFolderIsStagedAsALinkAndAFifoIsLeftOut) {
  ScanWorld w;
  w.write("d/real", "r");
  w.write("d/was_file", "w");
  w.write("d/was_fifo", "f");
  auto state = new_empty_state();
  w.add_file(*state, "d/real");
  w.add_file(*state, "d/was_file");
  w.add_file(*state, "d/was_fifo");
  const auto before = resolve_state_path("d/was_fifo", *state, *w.repository);
  ASSERT_TRUE(before && before->node != kNoNode);
  // Read before the disk changes, so that the address can be compared afterwards: the node has to
  // keep its content as well as its id.
  const auto committed = load_state_node(*state, *w.repository, before->node);
  ASSERT_TRUE(committed);
  fs::remove(w.root() / "d/was_file");
  fs::create_symlink("real", w.root() / "d/was_file");
  fs::create_symlink("real", w.root() / "d/new_link");
  ASSERT_EQ(::mkfifo((w.root() / "d/pipe").c_str(), 0600), 0);
  fs::remove(w.root() / "d/was_fifo");
  ASSERT_EQ(::mkfifo((w.root() / "d/was_fifo").c_str(), 0600), 0);
  StageEvents events;
  auto scope = test::new_scope();
  ASSERT_TRUE(walk_root(w, state, events, scope));
  // A regular file replaced by a symlink is one modification, not a delete and an add, and the two
  // FIFOs cause no event. The whole tree is walked here, so "d/real" is also shown to be quiet.
  EXPECT_EQ(events.as_name_status(), (std::set<std::string>{"A d/new_link", "M d/was_file"}));
  const auto kept = resolve_state_path("d/was_fifo", *state, *w.repository);
  ASSERT_TRUE(kept && kept->node == before->node);
  const auto node = load_state_node(*state, *w.repository, kept->node);
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->is_file());
  EXPECT_TRUE(std::equal(node->address.begin(), node->address.end(), committed->address.begin()));
  for (const char* path : {"d/was_file", "d/new_link"}) {
    auto found = resolve_state_path(path, *state, *w.repository);
    ASSERT_TRUE(found && found->node != kNoNode) << path;
    EXPECT_TRUE(load_state_node(*state, *w.repository, found->node)->is_symlink()) << path;
  }
  auto pipe = resolve_state_path("d/pipe", *state, *w.repository);
  EXPECT_TRUE(!pipe || pipe->node == kNoNode);
}

// A listing cut short or an entry that cannot be looked up fails the stage; the entries it
// never saw keep their nodes (taken for gone, they would be staged as deleted).
TEST(StagePathWalk, AListingFailurePartWayFailsAndDeletesNothing) {
  ScanWorld w;
  for (const char* file : {"d/a", "d/b", "d/c", "d/sub/x"}) w.write(file, file);
  auto state = new_empty_state();
  for (const char* file : {"d/a", "d/b", "d/c", "d/sub/x"}) w.add_file(*state, file);
  const fs::path d = w.root() / "d";
  // Fails in three places: reading on in the listing of d, looking up the file b and looking up
  // the folder sub. Each has to end in the same listing error for the folder.
  const io::IoFault faults[] = {
      {.op = io::IoOp::ReadDirNext, .path = d, .error = EIO, .skip = 1},
      {.op = io::IoOp::Metadata, .path = d / "b", .error = EACCES},
      {.op = io::IoOp::Metadata, .path = d / "sub", .error = EIO},
  };
  for (const io::IoFault& fault : faults) {
    SCOPED_TRACE(fault.path.string());
    StageEvents events;
    auto scope = test::new_scope();
    // Made anew for each row, so a fault from one row does not carry over into the next. The state
    // is shared by the rows, which also means that a node lost in one row would still be missed in
    // the next.
    io::IoSeam seam;
    seam.fail(fault);
    auto walked = walk_root(w, state, events, scope);
    ASSERT_FALSE(walked);
    EXPECT_NE(walked.error().to_string().find("Failed to list directory files in"),
              std::string::npos)
        << walked.error().to_string();
    EXPECT_TRUE(events.named("fileStageFile").empty());
    EXPECT_EQ(child_names(state, *w.repository, w.folder(*state, "d")),
              (std::vector<std::string>{"a", "b", "c", "sub"}));
  }
}

// One entry staged by its task: under the given parent with the entry's own paths; an entry
// gone from disk fails and stages nothing.
TEST(StageEntryTask, StagesTheEntryUnderItsParentOrFailsWhenItIsGone) {
  ScanWorld w;
  w.write("a/b/new.txt", "fresh");
  auto state = new_empty_state();
  // The parent folder's node is made beforehand and passed by id; the task gets the full path for
  // reporting but attaches the new node to this parent.
  const std::uint32_t b = w.folder(*state, "a/b");
  StageEvents events;
  auto shared = std::make_shared<StageSharedContext>();
  auto staged = with_execution_context(events.context, [&] {
    return stage_entry_task(w.root() / "a/b/new.txt", "new.txt", w.repository, state,
                            SharedPath::from_str("a/b/new.txt"), shared, StageOptions{}, b);
  });
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ(child_names(state, *w.repository, b), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(load_state_node(*state, *w.repository, staged->node)->parent, b);
  EXPECT_EQ(events.as_name_status(), (std::set<std::string>{"A a/b/new.txt"}));
  EXPECT_EQ(shared->get(StageSharedContext::FileAdd), 1u);

  const fs::path gone = w.root() / "a/b/gone.txt";
  auto failed = with_execution_context(events.context, [&] {
    return stage_entry_task(gone, "gone.txt", w.repository, state,
                            SharedPath::from_str("a/b/gone.txt"), shared, StageOptions{}, b);
  });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("Failed to query file system metadata for path " +
                                            gone.string()),
            std::string::npos)
      << failed.error().to_string();
  EXPECT_EQ(child_names(state, *w.repository, b), std::vector<std::string>{"new.txt"});
  // The counters are shared by both calls, so the value of 1 left by the first shows that the
  // failed call added nothing.
  EXPECT_EQ(shared->get(StageSharedContext::FileAdd), 1u);
}

TEST(StagePathWalk, DotComponentsAreSkippedAndNoChildrenStagesTheFolderOnly) {
  ScanWorld w;
  w.write("a/b/c.txt", "c");
  auto state = new_empty_state();
  StageEvents events;
  StageOptions only;
  only.no_children = true;
  auto scope = test::new_scope(only);
  test::LogRecords logs;
  auto walked = walk_root(w, state, events, scope, "a/./b");
  ASSERT_TRUE(walked) << walked.error().to_string();
  // Had the dot been taken for a folder, it would appear as a node between a and b. Two folder
  // adds, a and b, say the same, and the empty child list below shows that c.txt was left alone.
  EXPECT_EQ(child_names(state, *w.repository, 0), std::vector<std::string>{"a"});
  EXPECT_EQ(child_names(state, *w.repository, walked->node), std::vector<std::string>{});
  EXPECT_EQ(scope.shared->get(StageSharedContext::DirectoryAdd), 2u);
  EXPECT_TRUE(events.named("fileStageFile").empty());
  // The no_children option is still set in this scope; a file named by its own path is staged all
  // the same.
  auto file = walk_root(w, state, events, scope, "a/b/c.txt");
  ASSERT_TRUE(file) << file.error().to_string();
  const std::string tree = w.repository->worktree.string();
  // The logged path keeps the spelling it was asked for, dot included, although no node is made
  // for the dot.
  for (const auto& [kind, path] : {std::pair{"directory", "a/./b"}, {"file", "a/b/c.txt"}}) {
    auto lines = logs.with(std::string("Stage ") + kind + ": ");
    ASSERT_EQ(lines.size(), 1u) << kind;
    EXPECT_EQ(lines[0].message, std::string("Stage ") + kind + ": " + tree + "/" + path);
    EXPECT_EQ(lines[0].target, "vorn_revision::stage");
  }
}

// Letter case on real folders: the node is "Readme.md" or the folder "Docs" (holding "a");
// disk holds another spelling, or both.
struct CaseRow {
  CaseChangeMode mode;
  // Picks the entry under test: false for the file Readme.md, true for the folder Docs.
  bool folder;
  // True when the old spelling stays on disk beside the new one; false when just the new one is
  // left.
  bool both;
  std::string error;                        // empty: succeeds
  std::map<std::string, std::string> disk;  // after
  std::vector<std::string> root_names;      // node names after
  std::set<std::string> events;
};

TEST(StageNode, CaseTable) {
  using M = CaseChangeMode;
  const std::string mismatch = "A name case mismatch was detected";
  // Keep brings the disk back to the node's spelling and Rename gives the node the disk's
  // spelling. For a folder under Keep, docs/b moves to Docs/b, so the events are "D Docs/a" and "A
  // Docs/b"; under Rename the same events carry "docs". With both spellings present, folders can
  // be merged, but two files cannot share one name, so the file rows fail in all three modes.
  const std::vector<CaseRow> rows = {
      {M::Error, false, false, mismatch, {{"README.MD", "one"}}, {"Readme.md"}, {}},
      {M::Keep, false, false, "", {{"Readme.md", "one"}}, {"Readme.md"}, {"M Readme.md"}},
      {M::Rename,
       false,
       false,
       "",
       {{"README.MD", "one"}},
       {"README.MD"},
       {"D Readme.md", "A README.MD"}},
      {M::Error,
       false,
       true,
       mismatch,
       {{"README.MD", "one"}, {"Readme.md", "two"}},
       {"Readme.md"},
       {}},
      {M::Keep,
       false,
       true,
       mismatch,
       {{"README.MD", "one"}, {"Readme.md", "two"}},
       {"Readme.md"},
       {}},
      {M::Rename,
       false,
       true,
       mismatch,
       {{"README.MD", "one"}, {"Readme.md", "two"}},
       {"Readme.md"},
       {}},
      {M::Error, true, false, mismatch, {{"docs/b", "bee"}}, {"Docs"}, {}},
      {M::Keep, true, false, "", {{"Docs/b", "bee"}}, {"Docs"}, {"D Docs/a", "A Docs/b"}},
      {M::Rename, true, false, "", {{"docs/b", "bee"}}, {"docs"}, {"D docs/a", "A docs/b"}},
      {M::Error, true, true, mismatch, {{"Docs/a", "aa"}, {"docs/b", "bee"}}, {"Docs"}, {}},
      {M::Keep, true, true, "", {{"Docs/a", "aa"}, {"Docs/b", "bee"}}, {"Docs"}, {"A Docs/b"}},
      {M::Rename, true, true, "", {{"docs/a", "aa"}, {"docs/b", "bee"}}, {"docs"}, {"A docs/b"}},
  };
  for (const CaseRow& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(row.mode) << " folder "
                                    << row.folder << " both " << row.both);
    ScanWorld w;
    auto state = new_empty_state();
    if (row.folder) {
      w.write("Docs/a", "aa");
      w.add_file(*state, "Docs/a");
      if (!row.both) fs::remove_all(w.root() / "Docs");
      w.write("docs/b", "bee");
    } else {
      // "two" and "one" have the same length, so the "M Readme.md" expected under Keep has to come
      // from comparing content, not size. The node is made while the old spelling is on disk,
      // before that file may be removed.
      w.write("Readme.md", "two");
      w.add_file(*state, "Readme.md");
      if (!row.both) fs::remove(w.root() / "Readme.md");
      w.write("README.MD", "one");
    }
    StageEvents events;
    StageOptions options;
    options.case_change = row.mode;
    auto scope = test::new_scope(options);
    auto walked = walk_root(w, state, events, scope);
    if (row.error.empty()) {
      ASSERT_TRUE(walked) << walked.error().to_string();
    } else {
      ASSERT_FALSE(walked);
      EXPECT_NE(walked.error().to_string().find(row.error), std::string::npos)
          << walked.error().to_string();
    }
    // Checked for failing rows too: a refused case change must leave both files and node names as
    // they were.
    EXPECT_EQ(disk_files(w.root()), row.disk);
    EXPECT_EQ(child_names(state, *w.repository, 0), row.root_names);
    if (row.error.empty()) {
      EXPECT_EQ(events.as_name_status(), row.events);
    }
  }
}

// The file events' texts are those of their JSON documents, byte for byte, for any path;
// without a taker of events nothing is sent.
TEST(StageNode, FileEventTextsAreThoseOfTheirDocuments) {
  // Covers what a hand-built JSON text can get wrong: an empty string, quotes, backslashes,
  // control characters, an embedded NUL, DEL, multi-byte characters, invalid bytes and a sequence
  // cut short. The NUL entry passes its length of 5, as a plain literal would end at the NUL.
  const std::vector<std::string> paths = {"",
                                          "a/b.psd",
                                          "quo\"te",
                                          "back\\slash",
                                          "tab\tand\nline",
                                          std::string("nul\0x", 5),
                                          "del\x7f",
                                          "caf\xc3\xa9/\xf0\x9f\x98\x80",
                                          "bad\xff\xfe",
                                          "cut\xc3"};
  // The document's text with bad UTF-8 replaced, as every event text is written.
  auto lossy = [](const nlohmann::ordered_json& doc) {
    // By default dump throws on invalid UTF-8; the replace handler writes the replacement
    // character instead, so the bad and cut paths can be compared as well.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  std::vector<std::pair<std::string, std::string>> sent;
  auto context = std::make_shared<ExecutionContext>();
  context->emit = [&](std::string_view name, std::string_view payload) {
    sent.emplace_back(std::string(name), std::string(payload));
  };
  for (const std::string& path : paths) {
    for (std::uint8_t action : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{3}}) {
      sent.clear();
      // Only action 3, the move, has an earlier path. For the others the event still carries the
      // fromPath key, with an empty string.
      const std::optional<std::string> from =
          action == 3 ? std::optional<std::string>("old/" + path) : std::nullopt;
      with_execution_context(context, [&] {
        stage_detail::emit_stage_file(action, path, from);
        stage_detail::emit_unstage_file(path, action);
      });
      const std::string name(error_set::WireNames<error_set::VornChangeAction>::names.at(action));
      // An ordered_json writes its keys in the order given here, whereas the plain json type sorts
      // them. The order of keys is therefore part of the comparison.
      nlohmann::ordered_json staged{
          {"fromPath", from.value_or("")}, {"path", path}, {"action", name}};
      nlohmann::ordered_json unstaged{{"path", path}, {"action", name}};
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[0].first, "fileStageFile");
      EXPECT_EQ(sent[0].second, lossy(staged)) << path;
      EXPECT_EQ(sent[1].first, "fileUnstageFile");
      EXPECT_EQ(sent[1].second, lossy(unstaged)) << path;
    }
  }
  sent.clear();
  // Called outside with_execution_context, so the collector above is not the current taker and
  // must receive nothing.
  stage_detail::emit_stage_file(1, "x", std::nullopt);
  EXPECT_TRUE(sent.empty());
}

TEST(StageNode, FolderMergeClashFailsAndKeepsEveryByte) {
  ScanWorld w;
  auto state = new_empty_state();
  w.write("Docs/a", "first");
  w.add_file(*state, "Docs/a");
  w.write("docs/a", "second");
  w.write("docs/c", "third");
  StageEvents events;
  StageOptions options;
  // Keep has to merge docs into Docs, but both folders hold a file named "a" with different
  // content, so that merge cannot finish.
  options.case_change = CaseChangeMode::Keep;
  auto scope = test::new_scope(options);
  auto walked = walk_root(w, state, events, scope);
  ASSERT_FALSE(walked);
  EXPECT_NE(walked.error().to_string().find("Unable to rename file system path"),
            std::string::npos);
  auto files = disk_files(w.root());
  // Compares contents without their paths: where each file stands after the failed merge is left
  // open, as long as none was overwritten or dropped. A multiset would also show a content that
  // turned up twice.
  std::multiset<std::string> contents;
  for (auto& [p, c] : files) contents.insert(c);
  EXPECT_EQ(contents, (std::multiset<std::string>{"first", "second", "third"}));
}

TEST(StageNode, SecondStageOfAModifiedFileIsQuietAndForceStagesItAgain) {
  ScanWorld w;
  w.write("f.txt", "one");
  auto state = new_empty_state();
  w.add_file(*state, "f.txt");
  w.write("f.txt", "two!");
  StageEvents first;
  auto scope = test::new_scope();
  ASSERT_TRUE(walk_root(w, state, first, scope));
  EXPECT_EQ(first.as_name_status(), (std::set<std::string>{"M f.txt"}));
  // The file still differs from the committed content but matches what the first walk staged, so
  // there is nothing new to report.
  StageEvents second;
  ASSERT_TRUE(walk_root(w, state, second, scope));
  EXPECT_TRUE(second.named("fileStageFile").empty());
  auto forced = std::make_shared<ExecutionContext>();
  forced->globals.force = 1;
  StageEvents third;
  // The copied callback holds a pointer to third and writes into its list, so third has to outlive
  // the walk. The forced context sends its events there without being the collector's own context.
  forced->emit = third.context->emit;
  ASSERT_TRUE(with_execution_context(forced, [&] {
    return stage_path_walk(w.root(), PathPair(), w.repository, state, SharedPath(), scope, nullptr,
                           0);
  }));
  EXPECT_EQ(third.as_name_status(), (std::set<std::string>{"M f.txt"}));
  // The repository's own files are never staged; a "~mine" copy is.
  w.write("x~theirs", "t");
  w.write("x~base", "b");
  w.write("x~mine", "m");
  StageEvents fourth;
  ASSERT_TRUE(walk_root(w, state, fourth, scope));
  EXPECT_EQ(fourth.as_name_status(), (std::set<std::string>{"A x~mine"}));
}

TEST(StageNode, KindChangesDeleteTheOldNodeAndAddANewOne) {
  ScanWorld w;
  w.write("p/inner", "i");
  w.write("q", "file");
  auto state = new_empty_state();
  w.add_file(*state, "p/inner");
  w.add_file(*state, "q");
  fs::remove_all(w.root() / "p");
  fs::remove(w.root() / "q");
  w.write("p", "now a file");
  w.write("q/inside", "now a folder");
  StageEvents events;
  auto scope = test::new_scope();
  ASSERT_TRUE(walk_root(w, state, events, scope));
  // Events name files, not folders: the removed folder p shows up through p/inner and the new
  // folder q through q/inside.
  EXPECT_EQ(events.as_name_status(),
            (std::set<std::string>{"D p/inner", "A p", "D q", "A q/inside"}));
  // Each name has two nodes: one staged for deletion, one added.
  EXPECT_EQ(list_child_nodes(*state, *w.repository, 0)->size(), 4u);
}

TEST(CheckFileModified, RecordsTimesOnlyOutsideTheLastTwoSeconds) {
  ScanWorld w;
  w.write("f", "content");
  auto state = new_empty_state();
  std::uint32_t id = w.add_file(*state, "f");
  StateNode node = *load_state_node(*state, *w.repository, id);
  const auto path = SharedPath::from_str("f");
  const std::int64_t t = 1'700'000'000'000;
  // The outcomes seen below are 0 for a file decided by its recorded time, 1 for equal content
  // found by comparing, 3 for a different size and 4 for the same size with different content.
  FileCheckInputs fresh;
  fresh.now_ms = t + 1999;
  // The file is 1999 ms old by these inputs, so its content is compared but its time is not
  // recorded. Such a recent file could still change without its time moving on. At exactly 2000
  // ms, below, the time is recorded.
  EXPECT_EQ(*check_file_modified(t, node.size, *w.repository, node, path, fresh), 1);
  EXPECT_FALSE(recorded_file_mtime(*w.repository, "f"));
  FileCheckInputs settled;
  settled.now_ms = t + 2000;
  EXPECT_EQ(*check_file_modified(t, node.size, *w.repository, node, path, settled), 1);
  EXPECT_EQ(recorded_file_mtime(*w.repository, "f"), std::optional<std::uint64_t>(t));
  // The recorded time now decides without reading; a caller may skip it.
  EXPECT_EQ(*check_file_modified(t, node.size, *w.repository, node, path, settled), 0);
  FileCheckInputs unrecorded = settled;
  unrecorded.consult_recorded = false;
  EXPECT_EQ(*check_file_modified(t, node.size, *w.repository, node, path, unrecorded), 1);
  // The time still equals the recorded one, yet the outcome is 3: a matching time does not hide a
  // different size.
  EXPECT_EQ(*check_file_modified(t, node.size + 1, *w.repository, node, path, settled), 3);
  // Seven letters like "content", so the size agrees and the new time forces a look at the bytes.
  w.write("f", "CONTENT");
  EXPECT_EQ(*check_file_modified(t + 1, node.size, *w.repository, node, path, settled), 4);
  auto dry = std::make_shared<ExecutionContext>();
  dry->globals.dry_run = 1;
  w.write("f", "content");
  with_execution_context(dry, [&] {
    EXPECT_EQ(*check_file_modified(t + 7, node.size, *w.repository, node, path, settled), 1);
  });
  EXPECT_EQ(recorded_file_mtime(*w.repository, "f"), std::optional<std::uint64_t>(t));
}

// A file of many pieces against its node, with the node's list in the local store (the pieces
// are compared until one differs) and without it (the file is chunked and hashed): the same
// outcome either way, wherever the edit lies.
TEST(CheckFileModified, AFileOfManyPiecesGivesTheSameOutcomeWithOrWithoutItsStoredList) {
  ScanWorld w;
  std::mt19937_64 rng(7);
  std::string original(3 * 1024 * 1024 + 12345, '\0');
  for (char& c : original) c = static_cast<char>(rng());
  const auto path = SharedPath::from_str("big");
  // Builds a node for the big file and, when stored is true, keeps its content in the local store;
  // otherwise just the address is worked out. The file is written afresh first because the
  // previous pass left its last byte altered.
  auto node_for = [&](bool stored) {
    w.write("big", original);
    auto file = io::io_open_file(w.root() / "big", io::IoOpenOptions::read_only());
    EXPECT_TRUE(file);
    storage::WriteRequest request;
    // A context of its own for each variant keeps the two addresses apart, as its 16 bytes follow
    // the hash in the node's address. The second pass thus does not ask for the address that the
    // first one stored.
    request.context.bytes.fill(stored ? 0x11 : 0x22);
    request.keep_local = true;
    request.address_only = !stored;
    request.target.local = w.repository->immutable_store;
    request.target.partition = w.repository->partition();
    auto written = storage::write_file_content(*file, original.size(), request);
    EXPECT_TRUE(written);
    StateNode node;
    node.flags = node_flags::File;
    node.size = original.size();
    std::memcpy(node.address.data(), written->address.hash.bytes.data(), 32);
    std::memcpy(node.address.data() + 32, request.context.bytes.data(), 16);
    return node;
  };
  struct Row {
    const char* what;
    std::size_t at;  // the byte changed; npos: none
    std::uint8_t outcome;
  };
  const Row rows[] = {
      {"unchanged", std::string::npos, 1},
      {"first byte", 0, 4},
      {"inside a middle piece", original.size() / 2, 4},
      {"last byte", original.size() - 1, 4},
  };
  FileCheckInputs inputs;
  // With recorded times in use, an earlier row could decide a later one without its content being
  // read. Both reading and writing them are off, so each row goes through the comparison, and the
  // time of 1 passed below does not matter.
  inputs.consult_recorded = false;
  inputs.may_record = false;
  for (const bool stored : {true, false}) {
    const StateNode node = node_for(stored);
    for (const Row& row : rows) {
      std::string content = original;
      // Inverting the byte guarantees a difference whatever random value it had, and the size
      // stays the same, so the edit can be found through the content alone.
      if (row.at != std::string::npos) content[row.at] = static_cast<char>(~content[row.at]);
      w.write("big", content);
      auto outcome = check_file_modified(1, node.size, *w.repository, node, path, inputs);
      ASSERT_TRUE(outcome) << row.what;
      EXPECT_EQ(*outcome, row.outcome) << row.what << (stored ? ", list stored" : ", no list");
    }
  }
}

TEST(FindPathCaseVariation, TableOnRealFolders) {
  ScanWorld w;
  w.write("Docs/a.txt", "1");
  w.write("docs/b.txt", "2");
  w.write("Art/Tex/x.png", "3");
  w.write("both/A/f", "4");
  w.write("both/a/f", "5");
  struct Row {
    std::string in, out, error;
  };
  // Case is settled over the whole path, not one folder at a time: "DOCS/a.txt" fits both Docs and
  // docs, but a.txt exists in Docs alone, so that spelling wins. "DOCS" by itself has nothing more
  // to decide it and is ambiguous. "both/A/f" exists exactly as written and is returned, although
  // both/a/f would fit as well.
  const std::vector<Row> rows = {
      {"DOCS/a.txt", "Docs/a.txt", ""},
      {"DOCS/b.txt", "docs/b.txt", ""},
      {"art/tex/X.PNG", "Art/Tex/x.png", ""},
      {"Art/Tex/x.png", "Art/Tex/x.png", ""},
      {"art/none", "", "Matching file not found"},
      {"DOCS", "", "Ambiguous case variations for path DOCS"},
      {"both/A/f", "both/A/f", ""},
      {"BOTH/x/f", "", "Matching file not found"},
  };
  for (const Row& row : rows) {
    auto found = find_path_case_variation(w.root(), nullptr, SharedPath::from_str(row.in));
    if (row.error.empty()) {
      ASSERT_TRUE(found) << row.in << ": " << found.error().to_string();
      EXPECT_EQ(found->display(), row.out) << row.in;
    } else {
      ASSERT_FALSE(found) << row.in;
      EXPECT_NE(found.error().to_string().find(row.error), std::string::npos)
          << row.in << ": " << found.error().to_string();
    }
  }
  // Now a.txt exists in both folders, so the same request that the first row resolved has two
  // equally good answers and must fail.
  w.write("docs/a.txt", "6");
  auto ambiguous = find_path_case_variation(w.root(), nullptr, SharedPath::from_str("DOCS/a.txt"));
  ASSERT_FALSE(ambiguous);
  EXPECT_NE(ambiguous.error().to_string().find("Ambiguous case variations found for path"),
            std::string::npos);
  // A cached prefix is taken as it is, without looking at the disk.
  CasePrefixCache cache{{"docs", "Docs"}};
  // The cache covers the folder, and just the last part is still searched for: A.TXT is matched to
  // a.txt inside Docs. Without the cached prefix both Docs and docs would be candidates and the
  // call would be ambiguous, as above.
  auto cached = find_path_case_variation(w.root(), &cache, SharedPath::from_str("docs/A.TXT"));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->display(), "Docs/a.txt");
}

TEST(FindPathCaseVariation, AFolderThatIgnoresCaseGivesThePathBack) {
  ScanWorld w;
  w.write("Docs/a.txt", "1");
  // What a case-insensitive folder answers: any spelling of an existing name exists.
  set_path_exists_probe([root = w.root()](const fs::path& p) {
    // Goes down from the root one part at a time, comparing names in lower case and continuing
    // with the real entry found. "DOCS/A.TXT" passes through Docs to a.txt and is said to exist; a
    // part without a match ends the search with false.
    fs::path probe = root;
    for (const auto& part : fs::relative(p, root)) {
      bool hit = false;
      for (auto& e : fs::directory_iterator(probe)) {
        std::string a = e.path().filename().string(), b = part.string();
        std::transform(a.begin(), a.end(), a.begin(), ::tolower);
        std::transform(b.begin(), b.end(), b.begin(), ::tolower);
        if (a == b) {
          probe = e.path();
          hit = true;
          break;
        }
      }
      if (!hit) return false;
    }
    return true;
  });
  auto found = find_path_case_variation(w.root(), nullptr, SharedPath::from_str("DOCS/A.TXT"));
  // Taken out before the first assertion: a failed ASSERT returns from the test, and the replaced
  // probe would then stay in place for later tests.
  set_path_exists_probe(nullptr);
  ASSERT_TRUE(found);
  // The path is returned as it was given and not as Docs/a.txt, since the probe already says that
  // this spelling exists.
  EXPECT_EQ(found->display(), "DOCS/A.TXT");
}

TEST(StagePathFromNode, UpdatesInPlaceReplacesAKindAndAdds) {
  ScanWorld w;
  auto state = new_empty_state();
  w.write("d/f", "x");
  w.add_file(*state, "d/f");
  StageSharedContext shared;
  StateNode file;
  file.flags = node_flags::File;
  file.size = 42;
  // "d/F" meets the node of "d/f", as names are matched without regard to case. The node is
  // updated in place to size 42 and counted as a modification, not an add.
  auto updated = stage_path_from_node(file, SharedPath::from_str("d/F"), w.repository, state,
                                      shared, nullptr, 0);
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(load_state_node(*state, *w.repository, updated->node)->size, 42u);
  EXPECT_EQ(shared.get(StageSharedContext::FileModify), 1u);
  // Without the File flag a node stands for a folder, so staging it over the file d/f is a change
  // of kind: the file node is counted as deleted and the folder gets a new id.
  StateNode folder;
  auto replaced = stage_path_from_node(folder, SharedPath::from_str("d/f"), w.repository, state,
                                       shared, nullptr, 0);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->node, updated->node);
  EXPECT_EQ(shared.get(StageSharedContext::FileDelete), 1u);
  EXPECT_EQ(shared.get(StageSharedContext::DirectoryAdd), 1u);
  // The parent folder has to be in the state already; it is not created on the way, and the error
  // names the parent "zz", not the full path.
  auto missing_parent = stage_path_from_node(file, SharedPath::from_str("zz/f"), w.repository,
                                             state, shared, nullptr, 0);
  ASSERT_FALSE(missing_parent);
  EXPECT_NE(missing_parent.error().to_string().find("Invalid path zz"), std::string::npos);
}

TEST(LinkStateMap, ARepeatedInsertKeepsTheChangedMark) {
  LinkStateMap map;
  LinkStateEntry e;
  e.link_path = "libs/core";
  e.link_id.fill(3);
  e.link_node = 9;
  map.insert(e);
  EXPECT_FALSE(map.any_changed());
  map.mark_changed(e.link_id);
  EXPECT_TRUE(map.any_changed());
  // Inserts the same, unmarked entry again: it must neither clear the mark set through its link id
  // nor become a second entry.
  map.insert(e);
  EXPECT_TRUE(map.any_changed());
  EXPECT_EQ(map.entries().size(), 1u);
  ASSERT_TRUE(map.find(e.link_id));
  RepositoryId other{};
  EXPECT_FALSE(map.find(other));
}

}  // namespace
}  // namespace vorn::revision
