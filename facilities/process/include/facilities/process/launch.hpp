#pragma once

#include <expected>
#include <optional>

#include "facilities/process/child.hpp"
#include "facilities/runtime/wait_source.hpp"

namespace facilities::process {

// Starts `cmd` for a program that may go on running on its own (a launcher that opens a
// browser or an editor and, on some desktops, stays until that window closes). Its three
// standard streams are the null device whatever `cmd` says. Waits for it at most `grace` (no
// value: until it ends). Result: its exit status when it ended within the wait; nothing when it
// still runs, in which case it is left running, never ended, and a thread of its own reaps it.
// Errors: the spawn's. Thread-safe.
std::expected<std::optional<ExitStatus>, SpawnError> launch(
    Command cmd, std::optional<runtime::Clock::duration> grace);

}  // namespace facilities::process
