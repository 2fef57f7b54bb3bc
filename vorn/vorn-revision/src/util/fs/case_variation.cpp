#include <mutex>

#include <fmt/format.h>

#include "vorn-base/log.hpp"
#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/stage/stage.hpp"
#include "vorn-revision/stage/stage_fs_probe.hpp"
#include "vorn-revision/util/fs/case_lookup.hpp"

namespace vorn::revision {

namespace fs = std::filesystem;
namespace es = error_set;

namespace {

constexpr const char* kTarget = "vorn_revision::util::fs";

void info(const std::string& message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

std::mutex& probe_lock() {
  static std::mutex lock;
  return lock;
}
PathExistsProbe& probe() {
  static PathExistsProbe p;
  return p;
}

std::string lower(std::string_view name) {
  std::string out;
  path_buf_push_bytes(out, name);
  return out;
}

std::size_t count_components(std::string_view path) {
  if (path.empty()) return 0;
  std::size_t n = 1;
  for (char c : path) n += c == '/';
  return n;
}

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

io::IoError not_found() {
  return io::IoError::with_kind(io::IoErrorKind::NotFound, "Matching file not found");
}

io::IoResult<std::string> lookup_rest(const fs::path& root, std::vector<std::string_view> parts,
                                      std::string_view find_path);

// The matched spelling of `parts` below `root`, or an error.
io::IoResult<std::string> lookup_rest(const fs::path& root, std::vector<std::string_view> parts,
                                      std::string_view find_path) {
  fs::path disk = root;
  PathPair matched;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view component = parts[i];
    if (path_exists(disk / std::string(component))) {
      matched.push(component);
      disk /= std::string(component);
      continue;
    }
    auto candidates = find_name_case_variations(disk, component);
    if (!candidates) return std::unexpected(candidates.error());
    if (candidates->size() == 1) {
      matched.push((*candidates)[0]);
      disk /= (*candidates)[0];
      continue;
    }
    if (i + 1 == parts.size()) {
      info(fmt::format("Found ambiguous path case variations for {}", find_path));
      return std::unexpected(
          io::IoError::other(fmt::format("Ambiguous case variations for path {}", find_path)));
    }
    std::vector<std::string_view> rest(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                       parts.end());
    std::string rest_text;
    for (auto r : rest) rest_text += (rest_text.empty() ? "" : "/") + std::string(r);
    std::optional<std::string> found;
    for (const std::string& candidate : *candidates) {
      const fs::path base = disk / candidate;
      info(fmt::format("Fork case variation check for {} in {}", rest_text, base.string()));
      auto fork = lookup_rest(base, rest, find_path);
      if (!fork) {
        info(fmt::format("Fork found NO case variation for {} in {}", rest_text, base.string()));
        continue;
      }
      if (found) {
        info(fmt::format("Found ambiguous path case variations for {}", find_path));
        return std::unexpected(io::IoError::other(
            fmt::format("Ambiguous case variations found for path {}", find_path)));
      }
      info(fmt::format("Fork found case variation {} for {} in {}", *fork, rest_text,
                       base.string()));
      found = candidate + "/" + *fork;
    }
    if (!found) return std::unexpected(not_found());
    matched.push(*found);
    return matched.display;
  }
  return matched.display;
}

}  // namespace

void set_path_exists_probe(PathExistsProbe p) {
  std::lock_guard lock(probe_lock());
  probe() = std::move(p);
}

bool path_exists(const fs::path& path) {
  PathExistsProbe p;
  {
    std::lock_guard lock(probe_lock());
    p = probe();
  }
  if (p) return p(path);
  return io::io_link_metadata(path).has_value();
}

io::IoResult<std::vector<std::string>> find_name_case_variations(const fs::path& directory,
                                                                 std::string_view name) {
  auto listing = io::io_read_dir(directory);
  if (!listing) return std::unexpected(listing.error());
  const std::string want = lower(name);
  std::vector<std::string> out;
  while (auto item = listing->next()) {
    if (!*item) return std::unexpected((*item).error());
    const std::string& entry = (*item)->name;
    if (entry == name) return std::vector<std::string>{entry};
    if (lower(entry) == want) out.push_back(entry);
  }
  if (out.empty()) {
    info(fmt::format("Found NO case variation for file {} in path {}", name, directory.string()));
    return std::unexpected(not_found());
  }
  if (out.size() == 1) {
    info(fmt::format("Found case variations for file {} in path {}: {}", name, directory.string(),
                     out[0]));
  } else if (base::log_level_enabled(base::kLogInfo)) {
    std::string text =
        fmt::format("Found case variations for file {} in path {}:", name, directory.string());
    for (const std::string& candidate : out) text += "\n  " + candidate;
    info(text);
  }
  return out;
}

io::IoResult<SharedPath> find_path_case_variation(const fs::path& root,
                                                  const CasePrefixCache* cache,
                                                  const SharedPath& find_path) {
  std::string_view text = find_path.display();
  fs::path disk = root;
  std::string head;
  std::string_view rest = text;
  if (cache) {
    // The longest cached prefix: the whole path, then each shorter one ending before a "/".
    std::string_view probe_text = text;
    for (;;) {
      auto hit = cache->find(std::string(probe_text));
      if (hit != cache->end()) {
        head = hit->second;
        disk /= head;
        std::size_t skip = count_components(probe_text);
        auto parts = split(text);
        std::string left;
        for (std::size_t i = skip; i < parts.size(); ++i)
          left += (left.empty() ? "" : "/") + std::string(parts[i]);
        rest = text.substr(text.size() - left.size());
        break;
      }
      std::size_t slash = probe_text.rfind('/');
      if (slash == std::string_view::npos) break;
      probe_text = probe_text.substr(0, slash);
    }
  }
  auto tail = lookup_rest(disk, split(rest), text);
  if (!tail) return std::unexpected(tail.error());
  PathPair matched;
  matched.push(head);
  matched.push(*tail);
  info(fmt::format("Found full path case variation {} for path {} in path {}", matched.display,
                   text, root.string()));
  return matched.to_shared();
}

bool exact_case_exists(const fs::path& dir, std::string_view name) {
  // A path the lookup cannot answer reads as "not stored so": the caller lists the folder.
  return io::io_exists_exact_case(dir / std::string(name)) == io::IoExactCase::Exists;
}

ResolvedEntryCase resolve_entry_case(std::string entry_path, const fs::path& dir,
                                     std::string_view parent_text) {
  const std::size_t slash = entry_path.rfind('/');
  const std::string name = slash == std::string::npos ? entry_path : entry_path.substr(slash + 1);
  auto join = [&](std::string_view found) {
    return parent_text.empty() ? std::string(found) : fmt::format("{}/{}", parent_text, found);
  };
  ResolvedEntryCase out{std::move(entry_path), std::nullopt};
  if (exact_case_exists(dir, name)) {
    out.corrected = join(name);
    return out;
  }
  auto names = find_name_case_variations(dir, name);
  if (names && names->size() == 1) out.corrected = join((*names)[0]);
  return out;
}

std::uint64_t filesystem_names_all_exist(const fs::path& directory,
                                         const std::vector<std::string>& names) {
  if (names.size() > 64) {
    base::vorn_log(base::kLogFatal, "vorn_revision::error",
                   fmt::format("filesystem_names_all_exist takes at most {} names", 64));
    std::abort();
  }
  auto listing = io::io_read_dir(directory);
  if (!listing) return 0;
  std::uint64_t mask = 0;
  while (auto item = listing->next()) {
    if (!*item) return 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if ((*item)->name == names[i]) mask |= std::uint64_t{1} << i;
    }
  }
  return mask;
}

