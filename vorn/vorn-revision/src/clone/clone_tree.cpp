#include "vorn-revision/clone/clone_tree.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"

#include "tree_walk_errors.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/temp_beside.hpp"
#include "vorn-revision/dependency/dependency_blob.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"
#include "vorn-revision/util/path/path_utils.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace fs = std::filesystem;
using es::RealizeError;

namespace {

using tree_walk::failure;
constexpr std::string_view kTarget = tree_walk::kLogTarget;
using tree_walk::Void;
using tree_walk::wrap;

// A folder the walk writes into: made when missing, refused when something other than a
// real folder stands there (a link would lead the writes out of the tree).
Void ensure_folder(const FilesystemOperation& operation, const fs::path& at,
                   std::string_view shown) {
  auto own = io::io_link_metadata(at);
  if (own) {
    if (own->is_dir()) return {};
    return std::unexpected(failure(fmt::format("Failed to create directory {}: {} stands there",
                                               shown, own->is_symlink() ? "a link" : "a file")));
  }
  if (auto made = operation.create_directory(at); !made) {
    return std::unexpected(
        wrap(std::move(made.error()), fmt::format("Failed to create directory {}", shown)));
  }
  return {};
}

// Removes the temporaries an interrupted writer left in `folder` (files only, never links).
void remove_stale_temps(const fs::path& folder) {
  auto listing = io::io_read_dir(folder);
  if (!listing) return;
  while (auto item = listing->next()) {
    if (!*item) return;
    if ((*item)->kind == io::FileKind::File && io::is_temp_beside_name((*item)->name)) {
      (void)io::io_remove_file(folder / (*item)->name);
    }
  }
}

struct Frame {
  SharedRepository repository;
  SharedState state;
  std::uint32_t id = 0;
  SharedPath path;  // below the request's folder
  std::optional<ChildCursor> cursor;
};

struct FileWork {
  SharedRepository repository;
  StateNode node;
  fs::path absolute;
  SharedPath path;  // the repository path, for the recorded time
};

bool call_forces() {
  auto ctx = current_execution_context();
  return ctx && ctx->globals.force != 0;
}

// One file of the tree: kept when it already holds the node, else written.
Void clone_file(const FilesystemOperation& operation, const FileWork& work, CloneCounters& counters,
                FileMtimeQueue& records, bool force) {
  const std::string shown = work.absolute.string();
  auto own = io::io_link_metadata(work.absolute);
  if (!own && own.error().kind() != io::IoErrorKind::NotFound) {
    return std::unexpected(
        wrap(std::move(own.error()), fmt::format("Failed to clone file {}", shown)));
  }
  if (own) {
    bool identical = false;
    if (own->is_file() && !work.node.is_symlink()) {
      auto compared = operation.check_file_modification(
          static_cast<std::uint64_t>(std::max<std::int64_t>(own->modified_ns, 0) / 1'000'000),
          own->len, *work.repository, work.node, work.path, force);
      identical = compared && (*compared == ModificationState::Unchanged ||
                               *compared == ModificationState::SameContent);
    } else if (own->is_symlink() && work.node.is_symlink()) {
      auto compared = operation.check_file_modification(0, own->len, *work.repository, work.node,
                                                        work.path, true);
      identical = compared && *compared == ModificationState::SameContent;
    }
    if (identical) {
      counters.file_retain.fetch_add(1);
      counters.file_complete.fetch_add(1);
      records.push(FileMtimeRecord{
          file_mtime_key_of(*work.repository, work.path.display()),
          static_cast<std::uint64_t>(std::max<std::int64_t>(own->modified_ns, 0) / 1'000'000)});
      return {};
    }
    if (!force) {
      base::vorn_log(base::kLogError, kTarget,
                     fmt::format("File already exist in file system and not identical {}", shown));
      return std::unexpected(failure(fmt::format("File already exist in file system: {}", shown)));
    }
    base::RetryBackoff backoff = delete_retry_policy();
    const facilities::runtime::CancellationToken never;
    while (!delete_path(work.absolute)) {
      if (!base::backoff_wait(backoff, facilities::runtime::system_clock(), 0, never)) {
        return std::unexpected(
            failure(fmt::format("Failed to force delete existing file {}", shown)));
      }
    }
    counters.file_replace.fetch_add(1);
  }
  RealizeProgress progress;
  auto written = realize_file_at(operation, work.node, work.absolute, *work.repository, progress,
                                 work.path.display());
  if (!written) {
    return std::unexpected(
        wrap(std::move(written.error()), fmt::format("Failed to clone file {}", shown)));
  }
  counters.bytes_transferred.fetch_add(work.node.size);
  counters.file_complete.fetch_add(1);
  records.push(
      FileMtimeRecord{file_mtime_key_of(*work.repository, work.path.display()), written->mtime});
  return {};
}

// The file writes of one walk, at most kCloneFileTasks at once. The first failure wins; no
// write starts after it.
class FileTasks {
 public:
  FileTasks(const FilesystemOperation& operation, CloneCounters& counters, FileMtimeQueue& records)
      : operation_(operation), counters_(counters), records_(records), force_(call_forces()) {}
  FileTasks(const FileTasks&) = delete;
  FileTasks& operator=(const FileTasks&) = delete;
  ~FileTasks() { drain(); }

