#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/fs/filesystem_provider.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"

namespace vorn::revision {

struct VerifyOptions {
  std::uint16_t diff_options = 0;    // handed to the folder comparison of deletes
  bool keep_local_changes = false;   // a local edit wins (the change is dropped, with a warning)
  bool force_content_check = false;  // never trust a recorded modification time
};

struct VerifyCounters {
  std::atomic<std::uint64_t> unmodified_files{0};
  std::atomic<std::uint64_t> modified_files{0};
};

struct VerifyContext {
  SharedRepository repository;
  std::shared_ptr<FilesystemOperation> provider;
  SharedState base_state;  // what the working tree is expected to show now
  std::shared_ptr<const std::vector<NodeChange>> changes;
  VerifyOptions options;
  std::size_t max_tasks = 1000;
  std::shared_ptr<VerifyCounters> counters = std::make_shared<VerifyCounters>();
  // The most check tasks seen outstanding between spawns.
  std::shared_ptr<std::atomic<std::size_t>> peak_tasks =
      std::make_shared<std::atomic<std::size_t>>(0);
};

// Checks every change against the working tree (at most max_tasks tasks at once; a long list
// gives each task a run of neighbouring changes, checked one after another) and returns the
// ones to realize, sorted by path. A local edit a change would overwrite or delete drops the
// change with keep_local_changes, else fails with LocalModifications ("Local modifications
// prevent synchronization"). The first failure fails the whole batch.
std::expected<std::shared_ptr<const std::vector<NodeChange>>, error_set::RealizeError>
realize_verify_local_batch(const VerifyContext& context);

// One change: itself (realize it), nothing (drop it) or an error.
std::expected<std::optional<NodeChange>, error_set::RealizeError> realize_verify_local(
    const SharedRepository& repository, const FilesystemOperation& provider,
    const SharedState& base_state, VerifyCounters& counters, const NodeChange& change,
    const VerifyOptions& options);

void queue_file_mtime_record(FileMtimeQueue& queue, const Repository& repository,
                             std::string_view path, std::uint64_t mtime);

}  // namespace vorn::revision
