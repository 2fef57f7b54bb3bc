#include "qm2-vcs/vcs_error.hpp"

#include <gtest/gtest.h>

#include "qm2-vcs/command_run_log.hpp"

namespace {

using namespace qm2::vcs;
using E = VcsErrorKind;

class FakeClassification final : public ErrorClassification {
 public:
  explicit FakeClassification(std::string category) : category_(std::move(category)) {}
  std::string category() const override { return category_; }
  std::string user_message() const override { return "You don't have permission."; }
  bool retriable() const override { return true; }
  std::map<std::string, std::string> metadata() const override { return {{"a", "1"}}; }
  std::string debug_text() const override { return "Fake"; }

 private:
  std::string category_;
};

TEST(VcsError, TextsOfEveryKind) {
  struct Case {
    VcsErrorKind e;
    const char* name;
    const char* display;
    const char* user;
    const char* category;
  } cases[] = {
      {{E::CommandFailed{128, "fatal: x", nullptr}},
       "CommandFailed",
       "command failed (exit 128): fatal: x",
       "fatal: x",
       "unknown"},
      {{E::CommandFailed{-1, "e", nullptr}},
       "CommandFailed",
       "command failed (exit -1): e",
       "e",
       "unknown"},
      {{E::Cancelled{}}, "Cancelled", "operation cancelled", "Operation cancelled", "cancelled"},
      {{E::Timeout{}}, "Timeout", "operation timed out", "Operation timed out", "timeout"},
      {{E::NotARepository{}},
       "NotARepository",
       "not a repository",
       "This folder is not a Git repository",
       "not_a_repository"},
      {{E::BinaryNotFound{"no git"}},
       "BinaryNotFound",
       "vcs binary not found: no git",
       "Git not found: no git",
       "binary_not_found"},
      {{E::StateNotReady{}},
       "StateNotReady",
       "state not ready: still loading from cache",
       "Please wait \u2014 loading project data",
       "state_not_ready"},
      {{E::NothingToCommit{}},
       "NothingToCommit",
       "nothing to commit",
       "Nothing to commit \u2014 no staged changes",
       "nothing_to_commit"},
      {{E::DetachedHead{}},
       "DetachedHead",
       "cannot operate in detached HEAD state",
       "Cannot operate in detached HEAD state. Checkout a branch first.",
       "detached_head"},
      {{E::ConflictsInIndex{}},
       "ConflictsInIndex",
       "conflicts in index must be resolved first",
       "There are unresolved conflicts in the index. Resolve them first.",
       "conflicts_in_index"},
      {{E::MergeInProgress{}},
       "MergeInProgress",
       "merge in progress \u2014 resolve or abort the merge first",
       "A merge is in progress. Resolve conflicts or abort the merge first.",
       "repository_state"},
      {{E::RebaseInProgress{}},
       "RebaseInProgress",
       "rebase in progress \u2014 complete or abort the rebase first",
       "A rebase is in progress. Complete or abort the rebase first.",
       "repository_state"},
      {{E::Internal{"boom"}}, "Internal", "boom", "boom", "internal"},
      {{E::NothingToDo{"idle"}}, "NothingToDo", "idle", "idle", "nothing_to_do"},
      {{E::Io{{std::make_error_code(std::errc::no_such_file_or_directory), ""}}},
       "Io",
       "No such file or directory (os error 2)",
       "File system error: No such file or directory (os error 2)",
       "io"},
      {{E::AbortBlocked{"dirty"}},
       "AbortBlocked",
       "abort blocked: dirty",
       "Abort blocked \u2014 working copy has changes that would be lost: dirty",
       "abort_blocked"},
      {{E::ConeViolationNotApproved{}},
       "ConeViolationNotApproved",
       "cone-violation safeguard was not approved",
       "This operation would break cone mode. Approve the mode switch to continue.",
       "cone_violation"},
      {{E::ProtectedPath{"a/b"}},
       "ProtectedPath",
       "path 'a/b' is protected and cannot be made sparse",
       "Path 'a/b' is protected and cannot be made sparse",
       "protected_path"},
      {{E::PendingChangesInSparseTarget{3}},
       "PendingChangesInSparseTarget",
       "cannot make sparse \u2014 3 file(s) have pending changes",
       "Cannot make sparse \u2014 3 file(s) have pending changes",
       "pending_changes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vcs_error_kind_name(c.e), c.name);
    EXPECT_EQ(display_vcs_error(c.e), c.display) << c.name;
    EXPECT_EQ(vcs_error_user_message(c.e), c.user) << c.name;
    EXPECT_EQ(vcs_error_category(c.e), c.category) << c.name;
    EXPECT_FALSE(vcs_error_class(c.e).has_value()) << c.name;
  }
}

TEST(VcsError, ClassificationDecidesCategoryAndClass) {
  VcsErrorKind net{E::CommandFailed{1, "x", std::make_shared<FakeClassification>("network")}};
  EXPECT_EQ(vcs_error_category(net), "network");
  EXPECT_EQ(vcs_error_class(net), "network");
  EXPECT_EQ(vcs_error_user_message(net), "You don't have permission.");
  VcsErrorKind ssh{E::CommandFailed{1, "x", std::make_shared<FakeClassification>("ssh")}};
  EXPECT_EQ(vcs_error_category(ssh), "ssh");
  EXPECT_EQ(vcs_error_class(ssh), "other");
}

TEST(VcsError, DetailIsRedactedBeforeItIsCut) {
  VcsErrorKind long_err{E::CommandFailed{1, std::string(600, 'e'), nullptr}};
  EXPECT_EQ(vcs_error_detail(long_err, 500), std::string(500, 'e') + "...");
  VcsErrorKind straddle{E::CommandFailed{1, std::string(499, 'e') + "\xC3\xA9" + "tail", nullptr}};
  EXPECT_EQ(vcs_error_detail(straddle, 500), std::string(499, 'e') + "...");
  // The credential straddles the cut: cutting first would leave "https://user:secr" unredacted.
  std::string secret = std::string(480, 'e') + " https://user:secretsecret@host/r";
  VcsErrorKind cred{E::CommandFailed{1, secret, nullptr}};
  std::string detail = vcs_error_detail(cred, 500);
  EXPECT_EQ(detail.find("secret"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("user"), std::string::npos) << detail;
  EXPECT_EQ(vcs_error_detail(VcsErrorKind{E::Timeout{}}, 500), "Operation timed out");
}

TEST(VcsError, RunFailureFieldsForTheEndRecords) {
  auto missing = run_failure(VcsErrorKind{E::BinaryNotFound{"git not on PATH"}});
  EXPECT_EQ(missing.outcome, "spawn_failed");
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_EQ(missing.error_kind, "BinaryNotFound");
  EXPECT_EQ(missing.error_class, "");
  EXPECT_EQ(missing.stderr_snippet, "git not on PATH");
  EXPECT_EQ(run_failure(VcsErrorKind{E::Cancelled{}}).outcome, "cancelled");
  EXPECT_EQ(run_failure(VcsErrorKind{E::Timeout{}}).outcome, "timeout");
  EXPECT_EQ(
      run_failure(VcsErrorKind{E::Io{{std::make_error_code(std::errc::io_error), ""}}}).outcome,
      "spawn_failed");
  auto failed = run_failure(
      VcsErrorKind{E::CommandFailed{128, "fatal", std::make_shared<FakeClassification>("lfs")}});
  EXPECT_EQ(failed.outcome, "error");
  EXPECT_EQ(failed.exit_code, 128);
  EXPECT_EQ(failed.error_class, "lfs");
}

TEST(VcsError, DebugForm) {
  EXPECT_EQ(vcs_error_debug(VcsErrorKind{E::CommandFailed{2, "a\"b", nullptr}}),
            R"(CommandFailed { exit_code: 2, stderr: "a\"b", classification: None })");
  EXPECT_EQ(vcs_error_debug(VcsErrorKind{E::Internal{"x"}}), R"(Internal("x"))");
  EXPECT_EQ(vcs_error_debug(VcsErrorKind{E::PendingChangesInSparseTarget{4}}),
            "PendingChangesInSparseTarget(4)");
  EXPECT_EQ(vcs_error_debug(VcsErrorKind{E::DetachedHead{}}), "DetachedHead");
}

}  // namespace
