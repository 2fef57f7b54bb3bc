#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qm2-git/binary_detector.hpp"
#include "qm2-git/command.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

struct LfsVersion {
  std::string text;
  bool custom_build = false;  // the product's own build, which takes a path list on its input
};

// "git lfs version", unlocked and not cancellable, run in the temporary folder.
std::expected<LfsVersion, vcs::VcsErrorKind> lfs_version(
    const std::shared_ptr<const GitContext>& context);

// Runs git with exactly `args` (no "-c" in front) in `repo_dir`, with the context's variables,
// feeding `input` when given; both streams go line by line through the progress parser to the
// relay. Cancellation through the relay's token ends the process tree (the index lock is left
// alone). A non-zero exit is CommandFailed with the error stream's lines.
std::expected<void, vcs::VcsErrorKind> run_lfs_command(
    const std::shared_ptr<const GitContext>& context, const std::filesystem::path& repo_dir,
    const std::vector<std::string>& args, std::optional<std::string> input,
    const vcs::OperationContext& relay);

std::expected<void, vcs::VcsErrorKind> lfs_fetch_all(
    const std::shared_ptr<const GitContext>& context, const std::filesystem::path& repo_dir,
    const vcs::OperationContext& relay);

// The upstream's remote, else the first remote; nothing on any failure.
std::optional<std::string> upstream_remote(const std::shared_ptr<const GitContext>& context,
                                           const std::filesystem::path& repo_dir,
                                           const vcs::CancelToken& token);

// "lfs fetch <remote> <revision> -I|-X * --stdin" and the path list ("\n"-joined, then
// "\n" "flush"); paths with a line end are left out.
std::pair<std::vector<std::string>, std::string> lfs_path_fetch_args(
    std::string_view remote, std::string_view revision, bool exclude,
    const std::vector<std::filesystem::path>& paths);

// "lfs fetch <remote> <revision>" and "-I" <path> for each path: the form every git-lfs takes.
std::vector<std::string> lfs_include_fetch_args(std::string_view remote, std::string_view revision,
                                                const std::vector<std::filesystem::path>& paths);

// The product's build with paths and a remote: the path form (true); else everything (false).
std::expected<bool, vcs::VcsErrorKind> lfs_prefetch(
    vcs::OperationContext relay, const std::filesystem::path& repo_dir,
    const std::vector<std::filesystem::path>& paths,
    const std::shared_ptr<const GitContext>& context, bool exclude);

// What a pre-fetch reports as it goes: a line, a percent, a transfer's counts (its name unused),
// or something a progress display has no use for.
struct PrefetchProgress {
  enum class Kind : std::uint8_t { Text, Percent, Transfer, Other };
  Kind kind = Kind::Other;
  std::string text;
  std::uint8_t percent = 0;
  std::optional<std::string> name;
  std::uint64_t done = 0;
  std::uint64_t total = 0;

  static PrefetchProgress line(std::string text) {
    PrefetchProgress p;
    p.kind = Kind::Text;
    p.text = std::move(text);
    return p;
  }
  static PrefetchProgress share(std::uint8_t percent) {
    PrefetchProgress p;
    p.kind = Kind::Percent;
    p.percent = percent;
    return p;
  }
  static PrefetchProgress transfer(std::optional<std::string> name, std::uint64_t done,
                                   std::uint64_t total) {
    PrefetchProgress p;
    p.kind = Kind::Transfer;
    p.name = std::move(name);
    p.done = done;
    p.total = total;
    return p;
  }
  static PrefetchProgress other() { return {}; }
};
inline constexpr std::size_t kPrefetchChannelCapacity = 64;

// The same pre-fetch with its progress on a channel of its own: git's lines as texts, its
// percents as percents; each message waits for room. `report` is dropped when it returns.
std::expected<bool, vcs::VcsErrorKind> lfs_prefetch(
    facilities::runtime::Sender<PrefetchProgress> report, const vcs::CancelToken& token,
    const std::filesystem::path& repo_dir, const std::vector<std::filesystem::path>& paths,
    const std::shared_ptr<const GitContext>& context, bool exclude);

struct LfsPointer {
  std::string oid;  // "sha256:" and the id as written
  std::uint64_t size = 0;
  friend bool operator==(const LfsPointer&, const LfsPointer&) = default;
};
std::optional<LfsPointer> parse_lfs_pointer(std::string_view bytes);
// The 64 lower-case hex digits of the first "oid sha256:" match.
std::optional<std::string> lfs_pointer_oid(std::string_view text);
// repo/.git/lfs/objects/ab/cd/<id>, only for an id of exactly 64 lower-case hex digits
// ("sha256:" in front allowed): any other text could climb out of the store.
std::optional<std::filesystem::path> lfs_object_path(const std::filesystem::path& repo_dir,
                                                     std::string_view oid);

struct LfsAttributes {
  std::unordered_set<std::string> extensions;
  std::unordered_set<std::string> paths;
};
LfsAttributes parse_lfs_attributes(std::string_view gitattributes);
bool is_lfs_tracked(const LfsAttributes& attributes, const std::filesystem::path& path);
bool tracks_lfs_extension(const LfsAttributes& attributes, std::string_view extension);

// A pointer reads as a binary file of the object's size; anything else as decode_file_text.
FileText lfs_file_text(const std::filesystem::path& path, std::string bytes);

}  // namespace qm2::git
