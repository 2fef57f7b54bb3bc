#pragma once

#include <string>

#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

namespace vorn {

struct VornFileWriteArgs {
  std::string address;
  std::string path;
  std::string revision;
  std::string output;
};

// The "Command arguments: " rendering: the record name and its four fields.
std::string debug_arguments(const VornFileWriteArgs& args);

namespace file {

// vorn::file::write, inside the running call's context (whose globals name the repository
// path and the working folder): opens the repository for reading and writes one stored file
// or stored content to `output` (see revision::write_file_revision). Without the write lock
// an output inside the working tree is refused. The final status in every case.
CallStatus write(VornFileWriteArgs args, const CallRunOptions& options = {});

}  // namespace file
}  // namespace vorn
