/*
 * Prepares disk entries and state nodes as records that carry a name hash, and tells which names
 * and paths are left out. Each directory entry is first turned into a record with its hash; a
 * folder's records then go together through the letter-case pick, which relies on those hashes.
 * The state side gives a node's children as pairs of hash and node number. The two filter checks
 * share one helper and differ only in whether an exclusion also emits an event.
 */
#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/nametable/name_table.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"

namespace vorn::revision {

namespace text = facilities::text;

std::array<std::uint64_t, 6> ScanStats::values() const {
  // The counters are loaded one after another, not as one snapshot, so while a scan is still
  // counting the six numbers may belong to slightly different moments.
  std::array<std::uint64_t, 6> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = counters[i].load();
  return out;
}

std::int64_t unix_time_millis(std::uint64_t filetime) {
  constexpr std::int64_t kEpochDifference = 116444736000000000;  // 1601 to 1970 in 100 ns
  // The division drops the part below a millisecond, towards zero: 25000 ticks after 1970 give 2,
  // 15000 ticks before it give -1. Times before 1970 come out negative.
  return (static_cast<std::int64_t>(filetime) - kEpochDifference) / 10000;
}

std::optional<std::uint8_t> refused_name_reason(std::string_view name) {
  // This test comes first, so a name that is not UTF-8 and also holds a backslash is reported as
  // not UTF-8.
  if (!text::is_valid_utf8(name)) return kRefusedNameNotUtf8;
  if (name.find('\\') != std::string_view::npos) return kRefusedNameBackslash;
  return std::nullopt;
}

void report_refused_path(const SharedPath& path, std::uint8_t reason) {
  nlohmann::json event{{"reason", reason}, {"path", std::string(path.display())}};
  emit_context_event("filterExclude", facilities::json::dump_lossy(event));
}

std::optional<ScanEntry> hash_dir_entry(const io::IoResult<io::IoDirEntry>& item) {
  if (!item) return std::nullopt;
  const io::IoDirEntry& entry = *item;
  // FIFOs, sockets and devices are taken as links: never opened (a FIFO would block the
  // content check) and never descended into.
  bool link =
      entry.kind == io::FileKind::Symlink || (entry.kind == io::FileKind::Other && entry.metadata);
  // Past this line only a symbolic link can lack metadata, so the branches for directories and
  // plain files below may dereference it unchecked.
  if (!entry.metadata && !link) return std::nullopt;
  if (refused_name_reason(entry.name)) {
    log_record(base::kLogWarn, "vorn_revision::state",
               "Skipping entry whose name a node cannot hold: " + text::utf8_lossy(entry.name));
    return std::nullopt;
  }
  ScanEntry out;
  if (entry.metadata) {
    out.last_write = entry.metadata->last_write_filetime();
    out.size = entry.metadata->len;
    out.attributes = entry.metadata->attributes;
  }
  out.name = entry.name;
  out.name_hash = name_hash_lowercase(out.name);
  // Links are settled before the directory attribute is looked at; a link that carries that
  // attribute would otherwise be taken as a folder.
  if (link) {
    out.kind = DiskKind::SymbolicLink;
    out.symlink = entry.kind == io::FileKind::Symlink;
    out.attributes |= io::kAttrReparsePoint;
    out.reparse_tag = 0xA000000C;  // the name-surrogate tag of a symbolic link
  } else if (entry.metadata->attributes & io::kAttrDirectory) {
    out.kind = DiskKind::Directory;
  } else {
    out.kind = DiskKind::PlainFile;
    out.executable = executable_on_disk(*entry.metadata);
  }
  return out;
}

// Keeps one entry of each group of names that differ only in letter case, in the order given. The
// spelling returned by node_name wins if it is on disk; failing that, the bytewise smallest name
// does, so the choice does not depend on directory order. With README and Readme and no node,
// README stays, since 'E' (0x45) sorts before 'e' (0x65). The others go to `dropped` when it is
// given.
std::vector<ScanEntry> pick_case_variants(
    std::vector<ScanEntry> entries,
    const std::function<std::optional<std::string>(std::uint64_t name_hash)>& node_name,
    std::vector<ScanEntry>* dropped) {
  // Names equal but for letter case have one name hash (hash_dir_entry's, of the lowered
  // name); with no hash twice (the usual folder) there is nothing to pick, and no lowered
  // copy of each name is made.
  {
    std::vector<std::uint64_t> hashes;
    hashes.reserve(entries.size());
    for (const ScanEntry& e : entries) hashes.push_back(e.name_hash);
    std::sort(hashes.begin(), hashes.end());
    if (std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end()) return entries;
  }
  // A repeated hash may also come from two unrelated names. Grouping by the lowered text keeps
  // those apart, each in a group of one that is left alone.
  std::map<std::string, std::vector<std::size_t>> by_lower;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string lower;
    path_buf_push_bytes(lower, entries[i].name);
    by_lower[lower].push_back(i);
  }
  std::vector<bool> keep(entries.size(), true);
  for (auto& [lower, group] : by_lower) {
    if (group.size() < 2) continue;
    std::optional<std::string> wanted = node_name(entries[group[0]].name_hash);
    std::size_t chosen = group[0];
    bool matched = false;
    for (std::size_t i : group) {
      if (wanted && entries[i].name == *wanted) {
        chosen = i;
        matched = true;
        break;
      }
    }
    if (!matched) {
      for (std::size_t i : group) {
        if (entries[i].name < entries[chosen].name) chosen = i;
      }
    }
    for (std::size_t i : group) {
      if (i == chosen) continue;
      keep[i] = false;
      log_record(base::kLogWarn, "vorn_revision::state",
                 "Skipping entry " + entries[i].name + " that differs from " +
                     entries[chosen].name + " only in letter case");
    }
  }
  std::vector<ScanEntry> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (keep[i]) {
      out.push_back(std::move(entries[i]));
    } else if (dropped) {
      dropped->push_back(std::move(entries[i]));
    }
  }
  return out;
}

