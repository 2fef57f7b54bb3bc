#include "vorn-revision/fs/filesystem_diff.hpp"

#include <map>
#include <string>

#include <fmt/format.h>

#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/diff/state_diff.hpp"
#include "vorn-revision/util/fs/symlink_node.hpp"
#include "vorn-revision/util/path/path_utils.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
using es::StateError;

namespace {

enum class DiskKind : std::uint8_t { None, File, Folder, Link };

using NamedNode = std::pair<std::uint32_t, StateNode>;

struct Walk {
  const Repository& holder;  // whose working tree the disk paths are of
  SharedRepository target_repository;
  SharedState target_state;
  const FilesystemOperation& provider;
  std::uint16_t filter;
  std::vector<NodeChange> out;
  // The state the working tree was last written from, when it is not the target: a file's
  // recorded time says its content is that state's, so it stands for the target's content
  // only where both states hold the same content at the path.
  SharedState written_state;
};

NodeChangeState target_side(const Walk& walk, const StateNode* node, std::uint32_t id) {
  NodeChangeState side{walk.target_repository, walk.target_state, {}, kNoNode, 0};
  if (node) {
    side.address = node_address(*node);
    side.node = id;
    side.flags = node->flags;
  }
  return side;
}

NodeChangeState disk_side(const Walk& walk, DiskKind kind) {
  return NodeChangeState{walk.target_repository,
                         walk.target_state,
                         {},
                         kNoNode,
                         kind == DiskKind::File ? node_flags::File : std::uint16_t{0}};
}

std::expected<DiskKind, StateError> disk_kind(const Walk& walk, const std::filesystem::path& at) {
  auto own = io::io_link_metadata(at);
  if (!own) {
    if (own.error().kind() == io::IoErrorKind::NotFound || own.error().raw_os_error() == ENOTDIR) {
      return DiskKind::None;
    }
    return std::unexpected(es::convert<StateError>(filesystem_error(std::move(own.error()))));
  }
  if (own->is_symlink()) return DiskKind::Link;
  if (own->is_dir()) return DiskKind::Folder;
  (void)walk;
  return DiskKind::File;
}

bool excluded(const Walk& walk, const SharedPath& path, bool is_directory) {
  return walk.filter != 0 && diff_path_excluded(walk.holder, path, is_directory, walk.filter);
}

// The names below a folder on disk and their own kinds.
std::expected<std::map<std::string, DiskKind>, StateError> list_disk(
    const std::filesystem::path& folder) {
  std::map<std::string, DiskKind> names;
  auto stream = io::io_read_dir(folder);
  if (!stream) return std::unexpected(es::convert<StateError>(filesystem_error(stream.error())));
  while (auto item = stream->next()) {
    if (!*item) return std::unexpected(es::convert<StateError>(filesystem_error(item->error())));
    const io::IoDirEntry& entry = **item;
    if (entry.error) {
      return std::unexpected(es::convert<StateError>(filesystem_error(*entry.error)));
    }
    DiskKind kind = DiskKind::File;
    if (entry.kind == io::FileKind::Symlink) {
      kind = DiskKind::Link;
    } else if (entry.kind == io::FileKind::Directory) {
      kind = DiskKind::Folder;
    } else if (entry.kind == io::FileKind::Other && !entry.metadata) {
      continue;  // vanished between listing and lookup
    }
    names.emplace(entry.name, kind);
  }
  return names;
}

// The children of a folder node of `state` by name.
std::expected<std::map<std::string, NamedNode>, StateError> list_nodes(const RevisionState& state,
                                                                       const Repository& repository,
                                                                       std::uint32_t folder) {
  std::map<std::string, NamedNode> named;
  auto children = list_child_nodes(state, repository, folder);
  if (!children) return std::unexpected(std::move(children.error()));
  for (std::uint32_t child : *children) {
    auto node = load_state_node(state, repository, child);
    if (!node) return std::unexpected(std::move(node.error()));
    auto name = resolve_node_name(state, repository, child);
    if (!name) return std::unexpected(std::move(name.error()));
    named.emplace(std::move(*name), std::make_pair(child, *node));
  }
  return named;
}

std::expected<std::map<std::string, NamedNode>, StateError> list_nodes(const Walk& walk,
                                                                       std::uint32_t folder) {
  return list_nodes(*walk.target_state, *walk.target_repository, folder);
}

// Entries on disk the working tree's paths cannot name (the repository's own folder among
// them) are never reported: a caller realizing the differences would remove them.
bool ours_to_compare(const SharedPath& folder, std::string_view name) {
  return is_valid_repository_path(folder.join(name).display());
}

// One position: what the target holds there (node or none) against what the disk holds.
struct Step {
  SharedPath path;   // in the target's repository
  SharedPath shown;  // in the holder's repository (filters, disk paths)
  std::optional<NamedNode> node;
  DiskKind disk = DiskKind::None;
  std::optional<NamedNode> written;  // the written state's node at the path (see Walk)
};

// What the walk saw of a file or link that a change of its is let through on (see
// FilesystemOperation::note_checked): an update from this diff replaces or removes it only
// while it still shows that.
std::expected<void, StateError> note_seen(const Walk& walk, const Step& step) {
  auto absolute = working_tree_path(walk.holder, step.shown);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  auto info = walk.provider.entry_info(absolute->first);
  if (!info) return std::unexpected(es::convert<StateError>(std::move(info.error())));
  walk.provider.note_checked(absolute->first, *info);
  return {};
}

std::expected<void, StateError> push_add(Walk& walk, const Step& step, std::vector<Step>& pending) {
  if (step.disk == DiskKind::File || step.disk == DiskKind::Link) {
    if (auto noted = note_seen(walk, step); !noted) return noted;
  }
  NodeChange change;
  change.action = ChangeAction::Add;
  change.flags = step.disk == DiskKind::File ? node_flags::File : 0;
  change.path = step.path;
  change.from = target_side(walk, nullptr, kNoNode);
  change.to = disk_side(walk, step.disk);
  walk.out.push_back(std::move(change));
  if (step.disk != DiskKind::Folder) return {};
  auto absolute = working_tree_path(walk.holder, step.shown);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  auto names = list_disk(absolute->first);
  if (!names) return std::unexpected(std::move(names.error()));
  for (auto& [name, kind] : *names) {
    if (!ours_to_compare(step.shown, name)) continue;
    pending.push_back(
        Step{step.path.join(name), step.shown.join(name), std::nullopt, kind, std::nullopt});
  }
  return {};
}

std::expected<void, StateError> push_delete(Walk& walk, const Step& step,
                                            std::vector<Step>& pending) {
  const auto& [id, node] = *step.node;
  if (step.disk == DiskKind::None && !node.is_directory()) {
    if (auto noted = note_seen(walk, step); !noted) return noted;
  }
  NodeChange change;
  change.action = ChangeAction::Delete;
  change.flags = node.flags;
  change.path = step.path;
  change.from = target_side(walk, &node, id);
  change.to = change.from.absent();
  walk.out.push_back(std::move(change));
  if (!node.is_directory()) return {};
  auto children = list_nodes(walk, id);
  if (!children) return std::unexpected(std::move(children.error()));
  for (auto& [name, child] : *children) {
    pending.push_back(
        Step{step.path.join(name), step.shown.join(name), child, DiskKind::None, std::nullopt});
  }
  return {};
}

std::expected<void, StateError> compare(Walk& walk, const Step& step, std::vector<Step>& pending) {
  const bool is_directory =
      step.node ? step.node->second.is_directory() : step.disk == DiskKind::Folder;
  if (!step.shown.empty() && excluded(walk, step.shown, is_directory)) return {};
  if (!step.node) {
    if (step.disk == DiskKind::None) return {};
    return push_add(walk, step, pending);
  }
  const auto& [id, node] = *step.node;
  if (step.disk == DiskKind::None) return push_delete(walk, step, pending);
  if (node.is_link() && step.disk == DiskKind::Folder) return {};  // its repository's business
  if (node.is_directory() && step.disk == DiskKind::Folder) {
    auto nodes = list_nodes(walk, id);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    auto absolute = working_tree_path(walk.holder, step.shown);
    if (!absolute) return std::unexpected(std::move(absolute.error()));
    auto names = list_disk(absolute->first);
    if (!names) return std::unexpected(std::move(names.error()));
    std::map<std::string, NamedNode> written;
    if (walk.written_state && step.written && step.written->second.is_directory()) {
      auto listed = list_nodes(*walk.written_state, *walk.target_repository, step.written->first);
      if (!listed) return std::unexpected(std::move(listed.error()));
      written = std::move(*listed);
    }
    for (auto& [name, child] : *nodes) {
      auto on_disk = names->find(name);
      const DiskKind kind = on_disk == names->end() ? DiskKind::None : on_disk->second;
      if (on_disk != names->end()) names->erase(on_disk);
      Step next{step.path.join(name), step.shown.join(name), child, kind, std::nullopt};
      if (auto same = written.find(name); same != written.end()) next.written = same->second;
      pending.push_back(std::move(next));
    }
    for (auto& [name, kind] : *names) {
      if (!ours_to_compare(step.shown, name)) continue;
      pending.push_back(
          Step{step.path.join(name), step.shown.join(name), std::nullopt, kind, std::nullopt});
    }
    return {};
  }
  const bool link_node_on_link = node.is_symlink() && step.disk == DiskKind::Link;
  if ((node.is_file() && step.disk == DiskKind::File) || link_node_on_link) {
    auto absolute = working_tree_path(walk.holder, step.shown);
    if (!absolute) return std::unexpected(std::move(absolute.error()));
    if (link_node_on_link) {
      // The link itself against the node's text; what it points at is not looked at.
      auto same = link_matches_node(absolute->first, node);
      if (same && *same && **same) return {};
    } else {
      auto info = walk.provider.local_file_info(absolute->first);
      if (!info) return std::unexpected(es::convert<StateError>(std::move(info.error())));
      // Without a written state the recorded time speaks for the target itself.
      const bool time_speaks_for_target =
          !walk.written_state || (step.written && step.written->second.is_file() &&
                                  node_address(step.written->second) == node_address(node));
      auto state =
          walk.provider.check_file_modification(info->mtime, info->size, *walk.target_repository,
                                                node, step.path, !time_speaks_for_target);
      if (state &&
          (*state == ModificationState::Unchanged || *state == ModificationState::SameContent)) {
        return {};
      }
    }
    if (auto noted = note_seen(walk, step); !noted) return noted;
    NodeChange change;
    change.action = ChangeAction::Keep;
    change.flags = node.flags;
    change.path = step.path;
    change.from = target_side(walk, &node, id);
    change.to = disk_side(walk, DiskKind::File);
    walk.out.push_back(std::move(change));
    return {};
  }
  // A different kind on each side.
  if (auto deleted = push_delete(walk, step, pending); !deleted) return deleted;
  return push_add(walk, step, pending);
}

// The node of `base` at `path` (its own node when it names one): nothing when the path
// leaves its repository or the state holds nothing there.
std::expected<std::optional<NamedNode>, StateError> written_node(
    const NodeChangeState& base, const SharedRepository& target_repository,
    const SharedPath& path) {
  const SharedRepository& own = base.repository ? base.repository : target_repository;
  // Paths of another repository's state mean nothing here; no node leaves every time
  // unheard.
  if (own->worktree != target_repository->worktree) return std::optional<NamedNode>();
  std::uint32_t id = base.node;
  if (id == kNoNode) {
    auto resolved = resolve_state_path(path.display(), *base.state, *target_repository);
    if (!resolved) {
      if (resolved.error().kind() == es::Kind::NodeNotFound) return std::optional<NamedNode>();
      return std::unexpected(std::move(resolved.error()));
    }
    if (resolved->repository_id != target_repository->repository_id) {
      return std::optional<NamedNode>();  // behind a link: another state's node
    }
    id = resolved->node;
  }
  auto node = load_state_node(*base.state, *target_repository, id);
  if (!node) return std::unexpected(std::move(node.error()));
  return std::optional<NamedNode>(std::make_pair(id, *node));
}

}  // namespace

