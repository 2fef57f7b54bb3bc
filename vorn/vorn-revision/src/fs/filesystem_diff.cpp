#include "vorn-revision/fs/filesystem_diff.hpp"

#include <map>
#include <string>

#include <fmt/format.h>

#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"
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

struct Walk {
  const Repository& holder;  // whose working tree the disk paths are of
  SharedRepository target_repository;
  SharedState target_state;
  const FilesystemOperation& provider;
  std::uint16_t filter;
  std::vector<NodeChange> out;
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

// The target's children of a folder node by name.
std::expected<std::map<std::string, std::pair<std::uint32_t, StateNode>>, StateError> list_nodes(
    const Walk& walk, std::uint32_t folder) {
  std::map<std::string, std::pair<std::uint32_t, StateNode>> named;
  auto children = list_child_nodes(*walk.target_state, *walk.target_repository, folder);
  if (!children) return std::unexpected(std::move(children.error()));
  for (std::uint32_t child : *children) {
    auto node = load_state_node(*walk.target_state, *walk.target_repository, child);
    if (!node) return std::unexpected(std::move(node.error()));
    auto name = resolve_node_name(*walk.target_state, *walk.target_repository, child);
    if (!name) return std::unexpected(std::move(name.error()));
    named.emplace(std::move(*name), std::make_pair(child, *node));
  }
  return named;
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
  std::optional<std::pair<std::uint32_t, StateNode>> node;
  DiskKind disk = DiskKind::None;
};

std::expected<void, StateError> push_add(Walk& walk, const Step& step, std::vector<Step>& pending) {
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
    pending.push_back(Step{step.path.join(name), step.shown.join(name), std::nullopt, kind});
  }
  return {};
}

std::expected<void, StateError> push_delete(Walk& walk, const Step& step,
                                            std::vector<Step>& pending) {
  const auto& [id, node] = *step.node;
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
    pending.push_back(Step{step.path.join(name), step.shown.join(name), child, DiskKind::None});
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
    for (auto& [name, child] : *nodes) {
      auto on_disk = names->find(name);
      const DiskKind kind = on_disk == names->end() ? DiskKind::None : on_disk->second;
      if (on_disk != names->end()) names->erase(on_disk);
      pending.push_back(Step{step.path.join(name), step.shown.join(name), child, kind});
    }
    for (auto& [name, kind] : *names) {
      if (!ours_to_compare(step.shown, name)) continue;
      pending.push_back(Step{step.path.join(name), step.shown.join(name), std::nullopt, kind});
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
      auto state = walk.provider.check_file_modification(
          info->mtime, info->size, *walk.target_repository, node, step.path, false);
      if (state &&
          (*state == ModificationState::Unchanged || *state == ModificationState::SameContent)) {
        return {};
      }
    }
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

}  // namespace

std::expected<std::vector<NodeChange>, StateError> diff_filesystem_state(
    const SharedPath& path, const SharedRepository& repository, const NodeChangeState& base,
    const NodeChangeState& target, std::uint16_t filter, const FilesystemOperation* provider) {
  (void)base;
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

  Walk walk{*repository, target_repository, target.state, *provider, filter, {}};
  Step first{own_path, path, std::nullopt, DiskKind::None};
  // The root is node 0: any id but kNoNode names a node here.
  if (target.node != kNoNode && target.state) {
    auto node = load_state_node(*target.state, *target_repository, target.node);
    if (!node) return std::unexpected(std::move(node.error()));
    first.node = std::make_pair(target.node, *node);
  }
  auto kind = disk_kind(walk, absolute->first);
  if (!kind) return std::unexpected(std::move(kind.error()));
  first.disk = *kind;
  // The root of the working tree is compared as a folder even when it is reached through a
  // link (the working tree may live behind one).
  if (path.empty() && first.disk == DiskKind::Link) first.disk = DiskKind::Folder;

  std::vector<Step> pending{std::move(first)};
  while (!pending.empty()) {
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
