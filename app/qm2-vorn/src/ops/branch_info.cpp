/*
 * Builds a VornBranchStatus from the events of a status run: revision hashes, sync state, files
 * and refused paths. If that run fails with status 13, the local branch tip is looked up, its
 * revision is requested and the status is run once more. File records are taken from the event
 * stream as they arrive, while the other events stay in the list for later reading. Files below
 * deleted folders are added from a state dump, which is made only when such a folder exists.
 */
#include "qm2-vorn/ops/branch_info.hpp"

#include <memory>
#include <unordered_set>

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "qm2-vorn/backend/vorn_errors.hpp"
#include "qm2-vorn/ops/revision_queries.hpp"
#include "qm2-vorn/ops/state_dump.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn/repository_status.hpp"

namespace qm2::vorn_backend {

namespace {

// A status run: its file records already read (on the relay, as they arrived), the other
// events in order.
struct StatusRun {
  EventList events;
  std::vector<StatusFileEntry> files;
};

std::expected<StatusRun, vcs::VcsErrorKind> run_status(vorn::VornCallGlobals globals, bool scan,
                                                       const OpContext& ctx) {
  vorn::VornRepositoryStatusArgs args;
  args.staged = 1;
  args.scan = scan ? 1 : 0;
  // Shared with the taker, which fills it while the call runs; the values are taken out below,
  // after the run has returned.
  auto files = std::make_shared<TakenValues<StatusFileEntry>>();
  auto run = run_backend_op_taking("status", std::move(globals), std::move(args), ctx,
                                   [files](const CollectedEvent& e) {
                                     if (e.name != "repositoryStatusFile") return false;
                                     auto file = vcs::status_file_from_event(narrow_event(e));
                                     // A record that cannot be read is dropped, yet the event
                                     // still counts as taken, so file events do not reach the
                                     // event list.
                                     if (file) files->add(std::move(*file));
                                     return true;
                                   });
  if (!run) return std::unexpected(std::move(run.error()));
  return StatusRun{std::move(*run), files->take()};
}

// The local branch tip from the last branchInfo event, as 64 hex digits.
std::optional<std::string> local_tip(const EventList& events) {
  // The newest branchInfo event decides. An empty "latest" becomes the zero hash, so no value
  // means that there was no such event at all.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->name != "branchInfo") continue;
    std::string latest = field_text(event_record(*it), "latest");
    return latest.empty() ? std::string(kZeroHash) : latest;
  }
  return std::nullopt;
}

std::expected<StatusRun, vcs::VcsErrorKind> status_through_tip(const std::filesystem::path& root,
                                                               std::string_view identity,
                                                               const OpContext& ctx, bool scan) {
  // Runs in a fresh context, so the caller's cancel and progress do not apply to this lookup. A
  // failure here is reported as the reconnect error, whatever its cause.
  auto info = run_backend_op("branch-info", new_call_globals_flagged(root, identity),
                             vorn::VornBranchInfoArgs{}, fresh_op_context());
  if (!info) return std::unexpected(sync_reconnect_error());
  const auto tip = local_tip(*info);
  if (!tip) return std::unexpected(sync_reconnect_error());
  // Just the success of this request matters, as the returned revision is not used. A cancel is
  // passed on as it is, so the caller does not see it as a connection problem; other failures
  // become the reconnect error.
  auto fetched = revision_info(root, "", *tip, ctx);
  if (!fetched) {
    if (fetched.error().is<vcs::VcsErrorKind::Cancelled>())
      return std::unexpected(std::move(fetched.error()));
    return std::unexpected(sync_reconnect_error());
  }
  auto second = run_status(new_call_globals(root, ""), scan, ctx);
  if (!second) {
    if (second.error().is<vcs::VcsErrorKind::Cancelled>())
      return std::unexpected(std::move(second.error()));
    return std::unexpected(sync_reconnect_error());
  }
  return second;
}

// Missing hashes are stored as zeros by hash_text, so both the empty and the all-zero form mean
// "not set".
bool set_hash(const std::string& hex) { return !hex.empty() && !all_zero_hex(hex); }

std::string hash_text(const nlohmann::json& r, std::string_view key) {
  std::string text = field_text(r, key);
  return text.empty() ? std::string(kZeroHash) : text;
}

// Whether `dir` is a leading part of `path` by whole components.
bool under(const std::string& dir, const std::string& path) {
  // "a/b" is a leading part of "a/b/c", but not of "a/bc" or of "a/b" itself. An empty directory
  // holds any path that is not empty.
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (dir.empty() || path[dir.size()] == '/');
}

// The paths the scan passed over for their names, each once, in event order.
std::vector<RefusedPath> refused_paths(const EventList& events) {
  std::vector<RefusedPath> out;
  std::unordered_set<std::string> seen;
  for (const auto& e : events) {
    if (e.name != "filterExclude") continue;
    const nlohmann::json r = event_record(e);
    auto reason = refused_reason_text(field_u64(r, "reason"));
    // Exclusions without a text for the user, such as reason 1, are left out.
    if (!reason) continue;
    std::string path = facilities::text::utf8_lossy(field_text(r, "path"));
    // Duplicates are judged on the converted text, the same form that is shown, so two raw names
    // that convert to equal text appear once.
    if (!seen.insert(path).second) continue;
    out.push_back({std::move(path), std::move(*reason)});
  }
  return out;
}

}  // namespace

