/*
 * Shows the preparation of a preview as an operation in the shared registry. Starting one answers
 * its id, which the caller must keep: updating and finishing find the operation by that id alone
 * and do not look at the project again.
 */
#include "desktop/preview_ops.hpp"

#include <facilities/text/uuid.hpp>
#include <qm2-operations/operation_registry.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"

namespace desktop {

namespace ops = qm2::operations;

std::expected<nlohmann::ordered_json, std::string> body_preview_op_start(Call& call) {
  const auto project_id = uuid_arg(call, "projectId");
  // A preview belongs to an open project; for any other id no operation is shown.
  auto project = lookup_project(*call.state, project_id);
  if (!project) return std::unexpected(project.error());
  std::string name = project_display_name(*call.state, project_id, **project);
  auto spec = ops::new_operation_spec("prepare_preview", text_arg(call, "title"), project_id,
                                      std::move(name), ops::OperationIcon::builtin("3d"));
  auto handle = event_handle(call);
  // The id is created by the registry, not by the caller, and is the whole answer.
  auto [id, token] = call.state->operations->op_start(*handle, spec);
  return id;
}

std::expected<nlohmann::ordered_json, std::string> body_preview_op_update(Call& call) {
  const std::string id = facilities::text::uuid_to_string(uuid_arg(call, "id"));
  ops::OperationUpdate update;
  update.description = optional_text_arg(call, "description");
  // Absent or null progress stays empty, which keeps "not given" apart from a real zero: 0 is
  // passed on as 0.0, null as no value.
  std::optional<float> progress;
  if (auto it = call.args.find("progress"); it != call.args.end() && !it->is_null())
    progress = it->get<float>();
  update.progress = progress;
  auto handle = event_handle(call);
  call.state->operations->op_progress(*handle, id, update);
  return nullptr;
}

std::expected<nlohmann::ordered_json, std::string> body_preview_op_finish(Call& call) {
  const std::string id = facilities::text::uuid_to_string(uuid_arg(call, "id"));
  auto handle = event_handle(call);
  call.state->operations->op_finish(*handle, id);
  return nullptr;
}

}  // namespace desktop
