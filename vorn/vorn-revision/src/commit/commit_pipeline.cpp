#include "vorn-revision/commit/commit_pipeline.hpp"

#include <mutex>

namespace vorn::revision {

namespace {
std::mutex& pipeline_mutex() {
  static std::mutex mu;
  return mu;
}
CommitPipeline& installed_pipeline() {
  static CommitPipeline pipeline;
  return pipeline;
}
}  // namespace

void set_commit_pipeline(CommitPipeline pipeline) {
  std::lock_guard lock(pipeline_mutex());
  installed_pipeline() = std::move(pipeline);
}

std::expected<void, error_set::CommitError> commit_revision(const CommitOptions& options,
                                                            const SharedRepository& repository,
                                                            const CommitCallFrame& frame,
                                                            const CommitMetadataLists& metadata) {
  CommitPipeline pipeline;
  {
    std::lock_guard lock(pipeline_mutex());
    pipeline = installed_pipeline();
  }
  if (!pipeline) {
    return std::unexpected(error_set::CommitError::from_message("commit pipeline not available"));
  }
  return pipeline(options, repository, frame, metadata);
}

}  // namespace vorn::revision
