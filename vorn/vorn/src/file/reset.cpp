#include "vorn/file_reset.hpp"

#include "../call/call_frame.hpp"
#include "vorn-revision/file/reset.hpp"

namespace vorn {

namespace rev = vorn::revision;

std::string debug_arguments(const VornFileResetArgs& a) {
  std::string paths = "[";
  for (std::size_t i = 0; i < a.paths.size(); ++i) {
    if (i) paths += ", ";
    paths += debug_text(a.paths[i]);
  }
  paths += "]";
  return "VornFileResetArgs { paths: " + paths + ", revision: " + debug_text(a.revision) +
         ", purge: " + std::to_string(a.purge) + " }";
}

namespace file {

CallStatus reset(VornFileResetArgs args, const CallRunOptions& options) {
  return run_frame(
      std::move(args), options, [](const rev::SharedRepository& r, VornFileResetArgs& a) {
        rev::FileResetArgs reset{std::move(a.paths), std::move(a.revision), a.purge != 0};
        return status_of(rev::reset_files(r, reset));
      });
}

}  // namespace file
}  // namespace vorn
