#include "vorn-revision/file/reset_walk.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/task_set.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/reset_path.hpp"
#include "vorn-revision/fs/filesystem_provider.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"
#include "vorn-revision/util/path/path_utils.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace rt = facilities::runtime;
using es::StateError;

namespace {

using Void = std::expected<void, StateError>;

constexpr std::size_t kMaxFilePermits = 10'000;
constexpr std::size_t kMinFilePermits = 100;
// The most queued file jobs one task of the consumer takes.
constexpr std::size_t kFilesPerTask = 32;

template <class T, class E>
std::expected<T, StateError> context(std::expected<T, E>&& r, const char* message,
                                     std::source_location site = std::source_location::current()) {
  return es::with_context<StateError>(std::move(r), message, site);
}

StateError message_error(std::string message,
                         std::source_location site = std::source_location::current()) {
  return StateError::from_string(std::move(message), site);
}

template <class E>
StateError wrap(E error, const char* message,
                std::source_location site = std::source_location::current()) {
  return context(std::expected<void, E>(std::unexpected(std::move(error))), message, site).error();
}

StateError no_worktree(std::source_location site = std::source_location::current()) {
  return StateError::make(
      es::kinds::InvalidArguments{"repository context has no working-tree path"}, site);
}

bool ignore_filters_off() {
  auto ctx = current_execution_context();
  return ctx && ctx->skip_ignore_filter;
}

bool call_forces() {
  auto ctx = current_execution_context();
  return ctx && ctx->globals.force != 0;
}

bool is_repository_folder_name(std::string_view name) { return name == ".vorn" || name == ".hvc"; }

// Whether a folder above `path` (below the working-tree root), or the entry itself when
// `self` is set, is a link on disk: going there would leave the working tree.
bool reached_through_link(const Repository& repository, std::string_view path, bool self) {
  std::filesystem::path at = repository.worktree;
  std::size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    if (last && !self) return false;
    at /= std::string(path.substr(start, last ? std::string_view::npos : slash - start));
    auto own = io::io_link_metadata(at);
    if (!own) return false;  // nothing there: nothing to reach through
    if (own->is_symlink()) return true;
    if (last) return false;
    start = slash + 1;
  }
  return false;
}

std::optional<std::filesystem::path> absolute_path(const Repository& repository,
                                                   const SharedPath& path) {
  if (repository.worktree.empty()) return std::nullopt;
  return repository.worktree / std::string(path.display());
}

// A folder of one walk: where its children come from and the names seen so far. The
// handles its children are reset with are made once for the folder, not once per child, and
// the blocks last read for names and marks are kept: the children of a folder mostly share
// their blocks.
struct Frame {
  ResetWalkShared here;
  SharedPath path;
  std::uint32_t id = 0;
  bool root = false;  // the repository's own root: its repository folder is no child
  std::optional<ChildCursor> cursor;
  std::vector<std::string> names;
  NodeBlockCache name_block;
  NodeBlockCache mark_block;
};

// What one node asks of the walk after its own steps.
struct Descend {
  SharedRepository repository;
  SharedState target;
  SharedState tracking;
  StateNode node;
  std::uint32_t id = 0;
};

// The node's record in the tracking state, when that state holds the same node at `id`
// (the same parent and name). A reset to another revision has other ids: then the marks are
// found by path.
// `cache` (may be null) keeps the block last read there.
std::expected<std::optional<std::pair<std::uint32_t, StateNode>>, StateError> tracking_node(
    const ResetWalkShared& s, const SharedPath& path, const StateNode& node, std::uint32_t id,
    NodeBlockCache* cache) {
  using Out = std::optional<std::pair<std::uint32_t, StateNode>>;
  const std::uint32_t index = node_block_index(id);
  const NodeBlock* held =
      cache && cache->block && cache->index == index ? cache->block.get() : nullptr;
  if (!held && index < state_node_block_count(*s.tracking)) {
    auto block = ensure_state_block_loaded(*s.tracking, *s.repository, index);
    if (!block) return std::unexpected(wrap(std::move(block.error()), "Failed to get node block"));
    held = block->get();
    if (cache) *cache = NodeBlockCache{index, std::move(*block)};
  }
  if (held) {
    StateNode record = read_node_record(*held, node_slot(id));
    if (record.parent == node.parent && record.name_hash == node.name_hash &&
        (record.flags & (node_flags::File | node_flags::Link)) ==
            (node.flags & (node_flags::File | node_flags::Link))) {
      return Out(std::pair{id, record});
    }
  }
  if (s.target == s.tracking) return Out();
  auto found = resolve_state_path(path.display(), *s.tracking, *s.repository);
  if (!found || found->node == kNoNode || found->repository_id != s.repository->repository_id) {
    return Out();
  }
  auto record = load_state_node(*s.tracking, *s.repository, found->node);
  if (!record) return Out();
  return Out(std::pair{found->node, *record});
}

