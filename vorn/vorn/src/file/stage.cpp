#include "vorn/file_stage.hpp"

#include "../call/call_frame.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/file/unstage_files.hpp"

namespace vorn {

namespace rev = vorn::revision;

std::string debug_arguments(const VornFileStageArgs& a) {
  return "VornFileStageArgs { paths: " + debug_text_list(a.paths) +
         ", case_change: " + std::to_string(a.case_change) + ", scan: " + std::to_string(a.scan) +
         " }";
}

std::string debug_arguments(const VornFileUnstageArgs& a) {
  return "VornFileUnstageArgs { paths: " + debug_text_list(a.paths) + " }";
}

rev::StageOptions stage_options(const VornFileStageArgs& args) {
  rev::StageOptions options;
  options.case_change = args.case_change == 1   ? rev::CaseChangeMode::Keep
                        : args.case_change == 2 ? rev::CaseChangeMode::Rename
                                                : rev::CaseChangeMode::Error;
  options.scan = args.scan != 0;
  return options;
}

namespace file {

CallStatus stage(VornFileStageArgs args, const CallRunOptions& options) {
  return run_frame(std::move(args), options,
                   [](const rev::SharedRepository& r, VornFileStageArgs& a) {
                     return status_of(rev::stage_files(r, a.paths, stage_options(a)));
                   });
}

CallStatus unstage(VornFileUnstageArgs args, const CallRunOptions& options) {
  return run_frame(std::move(args), options,
                   [](const rev::SharedRepository& r, VornFileUnstageArgs& a) {
                     return status_of(rev::unstage_files(r, a.paths, rev::UnstageOptions{}));
                   });
}

}  // namespace file
}  // namespace vorn
