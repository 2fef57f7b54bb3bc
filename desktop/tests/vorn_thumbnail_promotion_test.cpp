// The thumbnail promotion of Vorn commits on a real "file-metadata.db" and real working copies:
// the commit hook and its task, a failing insert, and the replay of a row that a killed process
// left behind.
#include "desktop/vorn_thumbnail_promotion.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <facilities/image/image.hpp>
#include <qm2-core/projects.hpp>
#include <qm2-file-metadata/cache_db.hpp>
#include <qm2-file-metadata/extractor_set.hpp>
#include <qm2-file-metadata/provider.hpp>
#include <qm2-file-metadata/scheduler.hpp>
#include <qm2-vorn-service/actions/submit.hpp>
#include <qm2-vorn/ops/branch_info.hpp>

#include "thumbnail_cache_file.hpp"
#include "vorn_repo.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace fm = qm2::file_metadata;
using qm2::core::ContentRef;
using qm2::core::Resolution;
using qm2::vorn_backend::test::VornRepo;

// The members are initialised in the order of their declaration, and the service is opened on the
// folder of the repository, so repo has to stay above it. The base supplies the cache file that
// the tests open and query with SQL.
struct Promotion : ::testing::Test, test::ThumbnailCacheFile {
  VornRepo repo;
  std::shared_ptr<qm2::vorn_service::VornProjectService> service =
      qm2::vorn_service::open_vorn_service(repo.root());

  // Hides the helper of the same name in the base and fills in this repository's root, so the call
  // inside has to name the base.
  void render_working_copy(fm::MetadataProvider& cache, const std::string& rel) {
    test::ThumbnailCacheFile::render_working_copy(cache, repo.root(), rel);
  }
  // The address belongs to the content at HEAD, so it has to be asked for after the commit whose
  // files are meant.
  std::string address_at_head(const std::string& rel) { return test::head_address(*service, rel); }
};

TEST_F(Promotion, ACommitsRendersGoOverToItsAddressesAndTheRowIsDeleted) {
  auto cache = open_cache();
  repo.write("art/hero.png", "hero pixels");
  repo.write("art/rock.png", "rock pixels");
  // Only the first picture gets a render. No scheduler is passed to the hook, so nothing can make
  // one for rock.png later, and its address must stay without an entry.
  render_working_copy(*cache, "art/hero.png");
  auto hook =
      std::make_shared<ThumbnailPromotionHook>(PromotionHandles{service, cache, nullptr, nullptr});
  service->register_operation_hook(hook);

  auto committed = qm2::vorn_service::commit_changes(
      *service, qm2::vorn_backend::fresh_op_context(), "art", {"art/hero.png", "art/rock.png"});
  ASSERT_TRUE(committed) << qm2::vcs::display_vcs_error(committed.error());
  // The promotion runs in a task of its own after the commit has returned; without this wait the
  // checks would race with it.
  hook->wait_idle();

  const std::string hero = address_at_head("art/hero.png");
  const std::string rock = address_at_head("art/rock.png");
  ASSERT_EQ(hero.size(), 64u);
  auto found =
      cache->has_entries({ContentRef::blob(hero), ContentRef::blob(rock)}, Resolution::low());
  ASSERT_TRUE(found);
  // The answers come in the order of the references asked for: hero has a render, rock has none.
  EXPECT_EQ(*found, (std::vector<bool>{true, false}));
  EXPECT_EQ(sql("SELECT content_kind FROM renders WHERE content_key = '" + hero + "'"), "version");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pending_promotions"), "0");
}

TEST_F(Promotion, TheHookInItsServicesListLeavesTheServiceToItsOwners) {
  auto hook = std::make_shared<ThumbnailPromotionHook>(
      PromotionHandles{service, open_cache(), nullptr, nullptr});
  service->register_operation_hook(hook);
  // Now only the service's list keeps the hook. If the hook in turn owned the service, the two
  // would hold each other, and the weak pointer below would not expire when the fixture lets go.
  hook.reset();
  std::weak_ptr<qm2::vorn_service::VornProjectService> alive = service;
  service.reset();
  EXPECT_TRUE(alive.expired()) << "the service and its hook kept each other";
}

