#include "desktop/stash_commands.hpp"

#include <functional>

#include <qm2-git-service/actions/stash.hpp>
#include <qm2-git-service/state.hpp>
#include <qm2-git-service/timeline_answer.hpp>
#include <qm2-vcs/vcs_error.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/command_rows.hpp"
#include "desktop/git_service_access.hpp"
#include "desktop/history_frame.hpp"
#include "desktop/records.hpp"

namespace desktop {

namespace {

using Result = std::expected<nlohmann::ordered_json, std::string>;
using GitService = qm2::git_service::GitService;
using StashWork = std::function<std::expected<void, qm2::vcs::VcsErrorKind>(
    GitService&, const qm2::vcs::OperationContext&)>;

std::uint64_t index_of(const Call& call) { return call.args.at("index").get<std::uint64_t>(); }

// One changing stash command: the Git service, then `prepare` (its own preconditions), then the
// operation.
Result stash_command(
    Call& call, HistoryOperation op,
    const std::function<std::expected<StashWork, std::string>(HistoryRun&)>& prepare) {
  return run_history_command(call, [&](HistoryRun& run) -> Result {
    auto service = git_service_of(run);
    if (!service) return std::unexpected(std::move(service.error()));
    auto work = prepare(run);
    if (!work) return std::unexpected(std::move(work.error()));
    auto done = run.operate<void>(
        op, [&](const qm2::vcs::OperationContext& control) { return (*work)(**service, control); });
    if (!done) return std::unexpected(std::move(done.error()));
    return nullptr;
  });
}

Result as_json(const std::string& text) { return nlohmann::ordered_json::parse(text); }

bool all_zero(const std::string& id) { return id.find_first_not_of('0') == std::string::npos; }

}  // namespace

Result body_stash_save(Call& call) {
  return stash_command(
      call, {"stash_save", "Stash Changes", "download", false},
      [&](HistoryRun& run) -> std::expected<StashWork, std::string> {
        std::vector<std::string> paths;
        if (call.highlight) {
          auto resolved = resolve_filtered_selection(run.project(), call.highlight->selection,
                                                     call.highlight->filter);
          if (!resolved) return std::unexpected(std::move(resolved.error()));
          paths = std::move(*resolved);
        }
        std::optional<std::string> message;
        if (call.args.contains("message")) message = call.args["message"].get<std::string>();
        const bool untracked =
            call.args.contains("includeUntracked") && call.args["includeUntracked"].get<bool>();
        return [paths = std::move(paths), message = std::move(message), untracked](
                   GitService& service, const qm2::vcs::OperationContext& control) {
          return qm2::git_service::git_stash_save(service, paths, message, untracked, control);
        };
      });
}

Result body_stash_apply(Call& call) {
  const auto index = index_of(call);
  return stash_command(call, {"stash_apply", "Apply Stash", "download", false},
                       [&](HistoryRun&) -> std::expected<StashWork, std::string> {
                         return [index](GitService& s, const qm2::vcs::OperationContext& c) {
                           return qm2::git_service::git_stash_apply(s, index, c);
                         };
                       });
}

Result body_stash_pop(Call& call) {
  const auto index = index_of(call);
  return stash_command(call, {"stash_pop", "Pop Stash", "download", false},
                       [&](HistoryRun&) -> std::expected<StashWork, std::string> {
                         return [index](GitService& s, const qm2::vcs::OperationContext& c) {
                           return qm2::git_service::git_stash_pop(s, index, c);
                         };
                       });
}

Result body_stash_drop(Call& call) {
  const auto index = index_of(call);
  return stash_command(call, {"stash_drop", "Drop Stash", "trash", false},
                       [&](HistoryRun&) -> std::expected<StashWork, std::string> {
                         return [index](GitService& s, const qm2::vcs::OperationContext& c) {
                           return qm2::git_service::git_stash_drop(s, index, c);
                         };
                       });
}

Result body_checkout_stash_files(Call& call) {
  const auto index = index_of(call);
  auto paths = call.args.at("paths").get<std::vector<std::string>>();
  return stash_command(call, {"checkout_stash_files", "Checkout Stash Files", "download", false},
                       [&](HistoryRun&) -> std::expected<StashWork, std::string> {
                         return [index, paths](GitService& s, const qm2::vcs::OperationContext& c) {
                           return qm2::git_service::git_checkout_stash_files(s, index, paths, c);
                         };
                       });
}

Result body_stash_list(Call& call) {
  auto open = open_git_project_of(call);
  if (!open) return std::unexpected(std::move(open.error()));
  auto entries =
      qm2::git_service::read_stash_entries(open->service->repo(), qm2::vcs::CancelToken());
  if (!entries) return std::unexpected(qm2::vcs::display_vcs_error(entries.error()));
  std::string out;
  write_stash_entries(out, *entries);
  return as_json(out);
}

Result body_get_stash_files(Call& call) {
  auto open = open_git_project_of(call);
  if (!open) return std::unexpected(std::move(open.error()));
  auto files = qm2::git_service::git_stash_files(open->service->repo(), index_of(call));
  if (!files) return std::unexpected(qm2::vcs::display_vcs_error(files.error()));
  using Code = qm2::git::ChangeKind::Code;
  std::vector<ChangedFileEntry> entries;
  for (const auto& f : *files) {
    ChangedFileEntry e;
    e.path = f.change.path;
    e.old_path = f.old_path;
    static constexpr const char* kStatus[] = {"modified", "added", "deleted", "renamed", "copied"};
    e.status = kStatus[static_cast<int>(f.change.kind.code)];
    if (f.change.kind.code != Code::Renamed && f.change.kind.code != Code::Copied)
      e.old_path.reset();
    e.additions = f.change.additions;
    e.deletions = f.change.deletions;
    e.is_binary = f.change.is_binary;
    if (f.change.blob_id && !all_zero(*f.change.blob_id))
      e.thumbnail_key = "blob:" + *f.change.blob_id;
    entries.push_back(std::move(e));
  }
  std::string out;
  write_changed_file_entries(out, entries);
  return as_json(out);
}

}  // namespace desktop