// The steps of one node before anything below it: ignore test, tracking marks, then the file
// job or what to descend into.
// `stored_name`: `name` was read from `s.target` for `id`. `held` (may be null): where a
// file job goes instead of the channel, for the caller to send.
std::expected<std::optional<Descend>, StateError> reset_node_steps(
    const ResetWalkShared& s, std::string_view name, const SharedPath& path, const StateNode& node,
    std::uint32_t id, NodeBlockCache* mark_block = nullptr, bool stored_name = false,
    std::vector<FileResetJob>* held = nullptr) {
  using Out = std::optional<Descend>;
  if (!ignore_filters_off() &&
      check_path_not_ignored(s.repository->filters.get(), path, node.is_directory(),
                             kScanIgnoreFilter | kScanViewFilter)) {
    return Out();
  }
  auto marks = tracking_node(s, path, node, id, mark_block);
  if (!marks) return std::unexpected(std::move(marks.error()));
  std::optional<StateNode> tracked;
  if (*marks) {
    const auto& [tracking_id, record] = **marks;
    tracked = record;
    if (record.flags & node_flags::Staged) {
      return std::unexpected(message_error("Failed to reset staged node"));
    }
    if (record.flags & node_flags::Dirty) {
      auto cleared = context(clear_stale_dirty(s.tracking, s.repository, tracking_id),
                             "Failed to check dirty children");
      if (!cleared) return std::unexpected(std::move(cleared.error()));
    }
  }

  if (node.is_link()) {
    if (s.no_descend) return Out();
    const LinkTarget link = LinkTarget::of(node);
    SharedRepository linked = open_linked_repository(s.repository, link.repository);
    auto linked_target =
        context(read_state_data(state_content_address(link.state_address), *linked),
                "Failed to deserialize revision state");
    if (!linked_target) return std::unexpected(std::move(linked_target.error()));
    SharedState linked_tracking = *linked_target;
    if (tracked && tracked->is_link()) {
      const LinkTarget pin = LinkTarget::of(*tracked);
      if (pin.repository == link.repository && pin.state_address != link.state_address) {
        auto read = context(read_state_data(state_content_address(pin.state_address), *linked),
                            "Failed to deserialize revision state");
        if (!read) return std::unexpected(std::move(read.error()));
        linked_tracking = *read;
      }
    }
    s.counters->directory_count.fetch_add(1);
    auto start = context(load_state_node(**linked_target, *linked, link.node),
                         "Failed to deserialize revision state");
    if (!start) return std::unexpected(std::move(start.error()));
    return Out(Descend{linked, *linked_target, linked_tracking, *start, link.node});
  }
  if (node.flags & node_flags::File) {
    FileResetJob job{std::string(name), s.repository, s.target, path, node, id, stored_name};
    if (held) {
      held->push_back(std::move(job));
      return Out();
    }
    if (!s.files.send(std::move(job))) {
      return std::unexpected(message_error("File consumer dropped"));
    }
    return Out();
  }
  if (s.no_descend) return Out();
  s.counters->directory_count.fetch_add(1);
  return Out(Descend{s.repository, s.target, s.tracking, node, id});
}

// An empty folder node: the folder is made (a file in its place stays; a link there fails).
Void make_empty_folder(const Repository& repository, const SharedPath& path) {
  if (path.empty()) return {};
  auto at = absolute_path(repository, path);
  if (!at) return std::unexpected(no_worktree());
  if (reached_through_link(repository, path.display(), false)) {
    return std::unexpected(message_error(
        fmt::format("Failed to create directory {}: a folder above it is a link", path.display())));
  }
  auto made = io::io_create_dir_all(*at);
  if (made || made.error().kind() == io::IoErrorKind::AlreadyExists) return {};
  auto own = io::io_link_metadata(*at);
  if (own && own->is_dir()) return {};
  return std::unexpected(wrap(std::move(made.error()), "Failed to create directory"));
}

