#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "facilities/process/child.hpp"

namespace vorn::testing {

// The second peer of the gRPC tests (peer/storage_peer.py on Python's gRPC) as a child
// process: its port, and its input, whose closing stops it. Nothing when python3 with grpcio
// is not there (the peer then printed no port).
struct PythonPeer {
  facilities::process::Child child;
  facilities::process::UniqueFd input;
  std::string port;

  // Stops the peer; true when it ended well.
  bool stop() {
    input = {};
    auto status = child.wait();
    return status && status->success();
  }
};

inline std::optional<PythonPeer> start_python_peer(const std::string& script) {
  namespace fp = facilities::process;
  fp::Command command("/usr/bin/python3");
  command.arg(script);
  command.stdin_mode = fp::Stdio::Pipe;
  command.stderr_mode = fp::Stdio::Inherit;
  auto child = fp::spawn(command);
  if (!child) return std::nullopt;
  PythonPeer peer{std::move(*child), {}, {}};
  peer.input = peer.child.take_stdin();
  auto output = peer.child.take_stdout();
  char c = 0;
  while (::read(output.get(), &c, 1) == 1 && c != '\n') peer.port.push_back(c);
  if (peer.port.empty()) {
    peer.stop();
    return std::nullopt;
  }
  return peer;
}

}  // namespace vorn::testing
