#include "vorn-revision/branch/merge/link_pin_carry.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_support.hpp"
#include "facilities/process/run.hpp"
#include "merge_support.hpp"
#include "own_global_path.hpp"
#include "state_builder/state_builder.hpp"
#include "testing/killed_child.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/branch/merge/conflict_resolve.hpp"
#include "vorn-revision/branch/merge/merge_abort.hpp"
#include "vorn-revision/branch/merge/merge_start.hpp"
#include "vorn-revision/commit/history_weave.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/link/link_path.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/revision/sync/merge_files.hpp"
#include "vorn-revision/revision/sync/revision_sync.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-transport/connection.hpp"

// Merges of a repository holding links, on disk, against the loopback remote (which tells
// whether a linked repository knows the source branch): each linked repository merged inside
// itself with a checkpoint, conflicts inside a link stopping the parent's merge, a resumed
// merge, the single-link scope and the reasons a link is skipped.
namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
namespace tr = vorn::transport;
namespace fp = facilities::process;
using json = nlohmann::json;
using test::StateRow;
using vorn::testing::LoopbackRemote;
using Files = std::map<std::string, std::string>;

constexpr RepositoryId kMain = {0x07};
constexpr RepositoryId kSource = {0x51};

RepositoryId id_of(std::uint8_t v) {
  RepositoryId id;
  id.fill(v);
  return id;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Rows of stored files, each path with an identity of its own.
std::vector<StateRow> rows_of(const Files& files) {
  std::vector<StateRow> rows;
  for (const auto& [path, content] : files) {
    StateRow row = StateRow::file(path, content);
    row.store_content = true;
    row.identity = static_cast<std::uint8_t>(std::hash<std::string>{}(path) | 1);
    rows.push_back(std::move(row));
  }
  return rows;
}

// A linked repository at "lib"-like paths: its id, the record flags and its three states.
struct LinkedSide {
  std::string path;
  RepositoryId id{};
  std::uint32_t flags = 0;
  es::Hash base, target, source;
};

class LinkMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    set_three_way_diff(nullptr);
    install_three_way_diff();
    install_working_tree_realization();
    install_commit_core_steps();
    set_remote_connector(transport_remote_connector());
    (void)tr::take_registered_connections();
    auto made = test::make_disk_repository(root());
    ASSERT_NE(made, nullptr);
    repo_ = std::make_shared<Repository>(*made);
    repo_->filters = load_repository_filters(root());
    tr::ConnectOptions options;
    options.repository = repo_->repository_id;
    auto connected = tr::connect(remote_.address(), options);
    ASSERT_TRUE(connected) << connected.error().to_string();
    repo_->connection =
        ConnectionSlot::established(std::make_shared<TransportConnection>(*connected));
    branch_record(*repo_, kMain);
    branch_record(*repo_, kSource, kMain, es::Hash{});
  }
  void TearDown() override {
    if (repo_) repo_->connection = ConnectionSlot::none();
    set_remote_connector({});
    (void)tr::take_registered_connections();
  }
  fs::path root() const { return dir_.path() / "work"; }

  static void branch_record(const Repository& r, const RepositoryId& branch,
                            const RepositoryId& parent = {}, const es::Hash& point = {}) {
    MetadataBytes m;
    std::vector<BranchParent> stack;
    if (point != es::Hash{} || parent != RepositoryId{}) stack.push_back({parent, point});
    ASSERT_TRUE(
        populate_branch_metadata(m, branch, "b" + std::to_string(branch[0]), "", "t", 1, stack));
    ASSERT_TRUE(serialize_branch_metadata(r, branch, m));
  }

  // A revision of `r`: the rows (plus links), its parents and number.
  static es::Hash commit_in(const Repository& r, std::vector<StateRow> rows, const es::Hash& parent,
                            std::uint64_t number,
                            const std::vector<std::pair<LinkedSide, es::Hash>>& links = {}) {
    for (const auto& [side, pin] : links) {
      StateRow link;
      link.path = side.path;
      link.kind = test::RowKind::Link;
      link.link_repository = side.id;
      link.link_state = pin;
      rows.push_back(link);
    }
    auto built = test::build_state(r, rows);
    EXPECT_TRUE(built) << built.error().to_string();
    for (const auto& [side, pin] : links) {
      auto at = resolve_state_path(side.path, **built, r);
      EXPECT_TRUE(at);
      LinkRecordFields record;
      record.link_id = side.id;
      record.branch = kMain;
      record.signature = pin;
      record.local_node = at->node;
      record.flags = side.flags;
      EXPECT_TRUE(add_link_entry(**built, r, record));
    }
    {
      auto d = (*built)->data.write();
      d->set_hash_at(StateData::kParentAt, parent);
      d->set_revision_number(number);
    }
    state_mark_modified(**built);
    auto written = write_revision_state(**built, r);
    EXPECT_TRUE(written) << written.error().to_string();
    return *written;
  }

  // A linked repository with a base, a target on main and a source on the source branch;
  // `on_remote`: the remote knows its source branch at `remote_source` (zero: the source).
  // `nested`: links of its own, pinned at their targets in all three states.
  LinkedSide linked(std::string path, std::uint8_t id, const Files& base, const Files& target,
                    const Files& source, bool on_remote = true, std::uint32_t flags = 0,
                    std::optional<es::Hash> remote_source = std::nullopt,
                    const std::vector<LinkedSide>& nested = {}) {
    LinkedSide side;
    linked_files_[path] = target;
    side.path = std::move(path);
    side.id = id_of(id);
    side.flags = flags;
    SharedRepository l = linked_repository_handle(*repo_, side.id);
    std::vector<std::pair<LinkedSide, es::Hash>> pins;
    for (const LinkedSide& n : nested) pins.emplace_back(n, n.target);
    side.base = commit_in(*l, rows_of(base), {}, 1, pins);
    side.target = commit_in(*l, rows_of(target), side.base, 2, pins);
    side.source = commit_in(*l, rows_of(source), side.base, 2, pins);
    branch_record(*l, kMain);
    branch_record(*l, kSource, kMain, side.base);
    EXPECT_TRUE(write_branch_head(*l, kMain, {}, side.target, false));
    EXPECT_TRUE(write_branch_head(*l, kSource, {}, side.source, false));
    if (on_remote) {
      EXPECT_TRUE(remote_.seed_from(*repo_->immutable_store, l->partition(), {}, side.id, side.path,
                                    kSource, "source", remote_source.value_or(side.source)));
    }
    return side;
  }

  // The parent's base, target (current, on main) and source, each with `links` pinned at
  // their targets; the working tree shows the target with each link's files.
  void parent(const std::vector<LinkedSide>& links, const Files& base, const Files& target,
              const Files& source) {
    std::vector<std::pair<LinkedSide, es::Hash>> pins;
    for (const auto& l : links) pins.emplace_back(l, l.target);
    p_base_ = commit_in(*repo_, rows_of(base), {}, 1, pins);
    p_target_ = commit_in(*repo_, rows_of(target), p_base_, 2, pins);
    p_source_ = commit_in(*repo_, rows_of(source), p_base_, 2, pins);
    branch_record(*repo_, kSource, kMain, p_base_);
    ASSERT_TRUE(write_branch_head(*repo_, kMain, {}, p_target_, false));
    ASSERT_TRUE(write_branch_head(*repo_, kSource, {}, p_source_, false));
    ASSERT_TRUE(store_current_branch_anchor(*repo_, kMain));
    ASSERT_TRUE(store_current_anchor(*repo_, p_target_));
    ASSERT_TRUE(clear_staged_anchor(*repo_));
    for (const auto& [path, content] : target) write(path, content);
    for (const auto& l : links)
      for (const auto& [path, content] : linked_files_[l.path]) write(l.path + "/" + path, content);
  }
  void write(const std::string& path, const std::string& content) {
    fs::create_directories((root() / path).parent_path());
    std::ofstream(root() / path, std::ios::binary) << content;
  }

  std::expected<es::Hash, MergeError> merge(MergeLinkScope scope, bool no_commit = false,
                                            bool dry_run = false, std::string link = {}) {
    MergeStartOptions options;
    options.message = "merge";
    options.link_scope = scope;
    options.link_path = std::move(link);
    options.no_commit = no_commit;
    options.repository = repo_;
    options.source_branch = kSource;
    auto context = calls_.context(dry_run);
    context->globals.offline = 0;
    return with_execution_context(context, [&] { return start_merge(options); });
  }
  std::expected<void, MergeError> abort(std::string link = {}, bool ignore_links = false,
                                        bool dry_run = false) {
    return with_execution_context(calls_.context(dry_run),
                                  [&] { return merge_abort(repo_, link, ignore_links); });
  }
  // The working tree's files (the repository folder left out) with their contents.
  Files tree() const {
    Files out;
    for (auto it = fs::recursive_directory_iterator(root()); it != fs::end(it); ++it) {
      if (it->path().filename() == ".vorn") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file())
        out[fs::relative(it->path(), root()).generic_string()] = read_file(it->path());
    }
    return out;
  }
  std::expected<void, MergeError> resolve(const std::vector<std::string>& paths) {
    std::vector<std::string> absolute;
    for (const std::string& p : paths) absolute.push_back((root() / p).string());
    return with_execution_context(
        calls_.context(), [&] { return resolve_conflicts(repo_, absolute, MergeKind::Merge); });
  }
  std::optional<es::Hash> staged_anchor_of(const Repository& r) {
    auto anchor = load_staged_anchor(r);
    EXPECT_TRUE(anchor);
    if (!anchor || !*anchor || storage::is_zero_hash(**anchor)) return std::nullopt;
    return **anchor;
  }
  std::vector<json> events(std::string_view name) { return calls_.of(name); }
  std::vector<std::pair<std::string, int>> skipped() {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& e : events("branchMergeLinkSkipped"))
      out.emplace_back(e["linkPath"], e["reason"].get<int>());
    return out;
  }

  SharedState staged_state() {
    auto anchor = load_staged_anchor(*repo_);
    EXPECT_TRUE(anchor && *anchor);
    auto state = read_state_data(state_content_address(**anchor), *repo_);
    EXPECT_TRUE(state) << state.error().to_string();
    return *state;
  }
  // The pin the state's link record at `path` holds.
  es::Hash pin_at(const RevisionState& state, const std::string& path) {
    auto links = list_link_registry(*repo_, state);
    EXPECT_TRUE(links) << links.error().to_string();
    for (const auto& e : *links)
      if (e.path == path) return LinkRecordFields::of(e.record).signature;
    ADD_FAILURE() << "no link at " << path;
    return {};
  }
  // A file of the linked repository's state at `pin`.
  std::string linked_file(const LinkedSide& side, const es::Hash& pin, const std::string& path) {
    SharedRepository l = linked_repository_handle(*repo_, side.id);
    auto state = read_state_data(state_content_address(pin), *l);
    EXPECT_TRUE(state) << state.error().to_string();
    auto node = resolve_state_path(path, **state, *l);
    if (!node) return "<missing>";
    auto n = load_state_node(**state, *l, node->node);
    if (!n) return "<no node>";
    auto content = read_immutable_data(*l, node_address(*n), state_block_read_options(*l));
    return content ? std::string(content->view())
                   : "<unreadable: " + content.error().to_string() + ">";
  }

  // The node flags of a file of the linked repository's state at `pin`.
  std::uint16_t linked_flags(const LinkedSide& side, const es::Hash& pin, const std::string& path) {
    SharedRepository l = linked_repository_handle(*repo_, side.id);
    auto state = read_state_data(state_content_address(pin), *l);
    EXPECT_TRUE(state) << state.error().to_string();
    if (!state) return 0;
    auto node = resolve_state_path(path, **state, *l);
    EXPECT_TRUE(node) << path;
    if (!node) return 0;
    auto n = load_state_node(**state, *l, node->node);
    EXPECT_TRUE(n) << path;
    return n ? n->flags : 0;
  }

  test::OwnGlobalPath global_;
  testing_support::TempDir dir_{"link-merge"};
  LoopbackRemote remote_;
  std::shared_ptr<Repository> repo_;
  std::map<std::string, Files> linked_files_;
  es::Hash p_base_, p_target_, p_source_;
  test::CallEvents calls_;
};

