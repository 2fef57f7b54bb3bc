#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "access_support.hpp"
#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "layer_toml_support.hpp"
#include "log_records.hpp"
#include "own_global_path.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/commit/commit_pipeline.hpp"
#include "vorn-revision/commit/pipeline_anchors.hpp"
#include "vorn-revision/commit/pipeline_metadata_events.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/layer/layer_commit.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/merge_carry/merge_carry.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-storage/mutable_store.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
using testing_support::TempDir;

// Makes a recognisable hash by repeating one byte. Such a value names no state written here, so it
// suits places where hashes are compared or passed through, not places where read() would load it.
es::Hash filled(std::uint8_t b) {
  es::Hash h;
  h.bytes.fill(b);
  return h;
}

// Builds options by position: message, link, layer, messages by layer path, stats. A layer without
// a link needs std::nullopt in second place, since a bare second string would select a link.
CommitOptions msg(std::string message, std::optional<std::string> link = std::nullopt,
                  std::optional<std::string> layer = std::nullopt,
                  std::map<std::string, std::string> layer_messages = {}, bool stats = false) {
  CommitOptions o;
  o.message = std::move(message);
  o.link = std::move(link);
  o.layer = std::move(layer);
  o.layer_messages = std::move(layer_messages);
  o.stats = stats;
  return o;
}

struct CommitDriver : ::testing::Test {
  test::OwnGlobalPath global;
  TempDir tree;
  std::shared_ptr<Repository> repo;
  es::Hash current;
  // Taken from the current anchor in SetUp; the layer tests use the same id to look up the head in
  // the layer's own repository.
  RepositoryId branch{};
  test::LogRecords logs;

  // Guards order and events while a commit runs. Tests read both without it, after the call has
  // returned.
  std::mutex mu;
  std::vector<std::string> order;  // steps and events, as they happened
  // Event name and raw payload. The name also goes into order, so that list shows events
  // interleaved with steps, while this one lets a test look at the content.
  std::vector<std::pair<std::string, std::string>> events;
  CommitSteps steps;
  int write_outs = 0;

