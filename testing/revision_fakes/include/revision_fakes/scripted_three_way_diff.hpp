#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "vorn-revision/branch/merge/branch_diff.hpp"

namespace revision_fakes {

// A three-way diff that sends `items` changes named "n0", "n1", ..., an error item in place of
// the change at `error_at`, and then fails with `failure` when set. Records the revisions it
// was asked for, how many items it sent and whether it is still running.
struct ScriptedThreeWayDiff {
  int items = 0;
  std::optional<int> error_at;
  std::optional<std::string> failure;

  std::atomic<int> calls{0};
  std::atomic<int> sent{0};
  std::atomic<bool> running{false};
  vorn::error_set::Hash base, source, target;

  vorn::revision::ThreeWayDiff body() {
    return [this](const vorn::revision::SharedRepository&, const vorn::error_set::Hash& b,
                  const vorn::error_set::Hash& s, const vorn::error_set::Hash& t,
                  const vorn::revision::ThreeWayDiffOptions&, bool,
                  facilities::runtime::Sender<vorn::revision::Diff3Item> out)
               -> std::expected<void, vorn::error_set::MergeError> {
      ++calls;
      running = true;
      struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
      } done{running};
      base = b;
      source = s;
      target = t;
      for (int i = 0; i < items; ++i) {
        vorn::revision::Diff3Item item;
        if (error_at && *error_at == i) {
          item = vorn::error_set::MergeError::from_message("scripted item error");
        } else {
          vorn::revision::NodeChange change;
          change.path = vorn::revision::SharedPath::from_str("n" + std::to_string(i));
          item = std::move(change);
        }
        if (!out.send(std::move(item))) {
          return std::unexpected(vorn::error_set::MergeError::from_message("receiver gone"));
        }
        ++sent;
      }
      if (failure) return std::unexpected(vorn::error_set::MergeError::from_string(*failure));
      return {};
    };
  }
};

}  // namespace revision_fakes
