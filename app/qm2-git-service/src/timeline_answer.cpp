#include "qm2-git-service/timeline_answer.hpp"
#include "qm2-git/git_error.hpp"

#include <facilities/runtime/spawn.hpp>
#include <qm2-vcs/joined.hpp>

#include "qm2-git-service/lanes.hpp"
#include "qm2-git/provider/queries.hpp"
#include "qm2-git/provider/remote.hpp"
#include "qm2-git/runner.hpp"

namespace qm2::git_service {

namespace rt = facilities::runtime;

nlohmann::ordered_json to_json(const TimelineAnswer& a) {
  using Json = nlohmann::ordered_json;
  Json j = to_json(a.snapshot);
  j["pull_state"] = a.pull_state ? vcs::to_json(*a.pull_state) : Json(nullptr);
  Json stashes = Json::array();
  for (const auto& s : a.stashes) stashes.push_back(vcs::to_json(s));
  j["stashes"] = std::move(stashes);
  return j;
}

vcs::StashEntry to_stash_entry(const git::StashListEntry& e) {
  return vcs::StashEntry{e.index, e.message, e.branch, e.base_commit, e.timestamp};
}

std::expected<std::vector<vcs::StashEntry>, vcs::VcsErrorKind> read_stash_entries(
    const git::GitRepoHandles& repo, const vcs::CancelToken& token) {
  auto cmd = git::git_command_new(repo.context, repo.repo_dir, repo.run_lock);
  for (std::string_view a :
       {std::string_view("stash"), std::string_view("list"), git::STASH_LIST_FORMAT})
    cmd = git::git_command_arg(std::move(cmd), a);
  cmd.lock_mode = git::GitLockMode::Unlocked;
  auto out = git::run_git_command(std::move(cmd), token);
  if (!out) return std::unexpected(git::check_git_output(std::move(out.error())));
  std::vector<vcs::StashEntry> entries;
  for (const auto& e : git::parse_stash_list(out->stdout_text))
    entries.push_back(to_stash_entry(e));
  return entries;
}

std::vector<vcs::StashEntry> list_stash_entries(const git::GitRepoHandles& repo,
                                                const vcs::CancelToken& token) {
  return read_stash_entries(repo, token).value_or(std::vector<vcs::StashEntry>{});
}

std::expected<TimelineAnswer, vcs::VcsErrorKind> timeline_answer(
    GitService& service, const vcs::OperationContext& control) {
  GitServiceState& state = *service.state();
  auto timeline = rt::spawn_blocking([&]() -> std::expected<TimelineSnapshot, vcs::VcsErrorKind> {
    if (!state.timeline.is_loaded()) {
      if (auto loaded = load_timeline(service, control, 50); !loaded)
        return std::unexpected(std::move(loaded.error()));
    }
    return state.timeline.get().value_or(TimelineSnapshot{});
  });
  auto pull = rt::spawn_blocking([&] {
    if (!state.pull_state.is_loaded()) {
      if (auto status = git::git_status(service.repo(), control.token))
        state.pull_state.set(git::compute_pull_state(service.repo(), &status->entries));
    }
    return state.pull_state.get();
  });
  auto stashes =
      rt::spawn_blocking([&] { return list_stash_entries(service.repo(), control.token); });
  // All three are joined before any is looked at: they read the service by reference.
  auto snapshot = vcs::joined(timeline.join());
  auto pull_state = vcs::joined(pull.join());
  auto stash_list = vcs::joined(stashes.join());
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (!pull_state) return std::unexpected(std::move(pull_state.error()));
  if (!stash_list) return std::unexpected(std::move(stash_list.error()));
  TimelineAnswer answer;
  answer.pull_state = std::move(*pull_state);
  answer.stashes = std::move(*stash_list);
  answer.snapshot = std::move(*snapshot);
  return answer;
}

}  // namespace qm2::git_service
