#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-revision/stage/stage.hpp"

// Helpers the staging sources share.
namespace vorn::revision::stage_detail {

inline constexpr const char* kStageTarget = "vorn_revision::stage";

// Info-level line of the stage target, only when the filter admits it.
void info(std::string_view message);
bool call_forced();
bool call_dry_run();
StateNodeRef ref_of(std::uint32_t node, const Repository& repository, const RevisionState& state);
// "fileStageFile" with the action, the path and the old path of a move (else "").
void emit_stage_file(std::uint8_t action, std::string_view path,
                     const std::optional<std::string>& from);
// "fileUnstageFile" with the path and the action: keep, or delete for a node dropped.
void emit_unstage_file(std::string_view path, std::uint8_t action);
// Whether either ignore set excludes the path, taken as the kind it is (a folder-only pattern
// such as "build/" leaves a file named "build" alone, as the status does); sends
// "filterExclude".
bool excluded(const Repository& repository, const SharedPath& path, bool is_directory);

// The repository and state that hold a resolved node: the given ones for their own id, else
// the linked repository opened at the resolved state (`context` on failure).
std::expected<OpenedState, StateError> open_resolved_owner(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    const ResolvedNode& resolved, std::string_view context);

inline bool has_all(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }
// A node id that names a node: neither the root (0) nor kNoNode.
inline bool names_node(std::uint32_t id) { return id != 0 && id != kNoNode; }

// An input path the operation cannot use: "pathIgnore" with the user's text and an info line
// of `why` followed by the text.
void ignore_input_path(const std::string& text, std::string_view why);

// Writes `state`, stores its address as the staged anchor and sends `revision_event`
// ("fileStageRevision", "fileUnstageRevision") with the repository and the address.
std::expected<error_set::Hash, StateError> write_staged_state(const RevisionState& state,
                                                              const Repository& repository,
                                                              std::string_view revision_event);

}  // namespace vorn::revision::stage_detail