const Files kParentBase = {{"top.txt", "top\n"}};
const Files kParentTarget = {{"top.txt", "top\n"}, {"t.txt", "t\n"}};
const Files kParentSource = {{"top.txt", "top source\n"}};
const Files kLinkBase = {{"a.txt", "a\n"}, {"b.txt", "b\n"}};
const Files kLinkTarget = {{"a.txt", "a target\n"}, {"b.txt", "b\n"}};
const Files kLinkSource = {{"a.txt", "a\n"}, {"b.txt", "b source\n"}};

TEST_F(LinkMerge, TheLinkIsMergedInsideItselfThenTheParentAndTheMergeIsCommitted) {
  const LinkedSide lib = linked("lib", 0x61, kLinkBase, kLinkTarget, kLinkSource);
  parent({lib}, kParentBase, kParentTarget, kParentSource);
  EXPECT_EQ(linked_file(lib, lib.target, "a.txt"), "a target\n");
  auto merged = merge(MergeLinkScope::WithLinks);
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(events("branchMergeStartBegin").size(), 2u);  // the link, then the parent
  EXPECT_TRUE(skipped().empty());
  EXPECT_EQ(read_file(root() / "top.txt"), "top source\n");
  EXPECT_EQ(read_file(root() / "t.txt"), "t\n");
  EXPECT_EQ(read_file(root() / "lib/a.txt"), "a target\n");
  EXPECT_EQ(read_file(root() / "lib/b.txt"), "b source\n");
  auto anchor = load_current_anchor(*repo_);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->revision, *merged);
  auto committed = read_state_data(state_content_address(*merged), *repo_);
  ASSERT_TRUE(committed) << committed.error().to_string();
  const es::Hash pin = pin_at(**committed, "lib");
  EXPECT_NE(pin, lib.target);
  EXPECT_EQ(linked_file(lib, pin, "a.txt"), "a target\n");
  EXPECT_EQ(linked_file(lib, pin, "b.txt"), "b source\n");
}