  bool failed() const { return first_.has_value(); }

  void submit(FileWork work) {
    counters_.file_count.fetch_add(1);
    counters_.bytes_total.fetch_add(work.node.size);
    while (tasks_.size() >= kCloneFileTasks && !first_) {
      if (auto done = tasks_.join_next()) take(std::move(*done));
    }
    if (first_) return;
    tasks_.spawn([this, work = std::move(work)]() {
      return clone_file(operation_, work, counters_, records_, force_);
    });
    while (auto done = tasks_.try_join_next()) take(std::move(*done));
  }

  // Waits for every write: the walk's own failure first, else the first write's.
  Void finish(Void walked) {
    drain();
    if (!walked) return walked;
    if (first_) return std::unexpected(std::move(*first_));
    return {};
  }

 private:
  void drain() {
    while (auto done = tasks_.join_next()) take(std::move(*done));
  }
  void take(std::expected<Void, facilities::runtime::JoinError> done) {
    if (!done) {
      if (!first_) first_ = recursion_task_failed(done.error());
    } else if (!*done && !first_) {
      first_ = std::move(done->error());
    }
  }

  const FilesystemOperation& operation_;
  CloneCounters& counters_;
  FileMtimeQueue& records_;
  const bool force_;
  base::TaskSet<Void> tasks_;
  std::optional<RealizeError> first_;
};

// Makes every folder of `relative` below `root`, one level at a time, so a link standing for
// any of them is refused instead of written through.
Void ensure_folders(const FilesystemOperation& operation, const fs::path& root,
                    std::string_view relative) {
  fs::path at = root;
  std::size_t from = 0;
  while (from < relative.size()) {
    std::size_t slash = relative.find('/', from);
    if (slash == std::string_view::npos) slash = relative.size();
    at /= std::string(relative.substr(from, slash - from));
    if (auto made = ensure_folder(operation, at, relative.substr(0, slash)); !made) return made;
    from = slash + 1;
  }
  return {};
}

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

Void write_clone_file(const FilesystemOperation& operation, const SharedRepository& repository,
                      const StateNode& node, const fs::path& absolute, const SharedPath& path,
                      CloneCounters& counters, FileMtimeQueue& records, bool force) {
  return clone_file(operation, FileWork{repository, node, absolute, path}, counters, records,
                    force);
}

Void ensure_clone_folder(const FilesystemOperation& operation, const fs::path& at,
                         std::string_view shown) {
  return ensure_folder(operation, at, shown);
}

Void write_clone_tree(const LinkTreeRequest& request, CloneCounters& counters,
                      FileMtimeQueue& records, bool clear_stale_temps) {
  const FilesystemOperation& operation = *request.operation;
  if (auto made = ensure_folder(operation, request.folder, request.folder.string()); !made) {
    return made;
  }
  auto start = es::with_context<RealizeError>(
      load_state_node(*request.state, *request.linked, request.first_child),
      "Failed to deserialize revision state node block");
  if (!start) return std::unexpected(std::move(start.error()));

  FileTasks files(operation, counters, records);
  std::vector<Frame> stack;
  auto push = [&](SharedRepository repository, SharedState state, std::uint32_t id,
                  const StateNode& node, SharedPath path) -> Void {
    auto cursor = es::with_context<RealizeError>(ChildCursor::first(*state, *repository, id, node),
                                                 "Invalid node hierarchy in clone walk");
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    if (clear_stale_temps) remove_stale_temps(request.folder / std::string(path.display()));
    stack.push_back(
        Frame{std::move(repository), std::move(state), id, std::move(path), std::move(*cursor)});
    return {};
  };
  auto walk = [&]() -> Void {
    if (auto pushed =
            push(request.linked, request.state, request.first_child, *start, SharedPath());
        !pushed) {
      return pushed;
    }
    while (!stack.empty() && !files.failed()) {
      Frame& top = stack.back();
      auto next = top.cursor->next();
      if (!next) {
        return std::unexpected(
            es::with_context<RealizeError>(std::move(next), "Invalid node hierarchy in clone walk")
                .error());
      }
      if (!*next) {
        stack.pop_back();
        continue;
      }
      const auto [child_id, child] = **next;
      auto name = es::with_context<RealizeError>(
          resolve_node_name(*top.state, *top.repository, child_id), "Failed to get node name");
      if (!name) return std::unexpected(std::move(name.error()));
      const bool at_top = top.path.empty() && request.path.empty();
      if (!is_valid_node_name(*name, at_top)) {
        return std::unexpected(
            failure(fmt::format("Invalid node name in clone walk: {:?} below {:?}", *name,
                                std::string(top.path.display()))));
      }
      const SharedPath path = top.path.join(*name);
      const SharedPath repository_path = request.path.join(std::string(path.display()));
      if (repository_path.display().size() > kMaxClonePathBytes) {
        return std::unexpected(wrap(
            es::StateError::make(es::kinds::InvalidNodeHierarchy{child_id, top.id, child.parent}),
            "Invalid node hierarchy in clone walk"));
      }
      const fs::path absolute = request.folder / std::string(path.display());
      const bool is_folder = !(child.flags & (node_flags::File | node_flags::Link));
      if (check_path_not_ignored(top.repository->filters.get(), repository_path, is_folder,
                                 kScanViewFilter)) {
        continue;  // outside the view (reported to the call)
      }
      if (child.is_link()) {
        auto opened = open_link_state(top.repository, top.state, LinkTarget::of(child));
        if (auto made = ensure_folder(operation, absolute, repository_path.display()); !made) {
          return made;
        }
        if (!opened) {
          // A link whose repository cannot be reached leaves its folder empty.
          base::vorn_log(base::kLogWarn, kTarget,
                         fmt::format("Failed to resolve link {}: {}", repository_path.display(),
                                     opened.error().to_string()));
          continue;
        }
        const std::uint32_t target = LinkTarget::of(child).node;
        auto node = es::with_context<RealizeError>(
            load_state_node(*opened->state, *opened->repository, target),
            "Failed to deserialize revision state node block");
        if (!node) return std::unexpected(std::move(node.error()));
        if (auto pushed = push(opened->repository, opened->state, target, *node, path); !pushed) {
          return pushed;
        }
        continue;
      }
      if (child.flags & node_flags::File) {
        files.submit(FileWork{top.repository, child, absolute, repository_path});
        continue;
      }
      if (auto made = ensure_folder(operation, absolute, repository_path.display()); !made) {
        return made;
      }
      if (child.child != 0 && child.child != kNoNode) {
        if (auto pushed = push(top.repository, top.state, child_id, child, path); !pushed) {
          return pushed;
        }
      }
    }
    return {};
  };
  return files.finish(walk());
}

Void write_clone_root_files(const LinkTreeRequest& request, const CloneRootFiles& roots,
                            CloneCounters& counters, FileMtimeQueue& records,
                            bool clear_stale_temps) {
  const FilesystemOperation& operation = *request.operation;
  const RevisionState& state = *request.state;
  const Repository& repository = *request.linked;
  emit_context_event(
      "dependencyResolveBegin",
      facilities::json::dump_lossy(nlohmann::json{{"rootCount", roots.paths.size()}}));

  // A node's path as the state spells it (the roots are found case-insensitively), refused
  // when any of its names could lead out of the working tree.
  auto path_of = [&](std::uint32_t node) -> std::optional<SharedPath> {
    auto text = resolve_node_path(state, repository, node);
    if (!text || text->empty() || text->size() > kMaxClonePathBytes ||
        !is_valid_repository_path(*text)) {
      return std::nullopt;
    }
    return SharedPath::from_str(*text);
  };
  struct Item {
    std::uint32_t node = kNoNode;
    SharedPath path;
    std::uint32_t depth = 0;
    bool follow = false;
  };
  std::deque<Item> items;
  std::unordered_set<std::uint32_t> visited;
  for (const std::string& root : roots.paths) {
    if (!is_valid_repository_path(root)) {
      return std::unexpected(failure(fmt::format("Invalid path: {}", root)));
    }
    auto found = resolve_state_path(root, state, repository);
    if (!found) {
      return std::unexpected(
          wrap(std::move(found.error()), fmt::format("Root file not found: {}", root)));
    }
    // A node of a linked state is not a node of this one.
    if (found->node == 0 || found->node == kNoNode || found->state != state_address(state)) {
      return std::unexpected(failure(fmt::format("Root file not found: {}", root)));
    }
    auto path = path_of(found->node);
    if (!path) return std::unexpected(failure(fmt::format("Root file not found: {}", root)));
    if (auto made = ensure_folders(operation, request.folder, parent_of(path->display())); !made) {
      return std::unexpected(wrap(std::move(made.error()), "Failed to root path parent directory"));
    }
    // A root named twice (or in two spellings) is written once.
    if (visited.insert(found->node).second) items.push_back(Item{found->node, *path, 0, true});
  }

  std::set<fs::path> cleared;  // folders whose stale temporaries are gone
  FileTasks files(operation, counters, records);
  auto walk = [&]() -> Void {
    while (!items.empty() && !files.failed()) {
      Item item = std::move(items.front());
      items.pop_front();
      auto node = es::with_context<RealizeError>(load_state_node(state, repository, item.node),
                                                 "Failed to deserialize revision state node block");
      if (!node) return std::unexpected(std::move(node.error()));
      const bool is_folder = !(node->flags & (node_flags::File | node_flags::Link));
      const bool excluded =
          check_path_not_ignored(repository.filters.get(), item.path, is_folder, kScanViewFilter);
      // Only files are written; an excluded target, a folder or a link still leads on.
      if (!excluded && (node->flags & node_flags::File) && !node->is_link()) {
        const fs::path absolute = request.folder / std::string(item.path.display());
        if (clear_stale_temps && cleared.insert(absolute.parent_path()).second) {
          remove_stale_temps(absolute.parent_path());
        }
        files.submit(FileWork{request.linked, *node, absolute, item.path});
      }
      if (!item.follow || (roots.depth_limit != 0 && item.depth >= roots.depth_limit)) continue;
      // A list that cannot be read counts as no list.
      auto entries = load_file_dependencies(state, repository, item.node);
      if (!entries) continue;
      for (const DependencyEntry& entry : *entries) {
        if (!dependency_entry_has_tag(entry, roots.tags)) continue;
        if (!visited.insert(entry.node).second) continue;
        auto target = path_of(entry.node);
        if (!target) continue;
        emit_context_event("dependencyResolveItem",
                           facilities::json::dump_lossy(
                               nlohmann::json{{"source", std::string(item.path.display())},
                                              {"target", std::string(target->display())},
                                              {"tags", entry.tags}}));
        if (auto made = ensure_folders(operation, request.folder, parent_of(target->display()));
            !made) {
          return std::unexpected(wrap(std::move(made.error()), "Creating parent directory"));
        }
        items.push_back(Item{entry.node, *target, item.depth + 1, roots.recursive});
      }
    }
    return {};
  };
  Void walked = walk();
  emit_context_event(
      "dependencyResolveEnd",
      facilities::json::dump_lossy(nlohmann::json{{"resolvedCount", visited.size()}}));
  return files.finish(std::move(walked));
}

}  // namespace vorn::revision
