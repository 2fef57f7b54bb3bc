// The Vorn sign-in, clone and server-state commands as the page calls them: real Vorn
// repositories made through the library, the stateful loopback remote where a server is
// needed, and the sign-in record's outside questions through its seams.
#include "desktop/vorn_commands.hpp"

#include <gtest/gtest.h>

#include <vorn/library_start.hpp>

#include "desktop/vorn_service_access.hpp"
#include "front_end.hpp"
#include "lifecycle_fixture.hpp"
#include "qm2-project-service/clone_attempt.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn_repo.hpp"

namespace desktop::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qm2::operations::LoginOfferMode;
using qm2::project_service::test::read_file;
using qm2::project_service::test::write_file;
using qm2::vorn_backend::test::VornRepo;

const std::string kId = "66666666-6666-4666-8666-666666666666";

facilities::text::Uuid project_id() { return *facilities::text::parse_uuid(kId); }

class ScriptedLogin final : public qm2::operations::VornLoginOffer {
 public:
  std::vector<std::expected<bool, std::string>> answers;
  std::vector<std::pair<std::string, LoginOfferMode>> asked;
  std::expected<bool, std::string> offer_vorn_login(std::string_view remote,
                                                    LoginOfferMode mode) override {
    asked.emplace_back(std::string(remote), mode);
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};

void insert(FrontEnd& fe, const char* kind, const char* remote) {
  auto done = fe.state->projects_db->execute_without_params(
      "INSERT INTO projects (id, name, path, remote_url, created_at, vcs_type) VALUES ('" + kId +
      "', 'Forest', '/p', " + remote + ", '2024-03-01T10:00:00Z', " + kind + ")");
  ASSERT_TRUE(done) << done.error().display();
}

bool warned(std::uint64_t mark, const std::string& prefix) {
  for (const auto& r : records_since(mark, "app"))
    if (r.message.starts_with(prefix) && r.level == qm2::logging::Level::Warn) return true;
  return false;
}

// Registers the repository as the open Vorn project kId, with its real service.
std::shared_ptr<VornServiceAdapter> open_vorn(FrontEnd& fe, const VornRepo& repo) {
  VornProjectOpening opening;
  opening.root = repo.root();
  opening.project = project_id();
  auto adapter = open_vorn_service_for(opening);
  auto project = std::make_shared<ProjectService>();
  project->kind = ProjectKind::Vorn;
  project->vorn = adapter;
  project->root = repo.root();
  fe.state->open_projects.write()->insert_or_assign(project_id(), project);
  return adapter;
}

TEST(VornLogin, FindsTheServerSignsInAndTellsTheOpenService) {
  FrontEnd fe;
  auto login = [&] { return fe.call("vorn_login", {{"projectId", kId}}); };
  EXPECT_EQ(login().value, "project " + kId + " not found");
  insert(fe, "'vorn'", "NULL");
  EXPECT_EQ(login().value, kNoVornServerText);
  ASSERT_TRUE(
      fe.state->projects_db->update_project_remote_url(project_id(), std::string("vorn://h/r")));
  // No login offer installed: the sign-in is not completed.
  EXPECT_EQ(login().value, kNoLoginText);

  auto offer = std::make_shared<ScriptedLogin>();
  offer->answers = {true, true, true, false, std::unexpected(std::string("refused"))};
  fe.vorn_auth->login = offer;
  // Not open: true, nobody told.
  EXPECT_EQ(login().value, true);
  VornRepo repo;
  auto notice = open_vorn(fe, repo)->sign_in_notice();
  EXPECT_FALSE(notice->try_take());
  // Two sign-ins in a row: two notices, each one taken by the next waiter.
  EXPECT_EQ(login().value, true);
  EXPECT_TRUE(notice->try_take());
  EXPECT_EQ(login().value, true);
  EXPECT_TRUE(notice->try_take());
  // None completed, or a failure: no notice.
  EXPECT_EQ(login().value, false);
  EXPECT_EQ(login().value, "refused");
  EXPECT_FALSE(notice->try_take());
  ASSERT_EQ(offer->asked.size(), 5u);
  for (const auto& [remote, mode] : offer->asked) {
    EXPECT_EQ(remote, "vorn://h/r");
    EXPECT_EQ(mode, LoginOfferMode::AlwaysOffer);
  }
}

TEST(VornNeedsLogin, OnlyAServerThatDoesAuthWithoutAUsableIdentity) {
  // What the server says of its sign-in service, and the identity the token store holds.
  std::vector<std::string> asked, looked_up;
  std::expected<std::optional<std::string>, std::string> advertised =
      std::optional<std::string>("https://login.example.com");
  std::optional<std::string> identity;
  VornAuthSeams seams;
  seams.auth_url =
      [&](std::string_view remote) -> std::expected<std::optional<std::string>, std::string> {
    asked.emplace_back(remote);
    return advertised;
  };
  seams.held_identity = [&](std::string_view remote) {
    looked_up.emplace_back(remote);
    return identity;
  };
  FrontEnd fe(seams);
  auto needs = [&] { return fe.call("vorn_needs_login", {{"projectId", kId}}).value; };
  EXPECT_EQ(needs(), false);  // no such project
  insert(fe, "'git'", "'vorn://srv:7/r'");
  EXPECT_EQ(needs(), false);
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(looked_up.empty());

  ASSERT_TRUE(
      fe.state->projects_db->update_project_vcs_type(project_id(), qm2::core::VcsType::Vorn));
  EXPECT_EQ(needs(), true);
  identity = "user-1";
  EXPECT_EQ(needs(), false);
  // Once the sign-in flow noted a refused identity for the host: true again.
  EXPECT_FALSE(fe.vorn_auth->memo_refuses("srv", "user-1"));
  EXPECT_EQ(needs(), true);
  // The server's answer was remembered per host: asked once; the store was asked every time.
  EXPECT_EQ(asked, std::vector<std::string>{"vorn://srv:7/r"});
  EXPECT_EQ(looked_up.size(), 3u);

  // A server that cannot be asked: false, nothing remembered, asked again next time; the store
  // is asked all the same. A server without a sign-in service: false whatever is held.
  ASSERT_TRUE(fe.state->projects_db->update_project_remote_url(project_id(),
                                                               std::string("vorn://other/r")));
  identity.reset();
  advertised = std::unexpected(std::string("unreachable"));
  EXPECT_EQ(needs(), false);
  EXPECT_EQ(needs(), false);
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(looked_up.size(), 5u);
  advertised = std::optional<std::string>();
  EXPECT_EQ(needs(), false);
  EXPECT_EQ(fe.vorn_auth->advertised("other"), false);

  ASSERT_TRUE(fe.state->projects_db->update_project_remote_url(project_id(), std::nullopt));
  EXPECT_EQ(needs(), false);
  EXPECT_EQ(asked.size(), 4u);
}

TEST(VornServerConnection, TheOpenServicesStateElseUnknown) {
  FrontEnd fe;
  auto state = [&] { return fe.call("vorn_server_connection", {{"projectId", kId}}).value; };
  EXPECT_EQ(state(), "unknown");
  VornRepo repo;
  auto service = open_vorn(fe, repo)->vorn_service();
  EXPECT_EQ(state(), "unknown");
  service->set_server_connection_state(1);
  EXPECT_EQ(state(), "online");
  service->set_server_connection_state(2);
  EXPECT_EQ(state(), "offline");
  auto git = std::make_shared<ProjectService>();
  git->kind = ProjectKind::Git;
  fe.state->open_projects.write()->insert_or_assign(project_id(), git);
  EXPECT_EQ(state(), "unknown");
}

TEST(VornCloneRepo, AFailedCloneWarnsAboutTheRefreshAndLeavesNoFolder) {
  vorn::start_library();
  FrontEnd fe;
  const fs::path dest = fe.data.path() / "work" / "clone";
  const auto mark = next_record_id();
  auto clone = [&] {
    return fe.call("vorn_clone_repo",
                   {{"url", "vorn://127.0.0.1:1/depot"}, {"dest", dest.string()}});
  };
  auto out = clone();
  ASSERT_FALSE(out.ok);
  EXPECT_TRUE(out.value.get<std::string>().starts_with("command failed (exit "))
      << out.value.dump();
  EXPECT_TRUE(warned(mark, "vorn ensure_fresh before clone failed (continuing): "));
  EXPECT_FALSE(fs::exists(dest));
  // A folder that was there stays, with what it held.
  write_file(dest / "mine.txt", "mine\n");
  EXPECT_FALSE(clone().ok);
  EXPECT_EQ(read_file(dest / "mine.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(dest / ".vorn"));
}

// The scratch folders a preflight would leave in the temporary folder.
std::size_t scratch_folders() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(root))
    n += e.path().filename().string().starts_with(".tmp");
  return n;
}

TEST(PreflightVornClone, AnswersAnArrayAlwaysAndLeavesTheFolderAlone) {
  vorn::start_library();
  FrontEnd fe;
  const fs::path work = fe.data.path() / "work";
  auto preflight = [&](const std::string& url, const fs::path& p) {
    return fe.call("preflight_vorn_clone", {{"url", url}, {"path", p.string()}});
  };
  const auto mark = next_record_id();
  write_file(work / "full" / "a.txt", "a\n");
  EXPECT_EQ(preflight("https://host/repo.git", work / "full").value, json::array());
  EXPECT_EQ(preflight("vorn://127.0.0.1:1/depot", work / "missing").value, json::array());
  fs::create_directories(work / "empty");
  EXPECT_EQ(preflight("vorn://127.0.0.1:1/depot", work / "empty").value, json::array());
  EXPECT_FALSE(warned(mark, "vorn"));
  // Nobody listens: one warning each for the refresh and the listing, and still an array.
  const std::size_t before = scratch_folders();
  auto out = preflight("  VORNS://127.0.0.1:1/depot", work / "full");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value, json::array());
  EXPECT_TRUE(warned(mark, "vorn ensure_fresh before clone preflight failed (continuing): "));
  EXPECT_TRUE(warned(mark, "vorn clone preflight could not run (continuing): "));
  EXPECT_EQ(scratch_folders(), before);
  EXPECT_EQ(read_file(work / "full" / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(work / "full" / ".vorn"));
}

// A repository another copy pushed to the loopback remote: cloned whole, and previewed into a
// folder that holds some of its files.
TEST(PreflightVornClone, TheRepositorysFilesAlreadyInTheFolderInListingOrder) {
  vorn::testing::LoopbackRemote remote;
  const std::string url = remote.address() + "/team/project";
  VornRepo source(url, "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e", true);
  source.write("readme.txt", "read me");
  source.write("art/hero.png", "png");
  source.write("art/deep/tree.bin", "tree");
  source.stage({"readme.txt", "art"});
  source.commit("first");
  source.push();

  FrontEnd fe;
  const fs::path work = fe.data.path() / "work";
  auto preflight = [&](const fs::path& target) {
    auto out = fe.call("preflight_vorn_clone", {{"url", url}, {"path", target.string()}});
    EXPECT_TRUE(out.ok) << out.value.dump();
    return out.value;
  };
  const auto mark = next_record_id();
  const std::size_t before = scratch_folders();

  // The clone command: the whole tree, no marker of a cut clone left.
  auto cloned = fe.call("vorn_clone_repo", {{"url", url}, {"dest", (work / "copy").string()}});
  ASSERT_TRUE(cloned.ok) << cloned.value.dump();
  EXPECT_EQ(cloned.value, nullptr);
  EXPECT_EQ(read_file(work / "copy" / "art" / "deep" / "tree.bin"), "tree");
  EXPECT_FALSE(fs::exists(
      qm2::project_service::clone_marker_path(qm2::core::data_dir() / "clones", work / "copy")));

  // Into the finished copy: every file collides, in the listing's order; the copy and its own
  // state folder stay as they were.
  const auto copy_before = testing_support::tree_contents(work / "copy");
  const json all = preflight(work / "copy");
  ASSERT_EQ(all.size(), 3u) << all.dump();
  for (const char* path : {"readme.txt", "art/hero.png", "art/deep/tree.bin"})
    EXPECT_NE(std::find(all.begin(), all.end(), path), all.end()) << path;
  EXPECT_EQ(testing_support::tree_contents(work / "copy"), copy_before);
  EXPECT_TRUE(fs::is_directory(work / "copy" / ".vorn"));

  // Nothing of the repository's there: none, without a dry run.
  const fs::path target = work / "target";
  write_file(target / "mine.txt", "mine");
  EXPECT_EQ(preflight(target), json::array());

  // Two of its files: they stand in the way (the dry run fails), in the same order; the
  // folder is left as it was: the file the dry run could write is taken back with the state
  // folder.
  write_file(target / "readme.txt", "my own");
  write_file(target / "art" / "deep" / "tree.bin", "other tree");
  const auto folder_before = testing_support::tree_contents(target);
  json two = all;
  two.erase(std::find(two.begin(), two.end(), "art/hero.png"));
  EXPECT_EQ(preflight(target), two);
  EXPECT_EQ(testing_support::tree_contents(target), folder_before);
  EXPECT_FALSE(fs::exists(target / ".vorn"));

  // A new folder of the repository's, written by the dry run, goes too.
  fs::remove_all(target / "art");
  write_file(target / "readme.txt", "my own");
  EXPECT_EQ(preflight(target), json::array({"readme.txt"}));
  EXPECT_FALSE(fs::exists(target / "art"));

  EXPECT_EQ(scratch_folders(), before);
  EXPECT_FALSE(warned(mark, "vorn clone preflight could not run"));
}

// The folder of a clone or a preflight is checked before any work, as create_project's is: a
// NUL byte would cut it (the clone would land in "<work>/nul"), and a relative one would be the
// process's folder's. A served repository, so that work done is seen.
TEST(VornCloneRepo, FolderPathsAreCheckedBeforeAnyWork) {
  vorn::testing::LoopbackRemote remote;
  const std::string url = remote.address() + "/team/project";
  VornRepo source(url, "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e", true);
  source.write("readme.txt", "read me");
  source.stage({"readme.txt"});
  source.commit("first");
  source.push();

  FrontEnd fe;
  const fs::path work = fe.data.path() / "work";
  fs::create_directories(work);
  // A relative folder would be the working folder's: the test's own one.
  const fs::path before_cwd = fs::current_path();
  fs::current_path(work);
  struct Restore {
    fs::path to;
    ~Restore() { fs::current_path(to); }
  } restore{before_cwd};

  const std::string nul = (work / "nul").string() + std::string("\0tail", 5);
  const struct {
    const char* command;
    const char* key;
    std::string path;
  } cases[] = {
      {"vorn_clone_repo", "dest", nul},
      {"vorn_clone_repo", "dest", "relative/place"},
      {"preflight_vorn_clone", "path", nul},
      {"preflight_vorn_clone", "path", "relative/place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.path);
    auto out = fe.call(c.command, {{"url", url}, {c.key, c.path}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, "invalid path: " + c.path);
    EXPECT_FALSE(fs::exists(work / "nul"));
    EXPECT_FALSE(fs::exists(work / "relative"));
  }
}

}  // namespace
}  // namespace desktop::test