TEST_F(LinkMerge, LinksLeftOutAreReportedWithTheirReason) {
  const LinkedSide lib = linked("lib", 0x61, kLinkBase, kLinkTarget, kLinkSource);
  const LinkedSide off = linked("off", 0x62, kLinkBase, kLinkTarget, kLinkSource, true, 1);
  const LinkedSide gone = linked("gone", 0x63, kLinkBase, kLinkTarget, kLinkSource, false);
  const LinkedSide same = linked("same", 0x64, kLinkBase, kLinkTarget, kLinkSource, true, 0);
  ASSERT_TRUE(remote_.seed_from(*repo_->immutable_store, {}, {}, same.id, "same", kSource, "source",
                                same.target));
  const LinkedSide flat = linked("flat", 0x65, kLinkBase, kLinkTarget, kLinkSource, true, 0);
  ASSERT_TRUE(remote_.seed_from(*repo_->immutable_store, {}, {}, flat.id, "flat", kSource, "source",
                                flat.base));
  parent({lib, off, gone, same, flat}, kParentBase, kParentTarget, kParentSource);
  auto merged = merge(MergeLinkScope::WithLinks, true);
  ASSERT_TRUE(merged) << merged.error().to_string();
  const std::vector<std::pair<std::string, int>> want = {
      {"off", 0}, {"gone", 1}, {"same", 2}, {"flat", 3}};
  EXPECT_EQ(skipped(), want);
  auto staged = staged_state();
  auto entries = read_link_merge_state(*staged, *repo_);
  ASSERT_TRUE(entries) << entries.error().to_string();
  EXPECT_EQ(entries->size(), 1u);  // only "lib" was merged
  EXPECT_NE(pin_at(*staged, "lib"), lib.target);
  for (const LinkedSide* side : {&off, &gone, &same, &flat})
    EXPECT_EQ(pin_at(*staged, side->path), side->target) << side->path;
}

TEST_F(LinkMerge, ConflictsInsideALinkStopTheParentUntilTheMergeResumes) {
  const LinkedSide lib = linked("lib", 0x61, {{"a.txt", "a\nBASE\nc\n"}},
                                {{"a.txt", "a\nTARGET\nc\n"}}, {{"a.txt", "a\nSOURCE\nc\n"}});
  parent({lib}, kParentBase, kParentTarget, kParentSource);
  auto stopped = merge(MergeLinkScope::WithLinks);
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(events("branchMergeStartBegin").size(), 1u);  // the parent waits
  EXPECT_EQ(read_file(root() / "top.txt"), "top\n");
  bool reported = false;
  for (const auto& e : events("branchMergeConflictFile")) reported |= e["path"] == "lib/a.txt";
  EXPECT_TRUE(reported);
  const std::string on_disk = read_file(root() / "lib/a.txt");
  EXPECT_NE(on_disk.find("SOURCE"), std::string::npos) << on_disk;
  EXPECT_NE(on_disk.find("TARGET"), std::string::npos) << on_disk;

  auto anchor = load_staged_anchor(*repo_);
  ASSERT_TRUE(anchor && *anchor);
  EXPECT_EQ(**anchor, *stopped);
  auto staged = staged_state();
  EXPECT_TRUE(instance_has_pending_state(*staged));
  EXPECT_EQ(read_state_parents(*staged).first, p_target_);
  auto entries = read_link_merge_state(*staged, *repo_);
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 1u);
  LinkRecord before;
  std::memcpy(before.data(), entries->front().data() + 8, before.size());
  EXPECT_EQ(LinkRecordFields::of(before).signature, lib.target);  // the pre-merge pin
  const es::Hash merged_pin = pin_at(*staged, "lib");
  EXPECT_NE(merged_pin, lib.target);

  // A plain merge start refuses; the merge with links resumes: the link is not merged again.
  auto refused = merge(MergeLinkScope::IgnoreLinks);
  ASSERT_FALSE(refused);
  calls_.clear();
  auto resumed = merge(MergeLinkScope::WithLinks, true);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(events("branchMergeStartBegin").size(), 1u);  // the parent only
  EXPECT_EQ(read_file(root() / "top.txt"), "top source\n");
  auto after = staged_state();
  EXPECT_EQ(pin_at(*after, "lib"), merged_pin);
  auto kept = read_link_merge_state(*after, *repo_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
}

