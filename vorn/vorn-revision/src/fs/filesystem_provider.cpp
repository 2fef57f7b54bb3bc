/*
 * Supplies the shared part of operations on a working tree: telling whether a file still holds a
 * node's content, and finishing an operation together with those begun for linked repositories. An
 * operation hands out child operations until apply_fs_operations empties linked_, which marks it
 * finished for good. The installed provider and the list of calls with silenced error logging are
 * global to the process, each behind its own mutex. The error helpers wrap I/O errors and find
 * them again inside wrapped ones.
 */
#include "vorn-revision/fs/filesystem_provider.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "vorn-base/log.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/stage/stage.hpp"
#include "vorn-revision/util/fs/symlink_node.hpp"
#include "vorn-storage/file_compare.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {

std::mutex provider_mu;
// Null means that none was installed and working_tree_provider is used.
std::shared_ptr<FilesystemProvider> installed_provider;

// The calls whose error logging a failed worker switched off. Weak, so a finished call's
// entry never keeps it alive and a new call at the same address is not mistaken for it.
std::mutex suppressed_mu;
std::vector<std::weak_ptr<const ExecutionContext>> suppressed_calls;

FilesystemError already_finalized(std::source_location site = std::source_location::current()) {
  return FilesystemError::from_message("Operation already finalized", site);
}

}  // namespace

// Keeps the I/O error as the source, so filesystem_io_error and is_no_space_error can get it back
// later.
FilesystemError filesystem_error(io::IoError error, std::source_location site) {
  return FilesystemError(
      es::detail::Adopt{},
      es::TracedError::make_internal(es::make_source(std::move(error)), es::Location::at(site)));
}

// Looks at the outermost source only; an I/O error deeper in the chain gives nullopt. The type id
// check is what permits the cast.
std::optional<io::IoError> filesystem_io_error(const FilesystemError& error) {
  const es::SharedSource& source = error.source();
  if (!source || source->type_id() != es::IoErrorSource::kTypeId) return std::nullopt;
  return static_cast<const es::IoErrorSource&>(*source).error();
}

// Follows the whole chain, so added context does not hide a full disk. The first I/O error met
// decides, even if another lies behind it.
bool is_no_space_error(const es::TracedError& error) {
  for (const es::ErrorSource* source = error.source().get(); source; source = source->source()) {
    if (source->type_id() == es::IoErrorSource::kTypeId)
      return static_cast<const es::IoErrorSource&>(*source).error().is_no_space();
  }
  return false;
}

FilesystemOperation::FilesystemOperation(std::shared_ptr<FilesystemProvider> source,
                                         SharedRepository repository)
    : source_(std::move(source)), repository_(std::move(repository)) {}

FilesystemOperation::~FilesystemOperation() = default;

// Empties the queue although it is const: a second call returns only what was queued in between.
std::vector<FileMtimeRecord> FilesystemOperation::take_record_queue() const {
  std::vector<FileMtimeRecord> out;
  while (auto record = records_.pop()) out.push_back(*record);
  return out;
}

// Gives the same child operation for the same handle until this one is finished. The lock is held
// across begin_operation, so two threads asking for one handle cannot begin two. A failed begin is
// not stored, and a later call tries again.
FsResult<std::shared_ptr<FilesystemOperation>> FilesystemOperation::linked_operation(
    const SharedRepository& linked) {
  std::lock_guard lock(linked_mu_);
  if (!linked_) return std::unexpected(already_finalized());
  for (const auto& [handle, operation] : *linked_) {
    if (handle == linked) return operation;
  }
  std::shared_ptr<FilesystemProvider> source = linked ? filesystem_provider_for(*linked) : source_;
  if (!source) source = source_;
  auto begun = source->begin_operation(linked);
  if (!begun) return std::unexpected(std::move(begun.error()));
  linked_->emplace_back(linked, *begun);
  return *begun;
}

// Finishes its own work first, then the children in the order they were begun. A failure does not
// stop the rest, and the earliest error is returned: if the first and second child both fail, the
// caller gets the first one's.
FsResult<void> FilesystemOperation::apply_fs_operations() {
  // Held to the end: parent before child, never the other way round.
  std::lock_guard lock(linked_mu_);
  if (!linked_) return std::unexpected(already_finalized());
  FsResult<void> kept = finish_own();
  for (auto& [handle, operation] : *linked_) {
    FsResult<void> child = operation->apply_fs_operations();
    if (!child && kept) kept = std::move(child);
  }
  // Done after a failure too, so a second apply gets "Operation already finalized" instead of
  // repeating the work.
  linked_.reset();
  return kept;
}

