#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>
#include <qm2-git-service/sparse.hpp>

namespace desktop {

class Call;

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