TEST_F(LinkMerge, TheSingleLinkScopeStagesOnlyThatLink) {
  const LinkedSide lib = linked("lib", 0x61, kLinkBase, kLinkTarget, kLinkSource);
  const LinkedSide off = linked("off", 0x62, kLinkBase, kLinkTarget, kLinkSource, true, 1);
  parent({lib, off}, kParentBase, kParentTarget, kParentSource);

  auto missing = merge(MergeLinkScope::Link, true, false, "nope");
  ASSERT_FALSE(missing);
  bool located = false;
  for (const auto& t : missing.error().trace().locations())
    located |= std::string(t.context.view()) == "link not found: nope";
  EXPECT_TRUE(located) << missing.error().to_string();
  auto disabled = merge(MergeLinkScope::Link, true, false, "off");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().to_string(), "Link off has auto-follow disabled");

  auto dry = merge(MergeLinkScope::Link, true, true, "lib");
  ASSERT_TRUE(dry) << dry.error().to_string();
  auto none = load_staged_anchor(*repo_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // a dry run stages nothing here

  auto staged_at = merge(MergeLinkScope::Link, true, false, "lib");
  ASSERT_TRUE(staged_at) << staged_at.error().to_string();
  auto staged = staged_state();
  EXPECT_EQ(state_address(*staged), *staged_at);
  EXPECT_EQ(read_state_parents(*staged).first, p_target_);
  EXPECT_NE(pin_at(*staged, "lib"), lib.target);
  EXPECT_EQ(pin_at(*staged, "off"), off.target);
  EXPECT_EQ(read_file(root() / "lib/b.txt"), "b source\n");
  EXPECT_EQ(read_file(root() / "top.txt"), "top\n");  // the parent is not merged
  auto entries = read_link_merge_state(*staged, *repo_);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
}

TEST_F(LinkMerge, AFailureAfterTheCheckpointsResumesWithTheLinksLeft) {
  const LinkedSide lib = linked("lib", 0x61, kLinkBase, kLinkTarget, kLinkSource);
  const LinkedSide more = linked("more", 0x66, kLinkBase, kLinkTarget, kLinkSource);
  parent({lib, more}, kParentBase, kParentTarget, kParentSource);
  // The parent's own source state cannot be found: its merge fails after both links merged.
  const es::Hash source_head = p_source_;
  es::Hash lost;
  lost.bytes.fill(0x4C);
  ASSERT_TRUE(write_branch_head(*repo_, kSource, source_head, lost, false));
  auto failed = merge(MergeLinkScope::WithLinks, true);
  ASSERT_FALSE(failed);
  auto checkpoint = staged_state();
  EXPECT_TRUE(instance_has_pending_state(*checkpoint));
  EXPECT_EQ(read_state_parents(*checkpoint).first, p_target_);
  auto entries = read_link_merge_state(*checkpoint, *repo_);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);
  EXPECT_EQ(pin_at(*checkpoint, "lib"), lib.target);  // a checkpoint keeps the current pins

  ASSERT_TRUE(write_branch_head(*repo_, kSource, lost, source_head, false));
  calls_.clear();
  auto resumed = merge(MergeLinkScope::WithLinks, true);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(events("branchMergeStartBegin").size(), 1u);  // neither link merged again
  auto staged = staged_state();
  for (const LinkedSide* side : {&lib, &more}) {
    const es::Hash pin = pin_at(*staged, side->path);
    EXPECT_EQ(linked_file(*side, pin, "b.txt"), "b source\n") << side->path;
    EXPECT_EQ(read_file(root() / side->path / "b.txt"), "b source\n") << side->path;
  }
  EXPECT_EQ(read_file(root() / "top.txt"), "top source\n");
}

const Files kConflictBase = {{"a.txt", "a\nBASE\nc\n"}, {"c.txt", "c\nBASE\n"}};
const Files kConflictTarget = {{"a.txt", "a\nTARGET\nc\n"}, {"c.txt", "c\nTARGET\n"}};
const Files kConflictSource = {{"a.txt", "a\nSOURCE\nc\n"}, {"c.txt", "c\nSOURCE\n"}};

// Conflicts inside a mounted link resolve in the linked state: a folder's files are looked up
// below the link, the edited one is resolved, the one still holding markers is not, and the
// repository's pin moves to the written linked state. The link itself is no folder to walk.
TEST_F(LinkMerge, ConflictsInsideAMountedLinkResolveThroughItsPin) {
  auto in_sub = [](const Files& files) {
    Files out;
    for (const auto& [path, content] : files) out["sub/" + path] = content;
    return out;
  };
  const LinkedSide lib =
      linked("lib", 0x61, in_sub(kConflictBase), in_sub(kConflictTarget), in_sub(kConflictSource));
  parent({lib}, kParentBase, kParentTarget, kParentSource);
  ASSERT_TRUE(merge(MergeLinkScope::WithLinks));
  const es::Hash conflict_pin = pin_at(*staged_state(), "lib");
  for (const char* path : {"sub/a.txt", "sub/c.txt"})
    ASSERT_EQ(linked_flags(lib, conflict_pin, path) & node_flags::StagedMergeResolved,
              node_flags::StagedMergeConflict)
        << path;
  ASSERT_NE(read_file(root() / "lib/sub/c.txt").find("<<<<<<< "), std::string::npos);
  write("lib/sub/a.txt", "a\nBOTH\nc\n");
  const auto merged = staged_anchor_of(*repo_);

  auto link = resolve({"lib"});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().to_string(),
            "Conflict resolution inside linked repositories is not yet supported");
  EXPECT_EQ(staged_anchor_of(*repo_), merged);
  calls_.clear();

  auto resolved = resolve({"lib/sub"});
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  std::vector<std::string> files;
  for (const auto& e : events("branchMergeResolveFile")) files.push_back(e["path"]);
  EXPECT_EQ(files, std::vector<std::string>{"lib/sub/a.txt"});
  const auto revision = events("branchMergeResolveRevision");
  ASSERT_EQ(revision.size(), 1u);
  EXPECT_EQ(revision[0]["revision"], es::hash_to_text(*staged_anchor_of(*repo_)));

  auto staged = staged_state();
  EXPECT_TRUE(instance_has_pending_state(*staged));
  const es::Hash pin = pin_at(*staged, "lib");
  EXPECT_NE(pin, conflict_pin);
  EXPECT_EQ(linked_flags(lib, pin, "sub/a.txt") & node_flags::StagedMergeResolved,
            node_flags::StagedMergeResolved);
  EXPECT_EQ(linked_flags(lib, pin, "sub/c.txt") & node_flags::StagedMergeResolved,
            node_flags::StagedMergeConflict);
  // The state the merge left is not changed in place.
  EXPECT_EQ(linked_flags(lib, conflict_pin, "sub/a.txt") & node_flags::StagedMergeResolved,
            node_flags::StagedMergeConflict);
  EXPECT_EQ(read_file(root() / "lib/sub/a.txt"), "a\nBOTH\nc\n");  // only read
}

