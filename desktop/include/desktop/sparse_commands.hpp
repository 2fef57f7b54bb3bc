#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <facilities/runtime/channel.hpp>
#include <nlohmann/json.hpp>
#include <qm2-git-service/sparse.hpp>
#include <qm2-git/lfs.hpp>
#include <qm2-vcs/progress.hpp>

namespace desktop {

class Call;

// What the pre-fetch of a sparse download reports (the pre-fetch step's own message).
using PrefetchProgress = qm2::git::PrefetchProgress;
using qm2::git::kPrefetchChannelCapacity;

// The whole percent of a transfer, done / total first, then times 100, cut to 0..100 and
// truncated; none for a total of 0.
std::optional<std::uint8_t> prefetch_percent(std::uint64_t done, std::uint64_t total);
// Passes every message of `progress` on to `relay` (a line as a line, a percent and a transfer as
// a percent, nothing for the rest; an update the relay cannot take at once is dropped) until the
// channel is closed and drained. Blocking.
void forward_prefetch_progress(facilities::runtime::Receiver<PrefetchProgress> progress,
                               std::optional<qm2::vcs::ProgressSender> relay);

// The `action` argument: an object tagged by "kind" ("make_sparse", "download" with "paths",
// "disable_all"), the tag anywhere among its members. The error is the decoder's message.
std::expected<qm2::git_service::SparseAction, std::string> read_sparse_action(
    const nlohmann::json& value);
// The `options` argument of make_sparse and download: {"proceed_non_cone": bool}, or the
// boolean alone in a one-element array.
std::expected<bool, std::string> read_sparse_options(const nlohmann::json& value);

// The sparse commands of a Git project ("operation not yet supported on Vorn projects"
// otherwise). preflight_sparse answers {"cone_safety","current_mode",
// "pending_changes_in_target","protected_paths_in_target"}; get_sparse_state the cached
// {"mode","patterns"} or null. make_sparse ("Offloading"; not cancelable), download
// ("Downloading Files") and disable_sparse ("Downloading All Files"; both cancelable) run as
// their operations, answer null, and after a success emit "vcs://state/sparse" (payload null)
// once the operation has finished.
std::expected<nlohmann::ordered_json, std::string> body_preflight_sparse(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_make_sparse(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_download(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_disable_sparse(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_get_sparse_state(Call& call);

}  // namespace desktop
