#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "qm2-file-metadata/provider.hpp"
#include "qm2-file-metadata/scheduler.hpp"

namespace qm2::file_metadata {

// One element of a thumbnail request batch.
struct ThumbnailRequest {
  std::string key;  // a content reference in text form
  std::string rel_path;
  std::optional<std::string> fetch_rev;
  std::optional<std::string> external_path;
};

// One answer on a request's channel.
struct ThumbnailResult {
  std::string key;
  std::optional<std::string> path;
  std::optional<Json> metadata;
  bool cancelled = false;
  bool unsupported = false;
  std::optional<std::string> error;
};

// {"key", "path", "metadata", "cancelled", "unsupported"} and, only when set, "error", in that
// order; thumbnail_result_json is its compact text.
Json thumbnail_result_value(const ThumbnailResult& result);
std::string thumbnail_result_json(const ThumbnailResult& result);

// Reads a project file's content at a revision: the project's Git provider or Vorn backend.
class RevisionReader {
 public:
  virtual ~RevisionReader() = default;
  virtual ExtractResult<Bytes> read_at(const std::filesystem::path& project_root,
                                       const std::string& rel_path,
                                       const std::string& revision) = 0;
  // The stored content with this content address, for readers whose store keeps contents by
  // address; the others read nothing.
  virtual ExtractResult<Bytes> read_content(const std::filesystem::path& project_root,
                                            const std::string& address) {
    (void)project_root, (void)address;
    return std::unexpected(ExtractError::unsupported());
  }
};

// Loaders of a file's bytes. Read failures are Io errors.
ContentLoader file_path_loader(std::filesystem::path path);
// The working-tree file; when it is missing, the Git provider's "HEAD" content at the path
// with "/" separators, else the Vorn backend's stored content at the address `version`.
ContentLoader working_tree_loader(std::filesystem::path project_root, std::string rel_path,
                                  std::shared_ptr<RevisionReader> git,
                                  std::shared_ptr<RevisionReader> vorn, std::string version);
ContentLoader revision_loader(std::shared_ptr<RevisionReader> reader,
                              std::filesystem::path project_root, std::string rel_path,
                              std::string revision);

struct ThumbnailPlanContext {
  bool skip_working_copy = false;
  std::optional<std::unordered_set<std::string>> changed_paths;  // forward slashes
  std::unordered_map<std::string, std::string> tree_versions;    // path -> recorded address
  // Set when the tree and the changes were still loading as the request stopped waiting for
  // them: a committed version whose path the tree does not place at another version is read
  // from the revision, as a `fetch_rev` request is, never taken for a changed file.
  bool facts_pending = false;
  facilities::text::Uuid project;
  std::shared_ptr<MetadataProvider> provider;
  Resolution resolution;
  std::function<void(const ThumbnailResult&)> send;  // failures to send are the sender's
  std::shared_ptr<const core::ExtractorRegistry> registry;
  std::shared_ptr<RevisionReader> git;
  std::filesystem::path project_root;
  std::shared_ptr<RevisionReader> vorn;
  bool read_only = false;
};

// The extension of a path's last component, case kept; empty without one.
std::string path_extension(std::string_view rel_path);

// Works through a batch in order: answers what the cache can answer at once (through `send`)
// and yields the rest as jobs, one per call to next(). Cache failures count as misses.
class ThumbnailPlanner {
 public:
  ThumbnailPlanner(std::vector<ThumbnailRequest> requests, ThumbnailPlanContext context);
  std::optional<PlannedThumbnailJob> next();

 private:
  std::optional<PlannedThumbnailJob> plan(ThumbnailRequest request);
  bool working_tree_holds(const ContentRef& content, const std::string& path) const;
  // Past the wait for the tree and the changes: whether the tree does not place a committed
  // version's path at another version, so the version is read from the revision.
  bool tree_cannot_place(const ContentRef& content, const std::string& path) const;

  std::deque<ThumbnailRequest> requests_;
  ThumbnailPlanContext ctx_;
};

}  // namespace qm2::file_metadata
