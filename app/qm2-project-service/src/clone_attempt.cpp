#include "qm2-project-service/clone_attempt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <utility>

namespace qm2::project_service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStateFolders[] = {".git", ".vorn", ".hvc"};

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

vcs::VcsErrorKind io_error(std::string text, int err) {
  return vcs::VcsErrorKind{vcs::VcsErrorKind::Io{
      vcs::IoFailure{std::error_code(err, std::generic_category()), std::move(text)}}};
}

bool sync_fd_of(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Replaces `path` with `text` durably: a temporary file beside it, synced, renamed, the folder
// synced.
std::expected<void, vcs::VcsErrorKind> write_durably(const fs::path& path,
                                                     const std::string& text) {
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return std::unexpected(io_error("clone marker write: " + temp.string(), EIO));
  }
  if (!sync_fd_of(temp, O_RDONLY) || std::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    std::error_code ec;
    fs::remove(temp, ec);
    return std::unexpected(io_error("clone marker write: " + path.string(), err ? err : EIO));
  }
  sync_fd_of(path.parent_path(), O_RDONLY | O_DIRECTORY);
  return {};
}

void undo(const fs::path& target, const std::vector<std::string>& created) {
  std::error_code ec;
  for (const std::string& name : created) {
    if (name.empty()) {
      fs::remove_all(target, ec);
      return;
    }
  }
  for (const std::string& name : created) fs::remove_all(target / name, ec);
}

}  // namespace

fs::path clone_marker_path(const fs::path& marker_dir, const fs::path& target) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : target.native()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.clone", static_cast<unsigned long long>(h));
  return marker_dir / name;
}

std::expected<CloneAttempt, vcs::VcsErrorKind> CloneAttempt::begin(const fs::path& marker_dir,
                                                                   const fs::path& target) {
  CloneAttempt attempt;
  attempt.marker_ = clone_marker_path(marker_dir, target);
  attempt.target_ = target;
  if (!present(target)) {
    attempt.created_.emplace_back();
  } else {
    for (const char* name : kStateFolders)
      if (!present(target / name)) attempt.created_.emplace_back(name);
  }
  std::error_code ec;
  fs::create_directories(marker_dir, ec);
  if (ec)
    return std::unexpected(io_error("clone marker folder: " + marker_dir.string(), ec.value()));
  // The target's path, then one created name a line ("-" for the target itself). A path with
  // a line break cannot be marked, and is cloned unmarked.
  std::string text = target.native() + "\n";
  for (const auto& name : attempt.created_) text += (name.empty() ? "-" : name) + "\n";
  if (target.native().find('\n') == std::string::npos) {
    if (auto written = write_durably(attempt.marker_, text); !written)
      return std::unexpected(std::move(written.error()));
  }
  attempt.open_ = true;
  return attempt;
}

CloneAttempt::CloneAttempt(CloneAttempt&& other) noexcept
    : marker_(std::move(other.marker_)),
      target_(std::move(other.target_)),
      created_(std::move(other.created_)),
      open_(std::exchange(other.open_, false)) {}

CloneAttempt::~CloneAttempt() {
  if (!open_) return;
  undo(target_, created_);
  std::error_code ec;
  fs::remove(marker_, ec);
}

void CloneAttempt::finish() {
  if (!open_) return;
  open_ = false;
  std::error_code ec;
  fs::remove(marker_, ec);
  sync_fd_of(marker_.parent_path(), O_RDONLY | O_DIRECTORY);
}

void recover_cut_clone(const fs::path& marker_dir, const fs::path& target) {
  const fs::path marker = clone_marker_path(marker_dir, target);
  std::ifstream in(marker, std::ios::binary);
  if (!in) return;
  std::string line;
  if (!std::getline(in, line) || line != target.native()) return;  // another path's marker
  std::vector<std::string> created;
  while (std::getline(in, line)) {
    if (line == "-") {
      created.emplace_back();
    } else {
      for (const char* name : kStateFolders)
        if (line == name) created.emplace_back(name);
    }
  }
  in.close();
  undo(target, created);
  std::error_code ec;
  fs::remove(marker, ec);
}

}  // namespace qm2::project_service
