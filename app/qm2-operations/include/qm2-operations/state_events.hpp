#pragma once

#include <cstdint>
#include <string_view>

#include "facilities/text/uuid.hpp"
#include "qm2-operations/app_handle.hpp"
#include "qm2-vcs/state_section.hpp"

namespace qm2::operations {

// Tells every window that one view of a project is stale: the section's event
// (vcs::vcs_state_event_name) with the project id's 36-character lower-case text as a JSON
// string. A failed emission (no window, a rejected name) is dropped: the caller goes on as if
// it had been sent. Safe from any thread.
void emit_vcs_state_event(AppHandle& app, vcs::VcsStateSection section,
                          const facilities::text::Uuid& project);

// Tells every window that an open Vorn project's server connection changed:
// "vorn-server-connection" with {"projectId": the id's 36-character text, "state": "unknown",
// "online" or "offline" for 0, 1, 2 (any other number reads "unknown")}. A failed emission is
// dropped. Safe from any thread.
void emit_vorn_server_connection(AppHandle& app, const facilities::text::Uuid& project,
                                 std::uint8_t state);

// The text of a server-connection state: "online" (1), "offline" (2), else "unknown".
std::string_view server_connection_text(std::uint8_t state);

}  // namespace qm2::operations
