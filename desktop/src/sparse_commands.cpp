/*
 * Serves the sparse commands of a git project: a preflight, three changing commands and a read of
 * the cached state. Each body looks up the open project first and returns the lookup error if
 * there is none. The changing commands hand their work as a callback to sparse_operation, which
 * runs it as a registered operation and then tells the page that the sparse state changed.
 * Downloading and disabling also pass a factory for progress channels; a detached task drains each
 * channel and relays its updates to the operation's progress.
 */
#include "desktop/sparse_commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <facilities/runtime/spawn.hpp>
#include <qm2-git-service/actions/sparse.hpp>
#include <qm2-git/sparse_mode.hpp>
#include <qm2-operations/registered_operation.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/command_table.hpp"
#include "desktop/git_service_access.hpp"
#include "desktop/history_frame.hpp"
#include "desktop/selection.hpp"

namespace desktop {

namespace {

namespace gs = qm2::git_service;
using Result = std::expected<nlohmann::ordered_json, std::string>;
using nlohmann::json;

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

// Expects `paths` to be an array of strings already, since the JSON library throws on a missing
// key or an item of another type.
std::vector<std::filesystem::path> paths_arg(const Call& call) {
  std::vector<std::filesystem::path> out;
  for (const auto& p : call.args.at("paths")) out.emplace_back(p.get<std::string>());
  return out;
}

// Runs one changing sparse command as its operation; "vcs://state/sparse" follows a success.
Result sparse_operation(Call& call, const GitProjectLookup& open, std::string kind,
                        std::string title, std::string icon, bool cancelable,
                        const std::function<std::expected<void, qm2::vcs::VcsErrorKind>(
                            gs::GitService&, const qm2::vcs::OperationContext&)>& work) {
  auto spec =
      qm2::operations::new_operation_spec(std::move(kind), std::move(title), open.id,
                                          project_display_name(*call.state, open.id, *open.project),
                                          qm2::operations::OperationIcon::builtin(std::move(icon)));
  // Set per command: downloading and disabling can be canceled, while offloading cannot.
  spec.cancelable = cancelable;
  spec.context_text = call.window;
  auto app = event_handle(call);
  gs::GitService& service = *open.service;
  // The callback holds `work` and `service` by reference. That works because the run has ended by
  // the time its result is returned here, while the caller still holds both.
  auto done = qm2::operations::run_registered_operation<void>(
      app, call.state->operations, spec,
      [&](const qm2::vcs::OperationContext& control) { return work(service, control); });
  if (!done) return std::unexpected(std::move(done.error()));
  (void)qm2::operations::emit_empty_event(*app, "vcs://state/sparse");
  return nullptr;
}

// Each pre-fetch gets a channel of its own, forwarded onto its share of the progress by a
// task nobody waits for: it ends once the pre-fetch has dropped its end and the rest is passed on.
facilities::runtime::Sender<PrefetchProgress> start_prefetch_forwarding(
    std::optional<qm2::vcs::ProgressSender> relay) {
  auto [sender, receiver] =
      facilities::runtime::bounded_channel<PrefetchProgress>(kPrefetchChannelCapacity);
  // The captures are moved in and then moved on to the forwarder, which is why the lambda is
  // mutable. The task can outlive this function, so it has to own both ends it uses and capture
  // nothing by reference.
  facilities::runtime::spawn_blocking([receiver = std::move(receiver),
                                       relay = std::move(relay)]() mutable {
    forward_prefetch_progress(std::move(receiver), std::move(relay));
  }).detach();
  // The explicit move is needed: a name from a structured binding is not moved implicitly on
  // return.
  return std::move(sender);
}

// Gives the paths as slash_paths writes them; an empty list becomes [] and not null.
json path_texts(const std::vector<std::filesystem::path>& paths) {
  json out = json::array();
  for (const auto& p : gs::slash_paths(paths)) out.push_back(p);
  return out;
}

}  // namespace

// Reads an object such as {"kind": "download", "paths": ["a/b"]}. Unlike the commit selection, it
// has no array form.
std::expected<gs::SparseAction, std::string> read_sparse_action(const json& value) {
  if (!value.is_object())
    return std::unexpected(invalid_type(value, "internally tagged enum SparseAction"));
  auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected("missing field `kind`");
  if (!kind->is_string()) return std::unexpected(invalid_type(*kind, "variant identifier"));
  const auto word = kind->get<std::string>();
  gs::SparseAction action;
  // Returns before `paths` is looked at, so this kind works without the field and ignores one that
  // is given.
  if (word == "disable_all") {
    action.kind = gs::SparseAction::Kind::DisableAll;
    return action;
  }
  if (word == "make_sparse")
    action.kind = gs::SparseAction::Kind::MakeSparse;
  else if (word == "download")
    action.kind = gs::SparseAction::Kind::Download;
  else
    return std::unexpected(unknown_variant_text(word, {"make_sparse", "download", "disable_all"}));
  // Both remaining kinds require the field, but an empty array passes and gives an action without
  // paths.
  auto paths = value.find("paths");
  if (paths == value.end()) return std::unexpected("missing field `paths`");
  if (!paths->is_array()) return std::unexpected(invalid_type(*paths, "a sequence"));
  for (const auto& p : *paths) {
    if (!p.is_string()) return std::unexpected(invalid_type(p, "a string"));
    action.paths.emplace_back(p.get<std::string>());
  }
  return action;
}

// Accepts {"proceed_non_cone": true} or the positional [true] and returns just the flag.
std::expected<bool, std::string> read_sparse_options(const json& value) {
  const json* flag = nullptr;
  if (value.is_array()) {
    // The array has to hold exactly one element, so [] is reported as length 0 and [true, false]
    // as length 2. Extra keys in an object are ignored.
    if (value.size() != 1)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct with 1 element", value.size()));
    flag = &value[0];
  } else if (value.is_object()) {
    auto it = value.find("proceed_non_cone");
    if (it == value.end()) return std::unexpected("missing field `proceed_non_cone`");
    flag = &*it;
  } else {
    return std::unexpected(invalid_type(value, "struct MakeSparseOptions"));
  }
  // The flag is required, so null is a type error here and does not count as unset.
  if (!flag->is_boolean()) return std::unexpected(invalid_type(*flag, "a boolean"));
  return flag->get<bool>();
}

Result body_preflight_sparse(Call& call) {
  auto open = open_git_project_of(call);
  if (!open) return std::unexpected(std::move(open.error()));
  // The action is read only after the project was found, so with both wrong the project's error is
  // the one returned.
  auto action = read_sparse_action(call.args.at("action"));
  if (!action) return std::unexpected(std::move(action.error()));
  auto preflight = gs::preflight_sparse_action(*open->service, *action);
  if (!preflight) return std::unexpected(qm2::vcs::display_vcs_error(preflight.error()));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["cone_safety"] = std::string(gs::cone_safety_text(preflight->cone_safety));
  out["current_mode"] = std::string(qm2::git::sparse_mode_text(preflight->current_mode));
  out["pending_changes_in_target"] = path_texts(preflight->pending_changes_in_target);
  out["protected_paths_in_target"] = path_texts(preflight->protected_paths_in_target);
  return out;
}

Result body_make_sparse(Call& call) {
  auto open = open_git_project_of(call);
  if (!open) return std::unexpected(std::move(open.error()));
  const auto targets = paths_arg(call);
  // The options have to be valid by this point, as the result is used without looking at its
  // error; the download command relies on the same.
  const bool approved = *read_sparse_options(call.args.at("options"));
  // One path gives plain "Offloading", and three give "Offloading 3 items".
  const std::string title =
      targets.size() == 1 ? "Offloading" : fmt::format("Offloading {} items", targets.size());
  return sparse_operation(call, *open, "make_sparse", title, "remove_folder", false,
                          [&](gs::GitService& s, const qm2::vcs::OperationContext& c) {
                            return gs::make_sparse_action(s, targets, approved, c);
                          });
}

Result body_download(Call& call) {
  auto open = open_git_project_of(call);
  if (!open) return std::unexpected(std::move(open.error()));
  const auto targets = paths_arg(call);
  const bool approved = *read_sparse_options(call.args.at("options"));
  // start_prefetch_forwarding is passed as a function and not called here, so the action can open
  // a fresh channel for each pre-fetch it starts.
  return sparse_operation(call, *open, "download", "Downloading Files", "download", true,
                          [&](gs::GitService& s, const qm2::vcs::OperationContext& c) {
                            return gs::download_sparse_action(s, targets, approved, c,
                                                              start_prefetch_forwarding);
                          });
}

Result body_disable_sparse(Call& call) {
  auto open = open_git_project_of(call);
  if (!open) return std::unexpected(std::move(open.error()));
  // Takes no paths or options from the call, as it applies to the whole project.
  return sparse_operation(call, *open, "disable_sparse", "Downloading All Files", "download", true,
                          [&](gs::GitService& s, const qm2::vcs::OperationContext& c) {
                            return gs::disable_sparse_action(s, c, start_prefetch_forwarding);
                          });
}

Result body_get_sparse_state(Call& call) {
  auto open = open_git_project_of(call);
  if (!open) return std::unexpected(std::move(open.error()));
  auto cached = open->service->state()->sparse.get();
  // Null tells the page that no state is cached, which is different from a cached state with an
  // empty pattern list.
  if (!cached) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mode"] = std::string(qm2::git::sparse_mode_text(cached->mode));
  out["patterns"] = cached->patterns;
  return out;
}

// The fraction is cut, not rounded: 1 of 3 gives 33, and 999 of 1000 gives 99. A total of zero has
// no share and gives nothing, which also avoids a division by zero.
std::optional<std::uint8_t> prefetch_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  // Dividing as doubles keeps the fraction, which integer division would lose, and avoids the
  // overflow that multiplying a large count by 100 first could cause.
  const double share = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  // The clamp has to come before the cast, because converting a double outside the range of
  // uint8_t is undefined. 300 of 100 gives 300.0, which is held to 100.
  return static_cast<std::uint8_t>(std::clamp(share, 0.0, 100.0));
}

void forward_prefetch_progress(facilities::runtime::Receiver<PrefetchProgress> progress,
                               std::optional<qm2::vcs::ProgressSender> relay) {
  using qm2::vcs::ProgressUpdate;
  using Kind = PrefetchProgress::Kind;
  // Blocks its thread in recv until the channel has nothing more to give, so it belongs on a task
  // of its own.
  while (auto next = progress.recv()) {
    switch (next->kind) {
      case Kind::Text:
        qm2::vcs::progress_relay_send(relay, ProgressUpdate::message(std::move(next->text)));
        break;
      case Kind::Percent:
        qm2::vcs::progress_relay_send(relay, ProgressUpdate::percent(next->percent));
        break;
      case Kind::Transfer:
        // A transfer with an unknown total sends no update, so the progress shown before stays as
        // it is.
        if (auto share = prefetch_percent(next->done, next->total))
          qm2::vcs::progress_relay_send(relay, ProgressUpdate::percent(*share));
        break;
      // Still taken off the channel, so that these messages do not use up its limited capacity.
      case Kind::Other:
        break;
    }
  }
}

}  // namespace desktop
