/*
 * Checks how a conflict resolution takes its route: a side goes straight to the port, while a
 * resolved file passes a check of its target and of the recorded merge, has its content written,
 * and then goes through a chain of resolve kinds until one accepts it. A fake port records the
 * calls in order and plays back scripted answers, and its root is a real temporary directory, so
 * file contents, modes and links are real. The order of steps matters throughout: a refusal at one
 * step must leave the later ones undone and the file as it was.
 */
#include "qm2-vorn-service/resolve_conflict.hpp"

#include <sys/stat.h>

#include <deque>
#include <optional>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace qm2::vorn_service {
namespace {

using vcs::ConflictResolution;
using vcs::VcsErrorKind;

// An internal error with the given text. The text matters, because the chain decides by it whether
// to try the next kind.
vcs::VcsErrorKind failure(std::string text) {
  return VcsErrorKind{VcsErrorKind::Internal{std::move(text)}};
}

// Records every call in order and answers the resolve kinds from a script.
struct FakeVorn : VornServicePort {
  testing_support::TempDir dir{"vorn"};
  std::vector<std::string> calls;
  bool merging = false;
  bool staged = true;
  std::optional<ActiveOp> active;
  // Answers for run_resolve, used from the front; once they are used up, every further resolve
  // succeeds.
  std::deque<std::expected<void, VcsErrorKind>> resolves;
  bool hook_held = false;
  std::filesystem::path root() override { return dir.path(); }
  std::string identity() override { return "id-2"; }
  std::expected<void, VcsErrorKind> resolve_with_side(const std::vector<std::string>& paths,
                                                      Side side) override {
    // Logs the side as its number, 0 for ours and 1 for theirs.
    calls.push_back("side " + paths.at(0) + " " + std::to_string(static_cast<int>(side)));
    return {};
  }
  std::expected<RecordedMerge, VcsErrorKind> recorded_merge() override {
    calls.push_back("branch-info");
    return RecordedMerge{staged, merging};
  }
  std::optional<ActiveOp> current_active_op() override { return active; }
  std::expected<void, VcsErrorKind> run_resolve(ResolveKind kind, const std::filesystem::path&,
                                                std::string_view identity,
                                                const std::vector<std::string>& paths,
                                                const vcs::CancelToken&) override {
    // Each resolve has to run while the operation is open, and with the identity this port
    // reports.
    EXPECT_TRUE(hook_held);
    EXPECT_EQ(identity, "id-2");
    calls.push_back(std::string(resolve_op_key(kind)) + " " + paths.at(0));
    if (resolves.empty()) return {};
    auto r = resolves.front();
    resolves.pop_front();
    return r;
  }
  std::expected<void, VcsErrorKind> load_changes() override {
    calls.push_back("load_changes");
    return {};
  }
  void notify_changes() override { calls.push_back("notify changes"); }
  std::shared_ptr<void> begin_operation() override {
    hook_held = true;
    // The pointer is null, but a shared_ptr made with a deleter still runs it when the last owner
    // lets go, so hook_held is true exactly as long as the caller keeps the result.
    return std::shared_ptr<void>(nullptr, [this](void*) { hook_held = false; });
  }
};

// A side needs neither the recorded merge nor a resolve kind, so the side call is the only one
// recorded.
TEST(VornResolveConflict, SidesGoStraightToTheSideResolution) {
  FakeVorn v;
  ASSERT_TRUE(vorn_resolve_conflict(v, "a.psd", {ConflictResolution::Kind::Ours, {}}, {}));
  ASSERT_TRUE(vorn_resolve_conflict(v, "a.psd", {ConflictResolution::Kind::Theirs, {}}, {}));
  EXPECT_EQ(v.calls, (std::vector<std::string>{"side a.psd 0", "side a.psd 1"}));
}

// Each row gives the recorded state, the scripted answers and the kinds expected to be tried. With
// the merge flag the chain is merge then cherry-pick, without it cherry-pick then revert. An
// active revert is tried alone, even with the merge flag set.
TEST(VornResolveConflict, ChainTable) {
  struct Case {
    bool merging;
    std::optional<ActiveOp> active;
    std::vector<std::expected<void, VcsErrorKind>> answers;
    std::vector<std::string> resolves;
    bool ok;
  };
  // The one answer that moves the chain on to its next kind; the other error ends it at once, as
  // the fifth row shows.
  const auto invalid = std::unexpected(failure("Invalid merge type"));
  const auto other = std::unexpected(failure("disk on fire"));
  const Case cases[] = {
      {true, std::nullopt, {{}}, {"merge-resolve"}, true},
      {true,
       ActiveOp{ActiveOp::Kind::Merge, "feature", "main"},
       {invalid, invalid},
       {"merge-resolve", "cherry-pick-resolve"},
       false},
      {true, std::nullopt, {invalid, {}}, {"merge-resolve", "cherry-pick-resolve"}, true},
      {false, ActiveOp{}, {invalid, {}}, {"cherry-pick-resolve", "revert-resolve"}, true},
      {false, std::nullopt, {other}, {"cherry-pick-resolve"}, false},
      {true, ActiveOp{ActiveOp::Kind::Revert, "r1", "undo"}, {invalid}, {"revert-resolve"}, false},
  };
  for (const auto& c : cases) {
    FakeVorn v;
    v.merging = c.merging;
    v.active = c.active;
    v.resolves.assign(c.answers.begin(), c.answers.end());
    auto r = vorn_resolve_conflict(v, "a.psd", {ConflictResolution::Kind::Resolved, {}}, {});
    EXPECT_EQ(r.has_value(), c.ok);
    std::vector<std::string> want = {"branch-info"};
    for (const auto& k : c.resolves) want.push_back(k + " a.psd");
    // Changes are reloaded and announced after a success only, in that order. The operation is
    // closed in either case.
    if (c.ok) {
      want.push_back("load_changes");
      want.push_back("notify changes");
    }
    EXPECT_EQ(v.calls, want);
    EXPECT_FALSE(v.hook_held);
  }
}

TEST(VornResolveConflict, ContentIsWrittenAtTheRootOrAnAbsolutePathInsideIt) {
  FakeVorn v;
  ASSERT_TRUE(
      vorn_resolve_conflict(v, "doc.txt", {ConflictResolution::Kind::Resolved, "mine"}, {}));
  EXPECT_EQ(v.dir.read("doc.txt"), "mine");
  v.dir.write("sub/x.txt", "old");
  ::chmod((v.dir.path() / "sub/x.txt").c_str(), 0750);
  const auto abs = (v.dir.path() / "sub/x.txt").string();
  // Empty content is still content: the file is emptied, not left alone as it would be without a
  // value.
  ASSERT_TRUE(vorn_resolve_conflict(v, abs, {ConflictResolution::Kind::Resolved, ""}, {}));
  EXPECT_EQ(v.dir.read("sub/x.txt"), "");
  struct stat st {};
  ASSERT_EQ(::stat(abs.c_str(), &st), 0);
  // The 0750 set above has to survive the write.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(testing_support::leftover_temporaries(v.dir.path()), std::vector<std::string>{});
  // No merge flag: the cherry-pick kind comes first; the path goes on as passed.
  EXPECT_EQ(v.calls.at(v.calls.size() - 3), "cherry-pick-resolve " + abs);
  // A write that fails runs nothing else.
  v.calls.clear();
  auto r =
      vorn_resolve_conflict(v, "missing/dir/x.txt", {ConflictResolution::Kind::Resolved, "x"}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(vcs::display_vcs_error(r.error()).starts_with("write resolved content: "));
  EXPECT_TRUE(v.calls.empty());
}

// Nothing staged (another window aborted the merge): refused before the content is written.
TEST(VornResolveConflict, WithoutAStagedStateNothingIsWritten) {
  // Refused alike with and without content, and the conflict markers stay in the file.
  for (const bool with_content : {true, false}) {
    FakeVorn v;
    v.staged = false;
    v.dir.write("doc.txt", "<<<<<<< mine\n");
    std::optional<std::string> content;
    if (with_content) content = "mine";
    auto r = vorn_resolve_conflict(v, "doc.txt", {ConflictResolution::Kind::Resolved, content}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(vcs::display_vcs_error(r.error()), "No merge is in progress");
    EXPECT_EQ(v.dir.read("doc.txt"), "<<<<<<< mine\n");
    EXPECT_EQ(v.calls, std::vector<std::string>{"branch-info"});
  }
}

// A resolve that refuses after the content was written puts the file back as it was (its mode
// too), or takes away the one it made, while the operation's hook is still held.
TEST(VornResolveConflict, AResolveThatRefusesPutsTheFileBack) {
  for (const bool existed : {true, false}) {
    // Looks at the file at the moment the operation is released, which tells a restore made under
    // the hook from one made just after it. A dash stands for no file.
    struct Watching : FakeVorn {
      std::optional<std::string> seen_after;  // the file as the hook's release finds it
      std::shared_ptr<void> begin_operation() override {
        hook_held = true;
        return std::shared_ptr<void>(nullptr, [this](void*) {
          hook_held = false;
          std::error_code ec;
          seen_after = std::filesystem::exists(dir.path() / "doc.txt", ec) ? dir.read("doc.txt")
                                                                           : std::string("-");
        });
      }
    } v;
    if (existed) {
      v.dir.write("doc.txt", "<<<<<<< mine\n");
      ::chmod((v.dir.path() / "doc.txt").c_str(), 0740);
    }
    // Not the text that moves the chain on, so this single answer ends it.
    v.resolves.push_back(std::unexpected(failure("No conflict to resolve")));
    auto r = vorn_resolve_conflict(v, "doc.txt", {ConflictResolution::Kind::Resolved, "mine"}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(vcs::display_vcs_error(r.error()), "No conflict to resolve");
    const std::string before = existed ? "<<<<<<< mine\n" : "-";
    EXPECT_EQ(v.seen_after, before) << existed;
    if (existed) {
      EXPECT_EQ(v.dir.read("doc.txt"), before);
      struct stat st {};
      ASSERT_EQ(::stat((v.dir.path() / "doc.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0740u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(v.dir.path() / "doc.txt"));
    }
    EXPECT_EQ(testing_support::leftover_temporaries(v.dir.path()), std::vector<std::string>{});
  }
}

TEST(VornResolveConflict, ContentNeverLandsOutsideTheProjectOrThroughALink) {
  FakeVorn v;
  testing_support::TempDir outside{"outside"};
  outside.write("victim.txt", "keep");
  std::filesystem::create_directory_symlink(outside.path(), v.dir.path() / "linked");
  std::filesystem::create_symlink(outside.path() / "victim.txt", v.dir.path() / "file-link");
  // The same outside file by absolute path, by climbing out of the root, through a linked
  // directory and through a linked file, then the root itself and an empty path.
  const std::string refused[] = {
      (outside.path() / "victim.txt").string(),
      "../" + outside.path().filename().string() + "/victim.txt",
      "linked/victim.txt",
      "file-link",
      (v.dir.path() / "linked/victim.txt").string(),
      v.dir.path().string(),
      "",
  };
  for (const auto& path : refused) {
    auto r = vorn_resolve_conflict(v, path, {ConflictResolution::Kind::Resolved, "evil"}, {});
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(vcs::display_vcs_error(r.error()).starts_with("write resolved content: "));
  }
  EXPECT_EQ(outside.read("victim.txt"), "keep");
  // The link must still be a link, not replaced by a plain file with the new content.
  EXPECT_TRUE(std::filesystem::is_symlink(v.dir.path() / "file-link"));
  EXPECT_TRUE(v.calls.empty());
  // The root reached through a link of its own is the same project.
  testing_support::TempDir aliases{"alias"};
  // Its root() is a link to the real directory, so a path spelled through that link has to count
  // as inside the project, although links below the root are refused.
  struct Aliased : FakeVorn {
    std::filesystem::path alias;
    std::filesystem::path root() override { return alias; }
  } a;
  a.alias = aliases.path() / "root";
  std::filesystem::create_directory_symlink(a.dir.path(), a.alias);
  ASSERT_TRUE(vorn_resolve_conflict(a, (a.alias / "doc.txt").string(),
                                    {ConflictResolution::Kind::Resolved, "via alias"}, {}));
  EXPECT_EQ(a.dir.read("doc.txt"), "via alias");
}

}  // namespace
}  // namespace qm2::vorn_service