// The entries' node numbers count only within the repository and state returned beside them, which
// for a folder come from the listing and need not be the ones passed in. No node gives an empty
// list, and a file or link gives itself as the single entry.
std::expected<ChildHashList, StateError> build_child_hash_list(const ScanNodeRef& node) {
  ChildHashList out{{}, node.repository, node.state};
  if (node.node_id == kNoNode) return out;
  auto record = load_state_node(*node.state, *node.repository, node.node_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->flags & (node_flags::File | node_flags::Link)) {
    out.entries.push_back({record->name_hash, node.node_id});
    return out;
  }
  auto listing = list_child_entries(node.state, node.repository, node.node_id, false, true);
  if (!listing) return std::unexpected(std::move(listing.error()));
  out.entries = std::move(listing->entries);
  out.repository = std::move(listing->repository);
  out.state = std::move(listing->state);
  return out;
}

namespace {

// Which selected filter excludes the path: 0 the ignore filter, 1 the view filter.
std::optional<int> excluding_filter(const RepositoryFilters* filters, const SharedPath& path,
                                    bool is_directory, std::uint16_t selector) {
  // An empty path is not excluded, whatever the filters say. The ignore filter is asked before the
  // view filter, so a path that both exclude yields 0.
  if (filters == nullptr || path.empty()) return std::nullopt;
  if ((selector & kScanIgnoreFilter) &&
      filter_excludes(filters->ignore, path.display(), path.lower(), is_directory)) {
    return 0;
  }
  if ((selector & kScanViewFilter) && filter_excludes(filters->view, filters->view_index.get(),
                                                      path.display(), path.lower(), is_directory)) {
    return 1;
  }
  return std::nullopt;
}

}  // namespace

// True means the path is excluded, and the event has then been emitted with the filter's number as
// its reason. Use path_is_ignored for the same answer without an event.
bool check_path_not_ignored(const RepositoryFilters* filters, const SharedPath& path,
                            bool is_directory, std::uint16_t selector) {
  auto which = excluding_filter(filters, path, is_directory, selector);
  if (!which) return false;
  nlohmann::json event{{"reason", *which}, {"path", std::string(path.display())}};
  emit_context_event("filterExclude", facilities::json::dump_lossy(event));
  return true;
}

bool path_is_ignored(const RepositoryFilters* filters, const SharedPath& path, bool is_directory,
                     std::uint16_t selector) {
  return excluding_filter(filters, path, is_directory, selector).has_value();
}

}  // namespace vorn::revision
