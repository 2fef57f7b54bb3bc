/*
 * Checks the planning behind sparse checkout: judging an action, turning folder lists into
 * patterns, telling file targets from folders, and choosing the folders that stay when some are
 * removed. One test feeds translated patterns to a real git and looks at the files on disk; the
 * others compare computed results without running it. Where folder structure matters, model_of
 * builds a small tree whose entries decide the outcome.
 */
#include "qm2-git-service/sparse.hpp"

#include <gtest/gtest.h>

#include "git_fixture.hpp"

namespace qm2::git_service {
namespace {

using git::SparseMode;
using Patterns = std::vector<std::string>;
using Paths = std::vector<std::filesystem::path>;

TEST(AssessSparseAction, ConeSafetyProtectedAndPending) {
  const SparseAction make{SparseAction::Kind::MakeSparse,
                          {"A", ".qm", ".qm/settings.toml", ".qmx"}};
  std::vector<TreeNode> changes;
  auto change = [&](std::string p, git::GitEntryKind k) {
    TreeNode n;
    n.path = p;
    n.kind = k;
    changes.push_back(n);
  };
  // Only A/x.txt counts as pending in A: the entry for the folder itself and the submodule are
  // passed over, and AB/x.txt merely begins with the same letter.
  change("A", git::GitEntryKind::Directory);
  change("A/x.txt", git::GitEntryKind::File);
  change("AB/x.txt", git::GitEntryKind::File);
  change("A/sub", git::GitEntryKind::Submodule);
  // The third flag marks .qm/settings.toml as a file, which a cone cannot hold, so the result is
  // would_violate; with all flags false the same targets are safe. .qmx is not protected, since
  // only .qm itself and paths below it count.
  const auto r =
      assess_sparse_action(make, SparseMode::cone, {false, false, true, false}, &changes);
  EXPECT_EQ(r.cone_safety, ConeSafety::would_violate);
  EXPECT_EQ(r.protected_paths_in_target, (Paths{".qm", ".qm/settings.toml"}));
  EXPECT_EQ(r.pending_changes_in_target, (Paths{"A/x.txt"}));
  EXPECT_EQ(assess_sparse_action(make, SparseMode::cone, {false, false, false, false}, nullptr)
                .cone_safety,
            ConeSafety::safe);
  EXPECT_EQ(
      assess_sparse_action({SparseAction::Kind::DisableAll, {}}, SparseMode::noncone, {}, nullptr)
          .cone_safety,
      ConeSafety::already_non_cone);
  const auto download = assess_sparse_action({SparseAction::Kind::Download, {".qm"}},
                                             SparseMode::cone, {false}, &changes);
  EXPECT_TRUE(download.protected_paths_in_target.empty());
  EXPECT_EQ(cone_safety_text(ConeSafety::would_violate), "would_violate");
}

TEST(SparsePatterns, ConeTranslationExcludeAndInclude) {
  EXPECT_EQ(cone_to_noncone_patterns({}), (Patterns{"/*", "!/*/"}));
  // In order: everything at the root, minus the folders there, then what lies directly in A, minus
  // its folders, and last A/B whole. Later patterns override earlier ones, so a parent has to come
  // before its child.
  EXPECT_EQ(cone_to_noncone_patterns({"A/B/"}),
            (Patterns{"/*", "!/*/", "/A/*", "!/A/*/", "/A/B/"}));
  EXPECT_EQ(cone_to_noncone_patterns({"/A"}), (Patterns{"/*", "!/*/", "/A/"}));
  EXPECT_EQ(exclude_sparse_paths(SparseMode::disabled, {}, {"A"}, {false}),
            (Patterns{"/*", "!/A/"}));
  // Patterns at or below A, negated ones too, are dropped before !/A/ goes on the end; /Z/ is
  // untouched.
  EXPECT_EQ(exclude_sparse_paths(SparseMode::noncone, {"/*", "/A/", "/A/B/", "!/A/B/C/", "/Z/"},
                                 {"A"}, {false}),
            (Patterns{"/*", "/Z/", "!/A/"}));
  EXPECT_EQ(include_sparse_paths(SparseMode::disabled, {}, {"A/f"}, {true}),
            (Patterns{"/*", "!/*/", "/A/f"}));
  EXPECT_EQ(include_sparse_paths(SparseMode::noncone, {"/A/f", "/B/"}, {"A/f"}, {true}),
            (Patterns{"/B/", "/A/f"}));
  // Including A takes out both its exclusion and the narrower /A/x/. "extra" has no flag in the
  // list, and no pattern is expected for it.
  EXPECT_EQ(
      include_sparse_paths(SparseMode::noncone, {"/*", "!/A/", "/A/x/"}, {"A", "extra"}, {false}),
      (Patterns{"/*", "/A/"}));
  EXPECT_EQ(distinct_parent_folders({"A/x", "A/y", "B/z", "root.txt"}),
            (std::vector<std::string>{"A", "B"}));
}

// git applies the translated patterns as the cone definition did.
TEST(SparsePatterns, GitChecksOutTheSameFilesFromTheTranslation) {
  git::test::Repo repo;
  for (const char* f : {"top.txt", "A/a.txt", "A/B/b.txt", "A/C/c.txt", "D/d.txt"})
    repo.dir.write(f, f);
  git::test::git(repo.path(), {"add", "."});
  git::test::git(repo.path(), {"commit", "-q", "-m", "tree"});
  // The patterns go in on stdin, one per line, and --no-cone keeps git from reading them as cone
  // folders.
  git::test::git(repo.path(), {"sparse-checkout", "set", "--no-cone", "--stdin"}, [] {
    std::string s;
    for (const auto& p : cone_to_noncone_patterns({"A/B"})) s += p + "\n";
    return s;
  }());
  auto present = [&](const char* f) { return std::filesystem::exists(repo.path() / f); };
  EXPECT_TRUE(present("top.txt"));
  EXPECT_TRUE(present("A/a.txt"));
  EXPECT_TRUE(present("A/B/b.txt"));
  EXPECT_FALSE(present("A/C/c.txt"));
  EXPECT_FALSE(present("D/d.txt"));
}

// A model of the folders (and files) given, as the tree listing builds it.
ArenaTree model_of(const std::vector<std::pair<std::string, bool>>& entries) {
  std::vector<vcs::TreeEntry> list;
  for (const auto& [path, folder] : entries) {
    vcs::TreeEntry e;
    e.path = path;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    e.name = path.substr(path.rfind('/') + 1);
    e.kind = folder ? git::GitEntryKind::Directory : git::GitEntryKind::File;
    list.push_back(e);
  }
  return vcs::from_entries(std::move(list));
}

TEST(ClassifySparseTargets, ModelNodeFirstThenTheExtensionRule) {
  const Paths targets = {"Art",      ".gitattributes", "hero.psd",     "notes.",
                         "Docs.old", "a/..",           "Levels\\x.map"};
  // With no model the last part of the path decides: a dot after the first character means a file
  // (true), even a trailing one as in "notes.", while .gitattributes and .. count as folders.
  EXPECT_EQ(classify_sparse_targets(nullptr, targets),
            (std::vector<bool>{false, false, true, true, true, false, true}));
  const auto model = model_of({{"Docs.old", true}, {"Art", true}, {"Art/readme", false}});
  // The model wins over the name: Docs.old is a folder despite its dot, Art/readme a file without
  // one.
  EXPECT_EQ(classify_sparse_targets(&model, {"Docs.old", "Art/readme", "Art"}),
            (std::vector<bool>{false, true, false}));
}

TEST(PlanConeDirectories, TheCasesOfTheCommand) {
  const auto plain = model_of({{"Art", true}, {"Audio", true}, {"Video", true}});
  const auto with_qm = model_of({{".qm", true}, {"Art", true}, {"Audio", true}, {"Video", true}});
  const auto nested = model_of({{"A", true},
                                {"A/B", true},
                                {"A/B/C", true},
                                {"A/B/D", true},
                                {"A/E", true},
                                {"A/F", true},
                                {"G", true}});
  struct Case {
    const char* name;
    SparseMode mode;
    Patterns folders;
    Paths targets;
    const ArenaTree* model;
    Patterns expected;
  };
  const ArenaTree two = model_of({{"Art", true}, {"Audio", true}});
  // In disabled mode the plan starts from the model's top folders, since nothing is listed. When
  // the targets use up a cone's whole list, .qm alone stays if the model has it; otherwise the
  // untargeted top folders come back, as Video does.
  const std::vector<Case> cases = {
      {"cone less one", SparseMode::cone, {"Art", "Audio"}, {"Audio"}, &plain, {"Art"}},
      {"disabled less one", SparseMode::disabled, {}, {"Art"}, &with_qm, {".qm", "Audio", "Video"}},
      {"emptied keeps .qm",
       SparseMode::cone,
       {"Art", "Audio"},
       {"Art", "Audio"},
       &with_qm,
       {".qm"}},
      {"emptied refills", SparseMode::cone, {"Art"}, {"Art", "Audio"}, &plain, {"Video"}},
      {"every folder", SparseMode::disabled, {}, {"Art", "Audio"}, &two, {}},
      {"slashes trimmed", SparseMode::cone, {"/Art/", "Audio/"}, {"Audio"}, &plain, {"Art"}},
      // The closest listed ancestor opens by one level; the rest of A/B goes too.
      {"nested", SparseMode::cone, {"A", "G"}, {"A/B/C"}, &nested, {"A/E", "A/F", "G"}},
      {"nested child", SparseMode::cone, {"A"}, {"A/E"}, &nested, {"A/B", "A/F"}},
      // Entries below another entry go before a target is placed; "A/Bx" lies below "A" only.
      {"below another",
       SparseMode::cone,
       {"A/B/C", "A", "A/B", "G", "A/Bx"},
       {"G"},
       &nested,
       {"A"}},
      {"below a deeper one",
       SparseMode::cone,
       {"A/B/C", "A/B", "G", "A/Bx"},
       {"G"},
       &nested,
       {"A/B", "A/Bx"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_cone_directories(c.mode, c.folders, c.targets, *c.model), c.expected) << c.name;
}

}  // namespace
}  // namespace qm2::git_service