std::expected<std::vector<NodeChange>, StateError> diff_filesystem_state(
    const SharedPath& path, const SharedRepository& repository, const NodeChangeState& base,
    const NodeChangeState& target, std::uint16_t filter, const FilesystemOperation* provider) {
  std::shared_ptr<FilesystemOperation> own;
  if (!provider) {
    auto begun = filesystem_provider_for(*repository)->begin_operation(repository);
    if (!begun) return std::unexpected(es::convert<StateError>(std::move(begun.error())));
    own = std::move(*begun);
    provider = own.get();
  }
  const SharedRepository target_repository = target.repository ? target.repository : repository;
  auto absolute = working_tree_path(*repository, path);
  if (!absolute) return std::unexpected(std::move(absolute.error()));

  // The path as the target's repository names it (it differs when the target is a linked
  // repository whose working tree lies below the holder's).
  SharedPath own_path = path;
  if (target_repository->worktree != repository->worktree) {
    const std::filesystem::path relative =
        absolute->first.lexically_relative(target_repository->worktree);
    const std::string text = relative.generic_string();
    if (relative.empty() || text.starts_with("..")) {
      return std::unexpected(StateError::from_string(fmt::format(
          "Path {} is not in the working tree of the target repository", path.display())));
    }
    own_path = text == "." ? SharedPath() : SharedPath::from_str(text);
  }

  Walk walk{*repository, target_repository, target.state, *provider, filter, {}, nullptr};
  Step first{own_path, path, std::nullopt, DiskKind::None, std::nullopt};
  // The root is node 0: any id but kNoNode names a node here.
  if (target.node != kNoNode && target.state) {
    auto node = load_state_node(*target.state, *target_repository, target.node);
    if (!node) return std::unexpected(std::move(node.error()));
    first.node = std::make_pair(target.node, *node);
  }
  if (base.state && target.state && base.state != target.state) {
    walk.written_state = base.state;
    auto written = written_node(base, target_repository, own_path);
    if (!written) return std::unexpected(std::move(written.error()));
    first.written = std::move(*written);
  }
  auto kind = disk_kind(walk, absolute->first);
  if (!kind) return std::unexpected(std::move(kind.error()));
  first.disk = *kind;
  // The root of the working tree is compared as a folder even when it is reached through a
  // link (the working tree may live behind one).
  if (path.empty() && first.disk == DiskKind::Link) first.disk = DiskKind::Folder;

  std::vector<Step> pending{std::move(first)};
  while (!pending.empty()) {
    // The walk of a dropped call ends at its next folder.
    if (call_cancelled()) return std::unexpected(StateError::from_message(kCallCancelledText));
    Step step = std::move(pending.back());
    pending.pop_back();
    if (auto done = compare(walk, step, pending); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  if (own) (void)own->apply_fs_operations();
  sort_node_changes(walk.out);
  return std::move(walk.out);
}

}  // namespace vorn::revision
