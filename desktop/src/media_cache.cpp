/*
 * Keeps files taken from a project's history in a size-bounded cache folder, and computes cache
 * keys for previews. extract_media_body turns a path and revision into a content id and answers
 * from the cache when it can. Otherwise it extracts into a temporary file under a lock for that
 * id, and publish_media renames the file into place and evicts the oldest entries. Cache names are
 * built from the content id and extension, so equal content at several revisions shares one file.
 */
#include "desktop/media_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <facilities/text/sip_hash.hpp>
#include <facilities/text/utf8_lossy.hpp>
#include <facilities/text/uuid.hpp>
#include <facilities/text/white_space.hpp>
#include <qm2-git-service/state.hpp>
#include <qm2-git/binary_detector.hpp>
#include <qm2-git/provider.hpp>
#include <qm2-git/runner.hpp>
#include <qm2-logging/event.hpp>
#include <qm2-vcs/path_key.hpp>
#include <qm2-vcs/vcs_error.hpp>
#include <qm2-vorn/ops/file_content.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/commit_files.hpp"

namespace desktop {

namespace {

namespace fs = std::filesystem;
namespace vcs = qm2::vcs;
namespace qlog = qm2::logging;

bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Used where another result is already being reported, which a failed delete must not replace.
void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove(p, ignored);
}

// The content id of the file at the revision: git's object id, or the Vorn content address.
std::expected<std::string, std::string> content_id(const ProjectService& project,
                                                   std::string_view rel_path,
                                                   std::string_view rev) {
  std::string id;
  if (project.kind == ProjectKind::Vorn) {
    auto entry = qm2::vorn_backend::file_entry_at_rev(project.root, vorn_identity(project), rev,
                                                      fs::path(rel_path),
                                                      qm2::vorn_backend::fresh_op_context());
    if (!entry) return std::unexpected(vcs::display_vcs_error(entry.error()));
    // A missing entry, an entry without a hash and an entry whose path is not the one asked for
    // all count as not found.
    if (!*entry || !(*entry)->hash || !vcs::same_path((*entry)->path, rel_path))
      return std::unexpected("file not found at revision " + std::string(rev) + ": " +
                             std::string(rel_path));
    id = *(*entry)->hash;
  } else {
    auto service = project.git ? project.git->git_service() : nullptr;
    if (!service) return std::unexpected("project " + project.project_text + " is not open");
    const auto& repo = service->repo();
    auto cmd = qm2::git::git_command_new(repo.context, repo.repo_dir, repo.run_lock);
    cmd = qm2::git::git_command_arg(std::move(cmd), "rev-parse");
    // git resolves "rev:path" to the id of the object at that path, so "main" and "img/a.png"
    // become "main:img/a.png". The output ends in a line break, which has to be trimmed before the
    // form check below.
    cmd = qm2::git::git_command_arg_owned(std::move(cmd),
                                          std::string(rev) + ":" + std::string(rel_path));
    auto out = qm2::git::run_git_command(std::move(cmd), {});
    if (!out) return std::unexpected(vcs::display_vcs_error(out.error()));
    id = std::string(facilities::text::trim_white_space(out->stdout_text));
  }
  // The id names files in the cache folder: nothing but an id's own form may do that.
  if (!is_content_id(id)) return std::unexpected("not a content id: " + id);
  return id;
}

// Writes only to temp and removes it on failure, so a broken extraction leaves no file behind. The
// caller does the renaming.
std::expected<void, std::string> extract_into(const ProjectService& project,
                                              std::string_view rel_path, std::string_view rev,
                                              const fs::path& temp) {
  if (project.kind == ProjectKind::Vorn) {
    auto written = qm2::vorn_backend::write_file_at_rev(project.root, vorn_identity(project), rev,
                                                        fs::path(rel_path), temp,
                                                        qm2::vorn_backend::fresh_op_context());
    if (!written) {
      remove_quietly(temp);
      return std::unexpected(vcs::display_vcs_error(written.error()));
    }
    return {};
  }
  const auto& repo = project.git->git_service()->repo();
  auto cmd = qm2::git::git_command_new(repo.context, repo.repo_dir, repo.run_lock);
  cmd = qm2::git::git_command_arg(std::move(cmd), "cat-file");
  // With --filters git applies the conversions configured for the path, as a checkout does. The
  // bytes written can therefore differ from the stored object that the content id names.
  cmd = qm2::git::git_command_arg(std::move(cmd), "--filters");
  cmd = qm2::git::git_command_arg_owned(std::move(cmd),
                                        std::string(rev) + ":" + std::string(rel_path));
  auto run = qm2::git::run_git_command_to_file(std::move(cmd), temp, {},
                                               qm2::git::OutputFileMode::CreateNew);
  if (!run) {
    remove_quietly(temp);
    return std::unexpected(vcs::display_vcs_error(run.error()));
  }
  return {};
}

}  // namespace