  void SetUp() override {
    auto made = test::make_disk_repository(tree.path());
    ASSERT_NE(made, nullptr);
    repo = std::make_shared<Repository>(*made);
    auto anchor = load_current_anchor(*repo);
    ASSERT_TRUE(anchor) << anchor.error().to_string();
    current = anchor->revision;
    branch = anchor->branch;

    // A write-out that stores the staged state as it stands as the revision.
    steps.write_out =
        [this](const CommitCoreInputs& in, const std::shared_ptr<storage::WriteTracker>&,
               const std::shared_ptr<FileMtimeQueue>&) -> std::expected<es::Hash, es::CommitError> {
      note("write-out");
      ++write_outs;
      {
        // stage() leaves the number at 0, so the real one is set here as the current state's
        // number plus one: current 4 gives 5. The block ends the write access before the state is
        // marked and serialised.
        auto d = in.staged->data.write();
        d->set_revision_number(state_revision_number(*in.current) + 1);
      }
      state_mark_modified(*in.staged);
      return es::with_context<es::CommitError>(write_revision_state(*in.staged, *in.repository),
                                               "writing revision");
    };
    steps.set_metadata = [this](const Repository&, const RepositoryId&, std::string_view message,
                                MetadataBytes base, const CommitMetadataEntries& entries)
        -> std::expected<std::shared_ptr<const MetadataBytes>, es::CommitError> {
      note("metadata");
      EXPECT_TRUE(metadata_set_text(base, "message", message));
      for (std::size_t i = 0; i < entries.keys.size(); ++i) {
        EXPECT_TRUE(metadata_set_text(base, entries.keys[i], entries.values[i]));
      }
      return std::make_shared<const MetadataBytes>(std::move(base));
    };
  }
  // Takes mu itself, and std::mutex is not recursive, so a caller that already holds mu must not
  // call this.
  void note(std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  }
  // Unwraps the result unchecked, so the hash must name a state that was really stored in the
  // fixture's repository.
  SharedState read(const es::Hash& hash) {
    return *read_state_data(state_content_address(hash), *repo);
  }
  // Creates missing parent folders and replaces existing content, which lets a test write the same
  // path again to model an edit.
  void write_file(const std::string& path, std::string_view content = "x") {
    fs::create_directories((tree.path() / path).parent_path());
    std::ofstream(tree.path() / path) << content;
  }
  // Stages `staged` (added files) with `dirty` (unstaged additions) on the current revision.
  es::Hash stage(const std::vector<std::string>& staged, const std::vector<std::string>& dirty = {},
                 const Repository* on = nullptr) {
    // Another repository object brings its own instance id and therefore its own staged anchor,
    // while the files still land in the one shared tree.
    const Repository& r = on ? *on : *repo;
    // Starts from a copy of the current revision's content and makes it that revision's child, so
    // files from earlier commits stay part of what is staged.
    auto s = read(current);
    {
      auto d = s->data.write();
      d->set_hash_at(StateData::kParentAt, current);
      d->set_revision_number(0);
    }
    for (const auto& p : staged) {
      write_file(p);
      // Node 0 is the root and the path is used as a single node name, so callers pass plain file
      // names without folders.
      test::add_node(*s, r, 0, p, node_flags::File | node_flags::StagedAdd);
    }
    for (const auto& p : dirty) {
      write_file(p);
      // An unstaged addition: dirty and added, not staged.
      test::add_node(*s, r, 0, p, node_flags::File | node_flags::Dirty | 0x40);
    }
    state_mark_modified(*s);
    auto hash = write_revision_state(*s, r);
    EXPECT_TRUE(hash);
    // Writing the state is not enough: the driver finds staged work through this anchor, and
    // without it an unforced commit ends in NothingStaged.
    EXPECT_TRUE(store_staged_anchor(r, *hash));
    return *hash;
  }
  // Gives a call its own context, so force or dry-run from one commit does not leak into the next.
  // The switches are integers there, hence the 1 and 0.
  std::shared_ptr<ExecutionContext> call(bool force = false, bool dry_run = false) {
    auto ctx = std::make_shared<ExecutionContext>();
    ctx->globals.force = force ? 1 : 0;
    ctx->globals.dry_run = dry_run ? 1 : 0;
    ctx->emit = [this](std::string_view name, std::string_view payload) {
      // Must come before the lock below, because note() locks the same mutex and would otherwise
      // block on itself.
      note(std::string(name));
      std::lock_guard lock(mu);
      events.emplace_back(std::string(name), std::string(payload));
    };
    return ctx;
  }
  // Runs the driver with the fixture's steps as they are at this moment, so a test may swap a step
  // between two commits. A null repository means the fixture's own; the metadata lists are empty.
  std::expected<es::Hash, es::CommitError> commit(CommitOptions options, bool force = false,
                                                  bool dry_run = false,
                                                  std::shared_ptr<Repository> on = nullptr) {
    SharedRepository r = on ? on : repo;
    return with_execution_context(call(force, dry_run), [&] {
      return commit_staged(options, r, CommitMetadataLists{}, steps);
    });
  }
  // Returns -1 when the path does not resolve, so a presence check compares with 0 instead of
  // looking at single flags.
  int flags_at(const es::Hash& state, std::string_view path) {
    auto s = read(state);
    auto found = resolve_state_path(path, *s, *repo);
    if (!found) return -1;
    return load_state_node(*s, *repo, found->node)->flags;
  }
  // The same lookup for a state that belongs to another repository, such as a layer's revision,
  // whose nodes and names must be resolved there.
  int flags_at_in(const Repository& r, const es::Hash& state, std::string_view path) {
    auto s = *read_state_data(state_content_address(state), r);
    auto found = resolve_state_path(path, *s, r);
    if (!found) return -1;
    return load_state_node(*s, r, found->node)->flags;
  }
  // The outer star drops the load result, leaving the optional: an empty value means there is no
  // staged anchor, which differs from a failed load.
  std::optional<es::Hash> staged_anchor() { return *load_staged_anchor(*repo); }
  // Stores in two stages: the encoded blob goes in as immutable content, then the mutable carry
  // key is pointed at its hash. The content comes first because the key needs its address.
  void put_carry(const MergeCarryBlob& blob) {
    auto bytes = blob.encode();
    auto address = write_immutable_content(*repo, bytes, 0);
    ASSERT_TRUE(address) << address.error().to_string();
    ASSERT_TRUE(repo->mutable_store->store(repo->partition(), merge_carry_key(), address->hash, 0));
  }
  // A failed lookup and a stored empty hash both come back as an empty hash, so a check that the
  // carry was consumed accepts either form.
  es::Hash carry_key_value() {
    auto v = repo->mutable_store->get(repo->partition(), merge_carry_key(), 0);
    return v ? *v : es::Hash{};
  }
  // Overwrites the layer file on disk. Changing a config object in a test has no effect on a
  // commit until this is called.
  void write_layers(const LayerConfig& config) {
    std::ofstream(layer_config_path(repo->worktree)) << *serialize_layer_config(config);
  }
};

