#pragma once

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

}  // namespace qm2::operations
