#pragma once

#include <functional>

#include <facilities/runtime/thread_pool.hpp>

namespace desktop {

// The pool that runs the bodies of the asynchronous commands: elastic, so that a body that
// waits (for a lock another call holds, a conversion permit, a child process, a project's
// changes) holds up no other command. CPU work inside a body goes to the pools it names.
// Started on first use and never shut down.
facilities::runtime::PoolHandle command_pool();

// Runs one command body on command_pool(), detached: the dispatcher's spawn.
void spawn_command(std::function<void()> body);

}  // namespace desktop