std::shared_ptr<facilities::runtime::Semaphore> KeyedLockRegistry::get_keyed_lock(
    const std::string& key) {
  // A semaphore with one permit serves as the lock for a key. mu_ guards only the map, and callers
  // wait for the permit after it is released, so a slow key does not hold up the others. The map
  // keeps its own reference, so later callers with the same key get the same semaphore.
  std::lock_guard guard(mu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_shared<facilities::runtime::Semaphore>(1);
  return slot;
}

std::expected<MediaCache, std::string> open_media_cache(fs::path folder, std::uint64_t budget) {
  std::error_code ec;
  // A folder that already exists is not an error here, so opening the cache again is fine.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(vcs::IoFailure{ec, {}}.display());
  return MediaCache{std::move(folder), budget};
}

fs::path spine_preview_folder(const fs::path& data_dir) {
  return data_dir / "conversions" / "spine-previews";
}

std::expected<MediaCache, std::string> open_preview_cache(fs::path folder) {
  return open_media_cache(std::move(folder), kSpinePreviewBudget);
}

// lstat does not follow symbolic links, so a link counts as no file. An empty file also gives
// nullopt, which makes a zero-length cache entry look absent and be extracted again.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> lowercase_extension(std::string_view rel_path) {
  auto ext = qm2::git::path_extension(fs::path(rel_path));
  if (!ext) return std::nullopt;
  // Folding the case lets "A.PNG" and "b.png" with equal content share one cache file. Only A to Z
  // change.
  for (char& c : *ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

namespace {

// One unit that eviction may delete: a file in the media cache, a whole folder in the preview
// cache.
struct EvictionCandidate {
  fs::path path;
  std::int64_t time_ns;  // last write
  std::uint64_t size;
};

std::int64_t write_time_ns(const struct stat& st) {
  // Two seconds and 5 nanoseconds give 2,000,000,005. The cast comes before the multiplication so
  // that it is done in 64 bits. Keeping the nanoseconds orders entries written within the same
  // second.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The marker belongs to a file or folder still being written. Deleting it would make the later
// rename fail.
bool is_in_progress(const fs::path& entry) {
  return facilities::text::path_to_utf8_lossy(entry.filename()).find(".tmp.") != std::string::npos;
}

// Deletes the oldest candidates (equal times in listing order) until the total is at most the
// eviction target; a failed delete frees nothing.
void evict_oldest(std::vector<EvictionCandidate> items, std::uint64_t budget,
                  void (*remove)(const fs::path&, std::error_code&)) {
  std::uint64_t total = 0;
  for (const auto& item : items) total += item.size;
  // Nothing is deleted while the total is within the budget, even when it lies above the target.
  // With a budget of 100 and a target of 80, say, sizes 50, 30 and 40 add up to 120; dropping the
  // oldest, 50, leaves 70 and ends the loop.
  if (total <= budget) return;
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.time_ns < b.time_ns; });
  const std::uint64_t target = media_eviction_target(budget);
  for (const auto& item : items) {
    if (total <= target) break;
    std::error_code ec;
    remove(item.path, ec);
    if (!ec) total -= item.size;
  }
}

}  // namespace

void evict_media_cache(const MediaCache& cache) {
  std::vector<EvictionCandidate> items;
  std::error_code ec;
  // The error_code forms end the scan quietly when the folder cannot be read, and the entries
  // gathered so far are still weighed.
  for (fs::directory_iterator it(cache.folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_in_progress(it->path())) continue;
    struct stat st {};
    // Folders, links and empty files neither count towards the total nor get deleted.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
    items.push_back({it->path(), write_time_ns(st), static_cast<std::uint64_t>(st.st_size)});
  }
  evict_oldest(std::move(items), cache.budget,
               [](const fs::path& p, std::error_code& e) { fs::remove(p, e); });
}

void evict_preview_folders(const MediaCache& cache) {
  std::vector<EvictionCandidate> items;
  std::error_code ec;
  for (fs::directory_iterator it(cache.folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_in_progress(it->path())) continue;
    struct stat st {};
    // Each preview is a folder, so folders are the units here and loose files are passed over.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::uint64_t size = 0;
    std::error_code inner_ec;
    // Adds up the regular files directly inside; deeper folders are not counted. The age used is
    // the folder's own write time, which changes when entries are added or removed, not when a
    // file inside is rewritten.
    for (fs::directory_iterator in(it->path(), inner_ec), in_end; !inner_ec && in != in_end;
         in.increment(inner_ec)) {
      struct stat file {};
      if (::lstat(in->path().c_str(), &file) == 0 && S_ISREG(file.st_mode))
        size += static_cast<std::uint64_t>(file.st_size);
    }
    items.push_back({it->path(), write_time_ns(st), size});
  }
  evict_oldest(std::move(items), cache.budget,
               [](const fs::path& p, std::error_code& e) { fs::remove_all(p, e); });
}

namespace {

// Hashes the version, path, size and write time in whole seconds into 16 hex digits, so a changed
// size or time leads to a new key. stat follows links, so a link is keyed by its target's size and
// time. The order of the writes is part of the key: changing it makes every stored preview
// unreachable.
std::expected<std::string, std::string> preview_cache_key(const fs::path& path,
                                                          std::uint32_t version,
                                                          const std::string_view* extra) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(
        "stat " + facilities::text::path_to_utf8_lossy(path) + ": " +
        vcs::IoFailure{std::error_code(errno, std::system_category()), {}}.display());
  facilities::text::SipHash13 h;
  h.write_u32(version);
  const std::string& text = path.native();
  if (!text.empty() && text.front() == '/') h.write("/");
  // Components in order, then a mix of their lengths so that "a/bc" and "ab/c" differ.
  std::uint64_t lengths = 0;
  std::size_t start = 0;
  // Empty parts and "." are skipped, so "/a//b/./c" and "/a/b/c" give the same key. A ".." is
  // hashed like any other part, because nothing is resolved here.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + start, end - start);
    if (!part.empty() && part != ".") {
      h.write(part);
      // Both "a/bc" and "ab/c" feed the bytes "abc" to the hash. With p for the constant, lengths
      // 1 and 2 give (p ^ 2) * p, while 2 and 1 give (2p ^ 1) * p, which is a different number.
      // The product wraps modulo 2^64, which is well defined for unsigned values.
      lengths = (lengths ^ part.size()) * 0x100000001b3ull;
    }
    start = end + 1;
  }
  h.write_u64(lengths);
  h.write_u64(static_cast<std::uint64_t>(st.st_size));
  // A time before 1970 counts as 0 instead of turning into a huge number in the cast.
  h.write_u64(st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  // Null and empty text give different keys: null writes nothing, while empty text still writes
  // the closing byte. 0xff never occurs in UTF-8, so it marks where the text ends.
  if (extra) {
    h.write(*extra);
    h.write_u8(0xff);
  }
  const std::uint64_t digest = h.finish();
  // Digits are filled from the last to the first, four bits each: shift 0 sets out[15] and shift
  // 60 sets out[0]. Leading zeros stay, so a digest of 0x2f gives fourteen zeros and then "2f".
  std::string out(16, '0');
  for (int i = 15, shift = 0; i >= 0; --i, shift += 4)
    out[i] = "0123456789abcdef"[(digest >> shift) & 0xf];
  return out;
}

}  // namespace