TEST_F(CommitDriver, CommitsStagedFilesAndPutsTheDirtyOnesBack) {
  stage({"a.txt"}, {"later.txt"});
  auto out = commit(msg("first"));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(write_outs, 1);
  // Anchor and branch head are separate records, and a finished commit has to move both to the
  // returned hash.
  EXPECT_EQ(load_current_anchor(*repo)->revision, *out);
  EXPECT_EQ(*load_branch_head(*repo, branch), *out);
  // The revision holds the staged file, not the unstaged one.
  EXPECT_GE(flags_at(*out, "a.txt"), 0);
  EXPECT_EQ(flags_at(*out, "later.txt"), -1);
  // The unstaged file is dirty again on top of the new revision.
  auto staged = staged_anchor();
  ASSERT_TRUE(staged);
  // The leftover unstaged file needs a fresh staged state whose parent is the new revision; if it
  // still pointed at the old one, the next commit would build on an outdated base.
  EXPECT_EQ(state_data_copy(*read(*staged)).parent(), *out);
  EXPECT_EQ(flags_at(*staged, "later.txt") & node_flags::Dirty, node_flags::Dirty);
  EXPECT_EQ(logs.with("Collected 1 dirty paths").size(), 1u);
  // Steps and events in order: metadata built, written, the revision reported, then its
  // metadata.
  const std::vector<std::string> expected = {"metadata", "write-out", "revisionCommitRevision",
                                             "metadata"};
  EXPECT_EQ(order, expected);
  ASSERT_EQ(events.back().first, "metadata");
  EXPECT_EQ(events.back().second, R"({"key":"message","value":{"tagName":"string","data":"first"}})");
}

