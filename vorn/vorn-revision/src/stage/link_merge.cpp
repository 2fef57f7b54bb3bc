/*
 * Resolves staged merges for paths that lie inside links by taking the chosen side. A first pass
 * maps the input paths to links and collects the files into one group per link id, which holds the
 * link's repository and its staged, target and current states. A second pass restores or deletes
 * the files on disk, stages them into the link's staged state, writes that state and pins it in
 * the parent. The parent's staged state and anchor are stored last, so an error on the way leaves
 * the old anchor in place, though working-tree files may already have changed.
 */
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/commit/conflict_side_files.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/stage/merge_resolve.hpp"
#include "vorn-revision/stage/stage_internal.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"
#include "vorn-revision/util/path/path_normalize.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace fs = std::filesystem;
namespace nf = node_flags;
using stage_detail::has_all;
using stage_detail::ignore_input_path;
using stage_detail::names_node;

namespace {

// The same file seen from two roots: for a link at libs/a, parent_path libs/a/src/x.c goes with
// link_path src/x.c. The restore uses the first, state lookups and staging use the second.
struct LinkPathEntry {
  SharedPath parent_path;  // in the parent repository
  SharedPath link_path;    // below the link root (empty: the root)
};

// The work for one link, filled in the first pass and carried out in the second. staged is changed
// by staging and written back; target holds the side being taken, and current may be the same
// object as target.
struct LinkStagingGroup {
  std::string link_path;
  RepositoryId link_id{};
  std::array<std::uint8_t, 16> branch{};
  SharedRepository repository;
  SharedState staged;
  SharedState target;
  SharedState current;
  std::vector<LinkPathEntry> entries;
};

// The node at `path` of a link's state: its id, or nothing for a path the state does not
// hold. Only a missing component is absence; another failure is the operation's error.
std::expected<std::optional<std::uint32_t>, StateError> node_in(const RevisionState& state,
                                                                const Repository& repository,
                                                                const SharedPath& path) {
  auto resolved = resolve_state_path(path.display(), state, repository);
  if (!resolved) {
    if (resolved.error().kind() == es::Kind::NodeNotFound) return std::nullopt;
    return std::unexpected(StateError::with_context(
        std::move(resolved.error()),
        fmt::format("Failed to resolve {} in link state", path.display())));
  }
  if (resolved->node == kNoNode) return std::nullopt;
  return resolved->node;
}

std::expected<StateNode, StateError> node_record(const RevisionState& state,
                                                 const Repository& repository, std::uint32_t id,
                                                 std::string_view context) {
  return es::with_context<StateError>(load_state_node(state, repository, id), context);
}

// Reads the link's states from its own repository, starting from the signature in the link record.
// For our own side the target is the staged state's current revision; for theirs it is the address
// that staged_state_address finds in that staged state.
std::expected<LinkStagingGroup, StateError> open_group(const SharedRepository& repository,
                                                       const LinkRecord& record,
                                                       std::string link_path,
                                                       MergeResolveSide side) {
  const LinkRecordFields fields = LinkRecordFields::of(record);
  LinkStagingGroup group;
  group.link_path = std::move(link_path);
  group.link_id = fields.link_id;
  group.branch = fields.branch;
  group.repository = open_linked_repository(repository, fields.link_id);
  auto staged = read_state_data(state_content_address(fields.signature), *group.repository);
  if (!staged)
    return std::unexpected(StateError::with_context(std::move(staged.error()),
                                                    "Failed to deserialize link staged state"));
  group.staged = *staged;
  const es::Hash current_at = current_revision_signature(*group.staged);
  const es::Hash target_at =
      selects_theirs(side) ? staged_state_address(*group.staged) : current_at;
  auto target = read_state_data(state_content_address(target_at), *group.repository);
  if (!target)
    return std::unexpected(StateError::with_context(std::move(target.error()),
                                                    "Failed to deserialize link target state"));
  group.target = *target;
  // Both are only read: the same state is not read from the store twice.
  if (target_at == current_at) {
    group.current = group.target;
    return group;
  }
  auto current = read_state_data(state_content_address(current_at), *group.repository);
  if (!current)
    return std::unexpected(StateError::with_context(std::move(current.error()),
                                                    "Failed to deserialize link current state"));
  group.current = *current;
  return group;
}

}  // namespace