TEST_F(Promotion, AFailingInsertIsOneLineAndTheCommitStands) {
  auto cache = open_cache();
  // Without the table the hook cannot insert its row, which makes the promotion fail while the
  // commit itself can still succeed.
  sql("DROP TABLE pending_promotions");
  repo.write("a.png", "a");
  auto hook =
      std::make_shared<ThumbnailPromotionHook>(PromotionHandles{service, cache, nullptr, nullptr});
  service->register_operation_hook(hook);
  ::testing::internal::CaptureStderr();
  auto committed = qm2::vorn_service::commit_changes(
      *service, qm2::vorn_backend::fresh_op_context(), "a", {"a.png"});
  // Waits before the capture ends, so that a line written by the task would be counted as well.
  hook->wait_idle();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(committed) << qm2::vcs::display_vcs_error(committed.error());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("vorn thumbnail promotion: add pending: ")) << err;
}

TEST_F(Promotion, ARowLeftByAKilledProcessIsReplayedAtTheNextOpeningAndDeleted) {
  repo.write("art/hero.png", "hero pixels");
  repo.stage({"art"});
  repo.commit("art");
  const std::string commit =
      qm2::vorn_backend::branch_info(repo.root(), "", qm2::vorn_backend::fresh_op_context(), false)
          ->revision;
  {
    // The block closes the cache before the fork, so the child does not inherit an open database
    // connection and opens its own.
    auto cache = open_cache();
    render_working_copy(*cache, "art/hero.png");
  }
  // The process that committed wrote its row (under another spelling of the same folder) and
  // was killed before its promotion ran.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit or a signal and never returns into gtest, so it runs no
  // destructors on the parent's folders. Each exit code belongs to one step, so a failure before
  // the kill shows in the status.
  if (child == 0) {
    auto connection = fm::open_thumbnail_cache(db, data.path() / "files");
    if (!connection) ::_exit(3);
    fm::MetadataProvider cache(data.path() / "files", std::move(*connection),
                               std::make_shared<qm2::core::ExtractorRegistry>());
    // Appending an empty name to the root gives the same folder with a separator at its end, the
    // other spelling. The path gone.png is not in the commit.
    if (!cache.add_pending_promotion(commit, repo.root() / "", {"art/hero.png", "gone.png"}, 5))
      ::_exit(4);
    ::raise(SIGKILL);
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Holds only if the child got as far as raising the signal, which means that its row had been
  // written.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(sql("SELECT commit_id || ' ' || staged_paths FROM pending_promotions"),
            commit + " art/hero.png\ngone.png");

  // Reopened: the row is found, replayed from the commit's dump and deleted.
  auto cache = open_cache();
  // Asked with the plain root, the lookup must still find the row written with the separator at
  // the end.
  auto rows = cache->list_pending_promotions(repo.root());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].staged_paths, (std::vector<std::string>{"art/hero.png", "gone.png"}));
  // The render made from the working copy before the commit moves to the committed address. The
  // path that the commit does not have is passed over and does not keep the row from being
  // deleted.
  replay_pending_promotions(PromotionHandles{service, cache, nullptr, nullptr}, repo.root());
  const std::string hero = address_at_head("art/hero.png");
  auto found = cache->has_entries({ContentRef::blob(hero)}, Resolution::low());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<bool>{true});
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pending_promotions"), "0");
}