// Removes the entries of a folder that none of its children names.
Void purge_folder(const Frame& frame, ResetCounters& counters) {
  const Repository& repository = *frame.here.repository;
  auto at = absolute_path(repository, frame.path);
  if (!at) return std::unexpected(no_worktree());
  // A folder that is a link on disk, or lies behind one, belongs to someone else.
  if (reached_through_link(repository, frame.path.display(), true)) return {};
  auto own = io::io_link_metadata(*at);
  if (!own || !own->is_dir()) return {};
  auto listing = io::io_read_dir(*at);
  if (!listing) {
    return std::unexpected(
        wrap(std::move(listing.error()),
             fmt::format("Failed to list directory files in {}", frame.path.display()).c_str()));
  }
  const bool filters_off = ignore_filters_off();
  const std::unordered_set<std::string_view> kept(frame.names.begin(), frame.names.end());
  while (auto item = listing->next()) {
    if (!*item) {
      return std::unexpected(
          wrap(std::move(item->error()),
               fmt::format("Failed to list directory files in {}", frame.path.display()).c_str()));
    }
    const io::IoDirEntry& entry = **item;
    if (entry.error || entry.kind == io::FileKind::Other) continue;
    if (is_repository_folder_name(entry.name)) continue;
    const SharedPath path = frame.path.join(entry.name);
    if (!filters_off && check_path_not_ignored(repository.filters.get(), path,
                                               entry.kind == io::FileKind::Directory,
                                               kScanIgnoreFilter | kScanViewFilter)) {
      continue;
    }
    if (kept.contains(entry.name)) continue;
    counters.purged_count.fetch_add(1);
    if (auto removed = delete_entry(*at / entry.name); !removed) {
      return std::unexpected(wrap(std::move(removed.error()), "Failed to remove invalid node"));
    }
  }
  return {};
}

// The walk proper, from one folder node down, on an explicit stack.
Void walk_from(const ResetWalkShared& shared, Descend start, const SharedPath& start_path,
               bool start_is_root) {
  std::vector<Frame> stack;
  auto push = [&](Descend d, const SharedPath& path, bool root) -> Void {
    if (d.node.child == 0 || d.node.child == kNoNode) {
      if (root) return {};
      return make_empty_folder(*d.repository, path);
    }
    auto cursor = ChildCursor::first(*d.target, *d.repository, d.id, d.node);
    if (!cursor) {
      return std::unexpected(
          wrap(std::move(cursor.error()), "Invalid node hierarchy in reset walk"));
    }
    ResetWalkShared here{std::move(d.repository), std::move(d.target), std::move(d.tracking),
                         shared.counters,         shared.files,        shared.purge,
                         shared.no_descend};
    stack.push_back(Frame{std::move(here), path, d.id, root, std::move(*cursor), {}, {}, {}});
    return {};
  };
  // File jobs go to the consumer a run at a time: sent one by one, each woke the waiting
  // consumer (a kernel call on the walk's thread, which bounds the reset) for a task of one
  // file. A folder's jobs go once it is done, and a run's once it is full.
  std::vector<FileResetJob> held;
  auto send_held = [&]() -> Void {
    for (FileResetJob& job : held) {
      if (!shared.files.send(std::move(job))) {
        held.clear();
        return std::unexpected(message_error("File consumer dropped"));
      }
    }
    held.clear();
    return {};
  };
  if (auto pushed = push(std::move(start), start_path, start_is_root); !pushed) return pushed;

  while (!stack.empty()) {
    if (call_cancelled()) return std::unexpected(message_error(std::string(kCallCancelledText)));
    Frame& top = stack.back();
    auto next = top.cursor->next();
    if (!next) {
      const char* what = next.error().kind() == es::Kind::InvalidNodeHierarchy
                             ? "Invalid node hierarchy in reset walk"
                             : "Failed deserializing state node block";
      return std::unexpected(wrap(std::move(next.error()), what));
    }
    if (!*next) {
      Frame done = std::move(stack.back());
      stack.pop_back();
      if (auto sent = send_held(); !sent) return sent;
      if (shared.purge) {
        if (auto purged = purge_folder(done, *shared.counters); !purged) return purged;
      }
      continue;
    }
    const auto [child_id, child] = **next;
    const ResetWalkShared& here = top.here;
    auto name = context(resolve_node_name(*here.target, *here.repository, top.name_block, child_id),
                        "Failed to get node name");
    if (!name) return std::unexpected(std::move(name.error()));
    if (!is_valid_node_name(*name, top.root)) {
      return std::unexpected(
          message_error(fmt::format("Invalid node name in reset walk: {:?} below {:?}", *name,
                                    std::string(top.path.display()))));
    }
    const SharedPath path = top.path.join(*name);
    if (path.display().size() > kMaxResetPathBytes) {
      return std::unexpected(
          wrap(StateError::make(es::kinds::InvalidNodeHierarchy{child_id, top.id, child.parent}),
               "Invalid node hierarchy in reset walk"));
    }
    top.names.push_back(std::move(*name));
    auto step = reset_node_steps(here, top.names.back(), path, child, child_id, &top.mark_block,
                                 true, &held);
    if (!step) return std::unexpected(std::move(step.error()));
    if (held.size() >= kFilesPerTask) {
      if (auto sent = send_held(); !sent) return sent;
    }
    if (*step) {
      if (auto pushed = push(std::move(**step), path, false); !pushed) return pushed;
    }
  }
  return {};
}

}  // namespace

