#include "qm2-vorn-service/resolve_conflict.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace qm2::vorn_service {

namespace {

using vcs::VcsErrorKind;

bool is_invalid_merge_type(const VcsErrorKind& e) {
  return vcs::display_vcs_error(e).find("Invalid merge type") != std::string::npos;
}

std::expected<void, VcsErrorKind> write_content(const std::filesystem::path& target,
                                                std::string_view content) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto failed = [] {
    return std::unexpected(VcsErrorKind{VcsErrorKind::Internal{
        "write resolved content: " + std::error_code(errno, std::generic_category()).message()}});
  };
  if (fd < 0) return failed();
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto r = failed();
      ::close(fd);
      return r;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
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
    const std::filesystem::path p(paths[0]);
    if (auto w = write_content(p.is_absolute() ? p : root / p, *resolution.content); !w) return w;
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
