#include "qm2-operations/state_events.hpp"

#include <string>

namespace qm2::operations {

void emit_vcs_state_event(AppHandle& app, vcs::VcsStateSection section,
                          const facilities::text::Uuid& project) {
  // The id text is only hex digits and hyphens: quoting it is its JSON form.
  std::string payload = "\"" + facilities::text::uuid_to_string(project) + "\"";
  (void)app.emit(vcs::vcs_state_event_name(section), std::move(payload));
}

std::string_view server_connection_text(std::uint8_t state) {
  switch (state) {
    case 1:
      return "online";
    case 2:
      return "offline";
    default:
      return "unknown";
  }
}

void emit_vorn_server_connection(AppHandle& app, const facilities::text::Uuid& project,
                                 std::uint8_t state) {
  // Both values are plain ASCII without quotes or backslashes: the keys in this order.
  std::string payload = "{\"projectId\":\"" + facilities::text::uuid_to_string(project) +
                        "\",\"state\":\"" + std::string(server_connection_text(state)) + "\"}";
  (void)app.emit("vorn-server-connection", std::move(payload));
}

}  // namespace qm2::operations
