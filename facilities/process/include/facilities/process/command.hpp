#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace facilities::process {

// Where a standard stream of the child goes.
enum class Stdio {
  Null,     // the null device
  Pipe,     // a pipe whose other end the parent holds
  Inherit,  // the parent's own stream
  // A connected stream socket whose other end the parent holds, open in the stream's one
  // direction only; read and written as a pipe is, with the same end of stream. A closed
  // reader fails the child's writes with EPIPE and SIGPIPE, or with ECONNRESET (no signal)
  // when it closed with bytes unread. For a child that writes much: a pipe hands the
  // bytes over page by page, each page taken and freed on its own, where a socket moves them
  // in far fewer, larger buffers.
  Socket,
};

// One change to the inherited environment: set `name` to `value`, or remove it (no value).
// Later changes of the same name win.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

// The description of one child process. The child always starts in a session (and process
// group) of its own, with default signal dispositions and an empty signal mask, and with no
// descriptor of ours beyond its three standard streams.
struct Command {
  // A path containing "/" is used as it is; a bare name is looked up along the ":"-split
  // `PATH` of the child's environment (an empty piece is the working directory).
  std::filesystem::path program;
  // Arguments after argv[0] (argv[0] is `program` as given).
  std::vector<std::string> args;
  // Working directory; absent keeps ours.
  std::optional<std::filesystem::path> cwd;
  // Applied in order over the environment (ours, or an empty one when `clear_env`).
  std::vector<EnvChange> env;
  bool clear_env = false;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;

  Command() = default;
  explicit Command(std::filesystem::path p) : program(std::move(p)) {}

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.push_back({std::move(name), std::move(value)});
    return *this;
  }
  Command& unset_env(std::string name) {
    env.push_back({std::move(name), std::nullopt});
    return *this;
  }
};

// Sets `name` to `value` in the environment of every child started from now on (unless it
// clears its environment), without touching this process's own environment: setenv while
// other threads may read the environment is unsafe. A command's own changes apply after it.
// Thread-safe.
void set_inherited_env(std::string name, std::string value);
// The changes set_inherited_env made, in order.
std::vector<EnvChange> inherited_env_changes();

// The environment `cmd` gives its child, as "NAME=value" entries (one a name, ours first in
// our order, changed names in place, new names after them in the order first set).
std::vector<std::string> child_environment(const Command& cmd);

// The file that starting `program` under the ":"-split search path `path_value` runs: the first
// regular, executable file; nothing when there is none. A program containing "/" is returned
// when it is such a file.
std::optional<std::filesystem::path> find_executable(const std::filesystem::path& program,
                                                     std::string_view path_value,
                                                     const std::filesystem::path& cwd = {});

}  // namespace facilities::process