// A conflict reached through a link of a linked repository has no link of the repository to
// carry its result: the resolve is refused, and what an earlier path resolved is not stored.
TEST_F(LinkMerge, AResolveInsideANestedLinkIsRefusedAndStoresNothing) {
  const LinkedSide inner =
      linked("inner", 0x71, {{"x.txt", "x\n"}}, {{"x.txt", "x\n"}}, {{"x.txt", "x\n"}}, false);
  const LinkedSide lib = linked("lib", 0x61, kConflictBase, kConflictTarget, kConflictSource, true,
                                0, std::nullopt, {inner});
  parent({lib}, kParentBase, kParentTarget, kParentSource);
  ASSERT_TRUE(merge(MergeLinkScope::WithLinks));
  const auto before = staged_anchor_of(*repo_);
  ASSERT_TRUE(before);
  const es::Hash conflict_pin = pin_at(*staged_state(), "lib");
  write("lib/a.txt", "a\nBOTH\nc\n");

  for (const std::vector<std::string>& paths :
       {std::vector<std::string>{"lib/inner/x.txt"},
        std::vector<std::string>{"lib/a.txt", "lib/inner/x.txt"}}) {
    SCOPED_TRACE(paths.size());
    auto refused = resolve(paths);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "Conflict resolution inside linked repositories is not yet supported");
    EXPECT_TRUE(events("branchMergeResolveRevision").empty());
    EXPECT_EQ(staged_anchor_of(*repo_), before);
    EXPECT_EQ(pin_at(*staged_state(), "lib"), conflict_pin);
    EXPECT_EQ(linked_flags(lib, conflict_pin, "a.txt") & node_flags::StagedMergeResolved,
              node_flags::StagedMergeConflict);
  }
  // The mounted link's own file still resolves.
  ASSERT_TRUE(resolve({"lib/a.txt"}));
  EXPECT_EQ(
      linked_flags(lib, pin_at(*staged_state(), "lib"), "a.txt") & node_flags::StagedMergeResolved,
      node_flags::StagedMergeResolved);
}

// Links whose merges left conflicts inside them (lib) and a clean one (more): the abort puts
// every link and its files back, gives up the linked repositories' own merges, then aborts
// the repository itself.
TEST_F(LinkMerge, TheAbortWithLinksRestoresEveryLinkItsFilesAndTheRepository) {
  const LinkedSide lib = linked("lib", 0x61, {{"a.txt", "a\nBASE\nc\n"}, {"b.txt", "b\n"}},
                                {{"a.txt", "a\nTARGET\nc\n"}, {"b.txt", "b\n"}},
                                {{"a.txt", "a\nSOURCE\nc\n"}, {"b.txt", "b source\n"}});
  const LinkedSide more = linked("more", 0x66, kLinkBase, kLinkTarget, kLinkSource);
  parent({lib, more}, kParentBase, kParentTarget, kParentSource);
  const Files before = tree();
  auto stopped = merge(MergeLinkScope::WithLinks);
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  ASSERT_NE(tree(), before);
  ASSERT_TRUE(fs::exists(root() / "lib/a.txt~mine") || fs::exists(root() / "lib/a.txt~theirs") ||
              read_file(root() / "lib/a.txt").find("SOURCE") != std::string::npos);
  for (const LinkedSide* side : {&lib, &more})
    ASSERT_TRUE(staged_anchor_of(*linked_repository_handle(*repo_, side->id))) << side->path;

  auto aborted = abort();
  ASSERT_TRUE(aborted) << aborted.error().to_string();
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(staged_anchor_of(*repo_), std::nullopt);
  auto current = load_current_anchor(*repo_);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->revision, p_target_);
  for (const LinkedSide* side : {&lib, &more})
    EXPECT_EQ(staged_anchor_of(*linked_repository_handle(*repo_, side->id)), std::nullopt)
        << side->path;
  auto again = abort();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "No merge is in progress");
}

