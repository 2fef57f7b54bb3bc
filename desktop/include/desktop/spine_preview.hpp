#pragma once

// The skeletal-animation preview command: the installed Spine editor exports a project file
// once per content version into a folder of the preview cache, which later calls read.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <facilities/text/uuid.hpp>
#include <nlohmann/json.hpp>

#include "desktop/records.hpp"

namespace desktop {

class Call;
struct AppState;

// Whether the folder lists an entry whose extension is exactly "skel".
bool spine_preview_has_skeleton(const std::filesystem::path& folder);

// The answer of a finished preview folder: each ".skel" with an ".atlas" beside it, with the
// ".png" pages whose stem begins with the skeleton's stem (listing order), sorted by skeleton
// path byte-wise. A missing or unreadable folder gives no skeletons.
SpinePreparation read_spine_preview(const std::filesystem::path& folder);

// Exports the project's Spine file into the preview cache unless a finished preview of its
// current content is there (or `force`), then answers what the folder holds. One export a key
// at a time; an export writes into "<key>.tmp.<n>" beside the folder and is renamed into place
// only when the editor succeeded, so a failed export never leaves a folder that looks
// finished. No editor installed is an answer (`spine_installed` false), not an error; the
// editor's other failures are "spine export failed: " + the outcome's debug form.
std::expected<SpinePreparation, std::string> spine_prepare(AppState& state,
                                                           const facilities::text::Uuid& project,
                                                           std::string_view rel_path, bool force);

std::expected<nlohmann::ordered_json, std::string> body_spine_prepare(Call& call);
// Seeding a preview folder from an exported one serves only test builds: this build refuses it,
// once the dispatcher has checked the arguments, and reads and changes nothing.
std::expected<nlohmann::ordered_json, std::string> body_spine_seed_preview(Call& call);

}  // namespace desktop
