#include "qm2-operations/state_events.hpp"

#include <string>

namespace qm2::operations {

void emit_vcs_state_event(AppHandle& app, vcs::VcsStateSection section,
                          const facilities::text::Uuid& project) {
  // The id text is only hex digits and hyphens: quoting it is its JSON form.
  std::string payload = "\"" + facilities::text::uuid_to_string(project) + "\"";
  (void)app.emit(vcs::vcs_state_event_name(section), std::move(payload));
}

}  // namespace qm2::operations