namespace {

StateError rename_error(const fs::path& from, const fs::path& to, const std::string& why) {
  return StateError::from_string(fmt::format("Unable to rename file system path {} to {}: {}",
                                             from.string(), to.string(), why));
}

std::expected<void, StateError> merge_folder(const fs::path& from, const fs::path& to) {
  auto listing = io::io_read_dir(from);
  if (!listing) return std::unexpected(rename_error(from, to, listing.error().to_string()));
  std::vector<io::IoDirEntry> entries;
  while (auto item = listing->next()) {
    if (!*item) return std::unexpected(rename_error(from, to, (*item).error().to_string()));
    entries.push_back(std::move(**item));
  }
  for (const io::IoDirEntry& e : entries) {
    const fs::path src = from / e.name, dst = to / e.name;
    auto moved = io::io_rename_noreplace(src, dst);
    if (moved) continue;
    if (moved.error().kind() == io::IoErrorKind::AlreadyExists &&
        e.kind == io::FileKind::Directory) {
      auto there = io::io_link_metadata(dst);
      if (there && there->is_dir()) {
        if (auto inner = merge_folder(src, dst); !inner) return inner;
        continue;
      }
    }
    return std::unexpected(rename_error(src, dst, moved.error().to_string()));
  }
  if (auto removed = io::io_remove_dir(from); !removed)
    return std::unexpected(rename_error(from, to, removed.error().to_string()));
  return {};
}

}  // namespace

std::expected<void, StateError> rename_case_variant(const fs::path& from, const fs::path& to) {
  auto moved = io::io_rename_noreplace(from, to);
  if (moved) return {};
  if (moved.error().kind() != io::IoErrorKind::AlreadyExists)
    return std::unexpected(rename_error(from, to, moved.error().to_string()));
  auto a = io::io_link_metadata(from);
  auto b = io::io_link_metadata(to);
  if (a && b && a->is_dir() && b->is_dir()) return merge_folder(from, to);
  return std::unexpected(rename_error(from, to, moved.error().to_string()));
}

}  // namespace vorn::revision