// The whole commit path on a real repository: edits staged by the stage operation from the
// root, committed by the driver over the installed commit core (not this fixture's stand-in
// write-out). Each revision holds exactly the files and sizes git records for the same tree,
// and the head moves once per commit, reported once.
TEST_F(CommitDriver, StagedEditsCommittedThroughTheCommitCoreEqualGit) {
  // The step table is shared by the process. It is copied before the install, the installed core
  // steps are taken into the fixture, and the copy is put back so that this test leaves the table
  // as it found it.
  const CommitSteps installed = commit_steps();
  install_commit_core_steps();
  steps = commit_steps();
  set_commit_steps(installed);
  // Runs git inside the tree. The identity comes from the environment, so committing does not
  // depend on the user's git settings. A failure is recorded without ending the test, and the
  // output collected so far is returned.
  auto git = [&](std::vector<std::string> args) {
    facilities::process::Command cmd("git");
    cmd.cwd = tree.path();
    cmd.set_env("GIT_AUTHOR_NAME", "t").set_env("GIT_AUTHOR_EMAIL", "t@example.invalid");
    cmd.set_env("GIT_COMMITTER_NAME", "t").set_env("GIT_COMMITTER_EMAIL", "t@example.invalid");
    for (auto& a : args) cmd.arg(std::move(a));
    auto out = facilities::process::run(cmd);
    EXPECT_TRUE(out && out->status.success()) << (out ? out->err : "git did not run");
    return out ? out->out : std::string();
  };
  // path -> size, as git records the tree after `git add -A` and a commit.
  auto git_sizes = [&] {
    git({"add", "-A"});
    // --allow-empty keeps this command from failing when the tree has not changed since git's last
    // commit.
    git({"commit", "-q", "--allow-empty", "-m", "x"});
    std::map<std::string, std::uint64_t> out;
    std::istringstream lines(git({"ls-tree", "-r", "-l", "HEAD"}));
    for (std::string line; std::getline(lines, line);) {
      // Lines look like "100644 blob <sha> 6<tab>readme.md". The part before the tab is split on
      // blanks, which also skips the padding before the size; the path is what follows the tab, so
      // blanks in it survive. Here the entry is readme.md -> 6.
      std::istringstream head(line.substr(0, line.find('\t')));
      std::string mode, type, sha;
      std::uint64_t size = 0;
      head >> mode >> type >> sha >> size;
      out[line.substr(line.find('\t') + 1)] = size;
    }
    return out;
  };
  // path -> size of every file node of a committed revision.
  auto revision_sizes = [&](const es::Hash& revision) {
    auto state = read(revision);
    std::map<std::string, std::uint64_t> out;
    // A std::function because the lambda calls itself for folders. ASSERT inside it leaves just
    // the current visit, not the test.
    std::function<void(std::uint32_t, const std::string&)> visit = [&](std::uint32_t id,
                                                                       const std::string& at) {
      auto node = load_state_node(*state, *repo, id);
      ASSERT_TRUE(node);
      auto cursor = ChildCursor::first(*state, *repo, id, *node);
      ASSERT_TRUE(cursor);
      // Stops both at the end of the children and on a read error; in the latter case the entries
      // not reached are missing from the map and the comparison with git shows it.
      for (auto next = cursor->next(); next && *next; next = cursor->next()) {
        // Children of the root get no leading slash, as in git's listing. Further down, "art/tex"
        // and "wall.png" give "art/tex/wall.png". Folders are walked but not entered in the map,
        // because git lists just files with -r.
        const std::string path =
            (at.empty() ? "" : at + "/") + *resolve_node_name(*state, *repo, (*next)->id);
        if ((*next)->node.flags & node_flags::File) {
          out[path] = (*next)->node.size;
        } else {
          visit((*next)->id, path);
        }
      }
    };
    visit(0, "");
    return out;
  };
  // Scans the tree from the root, stages what it finds and commits it. On failure the test is
  // marked failed and an empty hash comes back.
  auto stage_and_commit = [&](const std::string& message) -> es::Hash {
    // Loaded again for every round because the ignore files are written after the repository
    // object was made.
    repo->filters = load_repository_filters(tree.path());
    StageOptions scan;
    scan.scan = true;
    auto staged = with_execution_context(call(), [&] { return stage_files(repo, {""}, scan); });
    EXPECT_TRUE(staged) << staged.error().to_string();
    // Drops the events of the stage operation, so what remains afterwards belongs to the commit
    // alone.
    events.clear();
    auto out = commit(msg(message));
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? *out : es::Hash{};
  };

  // Both systems track one tree, so each must skip the other's folder: git leaves out .vorn, and
  // the revision leaves out .git. The two ignore files are ordinary content to git and therefore
  // must be in the revision too.
  git({"init", "-q"});
  write_file(".gitignore", ".vorn/\n.git/\n");
  write_file(".vornignore", ".git/\n");
  write_file("art/hero.png", std::string(300000, 'h'));  // stored in several fragments
  write_file("art/tex/wall.png", std::string(70000, 'w'));
  write_file("readme.md", "hello\n");
  write_file("docs/old.txt", "old\n");
  // A file without content must still appear with size 0; dropping it would make the two maps
  // differ.
  write_file("empty", "");
  const es::Hash first = stage_and_commit("first");
  EXPECT_EQ(*load_branch_head(*repo, branch), first);
  EXPECT_EQ(load_current_anchor(*repo)->revision, first);
  EXPECT_EQ(revision_sizes(first), git_sizes());

  // Modify, grow, delete a file and a folder, add a folder.
  write_file("art/hero.png", std::string(1000, 'H'));
  write_file("readme.md", "hello again\n");
  // This empties docs. Git does not record empty folders, and the revision map holds files only,
  // so the comparison does not depend on whether a docs node remains.
  fs::remove(tree.path() / "docs/old.txt");
  fs::remove_all(tree.path() / "art/tex");
  write_file("code/main.cpp", "int main() {}\n");
  const es::Hash second = stage_and_commit("second");
  EXPECT_EQ(*load_branch_head(*repo, branch), second);
  EXPECT_EQ(state_data_copy(*read(second)).parent(), first);
  EXPECT_EQ(revision_sizes(second), git_sizes());
  // The list was cleared just before the second commit, so the expected count is 1 and not 2.
  int reported = 0;
  for (const auto& [name, payload] : events) reported += name == "revisionCommitRevision";
  EXPECT_EQ(reported, 1);
}

TEST_F(CommitDriver, StandardMetadataWhenNoSetterIsInstalled) {
  // With no setter in the steps, the driver has to build the metadata itself from the options and
  // the lists passed below.
  steps.set_metadata = nullptr;
  stage({"a.txt"});
  auto out = with_execution_context(call(), [&] {
    return commit_staged(msg("standard"), repo, CommitMetadataLists{{"ticket"}, {"QM-7"}, {6}},
                         steps);
  });
  ASSERT_TRUE(out) << out.error().debug_string();
  std::vector<std::string> keys;
  for (const auto& [name, payload] : events) {
    if (name == "metadata") keys.push_back(nlohmann::json::parse(payload)["key"]);
  }
  // Checks that the keys are present, not their order: two come from the commit itself and one
  // from the caller's lists.
  for (const char* key : {"branch", "message", "ticket"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
  // The quotes are part of the search text, so the payload must contain message as a complete JSON
  // string and not merely as part of a longer word.
  const auto message = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.first == "metadata" && e.second.find("\"message\"") != std::string::npos;
  });
  ASSERT_NE(message, events.end());
  EXPECT_NE(message->second.find("standard"), std::string::npos);
}

