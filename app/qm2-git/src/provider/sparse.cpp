/*
 * Changes which part of the repository is checked out, through git's sparse-checkout command. The
 * three operations differ only in their leading arguments; a shared helper appends the patterns,
 * runs git and converts a failure.
 */
#include "qm2-git/provider/sparse.hpp"

#include "common.hpp"
#include "qm2-git/git_error.hpp"

namespace qm2::git {

using namespace provider_detail;

namespace {

std::expected<void, VcsErrorKind> run_sparse(const GitRepoHandles& repo,
                                             std::vector<std::string> args,
                                             const std::vector<std::string>& patterns) {
  // The patterns are all checked before git starts, so one bad pattern leaves the sparse settings
  // untouched.
  for (const auto& p : patterns) {
    // git would read it as an option of its own.
    if (option_like(p)) return std::unexpected(option_like_revision_error(p));
    args.push_back(p);
  }
  auto out = run_fresh(make(repo, std::move(args)));
  if (!out) return std::unexpected(check_git_output(std::move(out.error())));
  return {};
}

}  // namespace

// Extends the present patterns, whereas sparse_checkout_set replaces them.
std::expected<void, vcs::VcsErrorKind> sparse_checkout_add(
    const GitRepoHandles& repo, const std::vector<std::string>& patterns) {
  return run_sparse(repo, {"sparse-checkout", "add"}, patterns);
}

std::expected<void, vcs::VcsErrorKind> sparse_checkout_set(const GitRepoHandles& repo,
                                                           const std::vector<std::string>& patterns,
                                                           bool cone) {
  // Cone mode takes the patterns as directories; without it they are matched in the style of
  // gitignore.
  return run_sparse(repo, {"sparse-checkout", "set", cone ? "--cone" : "--no-cone"}, patterns);
}

std::expected<void, vcs::VcsErrorKind> sparse_checkout_disable(const GitRepoHandles& repo) {
  return run_sparse(repo, {"sparse-checkout", "disable"}, {});
}

}  // namespace qm2::git
