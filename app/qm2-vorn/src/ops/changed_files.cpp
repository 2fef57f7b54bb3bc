/*
 * Lists the files that differ between two revisions, and takes paths back out of the stage. A null
 * revision on one side leaves nothing to compare, so the other side's whole tree is listed as
 * added or deleted; two real revisions go to the library's diff. The diff is tried with the
 * flagged (offline) globals and, if that fails, again with the plain ones; unstaging runs once,
 * offline.
 */
#include "qm2-vorn/ops/changed_files.hpp"

#include <algorithm>

#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/ops/file_content.hpp"
#include "qm2-vorn/ops/revision_queries.hpp"
#include "qm2-vorn/ops/store_flush.hpp"
#include "vorn/file_stage.hpp"

namespace qm2::vorn_backend {

// The length is tested as well because all_of is true for an empty range: without it an empty
// string would count as null.
bool is_null_revision(std::string_view revision) {
  return revision.size() == 64 &&
         std::all_of(revision.begin(), revision.end(), [](char c) { return c == '0'; });
}

namespace {

// Every file of one revision as a change of `kind` (0 added: its hash is the new side; 2
// deleted: the old side).
std::expected<std::vector<vcs::ChangedPathRecord>, vcs::VcsErrorKind> listed_as(
    const std::filesystem::path& root, std::string_view identity, std::string_view revision,
    std::uint8_t kind, const OpContext& ctx) {
  // The tree query resolves "HEAD" itself, so a symbolic revision works here, while
  // changed_files_between hands its two names to the diff as they are.
  auto listed = dump_tree_at_rev(root, identity, revision, ctx);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<vcs::ChangedPathRecord> out;
  for (auto& entry : *listed) {
    // Entries that are not files, such as folders, are left out.
    if (!entry.is_file()) continue;
    vcs::ChangedPathRecord change;
    change.path = std::move(entry.path);
    (kind == 0 ? change.new_content : change.old_content) = std::move(entry.hash);
    change.change = kind;
    out.push_back(std::move(change));
  }
  return out;
}

}  // namespace

std::expected<std::vector<vcs::ChangedPathRecord>, vcs::VcsErrorKind> changed_files_between(
    const std::filesystem::path& root, std::string_view identity, std::string_view from,
    std::string_view to, const OpContext& ctx) {
  const bool no_from = is_null_revision(from), no_to = is_null_revision(to);
  // Nothing on either side is an empty change list, not an error.
  if (no_from && no_to) return std::vector<vcs::ChangedPathRecord>{};
  if (no_to) return listed_as(root, identity, from, 2, ctx);
  if (no_from) return listed_as(root, identity, to, 0, ctx);
  // Whatever makes the offline run fail leads to the second one, and its error is dropped: the
  // caller sees only that of the last run.
  if (auto local = diff(new_call_globals_flagged(root, identity), ctx, from, to)) return local;
  return diff(new_call_globals(root, identity), ctx, from, to);
}

namespace {

std::expected<void, vcs::VcsErrorKind> unstage_run(BackendOpKey key,
                                                   const std::filesystem::path& root,
                                                   std::string_view identity,
                                                   std::vector<std::string> paths,
                                                   const OpContext& ctx) {
  vorn::VornFileUnstageArgs args;
  args.paths = std::move(paths);
  auto run = run_backend_op(key, new_call_globals_flagged(root, identity), std::move(args), ctx);
  if (!run) return std::unexpected(std::move(run.error()));
  return {};
}

}  // namespace

std::expected<void, vcs::VcsErrorKind> unstage_paths(const std::filesystem::path& root,
                                                     std::string_view identity,
                                                     std::vector<std::string> paths,
                                                     const OpContext& ctx) {
  return unstage_run("unstage", root, identity, std::move(paths), ctx);
}

std::expected<void, vcs::VcsErrorKind> unstage_all(const std::filesystem::path& root,
                                                   std::string_view identity,
                                                   const OpContext& ctx) {
  // The empty path names the root, and so every staged path.
  auto done = unstage_run("unstage-all", root, identity, {std::string()}, ctx);
  // The flush comes before the return whether or not the run succeeded.
  store_flush(root);
  return done;
}

}  // namespace qm2::vorn_backend