TEST_F(CommitDriver, NothingStagedAndForce) {
  // The rows run in turn on one repository. The check at the end of the loop that the current
  // anchor has not moved also keeps the starting point the same for the next row.
  struct Row {
    const char* name;
    bool stage_same;  // a staged anchor naming the current revision
    bool force;
    bool refused;
  };
  const Row rows[] = {
      {"no staged anchor", false, false, true},
      {"staged anchor is the current revision", true, false, true},
      {"no staged anchor, forced", false, true, false},
      {"staged anchor is the current revision, forced", true, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Steps noted by an earlier row would otherwise break the check for an empty list.
    order.clear();
    ASSERT_TRUE(r.stage_same ? store_staged_anchor(*repo, current) : clear_staged_anchor(*repo));
    auto out = commit(msg("m"), r.force);
    if (r.refused) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind(), es::Kind::NothingStaged);
      EXPECT_TRUE(order.empty());  // nothing read, nothing written
    } else {
      ASSERT_TRUE(out) << out.error().to_string();
      // Forcing does not invent an empty revision: the answer is the current one, and the
      // write-out is not called.
      EXPECT_EQ(*out, current);
      EXPECT_EQ(write_outs, 0);
    }
    EXPECT_EQ(load_current_anchor(*repo)->revision, current);
  }
}

TEST_F(CommitDriver, ABadLayerFileIsLoggedAndTheCommitGoesOn) {
  fs::create_directories(repo->repository_folder());
  // The arrays are opened and not closed, so this cannot be parsed as TOML.
  std::ofstream(layer_config_path(repo->worktree)) << "layers = [[[";
  stage({"a.txt"});
  auto out = commit(msg("m"));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(logs.with("Ignoring unreadable layer configuration").size(), 1u);
}

TEST_F(CommitDriver, AMovedBranchHeadIsBranchAdvancedUnlessForced) {
  stage({"a.txt"});
  const es::Hash elsewhere = filled(0x66);
  // Moves the head while the instance's current anchor stays on the old revision, which is how a
  // commit by someone else on the same branch looks from here.
  ASSERT_TRUE(write_branch_head(*repo, branch, {}, elsewhere, false));
  auto out = commit(msg("m"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), es::Kind::BranchAdvanced);
  EXPECT_EQ(write_outs, 0);
  // Nothing is staged again in between, so the forced commit works with what the refusal left in
  // place.
  auto forced = commit(msg("m"), true);
  ASSERT_TRUE(forced) << forced.error().to_string();
  EXPECT_EQ(*load_branch_head(*repo, branch), *forced);
}

TEST_F(CommitDriver, DryRunWritesOutButMovesNothing) {
  // The hash is kept to show after the dry run that the staged anchor still names exactly this
  // state.
  const es::Hash staged = stage({"a.txt"}, {"later.txt"});
  write_file("carried.txt");
  put_carry({current, {}, {"carried.txt"}});
  auto out = commit(msg("m"), false, true);
  ASSERT_TRUE(out) << out.error().to_string();
  // A dry run goes through the write-out and reports a revision as usual; what it must leave alone
  // are the anchors and the carry key.
  EXPECT_EQ(write_outs, 1);
  EXPECT_EQ(load_current_anchor(*repo)->revision, current);
  EXPECT_EQ(staged_anchor(), staged);
  EXPECT_NE(carry_key_value(), es::Hash{});  // the carry waits for the real commit
  EXPECT_EQ(std::count(order.begin(), order.end(), "revisionCommitRevision"), 1);
}

TEST_F(CommitDriver, MergeCarryPathsBecomeDirtyAfterTheCommit) {
  stage({"a.txt"});
  write_file("carried.txt");
  // Beside a real file the list has a path that climbs out of the tree and an empty one. Neither
  // may make the commit fail.
  put_carry({current, {}, {"carried.txt", "../outside", ""}});
  auto out = commit(msg("m"));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(carry_key_value(), es::Hash{});  // consumed
  auto staged = staged_anchor();
  ASSERT_TRUE(staged);
  EXPECT_EQ(flags_at(*staged, "carried.txt") & node_flags::Dirty, node_flags::Dirty);
}