// The files of a commit without a render are rendered by the real scheduler with the
// program's extractors: an unchanged file from its working copy, one edited since the commit
// from the committed content read back from the repository's store, after a commit and in the
// start-up replay alike.
TEST_F(Promotion, FilesWithoutARenderAreRenderedByTheSchedulerFromTheCommittedContent) {
  // Writes a picture in one plain colour, three bytes for each pixel. The tests tell by width and
  // height which content was rendered, so each picture has its own size.
  auto png = [&](const std::string& rel, std::uint32_t width, std::uint32_t height) {
    facilities::image::Image im{width, height, facilities::image::Layout::Rgb8,
                                std::vector<std::uint8_t>(width * height * 3, 90)};
    auto bytes = facilities::image::encode_png(im);
    ASSERT_TRUE(bytes);
    repo.write(rel, std::string(bytes->begin(), bytes->end()));
  };
  auto connection = fm::open_thumbnail_cache(db, data.path() / "files");
  ASSERT_TRUE(connection);
  auto cache = std::make_shared<fm::MetadataProvider>(data.path() / "files", std::move(*connection),
                                                      fm::build_extractor_registry());
  auto scheduler = std::make_shared<fm::ExtractionScheduler>(cache, fm::SchedulerOptions{2, {}});
  const PromotionHandles handles{service, cache, scheduler, nullptr};
  // The size of the low render cached under the address, once the scheduler has made it.
  auto rendered_size = [&](const std::string& address) -> std::string {
    // The scheduler works in the background, so the cache is asked up to 600 times with pauses of
    // 100 ms, about a minute, before "none" is returned and the comparison fails.
    for (int i = 0; i < 600; ++i) {
      const std::string size = sql(
          "SELECT i.width || 'x' || i.height FROM renders r JOIN images i ON i.sha = r.image_sha "
          "WHERE r.content_key = '" +
          address + "' AND r.resolution = 'low'");
      if (!size.empty()) return size;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "none";
  };

  png("art/kept.png", 40, 30);
  png("art/edited.png", 48, 16);
  const std::vector<std::string> staged{"art/kept.png", "art/edited.png"};
  repo.stage({"art"});
  repo.commit("art");
  const std::string commit =
      qm2::vorn_backend::branch_info(repo.root(), "", qm2::vorn_backend::fresh_op_context(), false)
          ->revision;
  ASSERT_TRUE(service->load_tree());
  // Taken while the working copy still equals the commit. Computed after the next edit, the
  // fingerprints would describe the new file, and the change since the commit could not be
  // noticed.
  const auto fingerprints = compute_staged_fingerprints(repo.root(), staged);
  ASSERT_EQ(fingerprints.size(), 2u);
  png("art/edited.png", 8, 8);
  run_thumbnail_promotion(PromotionJob{repo.root(), commit, fingerprints, std::nullopt, handles});
  EXPECT_EQ(rendered_size(address_at_head("art/kept.png")), "40x30");
  // The file on disk is now 8x8, so 48x16 shows that the committed content was rendered and not
  // the working copy.
  EXPECT_EQ(rendered_size(address_at_head("art/edited.png")), "48x16");

  // The replay of a later commit's row, its edited file gone from the working copy since.
  png("art/later.png", 24, 12);
  repo.stage({"art/later.png"});
  repo.commit("later");
  const std::string later =
      qm2::vorn_backend::branch_info(repo.root(), "", qm2::vorn_backend::fresh_op_context(), false)
          ->revision;
  // Adds the row by hand, as if the process had stopped between the commit and its promotion.
  ASSERT_TRUE(cache->add_pending_promotion(later, repo.root(), {"art/later.png"}, 7));
  // With the file gone from disk, the 24x12 render can only be made from the content kept in the
  // repository.
  fs::remove(repo.root() / "art/later.png");
  replay_pending_promotions(handles, repo.root());
  EXPECT_EQ(rendered_size(address_at_head("art/later.png")), "24x12");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pending_promotions"), "0");
}

TEST_F(Promotion, StagedPathsAreSplitAtLineFeedsAndAMissingCommitOnlyDeletesItsRow) {
  auto cache = open_cache();
  const std::string root = fm::pending_repo_path_text(repo.root());
  // The first row holds a.png, a carriage return and line feed, a second line feed, then b.png and
  // a last line feed. Read back, the carriage return is gone, the blank line stays as an empty
  // entry, and the final line feed adds none. The second row has no text and gives no paths.
  // Nothing has been committed in this repository, so neither commit can be read.
  sql("INSERT INTO pending_promotions (commit_id, repo_path, staged_paths, created_at) VALUES "
      "('" +
      std::string(64, 'e') + "', '" + root +
      "', 'a.png' || char(13) || char(10) || "
      "char(10) || 'b.png' || char(10), 2), ('later', '" +
      root + "', '', 3)");
  // The root is given with a dot at its end, and the rows stored under the plain folder must still
  // be found.
  auto rows = cache->list_pending_promotions(repo.root() / ".");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].staged_paths, (std::vector<std::string>{"a.png", "", "b.png"}));
  EXPECT_TRUE((*rows)[1].staged_paths.empty());

  ::testing::internal::CaptureStderr();
  replay_pending_promotions(PromotionHandles{service, cache, nullptr, nullptr}, repo.root());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("vorn startup promotion dump failed: ")) << err;
  // Both rows are deleted although no commit could be read, so they are not tried again at the
  // next opening.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pending_promotions"), "0");
}

}  // namespace
}  // namespace desktop
