#include "qm2-vorn-service/resolve_conflict.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <utility>

#include "qm2-vorn-service/auth_retry.hpp"
#include "qm2-vorn-service/continue_commit.hpp"
#include "vorn-io/temp_beside.hpp"

namespace qm2::vorn_service {

namespace {

using vcs::VcsErrorKind;

std::unexpected<VcsErrorKind> write_failed(const std::string& why) {
  return std::unexpected(VcsErrorKind{VcsErrorKind::Internal{"write resolved content: " + why}});
}
std::unexpected<VcsErrorKind> write_failed_errno(int error) {
  return write_failed(std::error_code(error, std::generic_category()).message());
}

// The path as one under the canonical project root, or nothing: an absolute path elsewhere, a
// ".." or empty step, or the root itself.
std::optional<std::filesystem::path> relative_inside(const std::filesystem::path& root,
                                                     const std::filesystem::path& canonical,
                                                     const std::filesystem::path& path) {
  std::filesystem::path rel = path;
  if (path.is_absolute()) {
    const auto normal = path.lexically_normal();
    for (const auto& base : {canonical, root.lexically_normal()}) {
      auto r = normal.lexically_relative(base);
      if (!r.empty() && *r.begin() != "..") {
        rel = std::move(r);
        break;
      }
    }
    if (rel.is_absolute()) return std::nullopt;
  }
  std::filesystem::path out;
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The file the resolved content replaces, found before anything is written.
struct ContentTarget {
  std::filesystem::path path;
  bool existed = false;
  mode_t mode = 0;
};

// The content goes only inside the project: under the canonical root, through real folders and
// never through a link (a link at the path is refused, not followed).
std::expected<ContentTarget, VcsErrorKind> content_target(const std::filesystem::path& root,
                                                          const std::filesystem::path& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return write_failed(ec.message());
  const auto rel = relative_inside(root, canonical, path);
  if (!rel) return write_failed("the path is outside the project: " + path.string());
  ContentTarget out{canonical};
  struct stat st {};
  for (auto it = rel->begin(); it != rel->end(); ++it) {
    out.path /= *it;
    const bool last = std::next(it) == rel->end();
    if (::lstat(out.path.c_str(), &st) != 0) {
      if (errno == ENOENT && last) return out;
      return write_failed_errno(errno);
    }
    if (S_ISLNK(st.st_mode))
      return write_failed("the path passes through a link: " + path.string());
    if (!last && !S_ISDIR(st.st_mode)) return write_failed_errno(ENOTDIR);
    if (last && !S_ISREG(st.st_mode)) return write_failed("not a regular file: " + path.string());
  }
  out.existed = true;
  out.mode = st.st_mode & 07777;
  return out;
}

// Content written over a file, with what puts the file back: a copy of the old one beside it
// (or, for a file that was not there, its removal). Dropped without keep(), it puts it back.
class ReplacedContent {
 public:
  ReplacedContent(std::filesystem::path target, std::optional<std::filesystem::path> old)
      : target_(std::move(target)), old_(std::move(old)) {}
  ReplacedContent(ReplacedContent&& other) noexcept
      : target_(std::move(other.target_)),
        old_(std::move(other.old_)),
        settled_(std::exchange(other.settled_, true)) {}
  ReplacedContent& operator=(ReplacedContent&&) = delete;
  ~ReplacedContent() {
    if (settled_) return;
    if (old_)
      ::rename(old_->c_str(), target_.c_str());
    else
      ::unlink(target_.c_str());
  }
  void keep() {
    settled_ = true;
    if (old_) ::unlink(old_->c_str());
  }

 private:
  std::filesystem::path target_;
  std::optional<std::filesystem::path> old_;
  bool settled_ = false;
};

// The content is written beside the target and renamed over it, so a failed write leaves the
// old file; the old file is copied aside first, so that a resolve that fails can put it back.
std::expected<ReplacedContent, VcsErrorKind> replace_content(const ContentTarget& target,
                                                             std::string_view content) {
  std::optional<std::filesystem::path> old;
  if (target.existed) {
    auto aside = vorn::io::io_create_temp_beside(target.path);
    if (!aside) return write_failed(aside.error().message());
    std::error_code ec;
    std::filesystem::copy_file(target.path, *aside,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      ::unlink(aside->c_str());
      return write_failed(ec.message());
    }
    old = std::move(*aside);
  }
  auto drop_old = [&] {
    if (old) ::unlink(old->c_str());
  };
  auto temp = vorn::io::io_create_temp_beside(target.path);
  if (!temp) {
    drop_old();
    return write_failed(temp.error().message());
  }
  const int fd = ::open(temp->c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  auto give_up = [&](int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp->c_str());
    drop_old();
    return write_failed_errno(error);
  };
  if (fd < 0) return give_up(errno);
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (target.existed && ::fchmod(fd, target.mode) != 0) return give_up(errno);
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp->c_str());
    drop_old();
    return write_failed_errno(error);
  }
  if (::rename(temp->c_str(), target.path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp->c_str());
    drop_old();
    return write_failed_errno(error);
  }
  return ReplacedContent(target.path, std::move(old));
}

}  // namespace