std::expected<void, StateError> resolve_link_merge_paths(const SharedRepository& repository,
                                                         const SharedState& staged,
                                                         const std::vector<std::string>& paths,
                                                         MergeResolveSide side) {
  std::vector<LinkStagingGroup> groups;
  // Read once, at the first path that needs it: nothing below changes it.
  std::optional<std::vector<LinkRecord>> links;
  for (const std::string& text : paths) {
    if (repository->worktree.empty())
      return std::unexpected(
          StateError::from_message("repository context has no working-tree path"));
    // Unusable input is reported and skipped, here and in the checks below, so one bad path does
    // not stop the others. Failed reads and links nested in links do end the call.
    auto relative = resolve_input_paths(repository->worktree, text);
    if (!relative) {
      ignore_input_path(text, "Ignoring invalid path: ");
      continue;
    }
    if (!links) {
      auto read = get_link_list(*staged, *repository);
      if (!read)
        return std::unexpected(
            StateError::with_context(std::move(read.error()), "Failed to read parent link list"));
      links = std::move(*read);
    }
    const std::string r(relative->display());
    const LinkRecord* match = nullptr;
    std::string link_path;
    for (const LinkRecord& record : *links) {
      const LinkRecordFields fields = LinkRecordFields::of(record);
      auto path = resolve_node_path(*staged, *repository, fields.local_node);
      const std::string l = path ? *path : std::string();
      if (r == l || r.starts_with(l + "/")) {
        match = &record;
        link_path = l;
        break;
      }
    }
    if (!match) {
      ignore_input_path(text, "Ignoring invalid path, does not resolve to any link: ");
      continue;
    }
    // For r libs/a/src/x.c and link_path libs/a, substr(6) gives /src/x.c and the erase leaves
    // src/x.c. When r is the link itself the result is empty, which stands for the link root.
    std::string inside = r.substr(std::min(r.size(), link_path.size()));
    if (inside.starts_with('/')) inside.erase(0, 1);
    const SharedPath in_link = SharedPath::from_str(inside);
    const LinkRecordFields fields = LinkRecordFields::of(*match);
    // The pointer is looked up anew for each path, since a push_back into groups can move the
    // elements.
    LinkStagingGroup* group = nullptr;
    for (LinkStagingGroup& g : groups) {
      if (g.link_id == fields.link_id) group = &g;
      if (group) break;
    }
    if (!group) {
      auto opened = open_group(repository, *match, link_path, side);
      if (!opened) return std::unexpected(std::move(opened.error()));
      groups.push_back(std::move(*opened));
      group = &groups.back();
    }
    auto id = node_in(*group->staged, *group->repository, in_link);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) {
      ignore_input_path(text, "Ignoring invalid link path, does not exist in link staged state: ");
      continue;
    }
    auto node = node_record(*group->staged, *group->repository, **id,
                            "Failed deserializing link state node block");
    if (!node) return std::unexpected(std::move(node.error()));
    // A group holds a single repository, so a path that leads on into another link has no place in
    // it and ends the call.
    if (node->is_link())
      return std::unexpected(
          StateError::from_message("Link nodes inside a link are not supported"));
    if (node->flags & nf::File) {
      if (has_all(node->flags, nf::StagedMerge)) {
        group->entries.push_back({*relative, in_link});
      } else {
        ignore_input_path(text, "Ignoring invalid path, link node is not a staged merge: ");
      }
      continue;
    }
    // A folder is replaced by the staged merges collected below it; an empty result adds nothing
    // and is not reported.
    auto below = collect_staged_merge_paths(*group->repository, *group->staged, **id, in_link);
    if (!below) return std::unexpected(std::move(below.error()));
    const SharedPath link_root = SharedPath::from_str(group->link_path);
    for (const SharedPath& c : *below) {
      // With link_path libs/a and c src/x.c the parent path is libs/a/src/x.c. For an empty link
      // root c is used alone, since joining would put a slash in front.
      group->entries.push_back(
          {SharedPath::from_str(link_root.empty()
                                    ? std::string(c.display())
                                    : group->link_path + "/" + std::string(c.display())),
           c});
    }
  }
  // With no group opened, neither the states nor the anchor are written. A group that ended up
  // without entries still goes through the writes below.
  if (groups.empty()) return {};

  auto shared = std::make_shared<StageSharedContext>();
  for (LinkStagingGroup& group : groups) {
    if (repository->worktree.empty())
      return std::unexpected(
          StateError::from_message("repository context has no working-tree path"));
    const fs::path link_dir = repository->worktree / group.link_path;
    for (const LinkPathEntry& entry : group.entries) {
      // Looked up again rather than kept from the first pass, because staging an earlier entry
      // changes this state and could leave a stored node id stale. A path that is gone by then is
      // skipped.
      auto id = node_in(*group.staged, *group.repository, entry.link_path);
      if (!id) return std::unexpected(std::move(id.error()));
      if (!*id) continue;
      auto node = node_record(*group.staged, *group.repository, **id,
                              "Failed deserializing link state node block");
      if (!node) return std::unexpected(std::move(node.error()));
      // Absence on the selected side has a meaning: target_node stays empty and the file is
      // deleted below. Absence in current only affects the flags.
      auto target_id = node_in(*group.target, *group.repository, entry.link_path);
      if (!target_id) return std::unexpected(std::move(target_id.error()));
      auto current_id = node_in(*group.current, *group.repository, entry.link_path);
      if (!current_id) return std::unexpected(std::move(current_id.error()));
      std::optional<StateNode> target_node, current_node;
      if (*target_id && names_node(**target_id)) {
        auto t = node_record(*group.target, *group.repository, **target_id,
                             "Failed deserializing link target state node block");
        if (!t) return std::unexpected(std::move(t.error()));
        target_node = *t;
      }
      if (*current_id && names_node(**current_id)) {
        auto c = load_state_node(*group.current, *group.repository, **current_id);
        if (!c) return std::unexpected(std::move(c.error()));
        current_node = *c;
      }
      StageOptions options;
      options.case_change = CaseChangeMode::Keep;
      // The flags are derived from the node as it was before this resolution and from the records
      // of both sides; a null pointer stands for a side without one.
      options.node_flags =
          merge_resolution_flags(node->flags, side, target_node ? &*target_node : nullptr,
                                 current_node ? &*current_node : nullptr);
      // Bytes 32 to 47 of the node's address are passed on as the file id, so the restored content
      // is staged under the id the file already had.
      std::array<std::uint8_t, 16> file_id{};
      std::memcpy(file_id.data(), node->address.data() + 32, 16);
      options.file_id = file_id;
      options.scan = true;
      const fs::path disk = link_dir / std::string(entry.link_path.display());
      // Disk first, staging second: the walk below works from the link's folder, so the file must
      // already have the chosen content, or be gone, when it starts.
      if (target_node) {
        // A folder on the selected side where the staged state has a file is left alone.
        if (!(target_node->flags & nf::File) || target_node->is_link()) continue;
        // The file lands at its path in the parent's working tree, from the link's stores.
        auto restored =
            restore_node_to_working_tree(group.repository, entry.parent_path, *target_node);
        if (!restored)
          return std::unexpected(StateError::with_context(
              std::move(restored.error()), "Unable to restore link path to selected state"));
      } else {
        (void)delete_path(disk);
      }
      // The walk is rooted at the link's folder and given the link's repository and staged state,
      // so the change lands in the link and not in the parent.
      auto walked = stage_path_walk(link_dir, PathPair::with_capacity(256), group.repository,
                                    group.staged, entry.link_path,
                                    StageScope{shared, nullptr, nullptr, options}, nullptr, 0);
      if (!walked) return std::unexpected(std::move(walked.error()));
      // The side files are removed only after staging has succeeded, so a failed walk leaves them
      // in place.
      remove_conflict_side_files(disk);
    }
    // Addresses flow upward from here: the one written for the link goes into its pin, the parent
    // state is then written with the pins of all groups, and its own address goes into the staged
    // anchor. None of these steps can move ahead of the one before it.
    auto written = write_revision_state(*group.staged, *group.repository);
    if (!written)
      return std::unexpected(
          StateError::with_context(std::move(written.error()), "Failed to serialize link state"));
    if (auto pinned = update_link_pin(repository, staged, group.link_path, *written, group.branch);
        !pinned)
      return std::unexpected(
          StateError::with_context(std::move(pinned.error()), "Failed to update link pin"));
  }
  auto written = write_revision_state(*staged, *repository);
  if (!written)
    return std::unexpected(StateError::with_context(std::move(written.error()),
                                                    "Failed to serialize parent staged state"));
  if (auto stored = store_staged_anchor(*repository, *written); !stored)
    return std::unexpected(StateError::with_context(std::move(stored.error()),
                                                    "Failed to store parent staged anchor"));
  return {};
}

}  // namespace vorn::revision