std::expected<std::string, std::string> spine_cache_key(const fs::path& path) {
  // The version also separates this key from the one three_d_cache_key makes for the same file.
  // Changing it makes the stored previews of this kind unreachable.
  return preview_cache_key(path, 1, nullptr);
}

std::expected<std::string, std::string> three_d_cache_key(const fs::path& path,
                                                          std::optional<std::string_view> extra) {
  const std::string_view text = extra.value_or(std::string_view());
  return preview_cache_key(path, 10, &text);
}

std::expected<fs::path, std::string> resolve_project_file(AppState& state,
                                                          const facilities::text::Uuid& project_id,
                                                          std::string_view rel_path) {
  auto project = lookup_project(state, project_id);
  if (!project) return std::unexpected(project.error());
  return (*project)->root / fs::path(rel_path);
}

// Accepts 40 or 64 lowercase hex digits, or 97 characters made of 64 digits, a dash at index 64
// and 32 more digits (64 + 1 + 32). An accepted id holds no slash or dot, so it can serve as a
// plain file name.
bool is_content_id(std::string_view id) {
  if (id.size() == 40 || id.size() == 64) return lower_hex(id);
  return id.size() == 97 && id[64] == '-' && lower_hex(id.substr(0, 64)) &&
         lower_hex(id.substr(65));
}