// A conflicting file of a link whose folder in the working tree was made a link to a folder
// elsewhere: the abort refuses to write through it, changes nothing there, and the merge
// stays for an abort once the folder is back.
TEST_F(LinkMerge, TheAbortWritesNoLinkFileThroughAFolderThatLinksOut) {
  const LinkedSide lib = linked("lib", 0x61, {{"sub/a.txt", "a\nBASE\nc\n"}, {"b.txt", "b\n"}},
                                {{"sub/a.txt", "a\nTARGET\nc\n"}, {"b.txt", "b\n"}},
                                {{"sub/a.txt", "a\nSOURCE\nc\n"}, {"b.txt", "b source\n"}});
  parent({lib}, kParentBase, kParentTarget, kParentSource);
  const Files before = tree();
  ASSERT_TRUE(merge(MergeLinkScope::WithLinks));
  const auto merged = staged_anchor_of(*repo_);
  ASSERT_TRUE(merged);
  ASSERT_NE(read_file(root() / "lib/sub/a.txt").find("<<<<<<< "), std::string::npos);

  testing_support::TempDir elsewhere{"link-merge-elsewhere"};
  std::ofstream(elsewhere.path() / "a.txt", std::ios::binary) << "elsewhere\n";
  const fs::path moved = dir_.path() / "sub-moved";
  fs::rename(root() / "lib/sub", moved);
  fs::create_directory_symlink(elsewhere.path(), root() / "lib/sub");
  auto refused = abort();
  ASSERT_FALSE(refused);
  const std::string debug = refused.error().debug_string();
  EXPECT_NE(debug.find("Failed to sync file lib/sub/a.txt: its folder is a link out of the "
                       "working tree"),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find("restoring link paths for lib"), std::string::npos) << debug;
  EXPECT_EQ(read_file(elsewhere.path() / "a.txt"), "elsewhere\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(staged_anchor_of(*repo_), merged);
  EXPECT_TRUE(instance_has_pending_state(*staged_state()));

  fs::remove(root() / "lib/sub");
  fs::rename(moved, root() / "lib/sub");
  auto aborted = abort();
  ASSERT_TRUE(aborted) << aborted.error().to_string();
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(staged_anchor_of(*repo_), std::nullopt);
}

// Three links A, B, C: C is handled first; B failing leaves A and B listed over C's pin put
// back; the next abort does B, then A, then the repository.
TEST_F(LinkMerge, AFailedLinkLeavesTheCheckpointAndTheNextAbortGoesOn) {
  const LinkedSide a = linked("la", 0x61, kLinkBase, kLinkTarget, kLinkSource);
  const LinkedSide b = linked("lb", 0x62, kLinkBase, kLinkTarget, kLinkSource);
  const LinkedSide c = linked("lc", 0x63, kLinkBase, kLinkTarget, kLinkSource);
  parent({a, b, c}, kParentBase, kParentTarget, kParentSource);
  const Files before = tree();
  auto merged = merge(MergeLinkScope::WithLinks, true);
  ASSERT_TRUE(merged) << merged.error().to_string();
  auto staged = staged_state();
  const es::Hash a_merged = pin_at(*staged, "la");
  ASSERT_NE(a_merged, a.target);
  {
    io::IoSeam seam;
    seam.fail(io::IoFault{io::IoOp::Rename, root() / "lb"});
    auto failed = abort();
    ASSERT_FALSE(failed);
    bool at_b = false;
    for (const auto& t : failed.error().trace().locations())
      at_b |= std::string(t.context.view()).ends_with("for lb");
    EXPECT_TRUE(at_b) << failed.error().to_string();
  }
  auto checkpoint = staged_state();
  EXPECT_TRUE(instance_has_pending_state(*checkpoint));
  auto entries = read_link_merge_state(*checkpoint, *repo_);
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(link_merge_entry_record((*entries)[0]).signature, a.target);
  EXPECT_EQ(link_merge_entry_record((*entries)[1]).signature, b.target);
  EXPECT_EQ(pin_at(*checkpoint, "lc"), c.target);
  EXPECT_NE(pin_at(*checkpoint, "lb"), b.target);
  EXPECT_EQ(pin_at(*checkpoint, "la"), a_merged);
  EXPECT_EQ(read_file(root() / "lc/b.txt"), "b\n");
  EXPECT_EQ(read_file(root() / "top.txt"), "top source\n");  // the repository waits

  auto finished = abort();
  ASSERT_TRUE(finished) << finished.error().to_string();
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(staged_anchor_of(*repo_), std::nullopt);
}

// One link: its pin and folder go back, its entry goes; the other link keeps its entry, and
// the merge stays in progress until the abort with links finishes it.
TEST_F(LinkMerge, TheAbortOfOneLinkKeepsTheOtherLinksEntries) {
  const LinkedSide lib = linked("lib", 0x61, kLinkBase, kLinkTarget, kLinkSource);
  const LinkedSide more = linked("more", 0x66, kLinkBase, kLinkTarget, kLinkSource);
  parent({lib, more}, kParentBase, kParentTarget, kParentSource);
  const Files before = tree();
  auto merged = merge(MergeLinkScope::WithLinks, true);
  ASSERT_TRUE(merged) << merged.error().to_string();
  const es::Hash more_merged = pin_at(*staged_state(), "more");

  auto missing = abort("top.txt");
  ASSERT_FALSE(missing);
  auto one = abort("lib");
  ASSERT_TRUE(one) << one.error().to_string();
  auto staged = staged_state();
  EXPECT_TRUE(instance_has_pending_state(*staged));
  EXPECT_EQ(pin_at(*staged, "lib"), lib.target);
  EXPECT_EQ(pin_at(*staged, "more"), more_merged);
  auto entries = read_link_merge_state(*staged, *repo_);
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(link_merge_entry_record(entries->front()).signature, more.target);
  EXPECT_EQ(read_file(root() / "lib/b.txt"), "b\n");
  EXPECT_EQ(read_file(root() / "more/b.txt"), "b source\n");
  EXPECT_EQ(read_file(root() / "top.txt"), "top source\n");
  auto twice = abort("lib");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "link not found: lib");

  auto rest = abort();
  ASSERT_TRUE(rest) << rest.error().to_string();
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(staged_anchor_of(*repo_), std::nullopt);
}

// Ignoring links: the repository is aborted, the links keep their merged pins over the
// current state; a link named beside it is not used.
TEST_F(LinkMerge, TheAbortIgnoringLinksKeepsTheMergedPins) {
  const LinkedSide lib = linked("lib", 0x61, kLinkBase, kLinkTarget, kLinkSource);
  parent({lib}, kParentBase, kParentTarget, kParentSource);
  auto merged = merge(MergeLinkScope::WithLinks, true);
  ASSERT_TRUE(merged) << merged.error().to_string();
  const es::Hash lib_merged = pin_at(*staged_state(), "lib");

  auto aborted = abort("lib", true);
  ASSERT_TRUE(aborted) << aborted.error().to_string();
  auto staged = staged_state();
  EXPECT_FALSE(instance_has_pending_state(*staged));
  EXPECT_EQ(read_state_parents(*staged).first, p_target_);
  EXPECT_EQ(pin_at(*staged, "lib"), lib_merged);
  auto entries = read_link_merge_state(*staged, *repo_);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  EXPECT_EQ(read_file(root() / "top.txt"), "top\n");
  EXPECT_EQ(read_file(root() / "lib/b.txt"), "b source\n");
  auto again = abort({}, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "No merge is in progress");
}

// A dry run of the abort changes nothing: every way leaves the merge as it was.
TEST_F(LinkMerge, ADryRunAbortChangesNothing) {
  const LinkedSide lib = linked("lib", 0x61, kLinkBase, kLinkTarget, kLinkSource);
  parent({lib}, kParentBase, kParentTarget, kParentSource);
  auto merged = merge(MergeLinkScope::WithLinks, true);
  ASSERT_TRUE(merged) << merged.error().to_string();
  const Files tree_merged = tree();
  const auto staged_at = staged_anchor_of(*repo_);
  for (auto [link, ignore] : {std::pair{"", false}, std::pair{"lib", false}, std::pair{"", true}}) {
    auto dry = abort(link, ignore, true);
    ASSERT_TRUE(dry) << dry.error().to_string();
    EXPECT_EQ(staged_anchor_of(*repo_), staged_at) << link << ignore;
    EXPECT_EQ(tree(), tree_merged) << link << ignore;
  }
}

// Every file of the given folders but the immutable store's, by path: its size and a hash of
// its bytes.
std::map<std::string, std::pair<std::uintmax_t, std::size_t>> store_listing(
    const std::vector<fs::path>& folders) {
  std::map<std::string, std::pair<std::uintmax_t, std::size_t>> out;
  for (const fs::path& folder : folders) {
    if (!fs::exists(folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file() ||
          entry.path().string().find("/immutable/") != std::string::npos)
        continue;
      out[entry.path().string()] = {entry.file_size(),
                                    std::hash<std::string>{}(read_file(entry.path()))};
    }
  }
  return out;
}

