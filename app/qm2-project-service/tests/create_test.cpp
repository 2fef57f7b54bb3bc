#include "qm2-project-service/create.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <thread>

#include "lifecycle_fixture.hpp"
#include "qm2-project-service/clone_attempt.hpp"
#include "qm2-vcs/vorn_failure.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn/library_start.hpp"

namespace qm2::project_service::test {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

struct Fixture {
  TempDir dir{"create"};
  std::shared_ptr<core::ProjectStore> store = *core::open_project_store(dir / "data");
  std::vector<std::string> signed_in;
  std::vector<std::string> cloned;
  std::vector<vcs::VcsErrorKind> clone_failures;  // the next clones' failures, in order

  CreateProjectRequest request(const fs::path& folder) {
    CreateProjectRequest r;
    r.projects = store;
    r.name = "Forest";
    r.path = folder.string();
    r.clone_marker_dir = dir / "data" / "clones";
    r.sign_in = [this](std::string_view remote) -> std::expected<void, std::string> {
      signed_in.emplace_back(remote);
      return {};
    };
    r.vorn.clone = [this](std::string_view url, const fs::path& dest,
                          const vcs::OperationContext&) -> std::expected<void, vcs::VcsErrorKind> {
      cloned.emplace_back(url);
      if (!clone_failures.empty()) {
        auto e = clone_failures.front();
        clone_failures.erase(clone_failures.begin());
        fs::create_directories(dest / ".vorn");  // what a failing clone may leave
        return std::unexpected(std::move(e));
      }
      write_file(dest / ".vorn" / "config.toml", "remote_url = \"" + std::string(url) + "\"\n");
      return {};
    };
    return r;
  }
  GitRunContext git() {
    auto context = std::make_shared<git::GitContext>();
    context->extra_config = {
        {"protocol.file.allow", "always"}, {"user.name", "t"}, {"user.email", "t@e"}};
    return GitRunContext{context, git::GitRunLock()};
  }
};

vcs::VcsErrorKind vorn_failure(std::int32_t code, std::string message) {
  return vcs::VcsErrorKind{vcs::VcsErrorKind::CommandFailed{
      code, message, std::make_shared<vcs::VornErrorClass>(code, message)}};
}

TEST(CreateProject, ProvisioningIsRefusedBeforeTheFolderIsLookedAt) {
  Fixture f;
  fs::create_directories(f.dir / "p" / ".vorn");
  auto r = f.request(f.dir / "p");
  r.provision = true;
  auto out = create_project(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "Sign in to Quillmarrow to create a Vorn project on the server.");
  EXPECT_TRUE(f.store->list_all_projects()->empty());
}

// A Vorn folder the library could open no repository in is not registered: its identity is
// missing, empty, or a folder where the file belongs.
TEST(CreateProject, AVornFolderWithoutAReadableIdentityIsRefused) {
  for (const char* id : {"missing", "empty", "folder"}) {
    Fixture f;
    const fs::path folder = f.dir / "v";
    write_file(folder / ".vorn" / "config.toml", "remote_url = \"vorn://host/depot\"\n");
    if (std::string_view(id) == "empty") write_file(folder / ".vorn" / "id", "");
    if (std::string_view(id) == "folder") write_file(folder / ".vorn" / "id" / "x", "5a5a");
    auto out = create_project(f.request(folder));
    ASSERT_FALSE(out) << id;
    EXPECT_EQ(out.error().display(), kUnreadableVornIdText) << id;
    EXPECT_TRUE(f.store->list_all_projects()->empty()) << id;
    EXPECT_TRUE(f.cloned.empty()) << id;
  }
}

TEST(CreateProject, RegistersAFolderThatHoldsARepository) {
  Fixture f;
  const fs::path folder = f.dir / "v";
  write_file(folder / ".vorn" / "config.toml", "remote_url = \"vorn://host/depot\"\n");
  write_file(folder / ".vorn" / "id", std::string(16, '\x5a'));
  // Same URL, quoted or not, and no URL: registered with the folder's remote, nothing cloned.
  for (std::optional<std::string> given :
       {std::optional<std::string>("vorn://host/depot"), std::optional<std::string>(),
        std::optional<std::string>("  vorn://host/depot  ")}) {
    auto r = f.request(folder);
    r.remote_url = given;
    auto out = create_project(r);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->remote_url, "vorn://host/depot");
    EXPECT_EQ(out->vcs_type, core::VcsType::Vorn);
    EXPECT_EQ(out->path, folder.string());
  }
  EXPECT_TRUE(f.cloned.empty());
  // A clone's configuration holds its server only: the repository's own address on it matches.
  const fs::path cloned = f.dir / "cloned";
  write_file(cloned / ".vorn" / "config.toml", "remote_url = \"vorn://127.0.0.1:4100\"\n");
  write_file(cloned / ".vorn" / "id", std::string(16, '\x5b'));
  auto own = f.request(cloned);
  own.remote_url = "vorn://127.0.0.1:4100/team/project";
  auto registered_own = create_project(own);
  ASSERT_TRUE(registered_own) << registered_own.error().display();
  EXPECT_EQ(registered_own->remote_url, "vorn://127.0.0.1:4100");
  EXPECT_TRUE(f.cloned.empty());
  auto other = f.request(folder);
  other.remote_url = "vorn://host/elsewhere";
  auto refused = create_project(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "URL vorn://host/elsewhere does not match the folder's configured remote "
            "vorn://host/depot");
  EXPECT_EQ(f.store->list_all_projects()->size(), 4u);

