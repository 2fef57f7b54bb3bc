#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

using core::ContentRef;
using core::ContentRefHash;
using core::ExtractError;
using core::Extraction;
using core::ExtractResult;
using core::Json;
using core::OverrideTarget;
using core::Resolution;
using core::Thumbnail;

using Bytes = std::vector<std::uint8_t>;

// A one-shot source of a file's whole content. Called at most once; dropped uncalled when no
// extractor applies.
using ContentLoader = std::function<ExtractResult<Bytes>()>;

// A render as read from the cache.
struct CachedRender {
  std::optional<std::filesystem::path> image;
  std::optional<Json> metadata;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Why a render holds no image: the decoder's refusal of the file, answered with its facts.
  std::optional<std::string> error = std::nullopt;
};

// What the cache hands out of a render.
struct RenderView {
  std::optional<std::filesystem::path> image;
  std::optional<Json> metadata;
};

// The result of lookup_or_extract; `fresh` when an extraction ran during the call.
struct RenderLookup {
  std::optional<std::filesystem::path> image;
  std::optional<Json> metadata;
  bool fresh = false;
  // Why the render has no image beside its metadata: the extraction's reason, fresh or cached.
  std::optional<std::string> error = std::nullopt;
};

using MetadataMap = std::unordered_map<ContentRef, Json, ContentRefHash>;

// The thumbnail and metadata cache as every user sees it. All operations block (SQL on one
// shared connection, and for two of them an extraction); safe for concurrent use. Failures
// are ExtractError values: database failures are `Failed` with a prefix naming the step.
class CacheService {
 public:
  virtual ~CacheService() = default;

  // The render of (content, resolution), extracting and storing it on a miss.
  virtual ExtractResult<RenderLookup> lookup_or_extract(const ContentRef& content,
                                                        const Resolution& resolution,
                                                        ContentLoader loader,
                                                        std::string_view extension,
                                                        std::string_view path) = 0;
  // The content's cached metadata, else extracts at Low.
  virtual ExtractResult<std::optional<Json>> metadata_or_extract(const ContentRef& content,
                                                                 ContentLoader loader,
                                                                 std::string_view extension,
                                                                 std::string_view path) = 0;
  // Cached metadata of each content that has some (the Low render's preferred).
  virtual ExtractResult<MetadataMap> metadata_batch(const std::vector<ContentRef>& contents) = 0;
  // Copies every render row of `source` to each target (all or nothing).
  virtual ExtractResult<void> promote_render(const ContentRef& source,
                                             const std::vector<ContentRef>& targets) = 0;
  // Whether each content has a render at the resolution, in order.
  virtual ExtractResult<std::vector<bool>> has_entries(const std::vector<ContentRef>& contents,
                                                       const Resolution& resolution) = 0;
  // Stores a chosen picture: with a target as the file's working-copy override, else as the
  // content's render. Returns the stored image's path.
  virtual ExtractResult<std::filesystem::path> set_override(
      const ContentRef& content, const Resolution& resolution, Bytes image,
      const std::optional<OverrideTarget>& target) = 0;
  virtual ExtractResult<std::optional<std::filesystem::path>> working_copy_override_image(
      const OverrideTarget& target, const Resolution& resolution) = 0;
  virtual ExtractResult<bool> clear_override_for_content(
      const OverrideTarget& target, const std::optional<ContentRef>& content) = 0;
  virtual ExtractResult<std::vector<bool>> has_overrides(
      const std::vector<OverrideTarget>& targets) = 0;
  virtual ExtractResult<bool> promote_override(const OverrideTarget& target,
                                               std::string_view version,
                                               const Resolution& resolution, bool replace) = 0;
  virtual ExtractResult<std::optional<RenderView>> render_for_version(
      const OverrideTarget& target, std::string_view version, const Resolution& resolution) = 0;
  virtual ExtractResult<std::optional<std::filesystem::path>> override_image(
      const OverrideTarget& target, std::string_view version, const Resolution& resolution) = 0;
  virtual ExtractResult<bool> clear_override(const OverrideTarget& target,
                                             const std::optional<std::string>& version) = 0;
};

// True for JPEG/TIFF metadata objects with a width and no orientation.
bool needs_orientation_backfill(std::string_view extension, const std::optional<Json>& metadata);

}  // namespace qm2::file_metadata
