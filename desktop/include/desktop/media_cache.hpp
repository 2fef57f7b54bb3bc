#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <facilities/runtime/semaphore.hpp>
#include <facilities/text/uuid.hpp>
#include <nlohmann/json.hpp>

namespace desktop {

class Call;
struct AppState;

// One lock per key, made on first use and kept for the rest of the run. Thread-safe; the
// registry's own lock is held only to find or make an entry. Keys: "media-" + content id for
// the media extractions, "spine-" + cache key for the skeletal-animation previews, cache key +
// "-static" or "-anim" for the 3D previews. A lock is a semaphore of one permit, so that a wait
// for it can end on a cancel; it is never closed.
class KeyedLockRegistry {
 public:
  std::shared_ptr<facilities::runtime::Semaphore> get_keyed_lock(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<facilities::runtime::Semaphore>> locks_;
};

// A folder of cached files with a byte budget.
struct MediaCache {
  std::filesystem::path folder;
  std::uint64_t budget = 0;
};
inline constexpr std::uint64_t kMediaBudget = 8ull << 30;
inline constexpr std::uint64_t kMediaFileCap = 4ull << 30;
// Eviction lowers the total to 80 % of the budget.
constexpr std::uint64_t media_eviction_target(std::uint64_t budget) { return budget * 8 / 10; }

// Creates the folder with its missing parents. The error is the operating system's text.
std::expected<MediaCache, std::string> open_media_cache(std::filesystem::path folder,
                                                        std::uint64_t budget);
// The cache of the skeletal-animation previews: 512 MiB under "conversions/spine-previews" of
// the data folder, opened as open_media_cache opens its folder.
inline constexpr std::uint64_t kSpinePreviewBudget = 512ull << 20;
std::filesystem::path spine_preview_folder(const std::filesystem::path& data_dir);
std::expected<MediaCache, std::string> open_preview_cache(std::filesystem::path folder);
// The size of an existing, non-empty regular file (a link is no such file); none otherwise.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);
// The extension of the path's file name (after its last dot; none for a name without one or
// with only a leading dot; "" for a name ending in a dot), A to Z lowered.
std::optional<std::string> lowercase_extension(std::string_view rel_path);
// When the regular files whose names hold no ".tmp." add up to more than the budget, deletes
// them oldest last-write time first until the total is at most the eviction target. Every
// error is ignored.
void evict_media_cache(const MediaCache& cache);
// The same for a cache of one sub-folder per entry: a sub-folder (not a link, its name without
// ".tmp.") counts the regular files directly inside it, is dated by its own last-write time and
// is deleted whole. Every error is ignored.
void evict_preview_folders(const MediaCache& cache);

// The name a preview of the file's current content is cached under: 16 lower-case hex digits
// of SipHash-1-3 (zero keys) over the format version, the path's components (either separator;
// empty and "." components skipped) with a mix of their lengths, the size and the modification
// second (links followed). The 3D key adds the extra text ("" and none alike) and 0xFF. The
// error is "stat <path>: <text>".
std::expected<std::string, std::string> spine_cache_key(const std::filesystem::path& path);
std::expected<std::string, std::string> three_d_cache_key(const std::filesystem::path& path,
                                                          std::optional<std::string_view> extra);

// The file a command names by project and relative path: the open project's root joined with
// the path, neither normalised nor checked. The error is "project <id> is not open".
std::expected<std::filesystem::path, std::string> resolve_project_file(
    AppState& state, const facilities::text::Uuid& project_id, std::string_view rel_path);

// What a finished extraction left in `temp` becomes: the published cache file (renamed over
// `cache_file`), or none for no content or content above the per-file cap (the temporary
// file is removed; the cap's refusal is logged). The error is "publish <path>: <text>".
std::expected<std::optional<std::filesystem::path>, std::string> publish_media(
    const MediaCache& cache, const std::filesystem::path& temp,
    const std::filesystem::path& cache_file, std::string_view rel_path, std::string_view rev);

// A content id that may name cache files: 40 or 64 lower-case hex digits, or 64, "-" and 32.
bool is_content_id(std::string_view id);

// The cached copy of `rel_path` at `rev` in the data folder's "media": its path, or none when
// `cached_only` finds nothing, the content is empty, or above the per-file cap. Git extracts
// with git's checkout filters, Vorn through the backend's file write; one extraction a content
// at a time. An option-like revision, an absolute path or one with ".." is refused first.
std::expected<std::optional<std::filesystem::path>, std::string> extract_media_body(
    AppState& state, const std::string& project_id_text, std::string_view rel_path,
    std::string_view rev, bool cached_only);

std::expected<nlohmann::ordered_json, std::string> body_extract_media_at_rev(Call& call);

}  // namespace desktop