TEST_F(CommitDriver, LinkDispatchAndLayersThatAreNotThere) {
  std::vector<std::string> calls;
  // Records its arguments and returns a fixed hash, so the test can tell that the driver passes
  // link, message and stats on and hands the result back unchanged.
  steps.commit_links = [&](std::string_view message, std::string_view link, const SharedRepository&,
                           const CommitMetadataLists&,
                           bool stats) -> std::expected<es::Hash, es::CommitError> {
    calls.push_back("link " + std::string(link) + " " + std::string(message) +
                    (stats ? " stats" : ""));
    return filled(0x11);
  };
  // Link and layer are both given, and the link wins: one link call is recorded and the layer is
  // not reported as missing. Nothing needs to be staged for that.
  auto both = commit(msg("m", "libs/core", "art", {}, true));
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, filled(0x11));
  EXPECT_EQ(calls, std::vector<std::string>{"link libs/core m stats"});
  // This fixture writes no layer file, so no path can be a layer, and the refusal comes before the
  // write-out.
  auto not_layer = commit(msg("m", std::nullopt, "art"));
  ASSERT_FALSE(not_layer);
  EXPECT_EQ(not_layer.error().kind(), es::Kind::NotALayer);
  EXPECT_NE(not_layer.error().to_string().find("Path is not a layer: art"), std::string::npos);
  EXPECT_EQ(write_outs, 0);
}

// The installed commit core carries the link commit: the commit call reaches it and it
// refuses what it finds, instead of a missing step.
TEST_F(CommitDriver, TheCommitCoreInstallsTheLinkCommit) {
  install_commit_core_steps();
  ASSERT_TRUE(commit_steps().commit_links);
  auto none = with_execution_context(call(), [&] {
    return commit_revision(msg("m", "lib"), repo, CommitCallFrame{"vorn::revision::commit"},
                           CommitMetadataLists{});
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), es::Kind::NothingStaged);
  // With something staged the call gets past NothingStaged and looks at the path itself, which is
  // a plain file and is refused as such.
  stage({"plain.txt"});
  auto not_link = with_execution_context(call(), [&] {
    return commit_revision(msg("m", "plain.txt"), repo, CommitCallFrame{"vorn::revision::commit"},
                           CommitMetadataLists{});
  });
  ASSERT_FALSE(not_link);
  EXPECT_EQ(not_link.error().to_string(), "Path is not a link: plain.txt");
}

// A layer "art" whose repository shares the instance's stores, with one file staged.
struct LayerCommits : CommitDriver {
  RepositoryId layer_id{};
  SharedRepository layer_repo;
  es::Hash layer_current, layer_staged;
  LayerConfig config;

  void SetUp() override {
    // Has to run first: the linked repository is opened from repo, and the layer file is written
    // below its worktree.
    CommitDriver::SetUp();
    layer_id.fill(0x12);
    layer_repo = open_linked_repository(repo, layer_id);
    auto base = new_empty_state();
    test::add_node(*base, *layer_repo, 0, "old.png", node_flags::File);
    // The layer's current revision holds one committed file. It is written before the staged state
    // because that one is read from it and names it as parent.
    layer_current = *write_revision_state(*base, *layer_repo);
    auto s = *read_state_data(state_content_address(layer_current), *layer_repo);
    {
      auto d = s->data.write();
      d->set_hash_at(StateData::kParentAt, layer_current);
    }
    test::add_node(*s, *layer_repo, 0, "tex.png", node_flags::File | node_flags::StagedAdd);
    state_mark_modified(*s);
    layer_staged = *write_revision_state(*s, *layer_repo);
    Layer art;
    art.target_path = "art";
    art.source_path = "";
    art.repository = layer_id;
    art.current = layer_current.bytes;
    art.staged = layer_staged.bytes;
    // Copied from art, so it shares the repository id and the current revision. With an empty
    // staged hash it must come out of a commit unchanged, which shows that the driver tells layers
    // apart by their record and not by repository.
    Layer audio = art;  // nothing staged
    audio.target_path = "audio";
    audio.staged = {};
    config.layers = {art, audio};
    write_layers(config);
  }
  std::string layer_file() { return test::file_bytes(layer_config_path(repo->worktree)); }
  std::string python_reads() {
    return test::python_reads_layers(layer_config_path(repo->worktree));
  }
  static std::string hex8(const es::Hash& h) { return test::hex8(h); }
};

