#pragma once

// The metadata resolver command: display names and object classes of the engine's asset and
// map files, copied into the project's trees from the cache at once and from extractions in
// batches as they finish.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace desktop {

class Call;

// One explicit file of a run: {"key", "rel_path"} (other members ignored) or [key, rel_path].
struct ResolveMetadataEntry {
  std::string key;
  std::string rel_path;
};
// The error is the decoder's message for the element ("missing field `key`", ...).
std::expected<ResolveMetadataEntry, std::string> read_resolve_metadata_entry(
    const nlohmann::json& v);

// Names the cache already has go into the trees (one "vcs://state/tree" event when a node
// changed); the other files are queued on the thumbnail scheduler under the resolver's group
// for `changesOnly`, withdrawing that group's earlier run, and a background task applies their
// results every 500 ms until the run's last reply (or withdrawal). Replies null without
// waiting for the extractions.
std::expected<nlohmann::ordered_json, std::string> body_resolve_metadata(Call& call);

}  // namespace desktop
