#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "facilities/process/child.hpp"
#include "facilities/runtime/cancellation_token.hpp"

namespace facilities::process {

enum class StreamId { Stdout, Stderr };

// Receives the child's output as it arrives, one read at a time, in arrival order.
using ChunkSink = std::function<void(StreamId, std::string_view)>;

// What bounds a drive(): a cancellation token and a deadline, both optional.
struct Limits {
  const runtime::CancellationToken* cancel = nullptr;
  std::optional<runtime::Clock::time_point> deadline;
};

// How drive() ended.
enum class DriveEnd {
  Finished,   // the child exited and both output pipes reached their end, or stayed silent
              // for half a second after the exit (a descendant that kept them open)
  Cancelled,  // the token fired first
  TimedOut,   // the deadline passed first
  Failed,     // a poll, read or wait failed (`error`)
};

struct DriveResult {
  DriveEnd end = DriveEnd::Failed;
  // The child's status when it was reaped during the drive.
  std::optional<ExitStatus> status;
  // True when drive() ended the tree because the child had not exited by then; false when the
  // child's own exit was seen first (status then holds it).
  bool killed = false;
  std::error_code error;
};

// Feeds `input` to the child's stdin pipe (then closes it; a child that closes its end early
// just stops the feeding: EPIPE, never SIGPIPE), hands every chunk of its stdout and stderr
// pipes to `sink` and reaps it, all in one poll loop, until the child has exited and both pipes
// are at their end. Cancellation and the deadline are watched throughout, also after the exit
// (a grandchild may hold a pipe open). On Cancelled, TimedOut and Failed a child that had not
// exited has its tree ended and reaped before drive() returns; after a seen exit nothing is
// killed. Takes the pipes out of `child`.
DriveResult drive(Child& child, std::string_view input, const ChunkSink& sink,
                  const Limits& limits = {});

// A finished run's collected output.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

struct RunError {
  enum class Kind { Spawn, Cancelled, TimedOut, System };
  Kind kind;
  std::error_code error;
  std::string message;
};

// Spawns `cmd` (stdin becomes a pipe when `input` is given), drives it and collects both
// streams. A non-zero exit is an Output, not an error.
std::expected<Output, RunError> run(const Command& cmd, std::optional<std::string_view> input = {},
                                    const Limits& limits = {});

}  // namespace facilities::process
