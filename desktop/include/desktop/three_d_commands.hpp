#pragma once

// The 3D preview commands: a still preview of a model with its animation names, a preview that
// keeps one named animation, and the cancel of a running conversion by the request id the front
// end chose. Finished previews are cached in the data folder's "conversions", keyed by the
// file's path, size and modification second, so that unchanged content converts once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <facilities/text/uuid.hpp>

#include "desktop/cmd_log.hpp"

namespace desktop {

class Call;

// The conversions cache: "conversions" under the data folder, pruned to 80 % after an addition
// takes it over 2 GiB.
inline constexpr std::uint64_t kConversionsBudget = 2ull << 30;

// Whether the converter reads the file itself: the name, A to Z lowered, ends in ".fbx", ".obj",
// ".stl", ".ply", ".gltf" or ".glb". Every other file (the USD family included) goes through the
// USD toolchain.
bool is_direct_3d_format(std::string_view rel_path);

// Where one request writes its output before it is moved to its cache name:
// "<key>-<kind>.<request id>.tmp.glb" (".tmp." keeps it out of the cache's eviction).
std::string three_d_temp_name(std::string_view key, std::string_view kind,
                              const facilities::text::Uuid& request_id);

struct ThreeDPreview {
  std::string glb_path;
  std::vector<std::string> animations;
  std::uint64_t glb_bytes = 0;
};
// A cached still preview: the GLB and its manifest (a JSON array of the animation names) both
// readable. Anything else is no preview, silently.
std::optional<ThreeDPreview> read_cached_three_d_preview(const std::filesystem::path& preview,
                                                         const std::filesystem::path& manifest);

// {glb_path, animations, glb_bytes}, or null when the request was cancelled. `relPath` names
// the file in the project (a path that leaves the project is refused), or only names it for
// the log and the converter's choice when `absPath` is given.
CommandResult body_three_d_prepare(Call& call);
// {glb_path, glb_bytes} of a preview keeping the animation `animation`, or null when cancelled.
CommandResult body_three_d_convert_anim(Call& call);
// Sets the cancel flag of the running conversion of `requestId`; an unknown id changes nothing.
CommandResult body_three_d_cancel(Call& call);

}  // namespace desktop
