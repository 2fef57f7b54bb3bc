#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <facilities/runtime/clock.hpp>
#include <facilities/webview/invoke.hpp>
#include <nlohmann/json.hpp>
#include <qm2-file-metadata/scheduler.hpp>
#include <qm2-file-metadata/thumbnail_planning.hpp>
#include <qm2-operations/app_handle.hpp>
#include <qm2-vcs/arena_tree.hpp>

namespace desktop {

class Call;
struct ProjectService;

// How long a thumbnail request waits for the project's tree and changes to be known.
inline constexpr std::chrono::seconds kThumbnailFactsWait{15};

// What the reply callbacks of one request_thumbnails call share: the key texts' relative
// paths (for log records), the call's channel and its read-only flag.
struct ThumbnailReplyContext {
  std::shared_ptr<const std::unordered_map<std::string, std::string>> key_paths;
  std::shared_ptr<const facilities::webview::Channel> channel;
  bool read_only = false;
};
// Sends the outcome of one waiting request on the call's channel (a failed send is dropped)
// and logs it: a warning "preview: no thumbnail could be generated" for a request that was
// neither cancelled nor read-only and got no picture, "preview: thumbnail generated" for a
// freshly rendered one.
void deliver_thumbnail_outcome(const ThumbnailReplyContext& context,
                               qm2::file_metadata::JobReply outcome);

// One file's labels as the metadata resolver collects them.
struct ResolvedFileMetadata {
  std::string rel_path;
  std::optional<std::string> actor_label;
  std::optional<std::string> object_class;
  bool working_copy = false;  // the request's key was a "wc:" key
  friend bool operator==(const ResolvedFileMetadata&, const ResolvedFileMetadata&) = default;
};
// What the reply callbacks of one resolver run share. The list is appended to under its lock;
// `done` rises once, when the count of delivered outcomes reaches `total`.
struct ResolverReplySink {
  std::shared_ptr<const std::unordered_map<std::string, std::string>> key_paths;
  struct Results {
    std::mutex mutex;
    std::vector<ResolvedFileMetadata> list;
  };
  std::shared_ptr<Results> results;
  std::shared_ptr<std::atomic<std::size_t>> completed;
  std::shared_ptr<std::atomic<bool>> done;
  std::size_t total = 0;
};
// Records the outcome's "actor_label" and "object_class" texts (when its metadata has any and
// its key is one of the run's) and counts it; outcomes without metadata, cancelled ones
// included, only count. Safe to call from several threads at once.
void collect_resolved_metadata(const ResolverReplySink& sink, qm2::file_metadata::JobReply outcome);

// Sets the resolver run's done flag when destroyed: the run holds one, so the apply task ends
// however the run ends (finished, failed, cancelled, or left early).
class ResolverDoneGuard {
 public:
  explicit ResolverDoneGuard(std::shared_ptr<std::atomic<bool>> done) : done_(std::move(done)) {}
  ResolverDoneGuard(const ResolverDoneGuard&) = delete;
  ResolverDoneGuard& operator=(const ResolverDoneGuard&) = delete;
  ~ResolverDoneGuard() {
    if (done_) done_->store(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> done_;
};

// Stores each result's labels on the node of its path (the changes tree for a working-copy key,
// else the project tree), each tree under its own write lock and only when a value differs; a
// path without a node and a tree not loaded drop the result. Whether a node changed.
bool apply_resolved_metadata(const ProjectService& project,
                             const std::vector<ResolvedFileMetadata>& batch);
// Every 500 ms on `clock`, takes what the resolver appended and applies it, emitting
// "vcs://state/tree" (payload null) after a batch that changed a node; once `done` is seen after
// a round, drains the list one last time and ends. Blocking.
void metadata_apply_task(std::shared_ptr<ResolverReplySink::Results> pending,
                         std::shared_ptr<std::atomic<bool>> done,
                         std::shared_ptr<ProjectService> project,
                         std::shared_ptr<qm2::operations::AppHandle> app,
                         facilities::runtime::SleepClock& clock);

// Copies of the entries that are files, in order.
std::vector<qm2::vcs::TreeNode> select_metadata_files(
    const std::vector<const qm2::vcs::TreeNode*>& entries);

// One element of request_thumbnails' `requests`: an object with snake_case keys (others
// ignored), or an array of two to four elements in field order. The error is the element's
// decoder message ("missing field `key`", ...); the dispatcher reads every element, and checks
// its `rel_path` and `external_path`, before the body runs.
std::expected<qm2::file_metadata::ThumbnailRequest, std::string> read_thumbnail_request(
    const nlohmann::json& value);

// Answers from pins and the cache what it can at once, plans jobs for the rest and submits
// them under the `caller` group (withdrawing its earlier unanswered requests). Replies null;
// every answer goes on `channel`. The only error is the project look-up's.
std::expected<nlohmann::ordered_json, std::string> body_request_thumbnails(Call& call);

// The two requester groups of the metadata resolver on the thumbnail scheduler.
inline constexpr const char* kResolverFullGroup = "metadata-resolver-full";
inline constexpr const char* kResolverChangesGroup = "metadata-resolver-changes";

// Removes the file's pin (and, under a "ver:" or "blob:" key, the rows recorded against its
// address); a key text that is no key counts as none. Works on the cache alone: the project
// need not be open. Answers whether the main clear removed rows.
std::expected<nlohmann::ordered_json, std::string> body_unpin_thumbnail(Call& call);
// Stores the picture as the "low" render of the key's content; answers the picture's path.
// "invalid key: <key>" for a text that is no key.
std::expected<nlohmann::ordered_json, std::string> body_set_custom_thumbnail(Call& call);
// Withdraws both resolver groups' queued and waiting work. Answers null.
std::expected<nlohmann::ordered_json, std::string> body_cancel_metadata_resolver(Call& call);
// One boolean per path: whether the file carries a pin.
std::expected<nlohmann::ordered_json, std::string> body_has_pinned_thumbnails(Call& call);

}  // namespace desktop
