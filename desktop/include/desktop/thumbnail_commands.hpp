#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace desktop {

class Call;

// The two requester groups of the metadata resolver on the thumbnail scheduler.
inline constexpr const char* kResolverFullGroup = "metadata-resolver-full";
inline constexpr const char* kResolverChangesGroup = "metadata-resolver-changes";

// Removes the file's pin (and, under a "ver:" or "blob:" key, the rows recorded against its
// address); a key text that is no key counts as none. Works on the cache alone: the project
// need not be open. Answers whether the main clear removed rows.
std::expected<nlohmann::ordered_json, std::string> body_unpin_thumbnail(Call& call);
// Stores the picture as the "low" render of the key's content; answers the picture's path.
// "invalid key: <key>" for a text that is no key.
std::expected<nlohmann::ordered_json, std::string> body_set_custom_thumbnail(Call& call);
// Withdraws both resolver groups' queued and waiting work. Answers null.
std::expected<nlohmann::ordered_json, std::string> body_cancel_metadata_resolver(Call& call);
// One boolean per path: whether the file carries a pin.
std::expected<nlohmann::ordered_json, std::string> body_has_pinned_thumbnails(Call& call);

}  // namespace desktop