std::expected<std::optional<fs::path>, std::string> publish_media(const MediaCache& cache,
                                                                  const fs::path& temp,
                                                                  const fs::path& cache_file,
                                                                  std::string_view rel_path,
                                                                  std::string_view rev) {
  // A missing or empty result gives no path instead of an error, and so does one above the cap. In
  // each case temp is removed.
  const std::uint64_t size = regular_file_size(temp).value_or(0);
  if (size == 0) {
    remove_quietly(temp);
    return std::optional<fs::path>();
  }
  if (size > kMediaFileCap) {
    remove_quietly(temp);
    qlog::emit("app", qlog::Level::Info,
               {{"message", "media extraction refused: file exceeds the cache's per-file cap"},
                {"file", std::string(rel_path)},
                {"bytes", size}});
    return std::optional<fs::path>();
  }
  std::error_code ec;
  // Both names lie in the cache folder, so the rename is atomic: a reader finds either no file or
  // a whole one.
  fs::rename(temp, cache_file, ec);
  if (ec) {
    remove_quietly(temp);
    return std::unexpected("publish " + facilities::text::path_to_utf8_lossy(cache_file) + ": " +
                           vcs::IoFailure{ec, {}}.display());
  }
  // Runs after the rename, so the new file counts towards the total.
  evict_media_cache(cache);
  qlog::emit("app", qlog::Level::Debug,
             {{"message", "media extracted for playback"},
              {"file", std::string(rel_path)},
              {"rev", std::string(rev)},
              {"bytes", size}});
  return std::optional<fs::path>(cache_file);
}

std::expected<std::optional<fs::path>, std::string> extract_media_body(
    AppState& state, const std::string& project_id_text, std::string_view rel_path,
    std::string_view rev, bool cached_only) {
  auto project = lookup_project(state, *facilities::text::parse_uuid(project_id_text));
  if (!project) return std::unexpected(project.error());
  // The revision begins the argument given to git, where a leading dash would be read as an
  // option. This must come before content_id, which runs the first git command.
  if (rev.starts_with('-'))
    return std::unexpected(vcs::display_vcs_error(qm2::git::option_like_revision_error(rev)));
  const auto parts = vcs::path_parts(rel_path);
  if (rel_path.starts_with('/') || parts.empty() ||
      std::find(parts.begin(), parts.end(), "..") != parts.end())
    return std::unexpected("invalid path: " + std::string(rel_path));
  // Needed even when cached_only is set, because the cache file's name is built from the id.
  auto id = content_id(**project, rel_path, rev);
  if (!id) return std::unexpected(id.error());
  auto cache = open_media_cache(state.data_dir / "media", kMediaBudget);
  if (!cache) return std::unexpected(cache.error());
  const auto ext = lowercase_extension(rel_path);
  const fs::path cache_file = cache->folder / (*id + (ext ? "." + *ext : std::string()));
  if (regular_file_size(cache_file)) return std::optional<fs::path>(cache_file);
  // A caller that wants only cached files gets an empty answer here, without waiting for the lock
  // or extracting.
  if (cached_only) return std::optional<fs::path>();
  // The lock is per content id, so two calls for the same content do not both extract it, while
  // other content goes ahead. held must live until the return, because it covers the publishing as
  // well.
  auto held = state.media_locks->get_keyed_lock("media-" + *id)->acquire();
  if (!held) return std::unexpected(std::string("media lock closed"));
  // Another call may have extracted it while this one waited.
  if (regular_file_size(cache_file)) return std::optional<fs::path>(cache_file);
  // Placed in the cache folder itself, so the rename in publish_media stays on one file system.
  // The random uuid keeps the name from clashing with a leftover, and ".tmp." keeps eviction away
  // from it.
  const fs::path temp =
      cache->folder / (*id + "." + facilities::text::uuid_to_string(facilities::text::uuid_v4()) +
                       ".tmp." + (ext ? *ext : std::string("bin")));
  if (auto extracted = extract_into(**project, rel_path, rev, temp); !extracted)
    return std::unexpected(extracted.error());
  return publish_media(*cache, temp, cache_file, rel_path, rev);
}

std::expected<nlohmann::ordered_json, std::string> body_extract_media_at_rev(Call& call) {
  auto path = extract_media_body(*call.state, call.args.at("projectId").get<std::string>(),
                                 call.args.at("relPath").get<std::string>(),
                                 call.args.at("rev").get<std::string>(),
                                 call.args.at("cachedOnly").get<bool>());
  if (!path) return std::unexpected(path.error());
  // Null tells the caller there is no file to play: it is not cached and cachedOnly was set, it
  // came out empty, or it exceeds the cap. Real failures are returned as errors above.
  if (!*path) return nullptr;
  return facilities::text::path_to_utf8_lossy(**path);
}

}  // namespace desktop
