#include "qm2-git-service/actions/operations.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "facilities/process/child.hpp"
#include "provider_fixture.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/lfs_prune.hpp"
#include "service_fake.hpp"

namespace qm2::git_service {
namespace {

using git::test::git;
using git::test::RemotePair;
using git::test::trimmed;
using test::FakeService;
using test::RecordingHook;
using S = VcsStateSection;
using Sections = std::vector<std::vector<S>>;

git::GitErrorTag tag_of(const vcs::VcsErrorKind& e) {
  const auto* d = git::git_error_detail(e);
  return d ? d->tag : git::GitErrorTag::Unknown;
}

// A project with a file:// remote, its service fake and two recording hooks.
struct Project : RemotePair {
  FakeService service{repo.handles};
  std::vector<std::string> calls;
  std::shared_ptr<RecordingHook> first = std::make_shared<RecordingHook>(&calls, "h1");
  std::shared_ptr<RecordingHook> second = std::make_shared<RecordingHook>(&calls, "h2");
  Project() { service.hook_list = {first, second}; }
  ~Project() { git::drain_background_lfs_prunes(); }
  std::string remote_main() const { return trimmed(git(bare, {"rev-parse", "main"})); }
  void decline_pushes() {
    std::ofstream(bare / "hooks/pre-receive") << "#!/bin/sh\necho 'protected branch' >&2\nexit 1\n";
    std::filesystem::permissions(bare / "hooks/pre-receive", std::filesystem::perms::owner_all);
  }
};

// A service whose git cannot start: any git run would fail the operation differently.
GitServicePort& with_broken_git(Project& p) {
  auto ctx = std::make_shared<git::GitContext>(*p.repo.context);
  ctx->git_executable = p.repo.path() / "no-such-git";
  p.service.handles.context = ctx;
  return p.service;
}

TEST(PushOperation, RefusalsBeforeAnyGitRun) {
  Project p;
  p.service.loading = true;
  auto r = push_operation(with_broken_git(p), std::nullopt, std::nullopt, false, false, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(vcs::display_vcs_error(r.error()), "state not ready: still loading from cache");
  EXPECT_TRUE(p.service.refreshes.empty());
  p.service.loading = false;
  p.service.info = RepoInfoFlags{true, false, false, true};
  r = push_operation(p.service, std::nullopt, std::nullopt, false, false, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vcs::VcsErrorKind::DetachedHead>());
  p.service.info = RepoInfoFlags{false, true, false, true};  // conflicts are not checked here
  r = push_operation(p.service, std::nullopt, std::nullopt, false, false, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<vcs::VcsErrorKind::RebaseInProgress>());
  EXPECT_EQ(p.service.refreshes, (Sections{{S::repo_info}, {S::repo_info}}));
  EXPECT_TRUE(p.calls.empty());
}

TEST(PushOperation, SuccessRunsHooksUntilOneFailsThenRefreshes) {
  Project p;
  p.first->fail_push = true;
  p.repo.commit_file("b.txt", "b", "local");
  ASSERT_TRUE(push_operation(p.service, std::nullopt, std::nullopt, false, false, {}));
  EXPECT_EQ(p.remote_main(), p.repo.rev("HEAD"));
  EXPECT_EQ(p.calls, (std::vector<std::string>{"h1:push"}));
  EXPECT_EQ(p.service.refreshes,
            (Sections{{S::repo_info}, {S::pull_state, S::history, S::branches}}));
  EXPECT_TRUE(p.service.prompts.empty());

  p.service.fail_refresh_at = 3;  // the final refresh of the second push
  p.repo.commit_file("c.txt", "c", "local 2");
  auto r = push_operation(p.service, std::nullopt, std::nullopt, false, false, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(vcs::display_vcs_error(r.error()), "refresh failed");
  EXPECT_EQ(p.remote_main(), p.repo.rev("HEAD"));  // pushed all the same
}

TEST(PushOperation, RejectedThenRecoveredOnceOrDeclined) {
  Project p;
  p.push_from_other("o.txt", "o", "theirs");
  p.repo.commit_file("b.txt", "b", "local");
  p.service.answers = {std::string("abort")};
  auto r = push_operation(p.service, std::nullopt, std::nullopt, false, false, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(tag_of(r.error()), git::GitErrorTag::NonFastForward);
  ASSERT_EQ(p.service.prompts.size(), 1u);
  EXPECT_EQ(p.service.prompts[0],
            (Prompt{"pushRejected",
                    "Push rejected",
                    "The remote has new commits. Pull the latest changes before pushing.",
                    std::nullopt,
                    {},
                    0}));
  EXPECT_TRUE(p.calls.empty());
  EXPECT_EQ(p.service.refreshes, (Sections{{S::repo_info}}));  // no fetch, no final refresh

  p.service.refreshes.clear();
  p.service.answers = {std::string("continue")};
  ASSERT_TRUE(push_operation(p.service, std::nullopt, std::nullopt, false, false, {}));
  EXPECT_EQ(p.remote_main(), p.repo.rev("HEAD"));
  EXPECT_EQ(trimmed(git(p.repo.path(), {"rev-list", "--count", "HEAD"})), "4");  // merged
  EXPECT_EQ(p.service.refreshes, (Sections{{S::repo_info},
                                           {S::history, S::changes, S::pull_state},
                                           {S::pull_state, S::history, S::branches}}));
  EXPECT_EQ(p.calls, (std::vector<std::string>{"h1:push", "h2:push"}));
}

TEST(PushOperation, NotRecoverableFailuresAskNothing) {
  Project p;
  p.decline_pushes();
  p.repo.commit_file("b.txt", "b", "local");
  auto r = push_operation(p.service, std::nullopt, std::nullopt, false, false, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(tag_of(r.error()), git::GitErrorTag::ProtectedBranch);
  EXPECT_TRUE(p.service.prompts.empty());
  EXPECT_TRUE(p.calls.empty());
}

TEST(TryRecover, EligibilityAnswersAndActions) {
  Project p;
  const auto classified = [](std::string text) {
    return git::check_git_output(
        vcs::VcsErrorKind{vcs::VcsErrorKind::CommandFailed{128, std::move(text), nullptr}});
  };
  // Not a command failure, unclassified, or not recoverable: nothing is shown.
  for (const auto& e : {vcs::VcsErrorKind{vcs::VcsErrorKind::Cancelled{}},
                        vcs::VcsErrorKind{vcs::VcsErrorKind::CommandFailed{1, "x", nullptr}},
                        classified("remote: error: protected branch hook declined")}) {
    EXPECT_EQ(try_recover(p.service, e, {}), RecoveryOutcome::NoRecovery);
  }
  EXPECT_TRUE(p.service.prompts.empty());

  const auto credentials = classified("fatal: Authentication failed for 'https://host/x.git/'");
  ASSERT_EQ(tag_of(credentials), git::GitErrorTag::InvalidCredentials);
  p.service.answers = {std::string("continue"), std::nullopt};
  EXPECT_EQ(try_recover(p.service, credentials, {}), RecoveryOutcome::Retry);
  EXPECT_EQ(try_recover(p.service, credentials, {}), RecoveryOutcome::Declined);  // nobody
  ASSERT_EQ(p.service.prompts.size(), 2u);
  EXPECT_EQ(p.service.prompts[0].type, "confirm");
  EXPECT_EQ(p.service.prompts[0].title, "Authentication failed");
  EXPECT_EQ(p.service.prompts[0].confirm_label, std::nullopt);
  EXPECT_TRUE(p.service.refreshes.empty());  // no git step for credentials

  auto locked = git::GitErrorKind::of(git::GitErrorTag::LfsFileLocked);
  p.service.answers = {std::string("abort")};
  EXPECT_EQ(try_recover(p.service, git::classified_command_failure(1, "locked", locked), {}),
            RecoveryOutcome::Declined);
  EXPECT_EQ(p.service.prompts.back().description, "0 files are locked by other users.");
  EXPECT_EQ(recovery_title("something else"), "An issue occurred");
}

TEST(TryRecover, AFailedOrConflictedRecoveryGivesNoRecovery) {
  Project p;
  const auto rejected = git::check_git_output(vcs::VcsErrorKind{vcs::VcsErrorKind::CommandFailed{
      1, " ! [rejected]        main -> main (fetch first)\nerror: failed to push some refs",
      nullptr}});
  ASSERT_EQ(tag_of(rejected), git::GitErrorTag::NonFastForward);

  // The fetch fails: one redacted line on standard error.
  git(p.repo.path(), {"remote", "set-url", "origin", "file:///nowhere/user:secret@x.git"});
  p.service.answers = {std::string("continue")};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(try_recover(p.service, rejected, {}), RecoveryOutcome::NoRecovery);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[try_recover] recovery action failed: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  git(p.repo.path(), {"remote", "set-url", "origin", p.url()});

  // The recovery pull stops on conflicts: refreshed, but no second push.
  p.push_from_other("a.txt", "theirs\n", "theirs");
  p.repo.commit_file("a.txt", "mine\n", "mine");
  p.service.answers = {std::string("continue")};
  EXPECT_EQ(try_recover(p.service, rejected, {}), RecoveryOutcome::NoRecovery);
  EXPECT_EQ(p.service.refreshes, (Sections{{S::history, S::changes, S::pull_state}}));
  EXPECT_TRUE(std::filesystem::exists(p.repo.path() / ".git/MERGE_HEAD"));
}

TEST(DeleteRemoteBranch, RefreshesOnlyAfterSuccess) {
  Project p;
  git(p.repo.path(), {"push", "-q", "origin", "main:feature"});
  p.service.loading = true;
  EXPECT_FALSE(delete_remote_branch(p.service, "feature"));
  p.service.loading = false;
  ASSERT_TRUE(delete_remote_branch(p.service, "feature"));
  EXPECT_EQ(p.service.refreshes, (Sections{{S::branches}}));
  auto again = delete_remote_branch(p.service, "feature");
  ASSERT_FALSE(again);
  EXPECT_NE(git::git_error_detail(again.error()), nullptr);
  EXPECT_EQ(p.service.refreshes.size(), 1u);
}

std::expected<PullOperationOutcome, vcs::VcsErrorKind> pull(Project& p) {
  return pull_operation(p.service, std::nullopt, std::nullopt, vcs::PullStrategy::Merge, {});
}

TEST(PullOperation, Refusals) {
  Project p;
  struct Case {
    RepoInfoFlags flags;
    std::string text;
  };
  const Case cases[] = {
      {{true, true, true, true}, "cannot operate in detached HEAD state"},
      {{false, true, true, false}, "conflicts in index must be resolved first"},
      {{false, false, true, true}, "merge in progress \u2014 resolve or abort the merge first"},
      {{false, false, false, true}, "rebase in progress \u2014 complete or abort the rebase first"},
  };
  for (const auto& c : cases) {
    p.service.info = c.flags;
    auto r = pull(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(vcs::display_vcs_error(r.error()), c.text);
  }
  p.service.info.reset();
  p.first->fail_before = true;
  auto r = pull(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(vcs::display_vcs_error(r.error()), "command failed (exit 1): h1 says no");
  EXPECT_EQ(p.calls, (std::vector<std::string>{"h1:before"}));
  EXPECT_EQ(p.service.guards_taken, 0);
}

TEST(PullOperation, PotentialConflictsStopBeforeGit) {
  Project p;
  p.push_from_other("a.txt", "theirs\n", "theirs");
  git(p.repo.path(), {"fetch", "-q"});
  p.repo.dir.write("a.txt", "local edit\n");
  const auto head = p.repo.rev("HEAD");
  auto r = pull(p);
  ASSERT_TRUE(r);
  const auto* refused = std::get_if<PullOperationOutcome::PotentialConflicts>(&r->value);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->conflicting_paths, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(p.repo.rev("HEAD"), head);
  EXPECT_EQ(p.service.guards_taken, 0);
  EXPECT_EQ(p.service.refreshes, (Sections{{S::repo_info}}));

  // A cached tree node counts as a local change too.
  git(p.repo.path(), {"checkout", "--", "a.txt"});
  p.service.tree = std::vector<ChangeTreeEntry>{{"a.txt", git::GitEntryKind::File}};
  r = pull(p);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<PullOperationOutcome::PotentialConflicts>(r->value));
}

TEST(PullOperation, PullsRunsAfterHooksAndRefreshes) {
  Project p;
  p.second->fail_after = true;
  p.push_from_other("o.txt", "o", "theirs");
  git(p.repo.path(), {"fetch", "-q"});
  auto r = pull(p);
  ASSERT_TRUE(r) << vcs::display_vcs_error(r.error());
  const auto* pulled = std::get_if<PullOperationOutcome::Pulled>(&r->value);
  ASSERT_NE(pulled, nullptr);
  EXPECT_EQ(pulled->outcome.commits_pulled, 1u);
  EXPECT_EQ(p.calls, (std::vector<std::string>{"h1:before", "h2:before", "h1:after", "h2:after"}));
  EXPECT_EQ(p.service.guards_taken, 1);
  EXPECT_FALSE(p.service.guard_held());  // released
  EXPECT_EQ(
      p.service.refreshes,
      (Sections{{S::repo_info}, {S::history, S::changes, S::tree, S::pull_state, S::repo_info}}));

  // Nothing incoming: the pull still runs, with its hooks and refresh.
  p.calls.clear();
  r = pull(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(p.calls.size(), 4u);

  // A failed pull: no after-hooks, no refresh.
  git(p.repo.path(), {"checkout", "-q", "-b", "loose"});
  p.calls.clear();
  p.service.refreshes.clear();
  r = pull(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(p.calls, (std::vector<std::string>{"h1:before", "h2:before"}));
  EXPECT_EQ(p.service.refreshes, (Sections{{S::repo_info}}));
}

// Answers every request with 401 and a Basic challenge, on 127.0.0.1 only.
class UnauthorizedServer {
 public:
  UnauthorizedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~UnauthorizedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const {
    return "http://user:wrong@127.0.0.1:" + std::to_string(port_) + "/r.git";
  }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      const std::string reply =
          "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(PushOperation, BadCredentialsAskOnceAndRetryOnce) {
  Project p;
  UnauthorizedServer server;
  git(p.repo.path(), {"remote", "add", "guarded", server.url()});
  p.service.answers = {std::string("continue")};
  auto r = push_operation(p.service, std::string("guarded"), std::nullopt, false, false, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(tag_of(r.error()), git::GitErrorTag::InvalidCredentials);
  ASSERT_EQ(p.service.prompts.size(), 1u);  // the retry failed too and was not offered again
  EXPECT_EQ(p.service.prompts[0].title, "Authentication failed");
  EXPECT_EQ(p.service.prompts[0].description,
            "Your Git credentials are invalid. Please update them and try again.");
  EXPECT_EQ(p.service.refreshes, (Sections{{S::repo_info}}));
  EXPECT_GE(server.requests(), 2);
  EXPECT_TRUE(p.calls.empty());
}

TEST(PullOperation, AnIncomingFileInUseStopsThePull) {
  Project p;
  std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), p.repo.path() / "tool");
  git(p.repo.path(), {"add", "tool"});
  git(p.repo.path(), {"commit", "-qm", "tool"});
  git(p.repo.path(), {"push", "-q"});
  git(p.other, {"pull", "-q"});
  p.push_from_other("tool", "replaced\n", "new tool");
  p.push_from_other("readme.txt", "r\n", "readme");
  git(p.repo.path(), {"fetch", "-q"});
  facilities::process::Command running(p.repo.path() / "tool");
  running.args = {"infinity"};
  auto child = facilities::process::spawn(running);
  ASSERT_TRUE(child);
  const auto head = p.repo.rev("HEAD");
  auto r = pull(p);
  child->kill_tree();
  ASSERT_FALSE(r);
  EXPECT_EQ(vcs::display_vcs_error(r.error()),
            "Cannot pull \u2014 files are locked by another application: tool");
  EXPECT_EQ(p.repo.rev("HEAD"), head);
  EXPECT_EQ(p.service.guards_taken, 0);
}

TEST(CommitSelection, AllExceptSparseAndExcludedOrTheListedPaths) {
  const std::vector<ChangedFile> changes = {
      {"a", false}, {"b", true}, {"c", false}, {"d\\e", false}};
  EXPECT_EQ(resolve_commit_selection(changes, {CommitSelection::All{{"c", "d/e"}}}),
            (std::vector<std::string>{"a", "d\\e"}));
  EXPECT_EQ(resolve_commit_selection(changes, {CommitSelection::Paths{{"z", "a"}}}),
            (std::vector<std::string>{"z", "a"}));
}

// Stages and commits with the real git, as the commit operation does.
CommitOperation real_commit(const git::GitRepoHandles& repo) {
  return [repo](const std::string& message, const std::vector<std::string>& paths,
                const vcs::OperationContext&) -> std::expected<std::string, vcs::VcsErrorKind> {
    std::vector<std::string> add = {"add", "--"};
    add.insert(add.end(), paths.begin(), paths.end());
    git(repo.repo_dir, add);
    if (git::test::git_status_of(repo.repo_dir, {"diff", "--cached", "--quiet"}) == 0)
      return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::NothingToCommit{}});
    git(repo.repo_dir, {"commit", "-qm", message});
    return trimmed(git(repo.repo_dir, {"rev-parse", "HEAD"}));
  };
}

std::expected<GitSyncOutcome, vcs::VcsErrorKind> sync(Project& p, std::vector<std::string> paths) {
  return sync_changes(p.service, "sync", paths, std::nullopt, vcs::PullStrategy::Merge,
                      real_commit(p.repo.handles), {});
}

TEST(Sync, NothingToCommitAndPushOnly) {
  Project p;
  p.push_from_other("o.txt", "o", "theirs");
  git(p.repo.path(), {"fetch", "-q"});
  p.service.tree = std::vector<ChangeTreeEntry>{};
  auto r = sync(p, {"a.txt"});  // unchanged
  ASSERT_TRUE(r);
  // The early pull ran (nothing local to push), then nothing to commit.
  EXPECT_TRUE(std::holds_alternative<GitSyncOutcome::NothingToCommit>(r->value));
  EXPECT_EQ(p.repo.rev("HEAD"), p.repo.rev("origin/main"));

  p.repo.dir.write("a.txt", "changed\n");
  r = sync(p, {"a.txt"});
  ASSERT_TRUE(r);
  const auto* c = std::get_if<GitSyncOutcome::Committed>(&r->value);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->commit_id, p.repo.rev("HEAD"));
  const auto* pushed = std::get_if<AfterCommit::Pushed>(&c->after.value);
  ASSERT_NE(pushed, nullptr);
  EXPECT_FALSE(pushed->pulled);
  EXPECT_EQ(p.remote_main(), c->commit_id);
}

TEST(Sync, PullBetweenCommitAndPushConflictsAndFailure) {
  Project p;
  p.repo.commit_file("b.txt", "base\n", "b");
  git(p.repo.path(), {"push", "-q"});
  git(p.other, {"pull", "-q"});
  // Incoming work on a file changed locally but not selected: commit first, then the pull
  // operation refuses.
  p.push_from_other("b.txt", "theirs\n", "theirs");
  git(p.repo.path(), {"fetch", "-q"});
  p.repo.dir.write("b.txt", "unselected\n");
  p.repo.dir.write("c.txt", "mine\n");
  auto r = sync(p, {"c.txt"});
  ASSERT_TRUE(r);
  auto* c = std::get_if<GitSyncOutcome::Committed>(&r->value);
  ASSERT_NE(c, nullptr);
  const auto* refused = std::get_if<AfterCommit::PullRefused>(&c->after.value);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->conflicting_paths, (std::vector<std::string>{"b.txt"}));
  git(p.repo.path(), {"checkout", "--", "b.txt"});

  r = sync(p, {"c.txt"});  // nothing new to commit
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<GitSyncOutcome::NothingToCommit>(r->value));

  p.repo.dir.write("c.txt", "mine again\n");
  r = sync(p, {"c.txt"});
  ASSERT_TRUE(r);
  c = std::get_if<GitSyncOutcome::Committed>(&r->value);
  ASSERT_NE(c, nullptr);
  auto* pushed = std::get_if<AfterCommit::Pushed>(&c->after.value);
  ASSERT_NE(pushed, nullptr);
  EXPECT_TRUE(pushed->pulled);
  EXPECT_EQ(p.remote_main(), p.repo.rev("HEAD"));

  // The other side changes the same file: the pull after the commit stops on conflicts.
  git(p.other, {"pull", "-q"});
  p.push_from_other("c.txt", "theirs again\n", "theirs 2");
  git(p.repo.path(), {"fetch", "-q"});
  p.repo.dir.write("c.txt", "mine third\n");
  r = sync(p, {"c.txt"});
  ASSERT_TRUE(r);
  c = std::get_if<GitSyncOutcome::Committed>(&r->value);
  ASSERT_NE(c, nullptr);
  const auto* conflicts = std::get_if<AfterCommit::MergeConflicts>(&c->after.value);
  ASSERT_NE(conflicts, nullptr);
  EXPECT_EQ(conflicts->paths, (std::vector<std::string>{"c.txt"}));
  git(p.repo.path(), {"merge", "--abort"});

  // The push is declined after the commit.
  p.decline_pushes();
  git(p.repo.path(), {"reset", "-q", "--hard", "origin/main"});
  p.repo.dir.write("a.txt", "fourth\n");
  r = sync(p, {"a.txt"});
  ASSERT_TRUE(r);
  const auto* failed = std::get_if<GitSyncOutcome::CommittedSyncFailed>(&r->value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->commit_id, p.repo.rev("HEAD"));
  EXPECT_EQ(tag_of(failed->error), git::GitErrorTag::ProtectedBranch);
}

TEST(Sync, EarlyPullRefusedAndLoading) {
  Project p;
  p.service.loading = true;
  EXPECT_FALSE(sync(p, {"a.txt"}));
  p.service.loading = false;
  p.push_from_other("a.txt", "theirs\n", "theirs");
  git(p.repo.path(), {"fetch", "-q"});
  // The cached tree names a.txt while the status shows nothing: no pending change in the
  // preview, so the early pull runs and refuses.
  p.service.tree = std::vector<ChangeTreeEntry>{{"a.txt", git::GitEntryKind::File}};
  auto r = sync(p, {"a.txt"});
  ASSERT_TRUE(r);
  const auto* refused = std::get_if<GitSyncOutcome::PullConflicts>(&r->value);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->conflicting_paths, (std::vector<std::string>{"a.txt"}));
}

}  // namespace
}  // namespace qm2::git_service
