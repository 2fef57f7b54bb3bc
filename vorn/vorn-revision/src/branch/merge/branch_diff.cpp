/*
 * Builds a deferred job that finds the base of two branch revisions and runs a three-way diff from
 * it. The diff function itself is held in one process-wide slot, which must be filled through
 * set_three_way_diff before a producer runs, though not before it is built. The job sends its
 * items through the sender it is given and returns the three states compared.
 */
#include "vorn-revision/branch/merge/branch_diff.hpp"

#include <mutex>
#include <string>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/branch/merge/common_ancestor.hpp"

namespace vorn::revision {
namespace es = error_set;

namespace {

constexpr const char* kTarget = "vorn_revision::branch";

// Guards the function held by slot(); take it before touching that reference.
std::mutex g_mu;
ThreeWayDiff& slot() {
  // Allocated once and never deleted, so no destructor runs at exit while another thread may still
  // use it.
  static auto* diff = new ThreeWayDiff;
  return *diff;
}

void info(const std::string& message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

}  // namespace

void set_three_way_diff(ThreeWayDiff diff) {
  std::lock_guard lock(g_mu);
  slot() = std::move(diff);
}

ThreeWayDiff three_way_diff() {
  std::lock_guard lock(g_mu);
  // Returns a copy, so the lock is released before the diff runs and a long diff does not block
  // set_three_way_diff.
  return slot();
}

Diff3Producer branch_diff_producer(SharedRepository repository, const RepositoryId& source_branch,
                                   const es::Hash& source_revision,
                                   const RepositoryId& target_branch,
                                   const es::Hash& target_revision, ThreeWayDiffOptions options,
                                   bool diff_flag) {
  return
      [=](facilities::runtime::Sender<Diff3Item> items) -> std::expected<Diff3States, MergeError> {
        if (base::log_level_enabled(base::kLogInfo)) {
          info("Branch diff branch " + facilities::text::hex_encode(source_branch) + " revision " +
               es::hash_to_text(source_revision) + " -> branch " +
               facilities::text::hex_encode(target_branch) + " revision " +
               es::hash_to_text(target_revision));
        }
        auto base = es::with_context<MergeError>(
            find_common_ancestor(repository, source_branch, source_revision, target_branch,
                                 target_revision),
            "finding the diff base");
        if (!base) return std::unexpected(std::move(base.error()));
        if (base::log_level_enabled(base::kLogInfo)) {
          info("Revision diff base " + es::hash_to_text(*base) + " source " +
               es::hash_to_text(source_revision) + " target " + es::hash_to_text(target_revision));
        }
        // Read at run time, so a function set after the producer was built is still picked up.
        auto diff = three_way_diff();
        if (!diff) {
          return std::unexpected(MergeError::from_message("three-way diff is not available"));
        }
        // The sender is moved into the diff; the earlier error returns destroy it with nothing
        // sent.
        auto ran =
            es::with_context<MergeError>(diff(repository, *base, source_revision, target_revision,
                                              options, diff_flag, std::move(items)),
                                         "running the three-way diff");
        if (!ran) return std::unexpected(std::move(ran.error()));
        return Diff3States{*base, source_revision, target_revision};
      };
}

}  // namespace vorn::revision
