/*
 * Turns the running stage counters into a snapshot and its JSON text, keeps the linked states met
 * while staging, and reduces file metadata to what staging uses. The link map is split into shards
 * with a lock each: an insert touches the one shard its key hashes to, while the other operations
 * go through the shards in turn. They hold one lock at a time, so an insert running alongside may
 * be missed.
 */
#include <functional>

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "vorn-revision/stage/stage.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"

namespace vorn::revision {

FileStageCounts stage_count_snapshot(const StageSharedContext& c) {
  using C = StageSharedContext;
  FileStageCounts out;
  out.directory_modify = c.get(C::DirectoryModify);
  out.directory_add = c.get(C::DirectoryAdd);
  out.directory_delete = c.get(C::DirectoryDelete);
  out.directory_move = c.get(C::DirectoryMove);
  out.file_modify = c.get(C::FileModify);
  out.file_add = c.get(C::FileAdd);
  out.file_delete = c.get(C::FileDelete);
  out.file_move = c.get(C::FileMove);
  // Summed from the copied values, not read again, so the total matches the parts even if the
  // counters move meanwhile.
  out.total = out.directory_modify + out.directory_add + out.directory_delete + out.directory_move +
              out.file_modify + out.file_add + out.file_delete + out.file_move;
  return out;
}

std::string stage_counts_json(const FileStageCounts& c) {
  // The ordered type keeps the keys as written here; plain nlohmann::json would sort them.
  nlohmann::ordered_json j{{"directoryModifyCount", c.directory_modify},
                           {"directoryAddCount", c.directory_add},
                           {"directoryDeleteCount", c.directory_delete},
                           {"directoryMoveCount", c.directory_move},
                           {"fileModifyCount", c.file_modify},
                           {"fileAddCount", c.file_add},
                           {"fileDeleteCount", c.file_delete},
                           {"fileMoveCount", c.file_move},
                           {"totalCount", c.total}};
  return facilities::json::dump_lossy(j);
}

namespace {
bool same_key(const LinkStateEntry& a, const LinkStateEntry& b) {
  return a.link_path == b.link_path && a.link_id == b.link_id && a.parent_id == b.parent_id &&
         a.link_node == b.link_node;
}
// Hashes only fields that same_key compares, so equal entries land in the same shard and one lock
// covers the duplicate check.
std::size_t shard_of(const LinkStateEntry& e) {
  return (std::hash<std::string>{}(e.link_path) ^ e.link_node) % LinkStateMap::kShards;
}
}  // namespace

// The link id is not part of the shard hash, so a match can sit in any shard; with several, the
// first in shard order is copied out.
std::optional<LinkStateEntry> LinkStateMap::find(const RepositoryId& link_id) const {
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.lock);
    for (const LinkStateEntry& e : shard.entries) {
      if (e.link_id == link_id) return e;
    }
  }
  return std::nullopt;
}

void LinkStateMap::insert(LinkStateEntry entry) {
  Shard& shard = shards_[shard_of(entry)];
  std::lock_guard lock(shard.lock);
  for (const LinkStateEntry& e : shard.entries) {
    // The entry already there stays, with its state and its changed mark.
    if (same_key(e, entry)) return;
  }
  entry.changed = false;
  shard.entries.push_back(std::move(entry));
}

void LinkStateMap::mark_changed(const RepositoryId& repository_id) {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.lock);
    for (LinkStateEntry& e : shard.entries) {
      // No early exit: one repository can be linked from several places, each with its own entry.
      if (e.link_id == repository_id) e.changed = true;
    }
  }
}

bool LinkStateMap::any_changed() const {
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.lock);
    for (const LinkStateEntry& e : shard.entries) {
      if (e.changed) return true;
    }
  }
  return false;
}

std::vector<LinkStateEntry> LinkStateMap::entries() const {
  std::vector<LinkStateEntry> out;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.lock);
    out.insert(out.end(), shard.entries.begin(), shard.entries.end());
  }
  return out;
}

StageEntryMeta StageEntryMeta::of(const io::IoMetadata& m) {
  StageEntryMeta out;
  out.kind = m.kind;
  out.size = m.len;
  out.modified_ms = m.modified_ns / 1'000'000;
  out.executable = executable_on_disk(m);
  return out;
}

}  // namespace vorn::revision