  // A Git folder needs the Git side, which the program does not hand in.
  const fs::path git = f.dir / "g";
  make_git_repo(git);
  auto unsupported = create_project(f.request(git));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().display(),
            "This folder is a Git repository. This version of Quillmarrow works with Vorn "
            "repositories only.");
  auto with_git = f.request(git);
  with_git.git = f.git();
  auto registered = create_project(with_git);
  ASSERT_TRUE(registered) << registered.error().display();
  EXPECT_EQ(registered->vcs_type, core::VcsType::Git);
}

// A remote that is not UTF-8, read from the folder, would be stored and fail every later list:
// refused before anything is made, cloned or stored, for each kind of folder the probe reads.
TEST(CreateProject, AFolderRemoteThatIsNotUtf8IsRefusedBeforeAnythingIsStored) {
  const std::string bad = "grpc://127.0.0.1:1/team/\xff\xfe";
  const std::string shown = "grpc://127.0.0.1:1/team/\xEF\xBF\xBD\xEF\xBF\xBD";
  for (const char* kind : {"vorn", "cut vorn clone", "git"}) {
    SCOPED_TRACE(kind);
    Fixture f;
    const fs::path folder = f.dir / "p";
    auto r = f.request(folder);
    std::string where;
    if (std::string_view(kind) == "git") {
      make_git_repo(folder);
      run_git(folder, {"remote", "add", "origin", bad});
      r.git = f.git();
      where = "the URL of the Git remote origin of " + folder.string();
    } else {
      write_file(folder / ".vorn" / "config.toml", "remote_url = \"" + bad + "\"\n");
      write_file(folder / ".vorn" / "id", std::string(16, '\x5d'));
      if (std::string_view(kind) == "cut vorn clone")
        write_file(folder / ".vorn" / vorn::revision::kCloneIncompleteMarker, "");
      where = "remote_url in " + (folder / ".vorn" / "config.toml").string();
    }
    auto out = create_project(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "The folder's remote address is not valid UTF-8: " + where +
                                         " reads \"" + shown + "\"");
    EXPECT_TRUE(f.cloned.empty());
    EXPECT_TRUE(f.store->list_all_projects()->empty());
    EXPECT_FALSE(fs::exists(f.dir / "data" / "clones") && !fs::is_empty(f.dir / "data" / "clones"));
  }
}