// A dry run of a merge with links changes no byte of the mutable store, the global folder or
// the working tree: links merged, conflicts inside a link, and the parent. (The immutable
// store gains the merged states and their metadata, referenced by nothing.)
TEST_F(LinkMerge, ADryRunLeavesTheMutableStoreAndTheTreeAsTheyWere) {
  const LinkedSide lib = linked("lib", 0x61, {{"a.txt", "a\nBASE\nc\n"}},
                                {{"a.txt", "a\nTARGET\nc\n"}}, {{"a.txt", "a\nSOURCE\nc\n"}});
  const LinkedSide more = linked("more", 0x66, kLinkBase, kLinkTarget, kLinkSource);
  parent({lib, more}, kParentBase, kParentTarget, kParentSource);
  ASSERT_TRUE(flush_stores(*repo_));
  const std::vector<fs::path> folders = {root() / ".vorn", global_.path()};
  const auto before = store_listing(folders);
  const Files tree_before = tree();
  ASSERT_FALSE(before.empty());
  auto dry = merge(MergeLinkScope::WithLinks, false, true);
  ASSERT_TRUE(dry) << dry.error().to_string();
  EXPECT_FALSE(events("branchMergeStartBegin").empty());
  ASSERT_TRUE(flush_stores(*repo_));
  const auto after = store_listing(folders);
  std::vector<std::string> changed;
  for (const auto& [path, entry] : after)
    if (!before.contains(path) || before.at(path) != entry) changed.push_back(path);
  for (const auto& [path, entry] : before)
    if (!after.contains(path)) changed.push_back(path + " (gone)");
  EXPECT_EQ(changed, std::vector<std::string>{});
  EXPECT_EQ(tree(), tree_before);
  EXPECT_EQ(staged_anchor_of(*repo_), std::nullopt);
}

// The children of the process tests, on the repository at QM_LINK_MERGE_ROOT with the
// loopback remote at QM_LINK_MERGE_REMOTE. "merge" merges with links (no commit) and is
// killed at the QM_LINK_MERGE_KILL_AT-th merge begin when set; "abort" aborts with links and
// is killed at the first write below the link folder QM_LINK_MERGE_KILL_AT when set. Both
// print "done <ok> <begins>" once the call returned and wait to be killed. "check" prints what
// a new process finds.
constexpr const char* kChildMode = "QM_LINK_MERGE_MODE";
constexpr const char* kChildRoot = "QM_LINK_MERGE_ROOT";
constexpr const char* kChildRemote = "QM_LINK_MERGE_REMOTE";
constexpr const char* kChildKillAt = "QM_LINK_MERGE_KILL_AT";

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n') c = '|';
  return text;
}

TEST(LinkMergeChild, Run) {
  const char* mode_text = std::getenv(kChildMode);
  if (!mode_text) GTEST_SKIP() << "runs as a child";
  const std::string mode = mode_text;
  const fs::path root = std::getenv(kChildRoot);
  const char* kill_at = std::getenv(kChildKillAt);
  set_three_way_diff(nullptr);
  install_three_way_diff();
  install_working_tree_realization();
  install_commit_core_steps();
  set_remote_connector(transport_remote_connector());
  auto opened = mode == "check" ? open_repository_instance(std::nullopt, root, OpenAccess::Read)
                                : open_repository_instance(repository_acquire_write_token(root),
                                                           root, OpenAccess::Write);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto repo = std::make_shared<Repository>(**opened);
  repo->filters = load_repository_filters(root);
  tr::ConnectOptions options;
  options.repository = repo->repository_id;
  auto connected = tr::connect(std::getenv(kChildRemote), options);
  ASSERT_TRUE(connected) << connected.error().to_string();
  repo->connection = ConnectionSlot::established(std::make_shared<TransportConnection>(*connected));

  if (mode == "check") {
    auto anchored = load_anchored_states(*repo);
    ASSERT_TRUE(anchored) << anchored.error().to_string();
    const SharedState working = anchored->staged ? anchored->staged : anchored->current;
    auto staged = load_staged_anchor(*repo);
    ASSERT_TRUE(staged);
    std::printf("staged %s\n", *staged && !storage::is_zero_hash(**staged) ? "set" : "none");
    std::printf("pending %d\n", instance_has_pending_state(*working) ? 1 : 0);
    auto entries = read_link_merge_state(*working, *repo);
    ASSERT_TRUE(entries);
    std::printf("entries %zu\n", entries->size());
    auto links = list_link_registry(*repo, *working);
    ASSERT_TRUE(links);
    for (const auto& e : *links) {
      const LinkRecordFields record = LinkRecordFields::of(e.record);
      SharedRepository l = linked_repository_handle(*repo, record.link_id);
      auto state = read_state_data(state_content_address(record.signature), *l);
      ASSERT_TRUE(state);
      std::string files;
      for (const char* name : {"a.txt", "b.txt"}) {
        auto node = resolve_state_path(name, **state, *l);
        ASSERT_TRUE(node);
        auto n = load_state_node(**state, *l, node->node);
        ASSERT_TRUE(n);
        auto content = read_immutable_data(*l, node_address(*n), state_block_read_options(*l));
        ASSERT_TRUE(content);
        files += " " + one_line(std::string(content->view()));
      }
      auto own = load_staged_anchor(*l);
      ASSERT_TRUE(own);
      std::printf("link %s%s linked-staged %s\n", e.path.c_str(), files.c_str(),
                  *own && !storage::is_zero_hash(**own) ? "set" : "none");
    }
    return;
  }

  test::CallEvents calls;
  int begins = 0;
  calls.on_event = [&](std::string_view name) {
    if (name != "branchMergeStartBegin") return;
    ++begins;
    if (mode == "merge" && kill_at && begins == std::atoi(kill_at)) ::raise(SIGKILL);
  };
  std::optional<io::IoSeam> seam;
  if (mode == "abort" && kill_at) {
    seam.emplace();
    const fs::path folder = root / kill_at;
    seam->fail_when([folder](const io::IoCall& call) -> std::optional<int> {
      if (call.op == io::IoOp::Rename && io::io_path_within(call.target, folder)) ::raise(SIGKILL);
      return std::nullopt;
    });
  }
  auto context = calls.context();
  context->globals.offline = 0;
  const bool ok = with_execution_context(context, [&] {
    if (mode == "abort") return static_cast<bool>(merge_abort(repo, {}, false));
    MergeStartOptions options;
    options.message = "merge";
    options.link_scope = MergeLinkScope::WithLinks;
    options.no_commit = true;
    options.repository = repo;
    options.source_branch = kSource;
    return static_cast<bool>(start_merge(options));
  });
  // What the call frame does when a changing call returns.
  const bool flushed = static_cast<bool>(flush_call_stores(*repo, true));
  std::printf("done %d %d\n", ok && flushed ? 1 : 0, begins);
  std::fflush(stdout);
  for (;;) ::pause();
}