// Waits while an apply is running, because that holds the same lock to its end. True says that the
// apply has ended, not that it succeeded.
bool FilesystemOperation::finished() const {
  std::lock_guard lock(linked_mu_);
  return !linked_.has_value();
}

FsResult<void> FilesystemOperation::finish_own() { return {}; }

// Goes from the cheapest test to the dearest: size, recorded time, link text, content. With a node
// size of 120 and 100 bytes on disk the answer is SizeChanged and nothing is read.
std::expected<ModificationState, es::RealizeError> FilesystemOperation::check_file_modification(
    std::uint64_t local_mtime, std::uint64_t local_size, const Repository& repository,
    const StateNode& node, const SharedPath& path, bool force) const {
  if (local_size != node.size) return ModificationState::SizeChanged;
  // The filesystem diff forces the check when the recorded time may speak for another state than
  // the target's.
  if (!force) {
    auto recorded = recorded_file_mtime(repository, path.display());
    if (recorded && *recorded == local_mtime) return ModificationState::Unchanged;
  }
  if (!repository.worktree.empty()) {
    // Three outcomes: an empty result leaves the decision to the content comparison, a failed one
    // means Unreadable, and otherwise the bool says whether the link matches.
    if (auto link = link_matches_node(repository.worktree / std::string(path.display()), node)) {
      if (!*link) return ModificationState::Unreadable;
      return **link ? ModificationState::SameContent : ModificationState::ContentChanged;
    }
  }
  return check_file_content(local_size, repository, node, path);
}

std::expected<ModificationState, es::RealizeError> FilesystemOperation::check_file_content(
    std::uint64_t local_size, const Repository& repository, const StateNode& node,
    const SharedPath& path) const {
  if (local_size != node.size) return ModificationState::SizeChanged;
  const std::optional<std::filesystem::path> root =
      repository.worktree.empty() ? std::nullopt
                                  : std::optional<std::filesystem::path>(repository.worktree);
  storage::ReadContext context =
      state_read_context(repository, state_block_read_options(repository));
  auto compared = storage::compare_node_with_file(context, root, local_size, node.size,
                                                  node_address(node), std::string(path.display()));
  if (!compared) {
    return std::unexpected(es::RealizeError::with_context(std::move(compared.error()),
                                                          "Failed to check file modification"));
  }
  switch (*compared) {
    case storage::FileComparison::Same:
      return ModificationState::SameContent;
    case storage::FileComparison::Different:
      return ModificationState::ContentChanged;
    // A comparison that ran but failed ends as Unreadable, not as an error; the filesystem diff
    // then reports the file as changed.
    case storage::FileComparison::Failed:
      break;
  }
  return ModificationState::Unreadable;
}

// The answer does not depend on the repository. The returned pointer keeps the provider alive even
// if another is installed meanwhile.
std::shared_ptr<FilesystemProvider> filesystem_provider_for(const Repository&) {
  std::lock_guard lock(provider_mu);
  return installed_provider ? installed_provider : working_tree_provider();
}

void set_filesystem_provider(std::shared_ptr<FilesystemProvider> provider) {
  std::lock_guard lock(provider_mu);
  installed_provider = std::move(provider);
}

es::RealizeError fs_operation_error(FilesystemError error, std::source_location site) {
  return es::RealizeError::with_context(std::move(error),
                                        "Failed during internal filesystem operation", site);
}

// Outside a call there is nothing to silence. Expired entries are dropped on each addition, which
// keeps the list from growing with finished calls.
void suppress_realize_error_log() {
  auto call = current_execution_context();
  if (!call) return;
  std::lock_guard lock(suppressed_mu);
  std::erase_if(suppressed_calls, [](const auto& weak) { return weak.expired(); });
  suppressed_calls.push_back(call);
}

bool realize_error_log_suppressed() {
  auto call = current_execution_context();
  if (!call) return false;
  std::lock_guard lock(suppressed_mu);
  return std::any_of(suppressed_calls.begin(), suppressed_calls.end(), [&](const auto& weak) {
    // Neither side orders before the other exactly when both share one owner, so entries are
    // matched by ownership, not by address.
    return !weak.owner_before(call) && !call.owner_before(weak) && !weak.expired();
  });
}

void log_error_text(const es::TracedError& error) {
  if (realize_error_log_suppressed()) return;
  // Tested before to_string, so the text is not built when nobody would log it.
  if (!base::log_level_enabled(base::kLogError)) return;
  base::vorn_log(base::kLogError, "vorn_revision::error", error.to_string());
}

}  // namespace vorn::revision