TEST(CreateProject, AVornCloneSignsInOnceAfterAnAuthenticationFailure) {
  Fixture f;
  const fs::path folder = f.dir / "clone";
  auto r = f.request(folder);
  r.remote_url = "  VORNS://host/depot";
  f.clone_failures = {vorn_failure(12, "not signed in")};
  auto once = create_project(r);
  ASSERT_TRUE(once) << once.error().display();
  EXPECT_EQ(f.signed_in, (std::vector<std::string>{"  VORNS://host/depot"}));
  EXPECT_EQ(f.cloned.size(), 2u);
  EXPECT_EQ(once->remote_url, "  VORNS://host/depot");

  // Twice: the second failure comes back with the access text, and nothing is left.
  const fs::path second = f.dir / "second";
  auto r2 = f.request(second);
  r2.remote_url = "vorn://host/depot";
  f.clone_failures = {vorn_failure(12, "no"), vorn_failure(7, "no")};
  auto twice = create_project(r2);
  ASSERT_FALSE(twice);
  const auto* failed = std::get_if<vcs::VcsErrorKind::CommandFailed>(&twice.error().cause()->value);
  ASSERT_TRUE(failed && failed->classification);
  EXPECT_EQ(failed->classification->user_message(),
            "That repository could not be opened. It may not exist, or this account may not "
            "have access to it.");
  EXPECT_EQ(failed->exit_code, 7);
  EXPECT_EQ(f.signed_in.size(), 2u);
  EXPECT_FALSE(fs::exists(second));

  // A failed sign-in ends with its own text; another failure is not retried.
  r2.sign_in = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Signing in was not completed."));
  };
  f.clone_failures = {vorn_failure(30, "denied")};
  EXPECT_EQ(create_project(r2).error().display(), "Signing in was not completed.");
  f.clone_failures = {vorn_failure(9, "broken")};
  EXPECT_EQ(create_project(r2).error().display(), "command failed (exit 9): broken");
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(f.store->list_all_projects()->size(), 1u);
}

TEST(CreateProject, AFailedCloneIntoAnExistingFolderRemovesOnlyItsStateFolder) {
  Fixture f;
  const fs::path folder = f.dir / "existing";
  fs::create_directories(folder);
  auto r = f.request(folder);
  r.remote_url = "vorn://host/depot";
  f.clone_failures = {vorn_failure(9, "broken")};
  ASSERT_FALSE(create_project(r));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(folder / ".vorn"));
  // The next attempt clones again instead of registering a half clone.
  auto again = create_project(r);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(f.cloned.size(), 2u);
}