void emit_file_reset_file(std::string_view path, std::string_view action,
                          const SharedPath* from_path) {
  nlohmann::ordered_json event{{"path", std::string(path)}, {"action", std::string(action)}};
  // The record takes a text: an action without a source sends "" (never null).
  event["fromPath"] = from_path ? std::string(from_path->display()) : std::string();
  emit_context_event("fileResetFile", facilities::json::dump_lossy(event));
}

Void reset_walk(const ResetWalkShared& shared, const SharedPath& path, const StateNode& node,
                std::uint32_t id) {
  return walk_from(shared, Descend{shared.repository, shared.target, shared.tracking, node, id},
                   path, path.empty());
}

Void reset_staged_node(const ResetWalkShared& shared, std::string_view name, const SharedPath& path,
                       const StateNode& node, std::uint32_t id) {
  auto step = reset_node_steps(shared, name, path, node, id);
  if (!step) return std::unexpected(std::move(step.error()));
  if (!*step) return {};
  ResetWalkShared below = shared;
  below.repository = (*step)->repository;
  below.target = (*step)->target;
  below.tracking = (*step)->tracking;
  return walk_from(below, std::move(**step), path, false);
}

Void remove_reset_path(const SharedRepository& repository, ResetCounters& counters,
                       const SharedPath& path) {
  counters.removed_count.fetch_add(1);
  emit_file_reset_file(path.display(), "delete");
  auto at = working_tree_path(*repository, path);
  if (!at) return std::unexpected(std::move(at.error()));
  if (path.empty() || reached_through_link(*repository, path.display(), false)) {
    return std::unexpected(message_error(
        fmt::format("Failed to remove path {}: it lies outside the working tree", path.display())));
  }
  auto own = io::io_link_metadata(at->first);
  if (!own) {
    if (own.error().kind() == io::IoErrorKind::NotFound) return {};
    return std::unexpected(wrap(std::move(own.error()), "Failed to remove path"));
  }
  if (auto removed = delete_path_tree(at->first); !removed) {
    return std::unexpected(wrap(std::move(removed.error()), "Failed to remove path"));
  }
  return {};
}

