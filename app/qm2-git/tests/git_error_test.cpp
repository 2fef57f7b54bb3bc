/*
 * Pins down how the text of a failed git run becomes a GitErrorKind, and what that kind then
 * reports. Table tests feed literal output to classify_git_failure and compare the whole kind,
 * fields included. Other tests cover check_git_output, which attaches the kind to a CommandFailed
 * error, and map_abort_failure, which first looks for signs of a blocked abort. Two tables fix the
 * texts, categories and metadata derived from a kind. The LiveFailure tests then provoke failures
 * with the installed git and send them through the same runner and check_git_output, so a change
 * in git's wording shows up there.
 */
#include "qm2-git/git_error.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>

#include "git_fixture.hpp"

namespace qm2::git {
namespace {

using T = GitErrorTag;
using Paths = std::vector<std::filesystem::path>;

// The classifier's steps are tried in order and the first match decides, which the rows holding
// two phrases pin down. For instance "Permission denied (publickey)" beats "repository 'x' not
// found", and a SAML text that also says "authentication failed" is InvalidCredentials. Reordering
// the steps can break these rows even if each pattern stays the same.
TEST(ClassifyGitFailure, StepsInOrder) {
  struct Case {
    std::string text;
    GitErrorKind want;
  };
  auto k = [](T t) { return GitErrorKind::of(t); };
  // Starts from the kind's default fields and sets only those the text should yield. Equality
  // covers the fields too, so a captured value that isn't listed in a row makes it fail.
  auto with = [](T t, auto&& fill) {
    auto e = GitErrorKind::of(t);
    fill(e);
    return e;
  };
  // Letter case matters for some phrases and not for others. "Authentication FAILED" and "File
  // EXISTS" still match, but the patterns that capture a repository URL or a host want git's own
  // spelling: the same words in another case end as Unknown, which keeps the full text in
  // stderr_text.
  const Case cases[] = {
      {"Permission denied (publickey). repository 'x' not found", k(T::SshKeyFailed)},
      {"fatal: Authentication FAILED for 'https://h/r'", k(T::InvalidCredentials)},
      {"organization has enabled or enforced SAML SSO; authentication failed",
       k(T::InvalidCredentials)},
      {"organization has enabled or enforced SAML SSO.", k(T::SamlSsoRequired)},
      {"remote: repository 'https://h/r.git' not found",
       with(T::RepositoryNotFound, [](auto& e) { e.url = "https://h/r.git"; })},
      {"REMOTE: REPOSITORY 'HTTPS://H/R.GIT' NOT FOUND",
       with(T::Unknown,
            [](auto& e) { e.stderr_text = "REMOTE: REPOSITORY 'HTTPS://H/R.GIT' NOT FOUND"; })},
      {"Connection Reset by peer", k(T::ConnectionReset)},
      {"connection reset talking to dev.azure.com",
       with(T::ConnectionReset, [](auto& e) { e.is_azure_ipv6 = true; })},
      {"fatal: unable to access: Could not resolve host: example.invalid",
       with(T::HostNotFound, [](auto& e) { e.host = "example.invalid"; })},
      {"could not resolve host: example.invalid",
       with(T::Unknown,
            [](auto& e) { e.stderr_text = "could not resolve host: example.invalid"; })},
      {"fatal: Unable to create '/r/.git/other.lock': File EXISTS.",
       with(T::IndexLocked, [](auto& e) { e.path = "/r/.git/other.lock"; })},
      {"fatal: could not write index",
       with(T::IndexLocked, [](auto& e) { e.path = ".git/index.lock"; })},
      {"fatal: You have not concluded your merge (MERGE_HEAD exists).", k(T::MergeInProgress)},
      {"MERGE_HEAD exists; CONFLICT somewhere",
       with(T::MergeInProgress, [](auto& e) { e.has_conflicts = true; })},
      {"fatal: cannot do a partial commit during a merge.",
       with(T::MergeInProgress, [](auto& e) { e.has_conflicts = true; })},
      {"error: Your local changes would be overwritten by merge:\n\t a.txt \n\tb/c.txt\nAborting",
       with(T::LocalChangesWouldBeOverwritten,
            [](auto& e) {
              // Paths are the tab-indented lines with the space around them removed, so "\t a.txt
              // " gives "a.txt". "Aborting" has no tab and is not taken for a path.
              e.paths = Paths{"a.txt", "b/c.txt"};
            })},
      {"error: The following untracked working tree files would be overwritten by "
       "checkout:\n\tx.bin\n",
       with(T::FilesWouldBeOverwritten, [](auto& e) { e.paths = Paths{"x.bin"}; })},
      {"remote: Protected branch update failed", k(T::ProtectedBranch)},
      {"remote: protected branch 'main' cannot be pushed",
       with(T::ProtectedBranch, [](auto& e) { e.branch = std::nullopt; })},
      {"the ref is locked by policy", k(T::ProtectedBranch)},
      {"remote: pre-receive hook declined:  no big files \nmore",
       with(T::PreReceiveHookDeclined, [](auto& e) { e.message = "no big files"; })},
      {"remote: error: File big.bin is 120.5 MB; this exceeds the file size limit of 100.00 MB",
       with(T::FileSizeExceeded,
            [](auto& e) {
              e.file = "big.bin";
              // The limit is the figure after "limit of", not the file's own 120.5 MB, and MB is
              // decimal: 100.00 times 1,000,000 bytes. A text that only says "this exceeds" gives
              // the same kind with no file and a limit of 0.
              e.size_limit_bytes = 100'000'000;
            })},
      {"this exceeds something",
       with(T::FileSizeExceeded, [](auto& e) { e.size_limit_bytes = 0; })},
      // "\s" takes the line feed: the message is the next line.
      {"pre-receive hook declined\nthis exceeds the limit of 100 MB",
       with(T::PreReceiveHookDeclined,
            [](auto& e) { e.message = "this exceeds the limit of 100 MB"; })},
      {"error: unable to unlink old 'Art/Hero.PSD': Device or resource busy",
       with(T::FileInUse,
            [](auto& e) {
              e.path = "Art/Hero.PSD";
              // Guessed from the extension of the captured path. ".PSD" matches in capitals, while
              // the path itself keeps its letter case.
              e.likely_app = "Photoshop";
            })},
      {"No space left on device", k(T::DiskFull)},
      {"paging file too small", k(T::OutOfMemory)},
      {"fatal: 'feature' is already used by worktree at '/w/x'",
       with(T::WorktreeBranchInUse, [](auto& e) { e.branch = "feature"; })},
      {"Fetched in submodule path 'libs/a', but it did not contain 0123abcd. Direct fetching "
       "failed.",
       with(T::SubmoduleFetchFailed,
            [](auto& e) {
              e.submodule = "libs/a";
              // The hash ends before the full stop of "0123abcd.", so the sentence's punctuation
              // doesn't get into the field.
              e.expected_commit = "0123abcd";
            })},
      {"Git LFS: (0 of 1 files) object does not exist", k(T::LfsMissing)},
      {"LFS upload: 503 missing object",
       with(T::LfsUploadFailed, [](auto& e) { e.is_azure_503 = true; })},
      {"error: could not restore untracked files from stash", k(T::StashUntrackedConflict)},
      {"stash apply: CONFLICT (content)", k(T::StashConflict)},
      {"error: gpg failed to sign the data", k(T::SigningFailed)},
      {"remote: Internal Server Error:  try later ",
       with(T::InternalServerError, [](auto& e) { e.message = "try later"; })},
      {"error: RPC failed; HTTP 500",
       with(T::InternalServerError, [](auto& e) { e.message = "error: RPC failed; HTTP 500"; })},
      {"", k(T::Unknown)},
  };
  // The last row is empty text, which must come out as Unknown with an empty stderr_text rather
  // than match some step.
  for (const auto& c : cases)
    EXPECT_EQ(classify_git_failure(c.text), c.want) << c.text << "\n"
                                                    << classify_git_failure(c.text).debug_text();
}

// Failure texts captured from runs of git 2.39.5 and git-lfs 3.3.0. The phrases are git's own
// wording: a path, folder or remote name that holds one of them decides nothing.
TEST(ClassifyGitFailure, RealGitStderrByItsOwnWording) {
  struct Case {
    // A label for the failure trace, because the texts run over many lines and are hard to tell
    // apart in a report.
    const char* what;
    std::string text;
    GitErrorKind want;
  };
  auto with = [](T t, auto&& fill) {
    auto e = GitErrorKind::of(t);
    fill(e);
    return e;
  };
  // Many of these texts hold words that point to more than one kind. "Could not read from remote
  // repository" follows several causes, and the specific line before it has to decide: dubious
  // ownership, a refused connection or a refused key. In the same way the "Unmerged paths" printed
  // by a stash pop must not hide the stash conflict. "publickey" counts in ssh's refusal but not
  // inside a path or a remote name.
  const Case cases[] = {
      {"checkout blocked by local changes to keys/publickey.pem",
       "error: Your local changes to the following files would be overwritten by checkout:\n"
       "\tkeys/publickey.pem\n"
       "Please commit your changes or stash them before you switch branches.\n"
       "Aborting\n",
       with(T::LocalChangesWouldBeOverwritten,
            [](auto& e) { e.paths = Paths{"keys/publickey.pem"}; })},
      {"stale index.lock in a folder named publickeys",
       "fatal: Unable to create '/tmp/gx/publickeys/repo/.git/index.lock': File exists.\n\n"
       "Another git process seems to be running in this repository, e.g.\n"
       "an editor opened by 'git commit'. Please make sure all processes\n"
       "are terminated then try again. If it still fails, a git process\n"
       "may have crashed in this repository earlier:\n"
       "remove the file manually to continue.\n",
       with(T::IndexLocked, [](auto& e) { e.path = "/tmp/gx/publickeys/repo/.git/index.lock"; })},
      {"strange pathname is blocked, not locked", "fatal: strange pathname '-x/y' blocked\n",
       with(T::Unknown,
            [](auto& e) { e.stderr_text = "fatal: strange pathname '-x/y' blocked\n"; })},
      {"dubious ownership of the remote",
       "fatal: detected dubious ownership in repository at '/tmp/gx/other.git'\n"
       "To add an exception for this directory, call:\n\n"
       "\tgit config --global --add safe.directory /tmp/gx/other.git\n"
       "fatal: Could not read from remote repository.\n\n"
       "Please make sure you have the correct access rights\n"
       "and the repository exists.\n",
       with(T::DubiousOwnership, [](auto& e) { e.path = "/tmp/gx/other.git"; })},
      {"refused ssh connection",
       "ssh: connect to host localhost port 22: Connection refused\n"
       "fatal: Could not read from remote repository.\n\n"
       "Please make sure you have the correct access rights\n"
       "and the repository exists.\n",
       GitErrorKind::of(T::ConnectionRefused)},
      {"ssh key refused",
       "git@example.com: Permission denied (publickey).\n"
       "fatal: Could not read from remote repository.\n",
       GitErrorKind::of(T::SshKeyFailed)},
      {"push behind the remote",
       "To ../remote.git\n"
       " ! [rejected]        HEAD -> main (fetch first)\n"
       "error: failed to push some refs to '../remote.git'\n"
       "hint: Updates were rejected because the remote contains work that you do\n"
       "hint: not have locally. This is usually caused by another repository pushing\n",
       GitErrorKind::of(T::NonFastForward)},
      {"a remote named after a key",
       "fatal: 'publickey-mirror' does not appear to be a git "
       "repository\nfatal: Could not read from remote repository.\n",
       GitErrorKind::of(T::RemoteGone)},
      {"lfs pull of objects the server lacks",
       "error transferring \"d21ececdb3686176152454f8e1ade0d61d09dab44ad6f4fe5deac8b698335597\": "
       "[0] remote missing object "
       "d21ececdb3686176152454f8e1ade0d61d09dab44ad6f4fe5deac8b698335597\n"
       "error: failed to fetch some objects from 'file:///tmp/gx/remote.git'\n",
       with(T::LfsMissing,
            [](auto& e) {
              // This text names the object only by its hash, so the hash stands in the file list.
              // In the later smudge row the text also names a.bin, and there the path is expected
              // and the hash is left out.
              e.files = {"d21ececdb3686176152454f8e1ade0d61d09dab44ad6f4fe5deac8b698335597"};
            })},
      // Captured from git 2.39.
      {"merge blocked by local changes",
       "error: Your local changes to the following files would be overwritten by merge:\n"
       "\tf.txt\n"
       "Please commit your changes or stash them before you merge.\nAborting\n",
       with(T::LocalChangesWouldBeOverwritten, [](auto& e) { e.paths = Paths{"f.txt"}; })},
      {"checkout blocked by an untracked file",
       "error: The following untracked working tree files would be overwritten by checkout:\n"
       "\tg\n"
       "Please move or remove them before you switch branches.\nAborting\n",
       with(T::FilesWouldBeOverwritten, [](auto& e) { e.paths = Paths{"g"}; })},
      {"branch checked out in another worktree",
       "fatal: 'feat' is already checked out at '/tmp/gcap/wt'\n",
       with(T::WorktreeBranchInUse, [](auto& e) { e.branch = "feat"; })},
      {"stash pop that conflicts",
       "Auto-merging f.txt\nCONFLICT (content): Merge conflict in f.txt\nOn branch main\n"
       "Unmerged paths:\n  (use \"git restore --staged <file>...\" to unstage)\n"
       "  (use \"git add <file>...\" to mark resolution)\n\tboth modified:   f.txt\n\n"
       "no changes added to commit (use \"git add\" and/or \"git commit -a\")\n"
       "The stash entry is kept in case you need it again.\n",
       GitErrorKind::of(T::StashConflict)},
      {"index cut short", "fatal: .git/index: index file smaller than expected\n",
       GitErrorKind::of(T::IndexCorrupted)},
      {"index overwritten", "error: bad signature 0x58585858\nfatal: index file corrupt\n",
       GitErrorKind::of(T::IndexCorrupted)},
      {"commit with unmerged files",
       "error: Committing is not possible because you have unmerged files.\n"
       "hint: Fix them up in the work tree, and then use 'git add/rm <file>'\n"
       "hint: as appropriate to mark resolution and make a commit.\n"
       "fatal: Exiting because of an unresolved conflict.\n",
       GitErrorKind::of(T::UnmergedPaths)},
      {"checkout during a merge",
       "error: you need to resolve your current index first\nf.txt: needs merge\n",
       GitErrorKind::of(T::UnmergedPaths)},
      {"partial commit during a merge", "fatal: cannot do a partial commit during a merge.\n",
       with(T::MergeInProgress, [](auto& e) { e.has_conflicts = true; })},
      {"pull with no tracking branch",
       "There is no tracking information for the current branch.\n"
       "Please specify which branch you want to merge with.\n"
       "See git-pull(1) for details.\n\n    git pull <remote> <branch>\n",
       GitErrorKind::of(T::NoUpstream)},
      {"push of a branch with no upstream",
       "fatal: The current branch topic has no upstream branch.\n"
       "To push the current branch and set the remote as upstream, use\n\n"
       "    git push --set-upstream origin topic\n",
       GitErrorKind::of(T::NoUpstream)},
      {"push from a detached head",
       "fatal: You are not currently on a branch.\n"
       "To push the history leading to the current (detached HEAD)\nstate now, use\n",
       GitErrorKind::of(T::DetachedHead)},
      {"rebase while one is stopped",
       "fatal: It seems that there is already a rebase-merge directory, and\n"
       "I wonder if you are in the middle of another rebase.  If that is the\n"
       "case, please try\n",
       GitErrorKind::of(T::RebaseInProgress)},
      {"fetch of a refused port",
       "fatal: unable to access 'http://127.0.0.1:1/x/': Failed to connect to 127.0.0.1 port 1 "
       "after 0 ms: Couldn't connect to server\n",
       GitErrorKind::of(T::ConnectionRefused)},
      {"empty commit message", "Aborting commit due to empty commit message.\n",
       GitErrorKind::of(T::EmptyCommitMessage)},
      {"checkout smudging an object the server lacks",
       "Downloading a.bin (5 B)\n"
       "Error downloading object: a.bin (6667b2d): Smudge error: Error downloading a.bin "
       "(6667b2d1aab6a00caa5aee5af8ad9f1465e567abf1c209d15727d57b3e8f6e5f): error transferring "
       "\"6667b2d1aab6a00caa5aee5af8ad9f1465e567abf1c209d15727d57b3e8f6e5f\": [0] remote missing "
       "object 6667b2d1aab6a00caa5aee5af8ad9f1465e567abf1c209d15727d57b3e8f6e5f\n\n"
       "Errors logged to '/tmp/gx/w2/.git/lfs/logs/20261228T051556.893496556.log'.\n"
       "Use `git lfs logs last` to view the log.\n"
       "error: external filter 'git-lfs filter-process' failed\n"
       "fatal: a.bin: smudge filter lfs failed\n",
       with(T::LfsMissing, [](auto& e) { e.files = {"a.bin"}; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Classified once and kept, so the value compared is the same one whose debug text is printed
    // on a mismatch.
    const auto got = classify_git_failure(c.text);
    EXPECT_EQ(got, c.want) << got.debug_text();
  }
  EXPECT_TRUE(says_not_a_repository(
      "fatal: not a git repository (or any of the parent directories): .git\n"));
  // The phrase counts where git states it itself, not where it appears as a quoted name in another
  // message.
  EXPECT_FALSE(says_not_a_repository("fatal: 'not a git repository' does not exist\n"));
}

TEST(ClassifyGitFailure, HelpersOnText) {
  // The extension is looked up without regard to letter case, and Blender's numbered backup
  // extension counts as well.
  EXPECT_EQ(likely_app_for_path("scene.BLEND1"), "Blender");
  // Without a dot the whole name is treated as the extension, so "psd" finds an application while
  // "README" finds none.
  EXPECT_EQ(likely_app_for_path("psd"), "Photoshop");
  EXPECT_EQ(likely_app_for_path("README"), std::nullopt);
  EXPECT_EQ(likely_app_for_path("a.z"), std::nullopt);
  EXPECT_TRUE(
      is_nothing_to_commit("On branch main\nnothing added to commit but untracked files present"));
  EXPECT_FALSE(is_nothing_to_commit("1 file changed"));
  EXPECT_TRUE(output_mentions_conflict("CONFLICT (content): Merge conflict in a.txt"));
  // A plain "contains": git's hint speaks of "conflicts".
  EXPECT_TRUE(output_mentions_conflict("hint: Resolve all conflicts manually, mark them"));
  // This too is a plain substring test: "commits" contains "commit", so the longer word still
  // matches.
  EXPECT_TRUE(is_nothing_to_commit("nothing added to commits"));
  // A line counts only if it begins with a tab. Leading tabs, however many, and trailing ones are
  // removed, so "\t\ttwo\t" gives "two", while "x" is skipped.
  EXPECT_EQ(tab_listed_paths("x\n\tone\n\t\ttwo\t\n"), (Paths{"one", "two"}));
}

TEST(CheckGitOutput, AttachesOnceAndPassesOtherKindsThrough) {
  using vcs::VcsErrorKind;
  // The null last member is the still empty classification. check_git_output fills it from the
  // error text, here "could not write index", which maps to IndexLocked.
  const auto checked = check_git_output(
      VcsErrorKind{VcsErrorKind::CommandFailed{128, "fatal: could not write index", nullptr}});
  // ASSERT rather than EXPECT, since the next line dereferences the pointer.
  ASSERT_NE(git_error_detail(checked), nullptr);
  EXPECT_EQ(git_error_detail(checked)->tag, T::IndexLocked);
  // Once the detail is attached, the general error functions answer from it: the class is the
  // category of IndexLocked and the message is the same as its user_message().
  EXPECT_EQ(vcs::vcs_error_class(checked), "repository_state");
  EXPECT_EQ(vcs::vcs_error_user_message(checked), GitErrorKind::of(T::IndexLocked).user_message());
  // Checking an already checked error must keep the classification it has. The comparison is of
  // the pointers, so a fresh object with equal contents would fail here. This lets several layers
  // call check_git_output on the same error.
  const auto again = check_git_output(checked);
  EXPECT_EQ(std::get<VcsErrorKind::CommandFailed>(again.value).classification,
            std::get<VcsErrorKind::CommandFailed>(checked.value).classification);
  // A cancelled or timed-out run is not a verdict by git, so these kinds come back unchanged
  // instead of being forced into Unknown.
  EXPECT_TRUE(
      check_git_output(VcsErrorKind{VcsErrorKind::Cancelled{}}).is<VcsErrorKind::Cancelled>());
  EXPECT_TRUE(check_git_output(VcsErrorKind{VcsErrorKind::Timeout{}}).is<VcsErrorKind::Timeout>());
}

TEST(MapAbortFailure, BlockedOnLocalChangesElseChecked) {
  using vcs::VcsErrorKind;
  // "not uptodate" is one of the signs that local changes stand in the way of the abort. Such a
  // failure becomes AbortBlocked and doesn't go on to the general classification.
  auto blocked = map_abort_failure(std::unexpected(VcsErrorKind{
      VcsErrorKind::CommandFailed{1, "error: Entry 'a' not uptodate. Cannot merge.", nullptr}}));
  ASSERT_FALSE(blocked);
  ASSERT_TRUE(blocked.error().is<VcsErrorKind::AbortBlocked>());
  // The text is carried over unchanged, so the caller can still show what git said.
  EXPECT_EQ(std::get<VcsErrorKind::AbortBlocked>(blocked.error().value).stderr_text,
            "error: Entry 'a' not uptodate. Cannot merge.");
  // Without a blocking sign the error takes the check_git_output path. It therefore comes back
  // with a detail attached, though for this text that detail is only Unknown.
  auto other = map_abort_failure(
      std::unexpected(VcsErrorKind{VcsErrorKind::CommandFailed{128, "fatal: bad", nullptr}}));
  ASSERT_FALSE(other);
  ASSERT_NE(git_error_detail(other.error()), nullptr);
  EXPECT_EQ(git_error_detail(other.error())->tag, T::Unknown);
  // A successful result passes through as a value; only the error side is mapped.
  EXPECT_TRUE(map_abort_failure(std::string("ok")).has_value());
  // The markers are found in any letter case.
  for (const char* text :
       {"error: YOUR LOCAL CHANGES would be lost", "Your Local Changes here",
        "error: Would Be Overwritten by merge", "fatal: Could Not Reset index"}) {
    SCOPED_TRACE(text);
    auto r = map_abort_failure(
        std::unexpected(VcsErrorKind{VcsErrorKind::CommandFailed{1, text, nullptr}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<VcsErrorKind::AbortBlocked>());
  }
}

TEST(GitErrorKind, EveryKindsTextClassAndActionability) {
  struct Row {
    T tag;
    std::string display;
    std::string category;
    // Not a property of the category. Within "push_rejection" only NonFastForward is actionable
    // and within "lfs" only LfsFileLocked, while DubiousOwnership and DetachedHead are not, unlike
    // the rest of "repository_state".
    bool actionable;
  };
  // The rows use kinds with default fields, which is why displays such as "host not found: " end
  // in a colon and a space: the value that would follow is empty.
  const Row rows[] = {
      {T::SshKeyFailed, "SSH key authentication failed", "authentication", true},
      {T::InvalidCredentials, "invalid credentials", "authentication", true},
      {T::SamlSsoRequired, "SAML SSO authentication required", "authentication", true},
      {T::RepositoryNotFound, "repository not found: ", "authentication", true},
      {T::AccessForbidden, "access forbidden", "authentication", true},
      {T::ConnectionRefused, "connection refused", "network", false},
      {T::HostNotFound, "host not found: ", "network", false},
      {T::Timeout, "connection timed out", "network", false},
      {T::ConnectionReset, "connection reset", "network", false},
      {T::IndexCorrupted, "index corrupted", "repository_state", true},
      {T::IndexLocked, "repository locked: ", "repository_state", true},
      {T::MergeInProgress, "merge in progress", "repository_state", true},
      {T::RebaseInProgress, "rebase in progress", "repository_state", true},
      {T::DubiousOwnership, "dubious ownership: ", "repository_state", false},
      {T::DetachedHead, "detached HEAD \u2014 cannot perform this operation", "repository_state",
       false},
      {T::NoUpstream, "no upstream configured for branch", "no_upstream", false},
      {T::RemoteGone, "remote does not appear to be a git repository", "network", false},
      {T::EmptyCommitMessage, "empty commit message", "invalid_input", false},
      {T::FilesWouldBeOverwritten, "files would be overwritten", "file_conflict", false},
      {T::UnmergedPaths, "unmerged paths", "file_conflict", false},
      {T::StagedChangesConflict, "staged changes conflict", "file_conflict", false},
      {T::LocalChangesWouldBeOverwritten, "local changes would be overwritten", "file_conflict",
       false},
      {T::NonFastForward, "non-fast-forward push rejected", "push_rejection", true},
      {T::ProtectedBranch, "protected branch", "push_rejection", false},
      {T::PreReceiveHookDeclined, "pre-receive hook declined: ", "push_rejection", false},
      {T::FileSizeExceeded, "file size exceeded", "push_rejection", false},
      {T::EmailPrivacyRestriction, "email privacy restriction", "push_rejection", false},
      {T::LfsQuotaExceeded, "LFS quota exceeded", "lfs", false},
      {T::LfsMissing, "LFS objects missing on server", "lfs", false},
      {T::LfsUploadFailed, "LFS upload failed", "lfs", false},
      {T::LfsDisabled, "LFS disabled on repository", "lfs", false},
      {T::LfsFileLocked, "LFS files locked", "lfs", true},
      {T::FileInUse, "file in use: ", "file_system", true},
      {T::DiskFull, "disk full", "file_system", false},
      {T::OutOfMemory, "out of memory", "file_system", false},
      {T::NestedRepositories, "nested repositories found", "structural", false},
      {T::SubmoduleFetchFailed, "submodule fetch failed: ", "structural", false},
      {T::WorktreeBranchInUse, "branch in use by worktree: ", "structural", false},
      {T::StashConflict, "stash conflict", "structural", false},
      {T::StashUntrackedConflict, "stash untracked file conflict", "structural", false},
      {T::SigningFailed, "commit signing failed", "signing", false},
      {T::SubmodulesNotPushed, "submodules have unpushed commits", "submodules", false},
      {T::InternalServerError, "internal server error: ", "server", false},
      {T::Unknown, "unknown git error: ", "unknown", false},
  };
  // A new kind fails the test here until it gets a row. ASSERT stops before the loop, whose index
  // check makes sense only for a complete table.
  ASSERT_EQ(std::size(rows), kGitErrorKindCount);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto e = GitErrorKind::of(rows[i].tag);
    // Rows must stand in the order of the enumerators. Together with the size check this ensures
    // that each tag from 0 to the count minus one is covered exactly once, so no kind can be
    // missing behind a duplicate.
    EXPECT_EQ(static_cast<std::size_t>(rows[i].tag), i);
    EXPECT_EQ(e.display(), rows[i].display) << e.name();
    EXPECT_EQ(e.category(), rows[i].category) << e.name();
    EXPECT_EQ(e.is_actionable(), rows[i].actionable) << e.name();
    // Only asks that there is some text, even with empty fields. The exact wording for chosen
    // kinds is checked in the next test.
    EXPECT_FALSE(e.user_message().empty()) << e.name();
  }
}

TEST(GitErrorKind, MessagesAndMetadataFollowTheFields) {
  struct Case {
    GitErrorKind kind;
    std::string message;
    // Expected in full: an extra key fails just as a missing one does. Fields that hold no value
    // differ, since an absent file leaves out its key while an empty list of paths gives the key
    // with an empty string.
    std::map<std::string, std::string> metadata;
  };
  auto with = [](T t, auto&& fill) {
    auto e = GitErrorKind::of(t);
    fill(e);
    return e;
  };
  const std::string lfs_tail =
      " is missing on the server. This often occurs when team members use Git clients that aren't "
      "configured for LFS.";
  // For Unknown the message is a line picked from the output and trimmed. In the first case the
  // warning is passed over, the carriage return and surrounding spaces are dropped, and "fatal: it
  // broke" wins over the later error line. With nothing but a warning the general sentence is
  // used.
  const Case cases[] = {
      {with(T::Unknown,
            [](auto& e) { e.stderr_text = "warning: x\r\n   fatal: it broke  \nerror: later"; }),
       "fatal: it broke",
       {}},
      {with(T::Unknown, [](auto& e) { e.stderr_text = "warning: only"; }),
       "An unexpected error occurred.",
       {}},
      {with(T::FilesWouldBeOverwritten, [](auto& e) { e.paths = Paths{"a b.txt"}; }),
       "The file 'a b.txt' would be overwritten. Commit or stash your changes first.",
       {{"paths", "a b.txt"}}},
      {GitErrorKind::of(T::FilesWouldBeOverwritten),
       "0 files would be overwritten. Commit or stash your changes first.",
       {{"paths", ""}}},
      {with(T::LocalChangesWouldBeOverwritten,
            [](auto& e) {
              // Exactly one path is quoted by name in the message, while zero or several are given
              // as a number: two here, and "0 files" for an empty list. The metadata lists the
              // names in either case, joined with a comma and a space.
              e.paths = Paths{"a", "b"};
            }),
       "Local changes to 2 files would be overwritten. Commit or stash first.",
       {{"paths", "a, b"}}},
      {GitErrorKind::of(T::LfsFileLocked), "0 files are locked by other users.", {{"locks", ""}}},
      {with(T::LfsFileLocked,
            [](auto& e) {
              // A lock pairs a path with its holder. The message turns the pair into a sentence,
              // and the metadata writes it as "a.psd: kim".
              e.locks = {{"a.psd", "kim"}};
            }),
       "The file 'a.psd' is locked by kim.",
       {{"locks", "a.psd: kim"}}},
      {with(T::FileSizeExceeded,
            [](auto& e) {
              e.file = "big";
              // The message divides by 1,000,000 and drops the remainder, so 1,999,999 bytes reads
              // as 1 MB, not 2. The metadata keeps the exact number of bytes.
              e.size_limit_bytes = 1'999'999;
            }),
       "The file 'big' exceeds the size limit (1 MB). Remove it or use Git LFS.",
       {{"file", "big"}, {"size_limit_bytes", "1999999"}}},
      {GitErrorKind::of(T::FileSizeExceeded),
       "A file exceeds the server's size limit. Remove it or use Git LFS.",
       {{"size_limit_bytes", "0"}}},
      {with(T::SubmoduleFetchFailed,
            [](auto& e) {
              e.submodule = "s";
              // The message shows the first eight characters, 01234567, and the metadata the full
              // hash. An empty hash must work too: the next case expects "to commit ." rather than
              // a failure from cutting a string that is too short.
              e.expected_commit = "0123456789abcdef0123456789abcdef01234567";
            }),
       "The submodule 's' could not be updated to commit 01234567. Check that you have access to "
       "the submodule repository.",
       {{"submodule", "s"}, {"expected_commit", "0123456789abcdef0123456789abcdef01234567"}}},
      {GitErrorKind::of(T::SubmoduleFetchFailed),
       "The submodule '' could not be updated to commit . Check that you have access to the "
       "submodule repository.",
       {{"submodule", ""}, {"expected_commit", ""}}},
      {with(T::ConnectionReset, [](auto& e) { e.is_azure_ipv6 = true; }),
       "Connection to Azure DevOps was reset. This may be caused by an IPv6 issue.",
       {}},
      {with(T::IndexLocked, [](auto& e) { e.path = "/r/.git/index.lock"; }),
       GitErrorKind::of(T::IndexLocked).user_message(),
       {{"lock_path", "/r/.git/index.lock"}}},
      {with(T::LfsMissing, [](auto& e) { e.files = {"a.bin"}; }),
       "The Git LFS file 'a.bin'" + lfs_tail,
       {{"files", "a.bin"}}},
      {with(T::LfsUploadFailed,
            [](auto& e) {
              e.hash = "abc";
              // The flag is not reported in the metadata; only the hash is expected there.
              e.is_azure_503 = true;
            }),
       "An LFS file upload failed. The file may be missing from the local LFS cache.",
       {{"hash", "abc"}}},
      {with(T::PreReceiveHookDeclined, [](auto& e) { e.message = "no"; }),
       "The server rejected the push: no",
       {}},
      {with(T::FileInUse,
            [](auto& e) {
              e.path = "x.ma";
              // Given an application, the message names it and the metadata gains an "app" key
              // beside the path.
              e.likely_app = "Maya";
            }),
       "The file 'x.ma' is locked by Maya. Close it and try again.",
       {{"path", "x.ma"}, {"app", "Maya"}}},
      {with(T::InternalServerError, [](auto& e) { e.message = "boom"; }),
       "The server returned an internal error. Try again later or contact your server "
       "administrator.",
       {{"server_message", "boom"}}},
      {GitErrorKind::of(T::NoUpstream),
       "This branch has no upstream configured. Set one with `git branch "
       "--set-upstream-to=<remote>/<branch>`.",
       {}},
      {with(T::SubmodulesNotPushed,
            [](auto& e) {
              // This message always writes "submodule(s)" after the number, and the metadata key
              // is "submodule_paths", not the "paths" used for overwritten files.
              e.paths = Paths{"a", "b"};
            }),
       "2 submodule(s) have unpushed commits. Push them first.",
       {{"submodule_paths", "a, b"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind.user_message(), c.message) << c.kind.debug_text();
    // Message and metadata don't mirror each other, so both are compared. The text of a declined
    // hook appears only in the message, whereas the server's "boom" and the lock path appear only
    // in the metadata.
    EXPECT_EQ(c.kind.metadata(), c.metadata) << c.kind.debug_text();
  }
  // Optional fields print as Some("...") or None, and an unset field is still shown, as owner is
  // here. A kind without fields prints its bare name, as DiskFull does below.
  EXPECT_EQ(with(T::ProtectedBranch, [](auto& e) { e.branch = "main"; }).debug_text(),
            "ProtectedBranch { branch: Some(\"main\"), owner: None }");
  EXPECT_EQ(GitErrorKind::of(T::DiskFull).debug_text(), "DiskFull");
}

// Failures of the real git 2.39, as the runner returns and check_git_output classifies them.
struct LiveFailure : ::testing::Test {
  // googletest builds a new fixture object for each test, so a test may lock, damage or give away
  // this repository without affecting the next one.
  test::Repo repo;
  // Runs git in the fixture's repository, expects it to fail, and returns the kind that
  // check_git_output attached. If git succeeds or no detail is attached, the test is marked as
  // failed and a default kind comes back, so the caller's own checks can still run.
  GitErrorKind classify(std::vector<std::string> args) {
    auto r = run_git_command(repo.command(std::move(args)), {});
    // ASSERT needs a function that returns void, so this only records the failure and the next
    // line handles the unexpected success.
    EXPECT_FALSE(r);
    if (r) return {};
    const auto checked = check_git_output(r.error());
    const auto* kind = git_error_detail(checked);
    EXPECT_NE(kind, nullptr);
    // Returns a copy, because the pointer leads into the local error, which ends with this
    // function.
    return kind ? *kind : GitErrorKind{};
  }
};

TEST_F(LiveFailure, IndexLock) {
  // git creates this file exclusively when it updates the index, so one that already exists looks
  // like another git at work. An empty file is enough.
  repo.dir.write(".git/index.lock", "");
  repo.dir.write("a.txt", "changed\n");
  const auto k = classify({"add", "a.txt"});
  EXPECT_EQ(k.tag, T::IndexLocked);
  // The path is taken from git's message and is absolute. It isn't the fallback ".git/index.lock"
  // used when the text names no lock.
  EXPECT_EQ(k.path, repo.path() / ".git/index.lock");
}

TEST_F(LiveFailure, DubiousOwnership) {
  // Only root may give a folder to another user, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand the folder to another user";
  ASSERT_EQ(::chown(repo.path().c_str(), 12345, 12345), 0);
  // Run between the two chown calls and without an ASSERT, so the folder gets its owner back
  // before the results are checked.
  const auto k = classify({"status"});
  ::chown(repo.path().c_str(), 0, 0);
  EXPECT_EQ(k.tag, T::DubiousOwnership);
  EXPECT_EQ(k.path, repo.path());
}

TEST_F(LiveFailure, RefusedLoopbackPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind. getsockname then reads back
  // which port it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound, never listening, now closed: connecting is refused
  // sin_port is in network byte order and has to be converted before it is printed.
  const auto url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/r.git";
  EXPECT_EQ(classify({"fetch", url}).tag, T::ConnectionRefused);
}

TEST_F(LiveFailure, NonFastForward) {
  testing_support::TempDir other;
  test::git(other.path(), {"init", "-q", "--bare", "-b", "main", "remote.git"});
  const auto remote = (other.path() / "remote.git").string();
  // Gives the remote the common starting commit. The clone below must come after it, so that both
  // sides grow from the same history.
  test::git(repo.path(), {"push", "-q", remote, "main"});
  test::git(other.path(), {"clone", "-q", remote, "second"});
  // The clone lacks the fixture's own settings, so the author is given on the command line for
  // this one commit.
  test::git(other.path() / "second", {"-c", "user.name=x", "-c", "user.email=x@x", "commit", "-q",
                                      "--allow-empty", "-m", "theirs"});
  test::git(other.path() / "second", {"push", "-q", "origin", "main"});
  // Now each side has a commit the other lacks. Without this one the local branch would simply be
  // behind and git would have nothing to push.
  test::git(repo.path(), {"commit", "-q", "--allow-empty", "-m", "ours"});
  EXPECT_EQ(classify({"push", remote, "main"}).tag, T::NonFastForward);
}

TEST_F(LiveFailure, LocalChangesBlockingACheckout) {
  test::git(repo.path(), {"checkout", "-q", "-b", "other"});
  repo.dir.write("a.txt", "other\n");
  test::git(repo.path(), {"commit", "-q", "-am", "other"});
  test::git(repo.path(), {"checkout", "-q", "main"});
  // The committed a.txt differs between the two branches and this edit is not committed, so
  // switching would have to overwrite it and git refuses.
  repo.dir.write("a.txt", "local\n");
  const auto k = classify({"checkout", "other"});
  EXPECT_EQ(k.tag, T::LocalChangesWouldBeOverwritten);
  EXPECT_EQ(k.paths, (Paths{"a.txt"}));
}

TEST_F(LiveFailure, EmptyMessageAndMissingRemote) {
  // --allow-empty takes away the other reason to fail: without it git would stop because there is
  // nothing to commit, before judging the message.
  EXPECT_EQ(classify({"commit", "--allow-empty", "-m", ""}).tag, T::EmptyCommitMessage);
  // An unknown remote name is tried as a path, and git then reports that it does not appear to be
  // a repository.
  EXPECT_EQ(classify({"fetch", "nosuchremote"}).tag, T::RemoteGone);
}

TEST_F(LiveFailure, BranchCheckedOutElsewhereIsInUseByAWorktree) {
  // main is checked out in the fixture's repository itself, which counts as a worktree, so git
  // won't check it out a second time in the new folder.
  const auto k = classify({"worktree", "add", (repo.path() / "wt").string(), "main"});
  EXPECT_EQ(k.tag, T::WorktreeBranchInUse) << k.debug_text();
  EXPECT_EQ(k.branch, "main");
}

// A stash pop whose changes conflict prints the merge's status ("Unmerged paths") first.
TEST_F(LiveFailure, ConflictingStashPopIsAStashConflict) {
  repo.dir.write("a.txt", "stashed\n");
  test::git(repo.path(), {"stash", "-q"});
  // Changes the line the stash also changed, starting from the same base. Popping the stash then
  // needs a merge of two different edits, which conflicts.
  repo.dir.write("a.txt", "committed since\n");
  test::git(repo.path(), {"commit", "-q", "-am", "since"});
  EXPECT_EQ(classify({"stash", "pop"}).tag, T::StashConflict);
}

TEST_F(LiveFailure, IndexCutShortIsCorrupted) {
  // An index has a 12-byte header and, with SHA-1, a 20-byte checksum at its end, so 32 bytes is
  // the least it can be. At 20 git rejects it by size before it reads any entry.
  std::filesystem::resize_file(repo.path() / ".git/index", 20);
  EXPECT_EQ(classify({"status"}).tag, T::IndexCorrupted);
}

TEST_F(LiveFailure, NamesThatHoldGitsWordsDecideNothing) {
  // Local changes to a file named like a key block a checkout.
  std::filesystem::create_directories(repo.path() / "keys");
  repo.dir.write("keys/publickey.pem", "one\n");
  test::git(repo.path(), {"add", "keys"});
  test::git(repo.path(), {"commit", "-q", "-m", "key"});
  // Branch "other" stays at the commit with "one" while main moves on to "two". The file has to
  // differ between the branches, or the checkout would carry the local edit along without
  // complaint.
  test::git(repo.path(), {"branch", "other"});
  repo.dir.write("keys/publickey.pem", "two\n");
  test::git(repo.path(), {"commit", "-q", "-am", "key two"});
  repo.dir.write("keys/publickey.pem", "local\n");
  const auto blocked = classify({"checkout", "other"});
  EXPECT_EQ(blocked.tag, T::LocalChangesWouldBeOverwritten) << blocked.debug_text();
  EXPECT_EQ(blocked.paths, (Paths{"keys/publickey.pem"}));

  // A stale lock in a repository under a folder named "publickeys".
  testing_support::TempDir outer;
  const auto inner = outer.path() / "publickeys" / "repo";
  std::filesystem::create_directories(inner);
  test::git(inner, {"init", "-q"});
  // Written straight into the new repository's .git folder. The lock's content doesn't matter,
  // only that the file exists when git add tries to create it.
  std::ofstream(inner / ".git" / "index.lock").put('\n');
  std::ofstream(inner / "f").put('\n');
  auto add = run_git_command(
      [&] {
        // Built by hand because classify() runs in the fixture's repository and this command has
        // to run in the inner one. The context is shared, so the same git is used.
        auto c = git_command_new(repo.context, inner, GitRunLock());
        c.args = {"add", "f"};
        return c;
      }(),
      {});
  ASSERT_FALSE(add);
  // Kept in a named variable because the pointer from git_error_detail leads into it and is used
  // until the end of these checks.
  const auto checked = check_git_output(add.error());
  const auto* locked = git_error_detail(checked);
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->tag, T::IndexLocked) << locked->debug_text();
  EXPECT_EQ(locked->path, inner / ".git" / "index.lock");

  // "blocked" holds "locked"; the refusal is git's own, not a protected branch.
  const auto strange = classify({"ls-remote", "localhost:-x/y"});
  EXPECT_EQ(strange.tag, T::Unknown) << strange.debug_text();
}

TEST_F(LiveFailure, DubiousOwnershipOfTheRemoteIsTheCause) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand the folder to another user";
  testing_support::TempDir other;
  test::git(other.path(), {"init", "-q", "--bare", "remote.git"});
  const auto remote = other.path() / "remote.git";
  // Only the remote changes hands. The fixture's repository keeps its owner, so the complaint can
  // come from nowhere but the remote side.
  ASSERT_EQ(::chown(remote.c_str(), 12345, 12345), 0);
  const auto k = classify({"ls-remote", remote.string()});
  ::chown(remote.c_str(), 0, 0);
  EXPECT_EQ(k.tag, T::DubiousOwnership) << k.debug_text();
  // The message goes on to say that the remote could not be read. The kind and the path must still
  // come from the ownership line, which names the remote and not the local repository.
  EXPECT_EQ(k.path, remote);
}

TEST_F(LiveFailure, OutsideAnyRepositoryIsNotARepository) {
  testing_support::TempDir bare_folder;
  auto cmd = git_command_new(repo.context, bare_folder.path(), GitRunLock());
  cmd.args = {"status"};
  // Stops git's upward search at the parent of the temporary folder. Otherwise a repository
  // somewhere above it could be found and the status would succeed.
  cmd.env.emplace_back("GIT_CEILING_DIRECTORIES", bare_folder.path().parent_path().string());
  auto r = run_git_command(std::move(cmd), {});
  ASSERT_FALSE(r);
  // This failure becomes a vcs error kind of its own instead of a CommandFailed with a detail, so
  // the test examines the error itself rather than going through classify().
  EXPECT_TRUE(check_git_output(r.error()).is<vcs::VcsErrorKind::NotARepository>())
      << vcs::display_vcs_error(r.error());
}

// A merge whose checkout needs an LFS object the server no longer has.
TEST_F(LiveFailure, LfsObjectMissingOnTheServerNamesItsFile) {
  testing_support::TempDir other;
  const auto remote = other.path() / "remote.git";
  test::git(other.path(), {"init", "-q", "--bare", "-b", "main", remote.string()});
  const std::string url = "file://" + remote.string();
  // --local writes the LFS filters into this repository's config only and leaves the user's global
  // config alone. Without them the merge would check out the pointer text and succeed.
  test::git(repo.path(), {"lfs", "install", "--local"});
  test::git(repo.path(), {"remote", "add", "origin", url});
  test::git(repo.path(), {"push", "-q", "-u", "origin", "main"});
  test::git(other.path(), {"clone", "-q", url, "second"});
  const auto second = other.path() / "second";
  test::git(second, {"lfs", "install", "--local"});
  // Writes the pattern to .gitattributes. This has to come before big.bin is added, so that git
  // stores an LFS pointer in the commit instead of the content.
  test::git(second, {"lfs", "track", "*.bin"});
  std::ofstream(second / "big.bin") << "lfs content\n";
  test::git(second, {"add", ".gitattributes", "big.bin"});
  test::git(second, {"-c", "user.name=x", "-c", "user.email=x@x", "commit", "-q", "-m", "lfs"});
  // The pre-push hook that lfs install set up uploads the object along with the commit.
  test::git(second, {"push", "-q", "origin", "main"});
  // Removes the server's copy after the push. The one left in the second clone's own LFS store is
  // out of reach for the fixture's repository.
  std::filesystem::remove_all(remote / "lfs" / "objects");
  // A plain fetch brings commits and pointers but no LFS content, so it still succeeds. The
  // missing object is noticed only when the merge below writes big.bin to the work tree and the
  // filter tries to download it.
  test::git(repo.path(), {"fetch", "-q", "origin"});
  const auto k = classify({"merge", "--ff-only", "origin/main"});
  EXPECT_EQ(k.tag, T::LfsMissing) << k.debug_text();
  // The output holds both the object's hash and the file's name. The name is expected, since it is
  // what a user can recognise.
  EXPECT_EQ(k.files, (std::vector<std::string>{"big.bin"}));
}

}  // namespace
}  // namespace qm2::git
