#pragma once

#include <functional>
#include <string>

#include <facilities/webview/invoke.hpp>
#include <facilities/webview/managed_values.hpp>
#include <nlohmann/json.hpp>

#include "desktop/call.hpp"
#include "desktop/command_table.hpp"

namespace desktop {

// What the dispatcher needs of the shell.
struct DispatchContext {
  facilities::webview::ManagedValues* managed = nullptr;
  facilities::webview::App* app = nullptr;  // may be null (tests)
  // Runs a task on the async runtime; never waits for it.
  std::function<void(std::function<void()>)> spawn;
  // Without a shell: where the calls' events go (none when null).
  std::shared_ptr<qm2::operations::AppHandle> handle;
  // Runs the task of a command whose body waits long (CommandSpec::waits) where no other
  // command waits behind it; empty: `spawn`.
  std::function<void(std::function<void()>)> spawn_waiting;
};

// The invoke handler. True when the name matched: the command then owns the call and settles
// its reply (synchronous commands before this returns, the others from a task). False when no
// command has this name; the shell rejects the call with "Command {name} not found".
bool run_invoke_handler(const DispatchContext& context,
                        facilities::webview::InvokeRequest& request);

// Decodes a call's arguments, managed values and calling window in table order. The error is
// the text the front end receives (wrapped or not, as each failure requires).
std::expected<Call, std::string> decode_call(const CommandSpec& spec,
                                             const DispatchContext& context,
                                             facilities::webview::InvokeRequest& request);

// Runs a decoded call's body and settles the reply with its result, its error text, the
// encoder's error text, or the unavailable-command text for a body not built yet.
void run_and_settle(Call& call, const facilities::webview::Reply& reply);

}  // namespace desktop