// Gives no value for a reason without a message, which refused_paths uses to tell refused names
// from other exclusions.
std::optional<std::string> refused_reason_text(std::uint64_t reason) {
  switch (reason) {
    case 2:
      return "Its name is not valid UTF-8, which the repository cannot store: rename it to "
             "submit it.";
    case 3:
      return "Its name holds a backslash (\\), which the repository cannot store: rename it to "
             "submit it.";
    case 4:
      return "Another entry of its folder has the same name in other letter case, and the "
             "repository keeps only one of them: rename one to submit it.";
    default:
      return std::nullopt;
  }
}

std::expected<VornBranchStatus, vcs::VcsErrorKind> branch_info(const std::filesystem::path& root,
                                                               std::string_view identity,
                                                               const OpContext& ctx, bool scan) {
  auto status = run_status(new_call_globals_flagged(root, identity), scan, ctx);
  if (!status && failed_with_status(status.error(), 13))
    status = status_through_tip(root, identity, ctx, scan);
  if (!status) return std::unexpected(std::move(status.error()));

  // Points into status->events, so that list has to stay in place until the record has been read.
  const CollectedEvent* revision = nullptr;
  for (const auto& e : status->events) {
    if (e.name == "repositoryStatusRevision") {
      revision = &e;
      break;
    }
  }
  if (!revision)
    return std::unexpected(
        vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"status emitted no revision event"}});
  const nlohmann::json r = event_record(*revision);

  VornBranchStatus out;
  out.branch_name = field_text(r, "branchName");
  out.branch_id = field_text(r, "branch");
  out.revision = hash_text(r, "revision");
  out.revision_local = hash_text(r, "revisionLocal");
  out.revision_staged = hash_text(r, "revisionStaged");
  out.revision_merged = hash_text(r, "revisionMerged");
  out.revision_number = field_u64(r, "revisionNumber");
  out.revision_remote_number = field_u64(r, "revisionRemoteNumber");
  // Without a local revision there is nothing to differ from, so an unset hash gives false.
  out.revision_differs_from_local =
      set_hash(out.revision_local) && out.revision_local != out.revision;
  // A staged revision alone is an ordinary staged change; it takes a merged revision as well to
  // make it a merge.
  out.merge_staged = set_hash(out.revision_staged) && set_hash(out.revision_merged);
  const auto local = field_u64(r, "revisionLocalNumber");
  const auto remote = out.revision_remote_number;
  const bool local_ahead = field_flag(r, "isLocalAhead");
  const bool remote_ahead = field_flag(r, "isRemoteAhead");
  // Availability is tested first, so the ahead and behind flags are ignored when there is no
  // remote to compare with. Diverged sets no count.
  if (!field_flag(r, "remoteAvailable")) {
    out.sync_state = SyncState::RemoteUnavailable;
  } else if (local_ahead && remote_ahead) {
    out.sync_state = SyncState::Diverged;
  } else if (remote_ahead) {
    out.sync_state = SyncState::Behind;
    // Local 9 and remote 12 give 3. The comparison guards the unsigned subtraction, which would
    // wrap to a huge count if the numbers disagreed with the flag.
    out.sync_count = static_cast<std::uint32_t>(remote > local ? remote - local : 0);
  } else if (local_ahead) {
    out.sync_state = SyncState::Ahead;
    out.sync_count = static_cast<std::uint32_t>(local > remote ? local - remote : 0);
  } else {
    out.sync_state = SyncState::UpToDate;
  }

  out.files = std::move(status->files);
  out.refused = refused_paths(status->events);

  // Holds indexes and not pointers, because the loop below appends to out.files and may move its
  // elements.
  std::vector<std::size_t> deleted_folders;
  for (std::size_t i = 0; i < out.files.size(); ++i)
    if (out.files[i].node_type == 1 && out.files[i].state == 3) deleted_folders.push_back(i);
  if (deleted_folders.empty()) return out;

  // Paths the status has already reported are kept out of the additions, so a file is not listed
  // twice.
  std::unordered_set<std::string> listed;
  for (const auto& f : out.files) listed.insert(f.path);
  auto dump = dump_state(root, identity, ctx);
  if (!dump) return std::unexpected(std::move(dump.error()));
  for (const auto& entry : *dump) {
    if (!entry.is_file() || listed.count(entry.path)) continue;
    // With nested deleted folders the first match in list order wins, and the break keeps the file
    // from being added again. If "art" is deleted and the dump holds "art/a.png", that file is
    // added as deleted, with the staged value of "art".
    for (std::size_t i : deleted_folders) {
      if (!under(out.files[i].path, entry.path)) continue;
      StatusFileEntry deleted;
      deleted.path = entry.path;
      deleted.staged = out.files[i].staged;
      deleted.node_type = 0;
      deleted.state = 3;
      out.files.push_back(std::move(deleted));
      listed.insert(entry.path);
      break;
    }
  }
  return out;
}

// A conflicted file is enough, even when no merge is staged.
bool merge_pending(const VornBranchStatus& status) {
  if (status.merge_staged) return true;
  for (const auto& f : status.files)
    if (f.state == kStatusConflicted) return true;
  return false;
}

// Returns no value both when the call fails and when it reports no branch, so the caller cannot
// tell the two apart.
std::optional<std::string> branch_name_lookup(const std::filesystem::path& root,
                                              std::string_view identity,
                                              std::string_view reference) {
  vorn::VornBranchInfoArgs args;
  args.branch = std::string(reference);
  auto events = run_backend_op("branch-info", new_call_globals(root, identity), std::move(args),
                               fresh_op_context());
  if (!events) return std::nullopt;
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    if (it->name == "branchInfo")
      return facilities::text::utf8_lossy(field_text(event_record(*it), "name"));
  }
  return std::nullopt;
}

}  // namespace qm2::vorn_backend
