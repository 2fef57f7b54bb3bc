#include "qm2-project-service/create.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "lifecycle_fixture.hpp"
#include "qm2-project-service/clone_attempt.hpp"
#include "qm2-vcs/vorn_failure.hpp"
#include "testing/temp_dir.hpp"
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

TEST(CreateProject, RegistersAFolderThatHoldsARepository) {
  Fixture f;
  const fs::path folder = f.dir / "v";
  write_file(folder / ".vorn" / "config.toml", "remote_url = \"vorn://host/depot\"\n");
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
  auto other = f.request(folder);
  other.remote_url = "vorn://host/elsewhere";
  auto refused = create_project(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "URL vorn://host/elsewhere does not match the folder's configured remote "
            "vorn://host/depot");
  EXPECT_EQ(f.store->list_all_projects()->size(), 3u);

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

TEST(CreateProject, AProgramKilledMidCloneNeverLeavesAHalfRegisteredProject) {
  Fixture f;
  const fs::path folder = f.dir / "killed";
  const fs::path markers = f.dir / "data" / "clones";
  // Another process begins a clone, writes a state folder and dies without cleaning up.
  pid_t pid = fork();
  if (pid == 0) {
    auto attempt = CloneAttempt::begin(markers, folder);
    if (!attempt) _exit(2);
    fs::create_directories(folder / ".vorn");
    write_file(folder / "half.txt", "half\n");
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::is_directory(folder / ".vorn"));
  auto r = f.request(folder);
  r.remote_url = "vorn://host/depot";
  auto created = create_project(r);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(f.cloned.size(), 1u);  // cloned, not registered as it was
  EXPECT_FALSE(fs::exists(folder / "half.txt"));
  EXPECT_FALSE(fs::exists(clone_marker_path(markers, folder)));
}

TEST(CreateProject, EmptyRepositoriesOfBothKinds) {
  vorn::start_library();
  Fixture f;
  // No Git side: the folder is made, then Git init is refused.
  const fs::path plain = f.dir / "plain" / "deep";
  auto refused = create_project(f.request(plain));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "this build of Quillmarrow has no Git support");
  EXPECT_TRUE(fs::is_directory(plain));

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
