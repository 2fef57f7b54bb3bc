#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-operations/operation_registry.hpp"
#include "qm2-vcs/restore_writer.hpp"
#include "qm2-vcs/result_records.hpp"
#include "qm2-vorn-service/service.hpp"

// Bringing chosen files of one commit back into a Vorn working copy.
namespace qm2::vorn_service {

using vcs::RestoreOutcome;

// The paths of every file the commit added or changed (every file of a commit without a
// parent), in the listing's order. Blocking.
std::expected<std::vector<std::string>, vcs::VcsErrorKind> list_commit_files(
    VornProjectService& service, std::string_view commit);

// Most bytes of commit versions the keep-original restore holds in memory at once; the rest
// wait in private files of the backend's per-user temporary folder.
inline constexpr std::uint64_t kRestoreMemoryBudget = 64ull << 20;

// Restores the selected files (repository-relative, "\" read as "/", matched case-sensitively
// against the commit's added or changed files; others are skipped) to their version in
// `commit`. Overwrite: the working files are reset to the commit ("file-reset"). Keep original:
// a working file equal to the commit's version is left out; for the others the commit's version
// is written as a new file, at the path when nothing is there, else at the first free
// "_restored", "_restored_2", ... name beside it; nothing existing is replaced or written
// through (see vcs::write_restored_file). The operation hold is taken while files change. After
// a change: "Updating workspace…" (no longer cancelable), the changes and the tree reloaded
// and the listener told (changes, tree). Progress texts "Classifying files...", "Restoring
// files...". `skipped` is the selection's length less `restored`, never below 0. Blocking.
std::expected<RestoreOutcome, vcs::VcsErrorKind> run_restore(
    VornProjectService& service, std::string_view commit, const std::vector<std::string>& selection,
    bool keep_original, const OpContext& ctx);

// run_restore, then on success "vcs://state/changes" and "vcs://state/tree" with a null payload
// to every window (their failures dropped); on failure no event. The task's reference to the
// service is released before the events go out.
std::expected<RestoreOutcome, std::unique_ptr<vcs::VcsErrorKind>> restore_task(
    std::shared_ptr<VornProjectService> service, std::string commit,
    std::vector<std::string> selection, bool keep_original, const OpContext& ctx,
    operations::AppHandle& app);

// The restore's file steps on the library's file layer (and so under its test seam). The folders
// of the names it gave are made durable once each when it is let go.
std::unique_ptr<vcs::RestoreFiles> vorn_restore_files();

}  // namespace qm2::vorn_service