// A cancel answered as the clone made its last step: a whole copy (its state folder no longer
// marked incomplete) is kept and registered; a cut one is taken back.
TEST(CreateProject, ACancelledCloneIsKeptOnlyWhenItRanToItsEnd) {
  struct Case {
    const char* name;
    bool whole;
  };
  for (const Case c : {Case{"whole", true}, Case{"cut", false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const fs::path folder = f.dir / "target";
    fs::create_directories(folder);
    write_file(folder / "notes.txt", "mine");
    auto r = f.request(folder);
    r.remote_url = "vorn://host/depot";
    r.vorn.clone = [&](std::string_view url, const fs::path& dest,
                       const vcs::OperationContext&) -> std::expected<void, vcs::VcsErrorKind> {
      write_file(dest / ".vorn" / "config.toml", "remote_url = \"" + std::string(url) + "\"\n");
      if (!c.whole) write_file(dest / ".vorn" / vorn::revision::kCloneIncompleteMarker, "");
      return std::unexpected(vcs::VcsErrorKind{vcs::VcsErrorKind::Cancelled{}});
    };
    auto made = create_project(r);
    EXPECT_EQ(made.has_value(), c.whole);
    EXPECT_EQ(fs::exists(folder / ".vorn" / "config.toml"), c.whole);
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  }
}

// Another process that holds a clone attempt for `folder` (after `work`, run once it began)
// until it is killed with SIGKILL, at the latest when this goes.
class AttemptInChild {
 public:
  AttemptInChild(
      const fs::path& markers, const fs::path& folder,
      const std::function<bool()>& work = [] { return true; }) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      auto attempt = CloneAttempt::begin(markers, folder);
      char byte = attempt && work() ? 1 : 0;
      (void)!write(ready[1], &byte, 1);
      for (;;) pause();
    }
    char byte = 0;
    began_ = pid_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 1;
    close(ready[0]);
    close(ready[1]);
  }
  AttemptInChild(const AttemptInChild&) = delete;
  AttemptInChild& operator=(const AttemptInChild&) = delete;
  ~AttemptInChild() { kill_now(); }
  bool began() const { return began_; }
  void kill_now() {
    if (pid_ > 0 && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = -1;
  bool began_ = false;
};

// A child process that begins a clone attempt for `folder`, runs `work`, then dies without
// ending the attempt (as a program killed mid-clone).
void cut_attempt_in_child(const fs::path& markers, const fs::path& folder,
                          const std::function<void()>& work) {
  pid_t pid = fork();
  if (pid == 0) {
    auto attempt = CloneAttempt::begin(markers, folder);
    if (!attempt) _exit(2);
    work();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CreateProject, ALeftoverMarkerNeverRemovesWhatTheFolderHolds) {
  Fixture f;
  const fs::path markers = f.dir / "data" / "clones";
  // Markers of earlier attempts that saw the folder absent ("-") or without a state folder:
  // the folder is the user's now, with their own repository in it.
  for (const char* line : {"-", ".vorn"}) {
    SCOPED_TRACE(line);
    const fs::path folder = f.dir / (std::string("mine") + (line[0] == '-' ? "1" : "2"));
    write_file(folder / ".vorn" / "config.toml", "remote_url = \"vorn://host\"\n");
    write_file(folder / ".vorn" / "id", std::string(16, '\x5c'));
    write_file(folder / "notes.txt", "my notes\n");
    fs::create_directories(markers);
    write_file(clone_marker_path(markers, folder), folder.string() + "\n" + line + "\n");
    auto r = f.request(folder);
    r.remote_url = "vorn://host/depot";
    auto created = create_project(r);
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(read_file(folder / "notes.txt"), "my notes\n");
    EXPECT_TRUE(fs::exists(folder / ".vorn" / "config.toml"));
    EXPECT_FALSE(fs::exists(clone_marker_path(markers, folder)));
  }
  EXPECT_TRUE(f.cloned.empty());

  // A program killed before its clone wrote anything; the user then put their files there.
  const fs::path fresh = f.dir / "fresh";
  cut_attempt_in_child(markers, fresh, [] {});
  write_file(fresh / "notes.txt", "mine\n");
  auto r = f.request(fresh);
  r.remote_url = "vorn://host/depot";
  ASSERT_TRUE(create_project(r));
  EXPECT_EQ(read_file(fresh / "notes.txt"), "mine\n");
  EXPECT_EQ(f.cloned.size(), 1u);

  // Killed while its clone wrote: its state folder carries the library's mark of an incomplete
  // clone. The user adds a file; the next create clones again (never registers the half clone)
  // and the user's file stays.
  const fs::path cut = f.dir / "cut";
  cut_attempt_in_child(markers, cut, [&] {
    write_file(cut / ".vorn" / vorn::revision::kCloneIncompleteMarker, "");
    write_file(cut / ".vorn" / "config.toml", "remote_url = \"vorn://host\"\n");
    write_file(cut / "half.txt", "half\n");
  });
  write_file(cut / "notes.txt", "mine\n");
  f.cloned.clear();
  // No remote given: the cut clone's own configuration names it.
  auto again = create_project(f.request(cut));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(f.cloned, (std::vector<std::string>{"vorn://host"}));
  EXPECT_EQ(read_file(cut / "notes.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(clone_marker_path(markers, cut)));
}

TEST(CreateProject, ASecondCreateWhileTheFirstClonesIsRefusedAndTakesNothing) {
  Fixture f;
  const fs::path folder = f.dir / "busy";
  write_file(folder / "notes.txt", "mine\n");
  std::promise<void> writing, go_on;
  auto r = f.request(folder);
  r.remote_url = "vorn://host/depot";
  r.vorn.clone = [&](std::string_view, const fs::path& dest,
                     const vcs::OperationContext&) -> std::expected<void, vcs::VcsErrorKind> {
    write_file(dest / ".vorn" / "config.toml", "remote_url = \"vorn://host\"\n");
    write_file(dest / "cloned.txt", "cloned\n");
    writing.set_value();
    go_on.get_future().wait();
    return {};
  };
  auto first = std::async(std::launch::async, [&] { return create_project(r); });
  writing.get_future().wait();
  auto second_request = f.request(folder);
  second_request.remote_url = "vorn://host/depot";
  auto second = create_project(second_request);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), kCloneInProgressText);
  EXPECT_TRUE(fs::exists(folder / ".vorn" / "config.toml"));
  EXPECT_EQ(read_file(folder / "cloned.txt"), "cloned\n");
  go_on.set_value();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_file(folder / "notes.txt"), "mine\n");
  EXPECT_EQ(f.store->list_all_projects()->size(), 1u);

  // An attempt of another process that still runs refuses as well; once that process is
  // gone (kill -9), its marker is stale and the create goes on.
  const fs::path other = f.dir / "other";
  write_file(other / "notes.txt", "mine\n");
  AttemptInChild live(f.dir / "data" / "clones", other);
  ASSERT_TRUE(live.began());
  auto blocked = f.request(other);
  blocked.remote_url = "vorn://host/depot";
  auto refused = create_project(blocked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kCloneInProgressText);
  EXPECT_TRUE(f.cloned.empty());
  live.kill_now();
  ASSERT_TRUE(create_project(blocked));
  EXPECT_EQ(f.cloned.size(), 1u);
  EXPECT_EQ(read_file(other / "notes.txt"), "mine\n");
}

// A folder is one attempt's under every spelling: another process's live attempt on "/x/y" keeps
// out one on "/x/y/"; once that process is killed, the other spelling finds its marker stale and
// takes back the empty folder it made.
TEST(CloneAttempt, EverySpellingOfTheFolderIsOneAttemptAcrossProcesses) {
  TempDir dir{"spelled"};
  const fs::path markers = dir / "clones";
  const fs::path folder = dir / "target";
  const struct {
    std::string child, parent;
  } cases[] = {
      {folder.string(), folder.string() + "/"},
      {folder.string() + "//", folder.string()},
      {folder.string(), (dir / "." / "target").string()},
      {(folder / ".").string(), folder.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.child + " then " + c.parent);
    // As the clone would: the folder it found absent.
    AttemptInChild live(markers, c.child, [&] {
      std::error_code ec;
      fs::create_directories(c.child, ec);
      return fs::is_directory(c.child);
    });
    ASSERT_TRUE(live.began());
    auto refused = CloneAttempt::begin(markers, c.parent);
    ASSERT_FALSE(refused);
    EXPECT_EQ(vcs::display_vcs_error(refused.error()), kCloneInProgressText);
    EXPECT_TRUE(fs::is_directory(folder));

    live.kill_now();
    auto taken_over = CloneAttempt::begin(markers, c.parent);
    ASSERT_TRUE(taken_over) << vcs::display_vcs_error(taken_over.error());
    EXPECT_FALSE(fs::exists(folder));
    taken_over->finish();
    EXPECT_FALSE(fs::exists(clone_marker_path(markers, c.child)));
  }
}

TEST(CreateProject, EmptyRepositoriesOfBothKinds) {
  vorn::start_library();
  Fixture f;
  // No kind asked for and no Git side: a Vorn repository.
  const fs::path plain = f.dir / "plain" / "deep";
  auto plain_request = f.request(plain);
  plain_request.vorn = real_vorn_steps();
  auto defaulted = create_project(plain_request);
  ASSERT_TRUE(defaulted) << defaulted.error().display();
  EXPECT_EQ(defaulted->vcs_type, core::VcsType::Vorn);
  EXPECT_TRUE(fs::is_directory(plain / ".vorn"));
  // Git asked for without the Git side: the folder is made, then Git init is refused.
  const fs::path refused_folder = f.dir / "plain" / "git";
  auto git_request = f.request(refused_folder);
  git_request.vcs = core::VcsType::Git;
  auto refused = create_project(git_request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "this build of Quillmarrow has no Git support");
  EXPECT_TRUE(fs::is_directory(refused_folder));

  // A folder name that reads like an option is still only a folder name.
  const fs::path dashed = f.dir / "-bare";
  auto r = f.request(dashed);
  r.git = f.git();
  auto made = create_project(r);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE(fs::is_directory(dashed / ".git"));
  EXPECT_FALSE(fs::exists(dashed / "HEAD"));  // not a bare repository
  EXPECT_EQ(made->vcs_type, core::VcsType::Git);
  EXPECT_EQ(made->remote_url, std::nullopt);

  const fs::path vorn_folder = f.dir / "vorn";
  auto v = f.request(vorn_folder);
  v.vcs = core::VcsType::Vorn;
  v.vorn = real_vorn_steps();
  auto vorn_made = create_project(v);
  ASSERT_TRUE(vorn_made) << vorn_made.error().display();
  EXPECT_EQ(vorn_made->vcs_type, core::VcsType::Vorn);
  EXPECT_EQ(vorn_made->remote_url, std::nullopt);
  EXPECT_TRUE(fs::is_directory(vorn_folder / ".vorn"));
  // The stored row reopened by another connection.
  auto reopened = *core::open_project_store(f.dir / "data");
  auto row = reopened->get_project_by_id(vorn_made->id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->name, "Forest");
}

}  // namespace
}  // namespace qm2::project_service::test
