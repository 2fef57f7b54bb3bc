#pragma once

#include <functional>

#include <facilities/runtime/thread_pool.hpp>

namespace desktop {

// The pool that runs the bodies of the asynchronous commands: elastic, so that a body that
// waits (for a lock another call holds, a conversion permit, a child process, a project's
// changes) holds up no other command. CPU work inside a body goes to the pools it names.
// Started on first use and never shut down.
facilities::runtime::PoolHandle command_pool();

// The pool of the bodies that wait long (CommandSpec::waits: a project's changes, a conversion
// permit, another call's conversion of the same file): elastic, with a bound of its own, so that
// however many of them wait no other command queues behind them. Started on first use and never
// shut down.
facilities::runtime::PoolHandle waiting_command_pool();

// Runs one command body on command_pool(), detached: the dispatcher's spawn.
void spawn_command(std::function<void()> body);
// Runs one command body on waiting_command_pool(), detached: the dispatcher's spawn_waiting.
void spawn_waiting_command(std::function<void()> body);

}  // namespace desktop
