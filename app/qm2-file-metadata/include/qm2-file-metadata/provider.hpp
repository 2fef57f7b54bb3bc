#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "qm2-file-metadata/cache_db.hpp"
#include "qm2-file-metadata/cache_service.hpp"

namespace qm2::file_metadata {

// The identity of one extraction: label ("blob_id" or "working_copy"), content key text and
// resolution text.
struct ExtractionKey {
  std::string label;
  std::string content_key;
  std::string resolution;
  friend bool operator==(const ExtractionKey&, const ExtractionKey&) = default;
};

struct ExtractionKeyHash {
  std::size_t operator()(const ExtractionKey& k) const;
};

// (label, content key) of a content reference.
std::pair<std::string, std::string> extraction_key(const ContentRef& content);

// The file operations of the image store, so tests can make them fail (CI runs as root).
class ImageFiles {
 public:
  virtual ~ImageFiles() = default;
  // Size of the file, none when its metadata cannot be read.
  virtual std::optional<std::uint64_t> size_of(const std::filesystem::path& path);
  virtual std::error_code create_directories(const std::filesystem::path& path);
  // Writes `bytes` to a temporary name beside `path` and renames it into place.
  virtual std::error_code write_replace(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes);
  virtual std::error_code remove(const std::filesystem::path& path);
};

struct ProviderOptions {
  std::uint64_t byte_budget = 524'288'000;
  // Whole seconds since 1970 (0 before); the cache's timestamps.
  std::function<std::int64_t()> now_seconds;
  // One diagnostic line (with its line feed); standard error when empty.
  std::function<void(std::string_view)> diagnostics;
  std::shared_ptr<ImageFiles> files;
  // Called when an extraction starts waiting for another caller's extraction of the same key
  // (a test seam; empty in production).
  std::function<void()> on_wait_for_other;
};

// A commit whose thumbnail promotion had not finished: the committed paths, repository-relative
// with "/" separators.
struct PendingPromotion {
  std::string commit_id;
  std::string repo_path;
  std::vector<std::string> staged_paths;
};

// The one text under which a repository's pending promotions are written, looked up and
// deleted: the path made lexically normal, without a trailing separator, invalid UTF-8
// replaced. Two spellings of one folder ("/p/r/", "/p/./r") give one text.
std::string pending_repo_path_text(const std::filesystem::path& repo_path);

// Runs `extract` with a guard: an exception escaping it becomes ExtractorPanicked.
ExtractResult<Extraction> run_extractor(const core::Extractor& extractor,
                                        std::span<const std::uint8_t> bytes, std::uint32_t max_size,
                                        std::string_view extension, std::string_view path);

// The one cache object: extracts through the registry, stores renders and images, evicts,
// keeps overrides and metadata. Safe for concurrent use; every statement runs under the
// connection mutex, no extraction does.
class MetadataProvider final : public CacheService {
 public:
  MetadataProvider(std::filesystem::path files_root, CacheConnection connection,
                   std::shared_ptr<const core::ExtractorRegistry> registry,
                   ProviderOptions options = {});
  ~MetadataProvider() override;

  const std::filesystem::path& files_root() const { return files_root_; }
  const core::ExtractorRegistry& registry() const { return *registry_; }

  // Extracts and stores (content, resolution); concurrent calls for the same key wait for the
  // first and then read the cache.
  ExtractResult<Extraction> extract_and_store(const ContentRef& content,
                                              const Resolution& resolution, ContentLoader loader,
                                              std::string_view extension, std::string_view path);

  // Render primitives. store_render returns the stored image's path (empty when none); `error`
  // is kept with a render that holds no image (a render that has one keeps none).
  ExtractResult<std::filesystem::path> store_render(
      const ContentRef& content, const Resolution& resolution,
      const std::optional<Thumbnail>& thumbnail, const std::optional<Json>& metadata,
      const std::optional<std::string>& error = std::nullopt);
  ExtractResult<std::optional<CachedRender>> read_render_and_touch(const ContentRef& content,
                                                                   const Resolution& resolution);

