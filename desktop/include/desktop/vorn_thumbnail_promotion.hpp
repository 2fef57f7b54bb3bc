#pragma once

// The promotion of a Vorn project's cached thumbnails to the content addresses of each commit.
// After a commit the renders of the committed files are filed under working-copy keys, which
// mean nothing once the files are edited again; the promotion copies them to the files' blob
// keys (the content addresses), carries user-chosen thumbnails over to the committed version and
// queues renders for what has none. A commit's row in "pending_promotions" lives from the
// commit until its promotion ends, so a promotion cut short by the program's end is replayed
// when the project is opened again. Every failure is one line on the standard error stream;
// nothing is logged and no commit is ever failed by the promotion.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <facilities/text/uuid.hpp>
#include <qm2-core/file_metadata.hpp>
#include <qm2-vorn-service/service.hpp>

namespace qm2::core {
class ProjectStore;
}
namespace qm2::file_metadata {
class MetadataProvider;
class ExtractionScheduler;
}  // namespace qm2::file_metadata

namespace desktop {

inline constexpr const char* kPromotionCaller = "vorn-thumbnail-promotion";
inline constexpr const char* kStartupPromotionCaller = "vorn-startup-thumbnail-promotion";
// The pixel size of the high-resolution user-chosen thumbnails that are carried over.
inline constexpr std::uint32_t kPromotedHighResolution = 16383;

// A staged file as it was when examined: its working-copy key (size "_" last-write ms, path).
struct StagedFingerprint {
  std::string rel_path;
  qm2::core::ContentRef key;
};

// One entry per staged path whose metadata can be read, in order (a path listed twice gives
// two entries; a missing file none).
std::vector<StagedFingerprint> compute_staged_fingerprints(const std::filesystem::path& root,
                                                           const std::vector<std::string>& paths);

// What the promotion of one commit works with.
struct PromotionHandles {
  std::shared_ptr<qm2::vorn_service::VornProjectService> service;
  std::shared_ptr<qm2::file_metadata::MetadataProvider> cache;
  std::shared_ptr<qm2::file_metadata::ExtractionScheduler> scheduler;
  std::shared_ptr<qm2::core::ProjectStore> projects;
};

struct PromotionJob {
  std::filesystem::path root;
  std::string commit_id;
  std::vector<StagedFingerprint> fingerprints;
  std::optional<facilities::text::Uuid> project;
  PromotionHandles handles;
};

// The commit hook: `after` writes the commit's row (its failure is the one line "vorn
// thumbnail promotion: add pending: " and the error, and no promotion) and starts
// run_thumbnail_promotion detached; it always succeeds. The service that keeps the hook in
// its list is only referred to: holding it would keep both alive for good.
class ThumbnailPromotionHook final : public qm2::vorn_service::OperationHook {
 public:
  explicit ThumbnailPromotionHook(PromotionHandles handles);
  std::expected<void, std::string> after(const std::filesystem::path& root,
                                         const std::string& revision,
                                         const std::vector<std::string>& paths) override;
  // Waits until every promotion this hook started has ended (tests; the program never waits).
  void wait_idle() const;

 private:
  std::weak_ptr<qm2::vorn_service::VornProjectService> service_;
  PromotionHandles handles_;  // its service left empty
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

// The promotion of one commit from the service's file tree (the task body). Blocking.
void run_thumbnail_promotion(const PromotionJob& job);

// The rows left for the repository, replayed one at a time, oldest first, from a dump of the
// repository at each commit (fingerprints taken now, committed content read from the Vorn
// store); each row is deleted when its replay ends. Blocking.
void replay_pending_promotions(const PromotionHandles& handles, const std::filesystem::path& root);

}  // namespace desktop