class LinkMergeProcess : public LinkMerge {
 protected:
  fp::Command child(const std::string& mode, const char* kill_at = nullptr) {
    fp::Command cmd("/proc/self/exe");
    cmd.arg("--gtest_filter=LinkMergeChild.Run");
    cmd.arg("--gtest_brief=1");
    cmd.set_env(kChildMode, mode);
    cmd.set_env(kChildRoot, root().string());
    cmd.set_env(kChildRemote, remote_.address());
    if (kill_at) cmd.set_env(kChildKillAt, kill_at);
    cmd.stderr_mode = fp::Stdio::Null;
    return cmd;
  }
  // Runs `mode` in a child until it reports its call returned, or until it dies on its own
  // (killed at the seam): then it is killed with SIGKILL. Returns the report ("" when none).
  std::string run_killed(const std::string& mode, const char* kill_at = nullptr) {
    return testing_support::run_until_done_then_kill(child(mode, kill_at));
  }
  // What a new process finds: the check's lines.
  std::string check() {
    auto checked = fp::run(child("check"));
    EXPECT_TRUE(checked);
    if (!checked) return {};
    std::istringstream lines(checked->out);
    std::string found;
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("[")) found += line + "\n";
    return found;
  }
  // The parent's records are written; the children open the repository for writing.
  // This process lets go of the repository (its stores hold the folder's lock).
  void hand_over() {
    ASSERT_TRUE(flush_call_stores(*repo_, true));
    repo_.reset();
  }
};

// A merge killed between two links' checkpoints, resumed in a new process, ends as an
// uninterrupted merge of the same repository does; the abort of it, killed between two
// links, goes on in a new process and gives back the tree from before the merge.
TEST_F(LinkMergeProcess, KilledMergesAndAbortsGoOnInANewProcess) {
  const LinkedSide a = linked("la", 0x61, kLinkBase, kLinkTarget, kLinkSource);
  const LinkedSide b = linked("lb", 0x62, kLinkBase, kLinkTarget, kLinkSource);
  const LinkedSide c = linked("lc", 0x63, kLinkBase, kLinkTarget, kLinkSource);
  parent({a, b, c}, kParentBase, kParentTarget, kParentSource);
  const Files before = tree();
  hand_over();
  const std::string at_start = check();

  // Killed as the second link's merge begins: the first link's checkpoint is on disk.
  EXPECT_EQ(run_killed("merge", "2"), "");
  const std::string interrupted = check();
  EXPECT_NE(interrupted.find("pending 1\nentries 1\n"), std::string::npos) << interrupted;
  EXPECT_EQ(run_killed("merge"), "done 1 3\n");  // two links left, then the parent
  const std::string resumed = check();
  const Files tree_resumed = tree();
  EXPECT_NE(resumed.find("pending 1\nentries 3\n"), std::string::npos) << resumed;
  EXPECT_NE(resumed.find("link lb a target| b source| linked-staged set"), std::string::npos)
      << resumed;
  EXPECT_EQ(read_file(root() / "top.txt"), "top source\n");
  EXPECT_EQ(read_file(root() / "lb/b.txt"), "b source\n");

  // The abort killed at its second link (lb, after lc's checkpoint).
  EXPECT_EQ(run_killed("abort", "lb"), "");
  const std::string half = check();
  EXPECT_NE(half.find("pending 1\nentries 2\n"), std::string::npos) << half;
  EXPECT_NE(half.find("link lc a target| b| linked-staged none"), std::string::npos) << half;
  EXPECT_EQ(read_file(root() / "lc/b.txt"), "b\n");
  EXPECT_EQ(run_killed("abort"), "done 1 0\n");
  EXPECT_EQ(check(), at_start);
  EXPECT_EQ(tree(), before);

  // The same merge uninterrupted.
  EXPECT_EQ(run_killed("merge"), "done 1 4\n");
  EXPECT_EQ(check(), resumed);
  EXPECT_EQ(tree(), tree_resumed);
}

// A sync whose local and remote histories diverged merges the remote latest into the working
// copy; when both sides moved one link's pin away from the base the merge refuses with the link
// pin conflict, the sync fails with its merge context, and neither the anchor nor the branch
// head moves.
TEST_F(LinkMerge, ASyncOfDivergedPinsOfOneLinkStopsAtTheLinkPinConflict) {
  const LinkedSide lib = linked("lib", 0x61, kLinkBase, kLinkTarget, kLinkSource);
  const es::Hash base = commit_in(*repo_, rows_of(kParentBase), {}, 1, {{lib, lib.base}});
  const es::Hash local = commit_in(*repo_, rows_of(kParentTarget), base, 2, {{lib, lib.target}});
  const es::Hash remote = commit_in(*repo_, rows_of(kParentSource), base, 2, {{lib, lib.source}});
  ASSERT_TRUE(write_branch_head(*repo_, kMain, {}, local, false));  // moved since the last sync
  store_branch_last_sync(*repo_, kMain, base);
  ASSERT_TRUE(store_current_branch_anchor(*repo_, kMain));
  ASSERT_TRUE(store_current_anchor(*repo_, local));
  ASSERT_TRUE(clear_staged_anchor(*repo_));
  for (const auto& [path, content] : kParentTarget) write(path, content);
  for (const auto& [path, content] : kLinkTarget) write("lib/" + path, content);
  ASSERT_TRUE(remote_.seed_from(*repo_->immutable_store, {}, {}, repo_->repository_id, "project",
                                kMain, "main", remote));

  auto context = calls_.context();
  context->globals.offline = 0;
  auto synced = with_execution_context(context, [&] { return sync_revision(SyncArgs{}, repo_); });
  ASSERT_FALSE(synced);
  const std::string text = synced.error().to_string();
  EXPECT_NE(text.find("Synchronizing with local changes failed to merge with remote revision"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Link pin conflict at lib"), std::string::npos) << text;
  EXPECT_NE(text.find(es::hash_to_text(lib.source)), std::string::npos) << text;
  EXPECT_EQ(events("branchMergeStartBegin").size(), 1u);  // the sync's merge ran
  auto anchor = load_current_anchor(*repo_);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->revision, local);
  auto head = load_branch_head(*repo_, kMain);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, local);
  auto on_remote = remote_.branch(vorn::testing::partition_of(repo_->repository_id), kMain);
  ASSERT_TRUE(on_remote);
  EXPECT_EQ(on_remote->latest, remote);
}

}  // namespace
}  // namespace vorn::revision
