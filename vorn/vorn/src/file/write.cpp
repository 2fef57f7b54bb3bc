#include "vorn/file_write.hpp"

#include "../call/call_frame.hpp"
#include "../repository/call_path.hpp"
#include "vorn-revision/file/write.hpp"
#include "vorn-revision/util/path/path_utils.hpp"

namespace vorn {

namespace rev = vorn::revision;

std::string debug_arguments(const VornFileWriteArgs& a) {
  return "VornFileWriteArgs { address: " + plain_text(a.address) + ", path: " + plain_text(a.path) +
         ", revision: " + plain_text(a.revision) + ", output: " + plain_text(a.output) + " }";
}

bool RowOf<VornFileWriteArgs>::writes(const VornFileWriteArgs& args,
                                      const std::filesystem::path& repository) {
  // The token is taken unless the output surely lies outside: an empty output or "." is the
  // repository root, and what cannot be resolved is guarded.
  if (repository.empty() || args.output.empty()) return true;
  auto context = rev::current_execution_context();
  auto output = resolve_call_path(args.output, context ? context->globals.working_directory : "");
  if (!output) return true;
  return rev::output_lands_inside(repository, *output).value_or(true);
}

namespace file {

CallStatus write(VornFileWriteArgs args, const CallRunOptions& options) {
  return run_frame(std::move(args), options,
                   [](const rev::SharedRepository& r, VornFileWriteArgs& a) {
                     rev::FileWriteArgs w{std::move(a.address), std::move(a.path),
                                          std::move(a.revision), std::move(a.output)};
                     return status_of(rev::write_file_revision(r, w));
                   });
}

}  // namespace file
}  // namespace vorn