TEST_F(LayerCommits, SingleLayerCommitWithItsOwnMessage) {
  // The last argument maps a layer's target path to its own message; "m" is the general one.
  auto out = commit(msg("m", std::nullopt, "art", {{"art", "art message"}}));
  ASSERT_TRUE(out) << out.error().to_string();
  // For each layer the text gives path, current and staged. Art now has the new revision and its
  // staged part is back to zeros, while audio still shows the old revision.
  EXPECT_EQ(python_reads(),
            "art:" + hex8(*out) + ":00000000 audio:" + hex8(layer_current) + ":00000000\n");
  EXPECT_EQ(*load_branch_head(*layer_repo, branch), *out);
  EXPECT_EQ(load_current_anchor(*repo)->revision, current);  // the instance did not move
  ASSERT_FALSE(events.empty());
  // The last event has to carry the layer's repository id in hex, so that a listener can tell this
  // commit from one of the instance itself.
  EXPECT_NE(events.back().second.find(facilities::text::hex_encode(layer_id)), std::string::npos);
  EXPECT_GE(flags_at_in(*layer_repo, *out, "tex.png"), 0);

  // Committed: nothing staged any more.
  auto again = commit(msg("m", std::nullopt, "art"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), es::Kind::NothingStaged);
}

TEST_F(LayerCommits, MainCommitWithOnlyLayerChangesCommitsTheLayers) {
  auto out = commit(msg("m"));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, current);  // the instance had nothing staged
  EXPECT_EQ(write_outs, 1);  // the layer only
  auto record = *load_instance_layer_config(*repo);
  // The record must follow the commit: current moves on and staged becomes empty. If staged kept
  // its value, the next commit would take the same changes up again.
  EXPECT_NE(record.layers[0].current, layer_current.bytes);
  EXPECT_EQ(record.layers[0].staged, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(record.layers[1], config.layers[1]);
}

TEST_F(LayerCommits, DryRunLeavesTheLayerFileByteIdentical) {
  const std::string before = layer_file();
  auto single = commit(msg("m", std::nullopt, "art"), false, true);
  ASSERT_TRUE(single) << single.error().to_string();
  // Works after the first dry run because that one left the record alone, so art still counts as
  // staged. Two runs with one layer each give the two write-outs and two reports checked below.
  auto main = commit(msg("m"), false, true);
  ASSERT_TRUE(main) << main.error().to_string();
  EXPECT_EQ(layer_file(), before);
  EXPECT_EQ(write_outs, 2);
  EXPECT_EQ(std::count(order.begin(), order.end(), "revisionCommitRevision"), 2);
}

TEST_F(LayerCommits, AHeadMovedByAnotherInstanceIsNotOverwritten) {
  // Another instance committed the layer on this branch after our record was written.
  ASSERT_TRUE(write_branch_head(*layer_repo, branch, {}, filled(0x99), false));
  auto out = commit(msg("m"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), es::Kind::BranchAdvanced);
  EXPECT_EQ(*load_branch_head(*layer_repo, branch), filled(0x99));
  // Compares the complete record with the one written in SetUp, so a half-applied update, such as
  // a cleared staged hash, would be noticed.
  EXPECT_EQ(*load_instance_layer_config(*repo), config);  // record unchanged

  auto forced = commit(msg("m"), true);
  ASSERT_TRUE(forced) << forced.error().to_string();
  EXPECT_NE(*load_branch_head(*layer_repo, branch), filled(0x99));
}