Void restore_path(FileResetJob job, ResetCounters& counters, FileMtimeQueue& records,
                  bool folders_checked, const std::shared_ptr<FilesystemOperation>* operation_in) {
  counters.file_tasks.fetch_add(1);
  struct Running {
    ResetCounters& counters;
    ~Running() { counters.file_tasks.fetch_sub(1); }
  } running{counters};

  const Repository& repository = *job.repository;
  auto at = working_tree_path(repository, job.path);
  if (!at) return std::unexpected(std::move(at.error()));
  const std::filesystem::path& absolute = at->first;
  // Reading through a link writes nothing; every write below looks again right before it
  // when this look was left to the file before it in the same folder.
  auto behind_link = [&]() -> Void {
    if (!reached_through_link(repository, job.path.display(), false)) return {};
    return std::unexpected(message_error(
        fmt::format("Unable to restore path to selected state: a folder above {} is a link",
                    job.path.display())));
  };
  if (!folders_checked) {
    if (auto clear = behind_link(); !clear) return clear;
  }
  FsResult<std::shared_ptr<FilesystemOperation>> operation =
      operation_in && *operation_in
          ? *operation_in
          : filesystem_provider_for(repository)->begin_operation(job.repository);
  if (!operation) {
    return std::unexpected(
        wrap(std::move(operation.error()), "Failed starting filesystem operation"));
  }

  auto own = io::io_link_metadata(absolute);
  bool rewrite = !own || call_forces();
  if (!rewrite) {
    if (own->is_dir() || own->is_symlink() != job.node.is_symlink()) {
      rewrite = true;
    } else if (own->is_file() &&
               executable_on_disk(*own) != ((job.node.mode & kModeExecutable) != 0)) {
      rewrite = true;  // the content may be the same: the execute bit is not
    } else {
      // The recorded time is never trusted here: only the content decides. A regular file
      // for a node that is no link needs no second look for a link.
      auto compared =
          own->is_file() && !job.node.is_symlink()
              ? (*operation)->check_file_content(own->len, repository, job.node, job.path)
              : (*operation)
                    ->check_file_modification(0, own->len, repository, job.node, job.path, true);
      if (!compared) {
        return std::unexpected(
            wrap(std::move(compared.error()), "Failed to check whether file changed"));
      }
      rewrite = *compared == ModificationState::SizeChanged ||
                *compared == ModificationState::ContentChanged ||
                *compared == ModificationState::Unreadable;
    }
  }

  if (rewrite) {
    if (folders_checked) {
      if (auto clear = behind_link(); !clear) return clear;
    }
    if (own && own->is_dir()) {
      if (auto removed = remove_reset_path(job.repository, counters, job.path); !removed) {
        return removed;
      }
    }
    counters.restored_count.fetch_add(1);
    emit_file_reset_file(job.path.display(), "keep");
    RealizeProgress progress;
    auto written =
        realize_file_at(**operation, job.node, absolute, repository, progress, job.path.display());
    if (!written) {
      return std::unexpected(
          wrap(std::move(written.error()), "Unable to restore path to selected state"));
    }
    records.push(
        FileMtimeRecord{file_mtime_key_of(repository, job.path.display()), written->mtime});
    return {};
  }

  // The walk's names are the stored ones: only a name the call was given may differ. Every
  // file looked its name up again, each time behind the state's lock, which the runtime's
  // workers then queued on.
  if (job.stored_name) return {};
  auto stored =
      context(resolve_node_name(*job.target, repository, job.id), "Failed to get node name");
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored == job.name) return {};
  const std::string_view text = job.path.display();
  const std::size_t slash = text.rfind('/');
  const SharedPath parent =
      slash == std::string_view::npos ? SharedPath() : SharedPath::from_str(text.substr(0, slash));
  const SharedPath renamed = parent.join(*stored);
  auto to = working_tree_path(repository, renamed);
  if (!to) return std::unexpected(std::move(to.error()));
  if (folders_checked) {
    if (auto clear = behind_link(); !clear) return clear;
  }
  counters.restored_count.fetch_add(1);
  emit_file_reset_file(renamed.display(), "move", &job.path);
  if (auto moved = io::io_rename_noreplace(absolute, to->first); !moved) {
    return std::unexpected(wrap(std::move(moved.error()), "Failed renaming file"));
  }
  return {};
}

