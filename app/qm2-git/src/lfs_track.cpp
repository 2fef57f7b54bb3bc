/*
 * Looks through chosen files and has git lfs track those that belong in LFS: known binary
 * extensions as "*.ext" patterns, large files by name. auto_track_lfs first reads .gitattributes
 * to leave out what is tracked already, then sorts the files, and only after the whole scan runs
 * the track commands. A cancel during the scan therefore leaves .gitattributes untouched.
 * Comparing the file before and after tells the caller whether it changed.
 */
#include "qm2-git/lfs_track.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <unordered_set>

#include "facilities/text/lowercase.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "provider/common.hpp"
#include "qm2-file-metadata/binary_extensions.hpp"
#include "qm2-git/binary_detector.hpp"
#include "qm2-git/git_error.hpp"
#include "qm2-git/lfs.hpp"
#include "qm2-git/mime_sniff.hpp"

namespace qm2::git {

using namespace provider_detail;

namespace {

constexpr std::string_view kPointerVersionLine = "version https://git-lfs.github.com/spec/v1";
// Must be at least as long as the version line, or the pointer test could never match.
constexpr std::size_t kPointerProbe = 64;

std::string read_all_or_empty(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The path relative to the root, nothing when it lies outside (absolute elsewhere, "..").
std::optional<std::filesystem::path> inside_root(const std::filesystem::path& root,
                                                 const std::filesystem::path& p) {
  std::filesystem::path rel = p;
  if (p.is_absolute()) {
    // Purely textual, without following links. With root /r, /r/a/b.png gives a/b.png, and /x/y
    // gives ../x/y, which the loop below refuses.
    rel = p.lexically_relative(root);
    if (rel.empty()) return std::nullopt;
  }
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  if (rel.empty()) return std::nullopt;
  return rel;
}

std::expected<void, VcsErrorKind> lfs_track(const GitRepoHandles& repo,
                                            std::vector<std::string> args) {
  std::vector<std::string> all = {"lfs", "track"};
  for (auto& a : args) all.push_back(std::move(a));
  auto out = run_fresh(make(repo, std::move(all)));
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

}  // namespace

std::expected<LfsTrackResult, vcs::VcsErrorKind> auto_track_lfs(
    const GitRepoHandles& repo, const std::vector<std::filesystem::path>& paths,
    const std::optional<vcs::ProgressSender>& progress, const vcs::CancelToken& token) {
  const auto& root = repo.repo_dir;
  const auto attributes_path = root / ".gitattributes";
  // The raw bytes are kept for the comparison at the end, while text that is not valid UTF-8 is
  // parsed as if the file were empty.
  const std::string attributes_before = read_all_or_empty(attributes_path);
  const LfsAttributes attributes = parse_lfs_attributes(
      facilities::text::is_valid_utf8(attributes_before) ? attributes_before : std::string());

  // Verdicts by extension, shared by all files of this call, so that later files with the same
  // extension need no second look at their content.
  std::unordered_set<std::string> binary_memory, text_memory;
  std::vector<std::string> new_extensions;
  std::vector<std::filesystem::path> binary_files;
  LfsTrackResult result;

  for (const auto& chosen : paths) {
    if (token.is_cancelled()) return std::unexpected(VcsErrorKind{VcsErrorKind::Cancelled{}});
    const auto rel = inside_root(root, chosen);
    const auto abs = rel ? root / *rel : chosen;
    // Sent before the checks, so files that are then skipped show up in the progress as well.
    vcs::progress_relay_send(
        progress, vcs::ProgressUpdate::message(
                      "Checking " + facilities::text::path_to_utf8_lossy(abs.filename())));
    if (!rel) continue;
    std::optional<std::string> ext = path_extension(abs);
    if (ext) ext = facilities::text::unicode_lowercase(*ext);
    if (ext && tracks_lfs_extension(attributes, *ext)) continue;
    if (is_lfs_tracked(attributes, *rel)) continue;

    struct stat st {};
    // lstat looks at a link itself, not at its target. A path that does not exist still goes on to
    // the extension test, which needs only the name.
    const bool exists = ::lstat(abs.c_str(), &st) == 0;
    // A link or a FIFO, device or folder is never opened: a FIFO would block the scan.
    if (exists && !S_ISREG(st.st_mode)) continue;
    if (exists) {
      // A file that is already a pointer has its content in LFS, so it is left alone whatever its
      // extension.
      if (auto head = read_file_head(abs, kPointerProbe);
          head && head->size() >= kPointerVersionLine.size() &&
          std::string_view(*head).substr(0, kPointerVersionLine.size()) == kPointerVersionLine)
        continue;
      // Tested before the extension memory, whose early exits would otherwise hide a large file
      // with a known extension.
      if (static_cast<std::uint64_t>(st.st_size) >= kLargeFileThreshold)
        result.large_files.push_back({*rel, static_cast<std::uint64_t>(st.st_size)});
    }
    auto add_binary_file = [&] {
      if (std::find(binary_files.begin(), binary_files.end(), *rel) == binary_files.end())
        binary_files.push_back(*rel);
    };
    if (ext) {
      if (binary_memory.contains(*ext)) {
        add_binary_file();
        continue;
      }
      if (text_memory.contains(*ext)) continue;
      // The name alone settles it here, so the content is not read. This is the one place that
      // adds to new_extensions.
      if (file_metadata::is_binary_extension(*ext)) {
        binary_memory.insert(*ext);
        if (std::find(new_extensions.begin(), new_extensions.end(), *ext) == new_extensions.end())
          new_extensions.push_back(*ext);
        add_binary_file();
        continue;
      }
    }
    auto head = exists ? read_file_head(abs, kBinaryHeadBytes) : std::nullopt;
    if (!head) {
      if (ext) text_memory.insert(*ext);
      continue;
    }
    if (is_binary_content(*head)) {
      add_binary_file();
      if (ext && !ext->empty()) binary_memory.insert(*ext);
    } else if (ext) {
      text_memory.insert(*ext);
    }
  }

  if (!new_extensions.empty()) {
    std::vector<std::string> patterns;
    for (const auto& e : new_extensions) patterns.push_back("*." + e);
    if (auto r = lfs_track(repo, std::move(patterns)); !r) return std::unexpected(r.error());
  }
  if (!result.large_files.empty()) {
    // Each run gets at most kLfsTrackBatch names, which bounds the command line: a batch of 100
    // would split 250 files into three runs. If one run fails, what earlier runs wrote stays in
    // .gitattributes.
    for (std::size_t i = 0; i < result.large_files.size(); i += kLfsTrackBatch) {
      // Literal names: git-lfs would write an absolute path verbatim (matching nothing) and
      // read "[" or "*" in a name as a pattern.
      std::vector<std::string> args = {"--filename", "--"};
      const auto end = std::min(result.large_files.size(), i + kLfsTrackBatch);
      // native() passes the name's exact bytes; the lossy text form could name another file.
      for (std::size_t j = i; j < end; ++j) args.push_back(result.large_files[j].path.native());
      if (auto r = lfs_track(repo, std::move(args)); !r) return std::unexpected(r.error());
    }
  }
  // Read again only if a track command ran, since nothing else here writes the file.
  if (!new_extensions.empty() || !result.large_files.empty())
    result.gitattributes_changed = read_all_or_empty(attributes_path) != attributes_before;
  return result;
}

}  // namespace qm2::git
