#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qm2::git::provider_detail {

// `rel` joined to `root`, refused (with the reason) when it is empty or absolute, holds "..",
// passes through a ".git" folder, or meets a symbolic link on the way (the last component
// included when it exists): a write there would land outside the working tree or in git's own
// files.
std::expected<std::filesystem::path, std::string> checked_worktree_path(
    const std::filesystem::path& root, std::string_view rel);

// Replaces (or creates) `target` with `bytes`: written beside it under a random name, then
// renamed over it, keeping an existing file's mode. The parent folders are created first when
// `create_parents` (each one checked again after creation).
std::error_code write_file_replacing(const std::filesystem::path& target, std::string_view bytes,
                                     bool create_parents);

std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// Random letters and digits.
std::string random_name_part(std::size_t length);

// The fault hook's verdict for a step (no error without a hook).
std::error_code injected_fault(std::string_view step, const std::filesystem::path& path);

// A file created new (O_EXCL, 0600) under a random name, removed when released.
class OwnedTempFile {
 public:
  OwnedTempFile() = default;
  explicit OwnedTempFile(std::filesystem::path p) : path_(std::move(p)) {}
  OwnedTempFile(OwnedTempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  OwnedTempFile& operator=(OwnedTempFile&& o) noexcept;
  ~OwnedTempFile();
  const std::filesystem::path& path() const { return path_; }
  // Gives up ownership: the file stays.
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

// Creates `dir`/<prefix><random><suffix> new with `bytes`.
std::expected<OwnedTempFile, std::error_code> create_temp_file(const std::filesystem::path& dir,
                                                               std::string_view prefix,
                                                               std::string_view suffix,
                                                               std::string_view bytes);

}  // namespace qm2::git::provider_detail