Void reset_file_consumer(rt::Receiver<FileResetJob> jobs, std::shared_ptr<ResetCounters> counters,
                         std::shared_ptr<FileMtimeQueue> records) {
  // The consumer waits on the blocking pool, whose threads grow with what is queued: file tasks
  // there started a thread for nearly every permit (hundreds, each binding its own heap), all
  // then queuing for the I/O pool's slots. The runtime's workers run them instead, one per
  // core; the permits still bound what is queued.
  rt::TaskSet<Void> tasks(base::main_runtime_handle().workers());
  // A cancel reaches the downloads the file tasks wait on, not only the loop between files.
  tasks.cancel_with(call_cancel_token());
  std::optional<StateError> first;
  auto take = [&](std::expected<Void, rt::JoinError> done,
                  std::source_location site = std::source_location::current()) {
    std::optional<StateError> error;
    if (!done && done.error().is_cancelled() && call_cancelled()) {
      // A task the cancel came to before it started.
      error = message_error(std::string(kCallCancelledText));
    } else if (!done) {
      error = task_join_error(std::move(done.error()), "File task failed", site);
    } else if (!*done) {
      error = std::move(done->error());
    }
    if (error && !first) first = std::move(*error);
  };
  std::size_t limit = counters->file_inflight.available_permits();
  {
    // Dropped as soon as no job is taken any more: senders then see the consumer gone.
    const rt::Receiver<FileResetJob> receiver = std::move(jobs);
    while (!first) {
      auto job = receiver.recv();
      if (!job) break;
      if (call_cancelled()) {
        first = message_error(std::string(kCallCancelledText));
        break;
      }
      const std::size_t target =
          std::clamp<std::size_t>(receiver.size() + 101, kMinFilePermits, kMaxFilePermits);
      if (target > limit) {
        counters->file_inflight.add_permits(target - limit);
        limit = target;
      }
      auto permit = counters->file_inflight.acquire();
      if (!permit) {
        first = message_error("file_inflight semaphore closed unexpectedly");
        break;
      }
      // The jobs already queued go with it, up to a run: a task and a permit per file made
      // the hand-offs between the workers (their wake-ups and the task set's lock) a fifth
      // of a reset of unchanged files. Each task writes at most one file at a time.
      std::vector<FileResetJob> run;
      run.push_back(std::move(*job));
      while (run.size() < kFilesPerTask) {
        auto more = receiver.try_recv();
        if (!more) break;
        run.push_back(std::move(*more));
      }
      tasks.spawn([run = std::move(run), permit = std::move(*permit), counters,
                   records]() mutable -> Void {
        auto held = std::move(permit);
        // The jobs come in walk order, a folder's files one after another: its folders
        // are looked at for links once for the files of it in the run, and the run's files
        // of one repository share one filesystem operation (one begun per file was an
        // allocation and the provider's lock each).
        SharedRepository checked_in;
        std::string checked;
        SharedRepository operation_of;
        std::shared_ptr<FilesystemOperation> operation;
        for (FileResetJob& one : run) {
          // A dropped call resets none of the run's files still to come.
          if (call_cancelled())
            return std::unexpected(message_error(std::string(kCallCancelledText)));
          const std::string_view text = one.path.display();
          const std::size_t slash = text.rfind('/');
          const std::string_view folder =
              slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
          const bool known = checked_in == one.repository && folder == checked;
          if (!known) {
            checked_in.reset();
            checked.assign(folder);
          }
          SharedRepository in = known ? nullptr : one.repository;
          if (operation_of != one.repository) {
            operation_of = one.repository;
            auto begun = filesystem_provider_for(*one.repository)->begin_operation(one.repository);
            operation = begun ? std::move(*begun) : nullptr;  // restore_path reports a failure
          }
          if (auto restored = restore_path(std::move(one), *counters, *records, known, &operation);
              !restored) {
            return restored;
          }
          if (!known) checked_in = std::move(in);
        }
        return {};
      });
      while (auto finished = tasks.try_join_next()) take(std::move(*finished));
    }
  }
  while (auto finished = tasks.join_next()) take(std::move(*finished));
  if (first) return std::unexpected(std::move(*first));
  return {};
}

void install_file_reset_services() {
  ResetPathSteps steps;
  steps.reset_walk = [](const SharedRepository& repository, const SharedState& target,
                        const SharedState& tracking, const std::shared_ptr<ResetCounters>& counters,
                        rt::Sender<FileResetJob> files, bool purge, const SharedPath& path,
                        const StateNode& node, std::uint32_t id) {
    return reset_walk({repository, target, tracking, counters, std::move(files), purge, false},
                      path, node, id);
  };
  steps.reset_staged_node = [](std::string_view name, const SharedRepository& repository,
                               const SharedState& target, const SharedState& tracking,
                               const std::shared_ptr<ResetCounters>& counters,
                               rt::Sender<FileResetJob> files, bool purge, const SharedPath& path,
                               const StateNode& node, std::uint32_t id) {
    return reset_staged_node(
        {repository, target, tracking, counters, std::move(files), purge, false}, name, path, node,
        id);
  };
  steps.remove_working_path = [](const SharedRepository& repository,
                                 const std::shared_ptr<ResetCounters>& counters,
                                 rt::Sender<FileResetJob>, const SharedPath& path) {
    return remove_reset_path(repository, *counters, path);
  };
  ResetServices services;
  services.reset_path =
      [steps](const SharedRepository& repository, const SharedState& target,
              const SharedState& staged, const std::shared_ptr<ResetCounters>& counters,
              rt::Sender<FileResetJob> files, bool purge, bool second, const SharedPath& path) {
        return revision::reset_path(steps, repository, target, staged, counters, std::move(files),
                                    purge, second, path);
      };
  services.reset_file_consumer = reset_file_consumer;
  set_reset_services(std::move(services));
}

}  // namespace vorn::revision
