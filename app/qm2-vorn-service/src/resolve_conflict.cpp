#include "qm2-vorn-service/resolve_conflict.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "qm2-vorn-service/auth_retry.hpp"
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

// The resolved content replaces the file only inside the project: under the canonical root,
// through real folders and never through a link (a link at the path is refused, not followed).
// It is written beside the target and renamed over it, so a failed write leaves the old file.
std::expected<void, VcsErrorKind> write_content(const std::filesystem::path& root,
                                                const std::filesystem::path& path,
                                                std::string_view content) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return write_failed(ec.message());
  const auto rel = relative_inside(root, canonical, path);
  if (!rel) return write_failed("the path is outside the project: " + path.string());
  std::filesystem::path target = canonical;
  struct stat st {};
  for (auto it = rel->begin(); it != rel->end(); ++it) {
    target /= *it;
    const bool last = std::next(it) == rel->end();
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT && last) break;
      return write_failed_errno(errno);
    }
    if (S_ISLNK(st.st_mode))
      return write_failed("the path passes through a link: " + path.string());
    if (!last && !S_ISDIR(st.st_mode)) return write_failed_errno(ENOTDIR);
    if (last && !S_ISREG(st.st_mode)) return write_failed("not a regular file: " + path.string());
  }
  const bool existed = ::lstat(target.c_str(), &st) == 0;
  auto temp = vorn::io::io_create_temp_beside(target);
  if (!temp) return write_failed(temp.error().message());
  const int fd = ::open(temp->c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  auto give_up = [&](int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp->c_str());
    return write_failed_errno(error);
  };
  if (fd < 0) return give_up(errno);
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (existed && ::fchmod(fd, st.st_mode & 07777) != 0) return give_up(errno);
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp->c_str());
    return write_failed_errno(error);
  }
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp->c_str());
    return write_failed_errno(error);
  }
  return {};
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
  if (resolution.content) {
    if (auto w = write_content(root, std::filesystem::path(paths[0]), *resolution.content); !w)
      return w;
  }
  auto merging = service.merge_in_progress();
  if (!merging) return std::unexpected(std::move(merging.error()));
  std::expected<void, VcsErrorKind> resolved;
  {
    auto hook = service.begin_operation();
    auto run = [&](ResolveKind kind) {
      return service.run_resolve(kind, root, identity, paths, token);
    };
    if (const auto op = service.current_active_op(); op && op->kind == ActiveOp::Kind::Revert) {
      resolved = run(ResolveKind::Revert);
    } else {
      const ResolveKind first = *merging ? ResolveKind::Merge : ResolveKind::CherryPick;
      const ResolveKind second = *merging ? ResolveKind::CherryPick : ResolveKind::Revert;
      resolved = run(first);
      if (!resolved && is_invalid_merge_type(resolved.error())) resolved = run(second);
    }
  }
  if (!resolved) return resolved;
  if (auto r = service.load_changes(); !r) return r;
  service.notify_changes();
  return {};
}

}  // namespace qm2::vorn_service
