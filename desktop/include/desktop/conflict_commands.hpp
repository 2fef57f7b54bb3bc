#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/cmd_log.hpp"
#include "qm2-git/provider/conflicts.hpp"

namespace desktop {

class Call;

// The conflict commands of the table, under the command-log records only (no operation); an
// error answers the shared error's display text.

// Keeps the chosen side of each path in order (from the path's blob record when the front end
// sent one, else from the index), then refreshes; the first failing path stops the rest.
CommandResult body_take_side(Call& call);

// Turns resolved paths back into conflicts (from their records when given), then refreshes.
CommandResult body_mark_unresolved(Call& call);
// Concludes a Vorn project's operation in progress with its commit: {"type": "Done"}, or
// {"type": "StillConflicted", "conflict_paths": [...]} while files are in conflict. A Git
// project answers the command's unavailable text.
CommandResult body_continue_in_progress(Call& call);
// Abandons the merge, rebase, cherry-pick or revert in progress; an error is rejected as
// {"type": "abortBlocked" | "other", "message"} (the message is also the logged error).
CommandResult body_abort_in_progress(Call& call);

// The conflict commands' readers of the front end's blob records.

// One record: an object whose "base_oid", "ours_oid" and "theirs_oid" members (null or absent:
// none) fill the fields, other members skipped; or an array of exactly those three in that
// order. The error is the reader's text ("invalid type: ..., expected struct FrontendBlobs",
// "invalid length 2, expected struct FrontendBlobs with 3 elements", ...).
std::expected<qm2::git::FrontendBlobs, std::string> read_frontend_blobs(
    const nlohmann::json& value);

// The `blobsByPath` argument: absent or null is an empty map; an object maps each member's
// name to its record; anything else is "invalid type: ..., expected a map".
std::expected<qm2::git::BlobsByPath, std::string> read_blobs_by_path(const nlohmann::json* value);

}  // namespace desktop