  ExtractResult<std::optional<Json>> metadata_of(const ContentRef& content);
  ExtractResult<void> set_metadata_if_null(const ContentRef& content, const Json& value);
  ExtractResult<void> replace_metadata(const ContentRef& content, const Json& value);
  // The metadata backfill of a render hit; never fails.
  std::optional<Json> backfill_metadata(const CachedRender& hit, const ContentRef& content,
                                        ContentLoader loader, std::string_view extension,
                                        std::string_view path);

  // The rows of the commits whose thumbnail promotion has not finished, keyed by commit and
  // repository (pending_repo_path_text). Writing a commit's row again replaces it.
  ExtractResult<void> add_pending_promotion(std::string_view commit_id,
                                            const std::filesystem::path& repo_path,
                                            const std::vector<std::string>& staged_paths,
                                            std::int64_t created_at);
  // The repository's rows, oldest first; "pending: " and the database error on failure.
  ExtractResult<std::vector<PendingPromotion>> list_pending_promotions(
      const std::filesystem::path& repo_path);
  ExtractResult<void> remove_pending_promotion(std::string_view commit_id,
                                               const std::filesystem::path& repo_path);
  // promote_render of each (source, target) pair in order, in one transaction: the pairs
  // before the first failing one stay copied (its error is the result, nothing after it is
  // copied). The same texts as promote_render on failure.
  ExtractResult<void> promote_render_pairs(
      const std::vector<std::pair<ContentRef, ContentRef>>& pairs);

  // CacheService
  ExtractResult<RenderLookup> lookup_or_extract(const ContentRef& content,
                                                const Resolution& resolution, ContentLoader loader,
                                                std::string_view extension,
                                                std::string_view path) override;
  ExtractResult<std::optional<Json>> metadata_or_extract(const ContentRef& content,
                                                         ContentLoader loader,
                                                         std::string_view extension,
                                                         std::string_view path) override;
  ExtractResult<MetadataMap> metadata_batch(const std::vector<ContentRef>& contents) override;
  ExtractResult<void> promote_render(const ContentRef& source,
                                     const std::vector<ContentRef>& targets) override;
  ExtractResult<std::vector<bool>> has_entries(const std::vector<ContentRef>& contents,
                                               const Resolution& resolution) override;
  ExtractResult<std::filesystem::path> set_override(
      const ContentRef& content, const Resolution& resolution, Bytes image,
      const std::optional<OverrideTarget>& target) override;
  ExtractResult<std::optional<std::filesystem::path>> working_copy_override_image(
      const OverrideTarget& target, const Resolution& resolution) override;
  ExtractResult<bool> clear_override_for_content(const OverrideTarget& target,
                                                 const std::optional<ContentRef>& content) override;
  ExtractResult<std::vector<bool>> has_overrides(
      const std::vector<OverrideTarget>& targets) override;
  ExtractResult<bool> promote_override(const OverrideTarget& target, std::string_view version,
                                       const Resolution& resolution, bool replace) override;
  ExtractResult<std::optional<RenderView>> render_for_version(
      const OverrideTarget& target, std::string_view version,
      const Resolution& resolution) override;
  ExtractResult<std::optional<std::filesystem::path>> override_image(
      const OverrideTarget& target, std::string_view version,
      const Resolution& resolution) override;
  ExtractResult<bool> clear_override(const OverrideTarget& target,
                                     const std::optional<std::string>& version) override;

 private:
  struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  struct Locked;  // helpers that need the connection mutex held

  ExtractResult<Extraction> run_extraction(const Resolution& resolution, ContentLoader loader,
                                           std::string_view extension, std::string_view path);
  void diagnose(std::string_view line) const;
  std::int64_t now() const;

  std::filesystem::path files_root_;
  std::mutex connection_mutex_;
  CacheConnection connection_;
  // Whether the renders table keeps the error column (a file that could not take it has none).
  bool render_errors_ = false;
  std::shared_ptr<const core::ExtractorRegistry> registry_;
  ProviderOptions options_;
  std::mutex in_flight_mutex_;
  std::unordered_map<ExtractionKey, std::shared_ptr<Pending>, ExtractionKeyHash> in_flight_;
};

}  // namespace qm2::file_metadata