std::string_view resolve_op_key(ResolveKind kind) {
  switch (kind) {
    case ResolveKind::Merge:
      return "merge-resolve";
    case ResolveKind::CherryPick:
      return "cherry-pick-resolve";
    case ResolveKind::Revert:
      return "revert-resolve";
  }
  return "merge-resolve";
}

std::expected<void, vcs::VcsErrorKind> vorn_resolve_conflict(
    VornServicePort& service, std::string_view path, const vcs::ConflictResolution& resolution,
    const vcs::CancelToken& token) {
  const std::vector<std::string> paths = {std::string(path)};
  using K = vcs::ConflictResolution::Kind;
  if (resolution.kind == K::Ours) return service.resolve_with_side(paths, Side::Ours);
  if (resolution.kind == K::Theirs) return service.resolve_with_side(paths, Side::Theirs);
  const auto root = service.root();
  const auto identity = service.identity();
  // Everything the command refuses on is checked before the content is written: the path, then
  // whether any operation is still recorded (another window may have aborted it).
  std::optional<ContentTarget> target;
  if (resolution.content) {
    auto found = content_target(root, std::filesystem::path(paths[0]));
    if (!found) return std::unexpected(std::move(found.error()));
    target = std::move(*found);
  }
  auto recorded = service.recorded_merge();
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (!recorded->staged)
    return std::unexpected(
        VcsErrorKind{VcsErrorKind::NothingToDo{std::string(kNoMergeInProgressText)}});
  std::optional<ReplacedContent> replaced;
  if (target) {
    auto written = replace_content(*target, *resolution.content);
    if (!written) return std::unexpected(std::move(written.error()));
    replaced.emplace(std::move(*written));
  }
  std::expected<void, VcsErrorKind> resolved;
  {
    auto hook = service.begin_operation();
    auto run = [&](ResolveKind kind) {
      return service.run_resolve(kind, root, identity, paths, token);
    };
    if (const auto op = service.current_active_op(); op && op->kind == ActiveOp::Kind::Revert) {
      resolved = run(ResolveKind::Revert);
    } else {
      const ResolveKind first = recorded->merge ? ResolveKind::Merge : ResolveKind::CherryPick;
      const ResolveKind second = recorded->merge ? ResolveKind::CherryPick : ResolveKind::Revert;
      resolved = run(first);
      if (!resolved && is_invalid_merge_type(resolved.error())) resolved = run(second);
    }
    // A resolve that refused puts the file back as it was, before the watcher looks again.
    if (resolved && replaced) replaced->keep();
    replaced.reset();
  }
  if (!resolved) return resolved;
  if (auto r = service.load_changes(); !r) return r;
  service.notify_changes();
  return {};
}

}  // namespace qm2::vorn_service
