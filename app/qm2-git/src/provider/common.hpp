#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-git/provider.hpp"
#include "qm2-git/runner.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git::provider_detail {

using vcs::VcsErrorKind;

// A command of the repository with `args`, in `mode`.
GitCommand make(const GitRepoHandles& repo, std::vector<std::string> args,
                GitLockMode mode = GitLockMode::Locked);
// As make, for a run that names caller paths: git reads them as literal names, never as
// patterns ("a[b].psd" would also match "ab.psd").
GitCommand make_literal(const GitRepoHandles& repo, std::vector<std::string> args,
                        GitLockMode mode = GitLockMode::Locked);

std::expected<GitOutput, VcsErrorKind> run(GitCommand cmd, const vcs::CancelToken& token);
// A run with a token nothing triggers.
std::expected<GitOutput, VcsErrorKind> run_fresh(GitCommand cmd);

// The first text of `texts` that git would read as an option, if any.
const std::string* first_option_like(std::initializer_list<const std::string*> texts);
inline bool option_like(std::string_view text) { return text.starts_with('-'); }
// The refusal of a name or revision that git must never see: empty, or read as an option.
std::optional<VcsErrorKind> refused_ref_text(std::string_view text);

// Trimmed output of "rev-parse --git-dir" made absolute against the repository path.
std::optional<std::filesystem::path> git_dir(const GitRepoHandles& repo,
                                             const vcs::CancelToken& token);

VcsErrorKind io_error(std::error_code ec, std::string text = {});
VcsErrorKind message_error(std::string text);

}  // namespace qm2::git::provider_detail
