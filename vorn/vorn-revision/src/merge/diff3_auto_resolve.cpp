#include "vorn-revision/merge/diff3_auto_resolve.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "facilities/runtime/spawn.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/infer/text_sample.hpp"
#include "vorn-revision/merge/merge_text_files.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/util/fs/temp_file.hpp"
#include "vorn-storage/defragment.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace rt = facilities::runtime;

namespace {

constexpr std::string_view kTarget = "vorn_revision::branch";

std::expected<void, MergeError> send(const rt::Sender<Diff3Item>& output, Diff3Item item,
                                     std::source_location site = std::source_location::current()) {
  if (!output.send(std::move(item))) {
    return std::unexpected(MergeError::from_message("diff3 channel closed", site));
  }
  return {};
}

enum class Outcome { Resolved, Unchanged };

// The scratch copies of one attempt; whatever was written goes when the attempt ends.
struct ScratchFiles {
  std::filesystem::path theirs, base, mine;
  bool theirs_made = false, base_made = false, mine_made = false;

  ~ScratchFiles() {
    if (base_made) (void)io::io_remove_file(base);
    if (theirs_made) (void)io::io_remove_file(theirs);
    if (mine_made) (void)io::io_remove_file(mine);
  }
};

std::string name_text(const std::filesystem::path& path) { return path.filename().string(); }

// One side's version of the file at `path`: its content, or an empty file when the side has
// no node. Unchanged when the node is no file or its content cannot be written.
std::expected<std::optional<Outcome>, MergeError> write_side(const NodeChangeState& side,
                                                             const std::filesystem::path& path,
                                                             bool& made) {
  if (!side.has_valid_node()) {
    made = static_cast<bool>(io::io_write_file(path, {}, false)) || made;
    return std::nullopt;
  }
  auto loaded =
      es::with_context<MergeError>(load_state_node(*side.state, *side.repository, side.node),
                                   "Failed to deserialize revisions state");
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const StateNode& node = *loaded;
  if (!(node.flags & node_flags::File)) return Outcome::Unchanged;
  made = true;
  if (node.size == 0) {
    if (!io::io_write_file(path, {}, false)) return Outcome::Unchanged;
    return std::nullopt;
  }
  const Repository& repository = *side.repository;
  storage::FileReadOptions options;
  options.write_in_place = true;
  auto read =
      storage::read_to_file(state_read_context(repository, state_block_read_options(repository)),
                            node_address(node), path, options);
  // Failed to auto resolve file: the conflict stays as it is.
  if (!read) return Outcome::Unchanged;
  return std::nullopt;
}

std::expected<Outcome, MergeError> attempt(const NodeChange& theirs, const NodeChange& mine) {
  if (theirs.path.display() != mine.path.display()) return Outcome::Unchanged;
  ScratchFiles scratch;
  for (auto [label, slot] : {std::pair{"theirs", &scratch.theirs}, std::pair{"base", &scratch.base},
                             std::pair{"mine", &scratch.mine}}) {
    auto made = temp_file_path(label);
    if (!made) return Outcome::Unchanged;
    *slot = std::move(*made);
  }
  auto written = write_side(theirs.to, scratch.theirs, scratch.theirs_made);
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written) return **written;
  auto text = is_text_file(scratch.theirs);
  if (!text || !*text) return Outcome::Unchanged;
  written = write_side(theirs.from, scratch.base, scratch.base_made);
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written) return **written;
  written = write_side(mine.to, scratch.mine, scratch.mine_made);
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written) return **written;

  const std::filesystem::path output = scratch.mine;
  auto merged = merge_text_files(scratch.base, scratch.mine, scratch.theirs, output, false);
  if (!merged) {
    if (base::log_level_enabled(base::kLogDebug)) {
      base::vorn_log(base::kLogDebug, kTarget,
                     fmt::format("Auto resolve failed for base {}, mine {}, theirs {} - conflict "
                                 "remains: {}",
                                 name_text(scratch.base), name_text(scratch.mine),
                                 name_text(scratch.theirs), merged.error().to_string()));
    }
    return Outcome::Unchanged;
  }
  if (*merged) {
    if (base::log_level_enabled(base::kLogDebug)) {
      base::vorn_log(
          base::kLogDebug, kTarget,
          fmt::format("Auto resolved with conflict markers for base {}, mine {}, "
                      "theirs {} - conflict remains",
                      name_text(scratch.base), name_text(scratch.mine), name_text(scratch.theirs)));
    }
    return Outcome::Unchanged;
  }
  return Outcome::Resolved;
}

}  // namespace

std::expected<void, MergeError> diff3_auto_resolve(Diff3Item item,
                                                   const rt::Sender<Diff3Item>& output,
                                                   bool auto_resolve) {
  auto* conflict = std::get_if<Diff3Conflict>(&item);
  if (!conflict || !*conflict) return send(output, std::move(item));
  if (!auto_resolve) return send(output, std::move(item));
  auto outcome = attempt((*conflict)->first, (*conflict)->second);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (*outcome == Outcome::Unchanged) return send(output, std::move(item));
  NodeChange resolved = std::move((*conflict)->second);
  resolved.flags |= change_flags::ConflictAutomerged;
  return send(output, std::move(resolved));
}

std::expected<Diff3Result, MergeError> collect_branch_diff(Diff3Producer diff, bool auto_resolve) {
  auto [sender, receiver] = rt::bounded_channel<Diff3Item>(kBranchDiffCapacity);
  auto running = rt::spawn_blocking(
      [diff = std::move(diff),
       sender = std::move(sender)]() mutable -> std::expected<Diff3States, MergeError> {
        rt::Sender<Diff3Item> own = std::move(sender);
        return diff(std::move(own));
      });
  // An early end closes the channel and waits for the producer: its next send fails, and
  // nothing it holds (the repository, the caller's diff) is used after this call returns.
  auto stop = [&](MergeError error) -> std::expected<Diff3Result, MergeError> {
    running.cancel();
    receiver.close();
    (void)running.join();
    return std::unexpected(std::move(error));
  };
  // The items pass the auto-resolve here, on the collecting thread, and go straight into the
  // result: a task of its own between the diff and the collection handed every item over one
  // more channel and thread. The auto-resolve's output channel is unbounded and drained after
  // each item, so a send never waits.
  auto [resolved_tx, resolved_rx] = rt::unbounded_channel<Diff3Item>();
  std::vector<Diff3Item> items;
  for (;;) {
    auto item = receiver.recv();
    if (!item) break;
    if (auto* error = std::get_if<MergeError>(&*item)) return stop(std::move(*error));
    try {
      if (auto forwarded = diff3_auto_resolve(std::move(*item), resolved_tx, auto_resolve);
          !forwarded) {
        return stop(std::move(forwarded.error()));
      }
    } catch (...) {
      // As a failed task of the collection: the caller gets an error, never the exception.
      return stop(MergeError::from_message("Task failure"));
    }
    while (auto out = resolved_rx.try_recv()) items.push_back(std::move(*out));
  }
  auto joined = running.join();
  if (!joined) return std::unexpected(MergeError::from_message("Task failure"));
  if (!*joined) return std::unexpected(std::move(joined->error()));
  return split_diff3_items(std::move(items), **joined);
}

}  // namespace vorn::revision
