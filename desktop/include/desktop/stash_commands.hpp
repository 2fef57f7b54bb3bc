#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace desktop {

class Call;

// The stash commands of a Git project. The five changing ones run in the history frame
// (start and end records, the project look-up, a Vorn project refused before anything
// registers) as their operation: stash_save "Stash Changes", stash_apply "Apply Stash",
// stash_pop "Pop Stash", checkout_stash_files "Checkout Stash Files" (built-in icon
// "download"), stash_drop "Drop Stash" (icon "trash"); none is cancelable and each carries the
// calling window's label. They answer null or the operation's failure detail; no usage event.
std::expected<nlohmann::ordered_json, std::string> body_stash_save(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_stash_apply(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_stash_pop(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_stash_drop(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_checkout_stash_files(Call& call);

// The read commands: the stashes newest first ({"index","message","branch","parent_sha",
// "timestamp"}), and the files of one stash as changed-file entries (tracked ones, then the
// untracked files it saved, all "added" without a thumbnail key).
std::expected<nlohmann::ordered_json, std::string> body_stash_list(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_get_stash_files(Call& call);

}  // namespace desktop
