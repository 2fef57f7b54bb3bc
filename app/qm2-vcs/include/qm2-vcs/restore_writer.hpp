#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qm2-vcs/vcs_error.hpp"

// Writing a file's version from a commit into a working tree without ever replacing or writing
// through anything that is there: the one writer behind the "keep original" restore of both
// kinds of project.
namespace qm2::vcs {

// What a path's last component may be when it exists.
enum class LastEntry { MustNotBeLink, MayBeLink };

// `rel` (repository-relative) joined onto `root`, or why it is refused: empty or absolute, an
// empty, "." or ".." component, a component naming one of the VCS's own folders (`markers`,
// compared without letter case), or a symbolic link on the way (the last component too unless
// `last` allows it).
std::expected<std::filesystem::path, std::string> checked_worktree_path(
    const std::filesystem::path& root, std::string_view rel,
    std::span<const std::string_view> markers, LastEntry last = LastEntry::MustNotBeLink);

// A temporary file the writer fills. Dropping it unplaced removes the file.
class RestoreTemp {
 public:
  virtual ~RestoreTemp() = default;
  virtual std::error_code write(std::string_view bytes) = 0;
  // Makes the bytes durable and closes the file. May run on another thread than the other
  // steps, never at the same time as one of them.
  virtual std::error_code finish() = 0;
  // Gives the finished file the name `name` when nothing (not even a dangling link) is there:
  // file_exists when the name is taken. Never replaces or follows anything at `name`.
  virtual std::error_code place(const std::filesystem::path& name) = 0;
};

// The writer's file steps, so each side's own file layer (and its fault seam) sees them.
class RestoreFiles {
 public:
  virtual ~RestoreFiles() = default;
  // The folder and every missing parent.
  virtual std::error_code make_folders(const std::filesystem::path& folder) = 0;
  // A new empty file in the folder of `target`, created exclusively and never through a link.
  virtual std::expected<std::unique_ptr<RestoreTemp>, std::error_code> create_temp(
      const std::filesystem::path& target) = 0;
};

// Plain system calls; `fault` (when set) is asked before each step ("mkdir" with the folder,
// "open" with the temporary file, "write" with the target) and fails it with its answer.
using RestoreFault =
    std::function<std::error_code(std::string_view step, const std::filesystem::path& path)>;
std::unique_ptr<RestoreFiles> system_restore_files(RestoreFault fault = {});

// The sink the bytes go to; a failed write is kept by the writer and later bytes dropped.
using RestoreSink = std::function<void(std::string_view bytes)>;
// Produces the file's bytes into the sink (streamed or at once); its own failure is returned.
using RestoreFill = std::function<std::expected<void, VcsErrorKind>(const RestoreSink& sink)>;

// "<stem>_restored.<ext>" (n 1), "<stem>_restored_<n>.<ext>" (n > 1) beside `path`.
std::filesystem::path numbered_restored_copy_path(const std::filesystem::path& path, int n);

// Writes the bytes of `fill` as a new file for `rel` below `root`: at `rel` itself when no entry
// is there (lstat: a link, a dangling one too, counts as an entry), else at the first free
// "_restored", "_restored_2", ... name beside it. Missing folders are made and the chain is
// checked again after that. The bytes go to a temporary file in the target's folder, made
// durable, then get the free name in one step that never replaces anything, so no name holds a
// partial file and nothing existing is overwritten. Errors (Internal): the path's refusal,
// "restore: mkdir {folder}: {why}", "restore: write {target}: {why}"; the fill's own error as
// it came. Returns the path written. Blocking.
std::expected<std::filesystem::path, VcsErrorKind> write_restored_file(
    RestoreFiles& files, const std::filesystem::path& root, std::string_view rel,
    std::span<const std::string_view> markers, const RestoreFill& fill);

// One file of a pass that restores many.
struct RestoreItem {
  std::string_view rel;
  RestoreFill fill;
};

// Asked before each file of a pass is begun and before each is named: an error stops the pass
// there with that answer (a cancel).
using RestoreStop = std::function<std::optional<VcsErrorKind>()>;

// Writes `items` in their order, each as write_restored_file does (the same checks, names and
// errors), while the bytes of a few written files are made durable side by side, each still
// before it is named. Names are given strictly in order. At the first failure (or stop) the
// files before it keep their names and it and every later one get none: their temporaries
// are removed. A file whose folder is missing is begun only once every earlier one is named,
// so a failed earlier file leaves no new folder behind. Returns the paths written. Blocking.
std::expected<std::vector<std::filesystem::path>, VcsErrorKind> write_restored_files(
    RestoreFiles& files, const std::filesystem::path& root,
    std::span<const std::string_view> markers, std::span<const RestoreItem> items,
    const RestoreStop& stop = {});

}  // namespace qm2::vcs