TEST_F(LayerCommits, ForcedLayerWithNothingToCommitIsCleared) {
  // A layer whose staged state is its current one: handed to the core only when forced.
  config.layers[0].staged = config.layers[0].current;
  // SetUp has already written the file with a different staged hash, so the change must go to disk
  // again before the commit reads it.
  write_layers(config);
  steps.write_out =
      [](const CommitCoreInputs&, const std::shared_ptr<storage::WriteTracker>&,
         const std::shared_ptr<FileMtimeQueue>&) -> std::expected<es::Hash, es::CommitError> {
    return std::unexpected(es::CommitError::make(es::kinds::NothingStaged{}));
  };
  auto out = commit(msg("m"), true);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(load_instance_layer_config(*repo)->layers[0].staged, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(logs.with("Layer at art had nothing to commit, clearing its staged state").size(), 1u);
}

TEST_F(CommitDriver, AnUnreadableStagedAnchorFailsEvenForced) {
  // The seam below fails a whole group of the store's index, and the instance id is random:
  // take an id whose staged anchor lies in a group apart from the current ones.
  const auto group_of = [](const char* id, const InstanceId& instance) {
    return metadata_address_for_id(id, instance).bytes[0];
  };
  auto chosen = std::make_shared<Repository>(*repo);
  // Tries ids made of one repeated byte and stops at the first whose staged anchor shares its
  // group with neither the current anchor nor the branch anchor.
  for (int b = 0; b < 256; ++b) {
    chosen->instance_id.bytes.fill(static_cast<std::uint8_t>(b));
    const auto staged = group_of("anchor-staged", chosen->instance_id);
    if (staged != group_of("anchor-current", chosen->instance_id) &&
        staged != group_of("anchor-current-branch", chosen->instance_id)) {
      break;
    }
  }
  // Anchors are stored by instance id, so the newly chosen id has none. Both must exist before the
  // staged anchor is read, or the commit would fail for another reason.
  ASSERT_TRUE(store_current_branch_anchor(*chosen, branch));
  ASSERT_TRUE(store_current_anchor(*chosen, current));
  repo = chosen;
  stage({"a.txt"});
  // Pushes the entries to disk and then opens the store anew, so the anchor has to be read from a
  // file, where the seam can make it fail, and is not served from memory.
  ASSERT_TRUE(flush_stores(*repo));
  // Root and options come from the store itself, so both are taken before it is released.
  auto root = *repo->mutable_store->root();
  auto options = repo->mutable_store->options();
  repo->mutable_store.reset();
  repo->mutable_store = *storage::LocalMutableStore::open(root.parent_path(), options);
  char hex[8];
  // Two digits with a leading zero, as the folder is named: byte 0x0a gives "0a" and the group
  // "/index/0a/". The slashes on both sides keep the text from matching part of another name.
  std::snprintf(hex, sizeof hex, "%02x",
                metadata_address_for_id("anchor-staged", repo->instance_id).bytes[0]);
  const std::string group = "/index/" + std::string(hex) + "/";
  char current_hex[8];
  std::snprintf(current_hex, sizeof current_hex, "%02x",
                metadata_address_for_id("anchor-current", repo->instance_id).bytes[0]);
  // Stops here if the search ended without separating the staged anchor from the current one;
  // otherwise the injected error would hit the wrong read.
  ASSERT_NE(std::string(hex), std::string(current_hex));
  for (bool force : {false, true}) {
    io::IoSeam seam;
    // Fails just the opening of files for reading in the chosen group below this store; an empty
    // result lets other calls through. The generic path form has forward slashes on every
    // platform, which the group text relies on.
    seam.fail_when(
        [store = root.generic_string(), group](const io::IoCall& c) -> std::optional<int> {
          const std::string path = c.path.generic_string();
          if (c.op == io::IoOp::OpenRead && path.starts_with(store) &&
              path.find(group) != std::string::npos) {
            return EIO;
          }
          return std::nullopt;
        });
    auto out = commit(msg("m"), force);
    ASSERT_FALSE(out) << force;
    // Unreadable is not the same as absent. Treated as absent, the commit would end in
    // NothingStaged, or with force succeed on the current revision and hide the staged work.
    EXPECT_NE(out.error().kind(), es::Kind::NothingStaged);
    EXPECT_NE(out.error().debug_string().find("Failed to deserialize staged anchor"),
              std::string::npos);
  }
  EXPECT_EQ(write_outs, 0);
}

TEST_F(CommitDriver, TwoInstancesOnOneBranchOneWins) {
  // A copy with another instance id: it shares stores, tree and branch with the first but has its
  // own anchors, which therefore have to be written before it can stage.
  auto other = std::make_shared<Repository>(*repo);
  other->instance_id.bytes.fill(0xEE);
  ASSERT_TRUE(store_current_branch_anchor(*other, branch));
  ASSERT_TRUE(store_current_anchor(*other, current));
  stage({"mine.txt"});
  // Both staged states have the same parent, since stage() builds on the revision the fixture
  // started from.
  stage({"theirs.txt"}, {}, other.get());
  auto first = commit(msg("mine"));
  ASSERT_TRUE(first) << first.error().to_string();
  // The first commit has moved the head, while this instance's current anchor still names the old
  // revision. That mismatch is what refuses it, and its anchor must stay where it was.
  auto second = commit(msg("theirs"), false, false, other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), es::Kind::BranchAdvanced);
  EXPECT_EQ(*load_branch_head(*repo, branch), *first);
  EXPECT_EQ(load_current_anchor(*other)->revision, current);
}

}  // namespace
}  // namespace vorn::revision
