#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "qm2-operations/operation_error.hpp"
#include "qm2-operations/operation_registry.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::operations {

// Runs `body` as a long-running operation of the registry: registers `spec` ("op:started"),
// forwards the body's progress relay as "op:progress", then, once the body has returned and
// its last progress item has been reported, ends it with "op:finished" or with "op:failed"
// carrying the error's `operation_error_text`. The body gets the operation's token and the
// relay's sender; the same error text is the result's error. Blocking.
template <class T>
std::expected<T, std::string> run_registered_operation(
    std::shared_ptr<AppHandle> app, std::shared_ptr<OperationRegistry> registry,
    const OperationSpec& spec,
    const std::function<std::expected<T, vcs::VcsErrorKind>(const vcs::OperationContext&)>& body) {
  auto [sender, receiver] = vcs::new_progress_relay();
  auto [id, token] = registry->op_start(*app, spec);
  auto forwarder = spawn_relay_forwarder(app, std::move(receiver), registry, id);
  std::expected<T, vcs::VcsErrorKind> outcome = [&] {
    // The context (and with it the relay's sending end) ends with this scope, which closes
    // the relay unless the body kept a clone.
    // The descriptor's context text (the calling window) scopes the body's questions, so
    // closing that window answers them.
    vcs::OperationContext control{
        token, std::move(sender),
        spec.context_text ? std::make_shared<const std::string>(*spec.context_text) : nullptr};
    return body(control);
  }();
  (void)forwarder.join();
  if (!outcome) {
    auto text = operation_error_text(outcome.error());
    registry->op_fail(*app, id, text);
    return std::unexpected(std::move(text));
  }
  registry->op_finish(*app, id);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

}  // namespace qm2::operations
