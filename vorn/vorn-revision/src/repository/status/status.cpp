#include <algorithm>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "../access_steps.hpp"
#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/task_set.hpp"
#include "facilities/text/hex.hpp"
#include "status_parts.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/wire_enums.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/event_record_writers.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/find/revision_find.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/remote_branch.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/util/path/path_utils.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace rt = facilities::runtime;
namespace base = vorn::base;
using status_detail::CountItem;

using namespace access_steps;

namespace {

constexpr std::string_view kStatus = "vorn_revision::repository::status";

void info(const std::string& m) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kStatus, m);
}

std::mutex g_tasks_mu;
StatusScanTasks& tasks_slot() {
  static auto* t = new StatusScanTasks;
  return *t;
}

std::string join_repository_path(std::string_view base, std::string_view rest) {
  if (base.empty()) return std::string(rest);
  if (rest.empty()) return std::string(base);
  return std::string(base) + "/" + std::string(rest);
}

// The entry's path as the layer sees it: the part below the mount appended to the source.
std::string layer_side_path(std::string_view entry, const Layer& layer) {
  if (entry.size() <= layer.target_path.size()) return layer.source_path;
  std::string_view rest = entry.substr(layer.target_path.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return join_repository_path(layer.source_path, rest);
}

// Replaces `from` by `to` at the front of `path`, only where `from` ends at a "/" boundary.
std::string replace_path_prefix(std::string_view path, std::string_view from, std::string_view to) {
  if (from.empty()) return join_repository_path(to, path);
  if (path == from) return std::string(to);
  if (path.starts_with(from) && path[from.size()] == '/') {
    return join_repository_path(to, path.substr(from.size() + 1));
  }
  return std::string(path);
}

// Sorted, with every path inside another one of the list dropped; an empty path (the whole
// repository) gives the empty list.
std::vector<std::string> normalize_path_set(std::vector<std::string> paths) {
  for (auto& p : paths) {
    while (!p.empty() && p.back() == '/') p.pop_back();
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    if (p.empty()) return {};
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<std::string> out;
  for (auto& p : paths) {
    const bool inside = std::any_of(out.begin(), out.end(), [&](const std::string& o) {
      return p.starts_with(o) && p.size() > o.size() && p[o.size()] == '/';
    });
    if (!inside) out.push_back(std::move(p));
  }
  return out;
}

struct LayerRecord {
  Layer layer;
  SharedRepository repository;
  SharedState current;
  SharedState staged;
};

RepositoryResult<void> layer_staged_delta_task(const LayerRecord& l,
                                               const std::string& layer_path) {
  std::optional<SharedPath> path;
  if (!layer_path.empty()) path = SharedPath::from_str(layer_path);
  auto changes =
      wrap(collect_state_changes(path, l.repository, l.current, l.repository, l.staged, 0),
           "collecting layer staged changes");
  if (!changes) return std::unexpected(std::move(changes.error()));
  info("Found " + std::to_string(changes->size()) + " changes in layer \"" + l.layer.target_path +
       "\" staged revision");
  for (auto& change : *changes) {
    change.path = SharedPath::from_str(
        replace_path_prefix(change.path.display(), l.layer.source_path, l.layer.target_path));
    if (change.from_path) {
      change.from_path = SharedPath::from_str(replace_path_prefix(
          change.from_path->display(), l.layer.source_path, l.layer.target_path));
    }
    emit_context_event("repositoryStatusFile", file_event_from_change(change, 0).first);
  }
  return {};
}

// Joins every task; the first failure wins ("Recursion task failed" for one that ended
// abnormally).
RepositoryResult<void> join_all(rt::TaskSet<RepositoryResult<void>>& set, const char* abnormal) {
  std::optional<es::RepositoryError> first;
  while (auto joined = set.join_next()) {
    if (!joined->has_value()) {
      if (!first) first = es::traced_error_from_message<es::RepositoryError>(abnormal);
    } else if (!**joined && !first) {
      first = std::move((*joined)->error());
    }
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

RepositoryResult<void> missing_task(const char* name) {
  return std::unexpected(
      es::traced_error_from_string<es::RepositoryError>(std::string(name) + " is not available"));
}

}  // namespace

void set_status_scan_tasks(StatusScanTasks tasks) {
  std::lock_guard l(g_tasks_mu);
  tasks_slot() = std::move(tasks);
}

StatusScanTasks status_scan_tasks() {
  std::lock_guard l(g_tasks_mu);
  return tasks_slot();
}

std::pair<std::string, bool> file_event_from_change(const NodeChange& change, std::uint64_t size) {
  const auto kind = static_cast<std::uint16_t>(change.action);
  const std::uint16_t f = change.flags;
  const bool uses_new = kind == 1 || kind == 3 || change.to.has_valid_node();
  const std::uint16_t n = uses_new ? change.to.flags : change.from.flags;
  const bool conflict = (f & 0x6) == 0x6;
  // The record, its texts borrowed for the write only (it releases nothing); a graft is a
  // change in place. No source path is the empty text: the key is required.
  const std::string_view path = change.path.display();
  const std::string_view from = change.from_path ? change.from_path->display() : std::string_view();
  base::VornRepositoryStatusFileEventData r;
  r.path = base::VornText{const_cast<char*>(path.data()), path.size()};
  r.size = size;
  r.action = (kind >= 1 && kind <= 4) ? kind : 0u;
  r.type = (n & node_flags::File) ? 1 : (n & node_flags::Link) ? 2 : 0;
  r.flag_staged = (f & 0x80) != 0;
  r.flag_merged = (f & 0x2) != 0;
  r.flag_conflict = conflict;
  r.flag_conflict_unresolved = conflict && (f & 0x8) == 0;
  r.flag_conflict_automerged = conflict && (f & 0x10) != 0;
  r.flag_conflict_mine = conflict && (f & 0x20) != 0;
  r.flag_conflict_theirs = conflict && (f & 0x40) != 0;
  r.flag_dirty = (f & 0x100) != 0;
  r.from_path = base::VornText{const_cast<char*>(from.data()), from.size()};
  if (const auto writer = event_record_writers().status_file) {
    if (auto text = writer(r)) return {std::move(*text), r.flag_dirty};
  }
  // The library's own text of the same record, actions and node types by name as the
  // record's readers take them.
  nlohmann::ordered_json j;
  j["path"] = std::string(path);
  j["size"] = r.size;
  j["action"] = es::WireNames<es::VornChangeAction>::names[r.action];
  j["type"] = es::WireNames<es::VornNodeType>::names[r.type];
  j["flagStaged"] = r.flag_staged;
  j["flagMerged"] = r.flag_merged;
  j["flagConflict"] = r.flag_conflict;
  j["flagConflictUnresolved"] = r.flag_conflict_unresolved;
  j["flagConflictAutomerged"] = r.flag_conflict_automerged;
  j["flagConflictMine"] = r.flag_conflict_mine;
  j["flagConflictTheirs"] = r.flag_conflict_theirs;
  j["flagDirty"] = r.flag_dirty;
  j["fromPath"] = std::string(from);
  return {facilities::json::dump_lossy(j), r.flag_dirty};
}

RepositoryResult<std::vector<Layer>> load_layer_list(const Repository& r) {
  if (r.worktree.empty()) {
    return std::unexpected(es::RepositoryError::make(
        es::kinds::FileNotFound{"repository context has no working-tree path"}));
  }
  auto config = wrap(load_layer_config(layer_config_path(r.worktree)), "loading layer list");
  if (!config) return std::unexpected(std::move(config.error()));
  return std::move(config->layers);
}

RepositoryResult<bool> load_branch_head_status(const Repository& r, const RepositoryId& branch) {
  if (branch == RepositoryId{}) return false;
  auto load = branch_services().load_branch_record;
  if (!load) {
    return std::unexpected(
        es::traced_error_from_message<es::RepositoryError>("branch records are not available"));
  }
  auto v = load(r, "branch-head-status", branch);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->has_value() && **v != es::Hash{};
}

std::vector<BranchParent> read_branch_parent(std::span<const std::uint8_t> metadata) {
  BranchMetadataFields f;
  read_branch_metadata_fields(metadata, f);
  std::vector<BranchParent> out;
  for (const auto& entry : f.stack) {
    BranchParent p;
    p.point = entry.hash;
    std::memcpy(p.branch.data(), entry.context.bytes.data(), 16);
    out.push_back(p);
  }
  if (!f.stack_present && f.parent != RepositoryId{}) {
    BranchParent p;
    p.branch = f.parent;
    std::memcpy(p.point.bytes.data(), f.branch_point.data(), 32);
    out.push_back(p);
  }
  return out;
}

RepositoryResult<void> repository_status(const SharedRepository& r, const RepositoryStatusArgs& a) {
  const BranchServices branches = branch_services();
  // 1. Reset.
  if (a.reset) {
    if (auto s = wrap(clear_staged_anchor(*r), "dropping staged anchor for status reset"); !s)
      return s;
  }
  // 2. Anchors.
  auto anchored = wrap(load_anchored_states(*r), "deserializing current and staged state");
  if (!anchored) return std::unexpected(std::move(anchored.error()));
  const SharedState current = anchored->current;
  bool staged_present = anchored->staged != nullptr;
  const SharedState staged = staged_present ? anchored->staged : current;
  info("Repository status, current signature " + hex(state_address(*current)) +
       ", staged signature " + hex(state_address(*staged)));

  // 3. Layers.
  std::vector<LayerRecord> layers;
  auto mounts = std::make_shared<std::vector<LayerMount>>();
  if (auto list = load_layer_list(*r)) {
    for (const auto& layer : *list) {
      auto states = wrap(load_layer_states(layer, r), "deserializing layer state");
      if (!states) return std::unexpected(std::move(states.error()));
      const es::Hash staged_sig = state_address(*states->staged);
      if (staged_sig != es::Hash{} && staged_sig != state_address(*states->current)) {
        staged_present = true;
      }
      layers.push_back(LayerRecord{layer, states->repository, states->current, states->staged});
    }
    for (const auto& l : layers) {
      auto found = resolve_state_path(l.layer.source_path, *l.staged, *l.repository);
      if (found && found->node != kNoNode) {
        mounts->push_back(LayerMount{SharedPath::from_str(l.layer.target_path), l.repository,
                                     l.staged, found->node});
      } else {
        info("Skipping layer mount " + l.layer.target_path + " \u2014 source path " +
             l.layer.source_path + " not found in layer state");
      }
    }
  }

  // 4. Branch identity.
  const RepositoryId branch = anchored->branch;
  if (!branches.load_branch_metadata) {
    return std::unexpected(
        es::traced_error_from_message<es::RepositoryError>("branch records are not available"));
  }
  auto metadata = wrap(branches.load_branch_metadata(*r, branch), "loading branch metadata");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  BranchMetadataFields fields;
  read_branch_metadata_fields(*metadata, fields);
  const std::string branch_name = fields.name;
  const auto parents = read_branch_parent(*metadata);

  // 5. Counters.
  auto counters = std::make_shared<StatusCounters>();

  // 6. Local head.
  es::Hash local;
  if (branches.load_branch_head) {
    if (auto head = branches.load_branch_head(*r, branch)) local = *head;
  }
  auto local_state = wrap(read_state_data(at(local), *r), "deserializing local state");
  if (!local_state) return std::unexpected(std::move(local_state.error()));

  // 7. Remote.
  bool remote_available = false, remote_authorized = false, remote_branch_exist = false;
  es::Hash remote;
  SharedState remote_state;
  {
    // A refused or failed server call reads as an argument error; any other failure means
    // the remote's revision service could not be reached.
    auto got = fetch_remote_branch_by_id(*r, branch);
    if (got) {
      remote_available = remote_authorized = remote_branch_exist = true;
      remote = got->latest;
    } else if (got.error().kind() == es::Kind::BranchNotFound) {
      remote_available = remote_authorized = true;
    } else if (got.error().kind() == es::Kind::InvalidArguments) {
      remote_available = true;
      info("Remote branch query failed: " + got.error().to_string());
    } else {
      info("Remote unavailable for status: " + got.error().to_string());
    }
    if (remote_branch_exist) {
      if (auto s = read_state_data(at(remote), *r)) remote_state = std::move(*s);
    }
  }

  // 8. Sync point.
  es::Hash sync_point;
  if (a.sync_point && !parents.empty() && parents[0].point != es::Hash{}) {
    const es::Hash target = parents[0].point;
    es::Hash start = state_address(*current);
    std::set<std::array<std::uint8_t, 32>>
        seen;  // a history that comes back to itself ends the search
    while (true) {
      if (start == es::Hash{}) start = choose_start_revision(*r, branch, start);
      auto found = walk_revision_history(
          r, start, std::nullopt, false, [&](const RevisionState& s, const MetadataBytes*) {
            const es::Hash sig = state_address(s);
            if (!seen.insert(sig.bytes).second) return WalkDecision::Stop;
            if (sig == target || staged_state_address(s) != es::Hash{}) {
              return WalkDecision::Found;
            }
            return WalkDecision::Continue;
          });
      if (!found) break;
      if (*found == target) {
        info("Found branch point " + hex(*found) + " as last merged in from parent branch");
        sync_point = *found;
        break;
      }
      auto merge = wrap(read_state_data(at(*found), *r), "deserializing branch state");
      if (!merge) return std::unexpected(std::move(merge.error()));
      const es::Hash merged = staged_state_address(**merge);
      auto parent_state = wrap(read_state_data(at(merged), *r), "deserializing parent state");
      if (!parent_state) return std::unexpected(std::move(parent_state.error()));
      auto parent_metadata = wrap(read_metadata_blob(*r, state_metadata_address(**parent_state)),
                                  "deserializing parent metadata");
      if (!parent_metadata) return std::unexpected(std::move(parent_metadata.error()));
      auto from_branch = wrap(metadata_get_bytes16(*parent_metadata, "branch"),
                              "reading parent branch from metadata");
      if (!from_branch) return std::unexpected(std::move(from_branch.error()));
      if (*from_branch == parents[0].branch) {
        info("Found revision " + hex(merged) + " as last merged in from parent branch");
        sync_point = merged;
        break;
      }
      start = current_revision_signature(**merge);
      if (start == es::Hash{}) break;
    }
  }

  // 9. Last sync.
  es::Hash last_sync;
  if (branches.load_branch_record) {
    if (auto v = branches.load_branch_record(*r, "branch-last-sync", branch); v && *v)
      last_sync = **v;
  }
  // 10. Head status.
  auto head_status_read = load_branch_head_status(*r, branch);
  const bool head_status = !head_status_read || *head_status_read;

  // 11. Sync state.
  bool local_ahead = false, remote_ahead = false;
  const std::uint64_t local_number = state_revision_number(**local_state);
  const std::uint64_t remote_number = remote_state ? state_revision_number(*remote_state) : 0;
  if (remote != local && remote_state) {
    if (head_status) {
      local_ahead = true;
      remote_ahead = remote_number >= local_number || remote != last_sync;
    } else {
      remote_ahead = remote_number > local_number;
    }
  }
  const char* sync_text = local_ahead && remote_ahead ? "divergent"
                          : local_ahead               ? "local ahead"
                          : remote_ahead              ? "remote ahead"
                                                      : "synchronized";
  info(std::string("Branch is ") + sync_text + ", remote LATEST " + hex(remote) +
       ", local LATEST " + hex(local) + ", last sync " + hex(last_sync));

  // 12. Report.
  const es::Hash revision_staged = staged_present ? state_address(*staged) : es::Hash{};
  nlohmann::ordered_json report;
  report["repository"] = facilities::text::hex_encode(r->repository_id);
  report["branch"] = facilities::text::hex_encode(branch);
  report["branchName"] = branch_name;
  report["revision"] = hex(state_address(*current));
  report["revisionNumber"] = state_revision_number(*current);
  report["revisionStaged"] = hex(revision_staged);
  report["revisionMerged"] = hex(staged_state_address(*staged));
  report["revisionMergedParentBranch"] = hex(sync_point);
  report["revisionLocal"] = hex(state_address(**local_state));
  report["revisionLocalNumber"] = local_number;
  report["revisionRemote"] = hex(remote_branch_exist ? remote : es::Hash{});
  report["revisionRemoteNumber"] = remote_number;
  // The five flags are 0 or 1 as integers: the record holds them as u8.
  report["isLocalAhead"] = local_ahead ? 1 : 0;
  report["isRemoteAhead"] = remote_ahead ? 1 : 0;
  report["remoteAvailable"] = remote_available ? 1 : 0;
  report["remoteAuthorized"] = remote_authorized ? 1 : 0;
  report["remoteBranchExist"] = remote_branch_exist ? 1 : 0;
  if (base::log_level_enabled(base::kLogInfo)) {
    std::string diag = "VornRepositoryStatusRevisionEventData {";
    const char* names[] = {"repository",         "branch",
                           "branch_name",        "revision",
                           "revision_number",    "revision_staged",
                           "revision_merged",    "revision_merged_parent_branch",
                           "revision_local",     "revision_local_number",
                           "revision_remote",    "revision_remote_number",
                           "is_local_ahead",     "is_remote_ahead",
                           "remote_available",   "remote_authorized",
                           "remote_branch_exist"};
    std::size_t i = 0;
    for (auto it = report.begin(); it != report.end(); ++it, ++i) {
      diag +=
          std::string(i ? ", " : " ") + names[i] + ": " + facilities::json::dump_lossy(it.value());
    }
    info("Repository status: " + diag + " }");
  }
  emit_context_event("repositoryStatusRevision", facilities::json::dump_lossy(report));

  // 13. Paths: absent stands for the root entry.
  std::vector<std::optional<std::string>> entries;
  for (auto& p : normalize_path_set(a.paths)) entries.emplace_back(std::move(p));
  if (entries.empty()) entries.emplace_back(std::nullopt);

  // 14. Count.
  if (a.count) {
    std::uint64_t directories = 0, files = 0;
    std::vector<CountItem> queued;
    auto add = [&](const RepositoryResult<status_detail::CountResult>& c) {
      directories += c->directories;
      files += c->files;
      if (c->pending) queued.push_back(*c->pending);
    };
    for (const auto& entry : entries) {
      if (!entry) {
        queued.push_back(CountItem{r, staged, SharedPath(), 0});
      } else {
        auto c = status_detail::count_status_path(r, staged, SharedPath::from_str(*entry));
        if (!c) return std::unexpected(std::move(c.error()));
        add(c);
      }
      for (const auto& l : layers) {
        const std::string e = entry.value_or("");
        if (!paths_overlap(l.layer.target_path, e)) continue;
        auto c = status_detail::count_status_path(
            l.repository, l.staged, SharedPath::from_str(layer_side_path(e, l.layer)));
        if (!c) return std::unexpected(std::move(c.error()));
        add(c);
      }
    }
    auto below = status_detail::run_count_workers(std::move(queued));
    if (!below) return std::unexpected(std::move(below.error()));
    directories += below->first;
    files += below->second;
    info("Repository size: " + std::to_string(directories) + " directories, " +
         std::to_string(files) + " files");
    nlohmann::ordered_json c;
    c["directories"] = directories;
    c["files"] = files;
    emit_context_event("repositoryStatusCount", facilities::json::dump_lossy(c));
  }

  // 15. Revision only.
  if (a.revision_only) return {};

  // 16. Deltas and summary.
  const StatusScanTasks tasks = status_scan_tasks();
  auto delta_task = [&](const std::optional<std::string>& entry) {
    StatusDeltaTask t;
    t.repository = r;
    t.current = current;
    t.staged = staged;
    if (entry) t.path = SharedPath::from_str(*entry);
    t.mounts = mounts;
    t.counters = counters;
    t.scan = a.scan;
    t.check_dirty = a.check_dirty;
    return t;
  };
  if (a.staged && staged_present) {
    info("Calculating deltas against staged revision");
    rt::TaskSet<RepositoryResult<void>> set;
    for (const auto& entry : entries) {
      auto t = delta_task(entry);
      set.spawn([verify = tasks.verify_dirty_nodes, t]() -> RepositoryResult<void> {
        if (!verify) return missing_task("staged change verification");
        return verify(t);
      });
      for (const auto& l : layers) {
        const std::string e = entry.value_or("");
        if (!paths_overlap(l.layer.target_path, e)) continue;
        set.spawn(
            [l, side = layer_side_path(e, l.layer)]() { return layer_staged_delta_task(l, side); });
      }
    }
    if (auto j = join_all(set, "Recursion task failed"); !j) return j;
  }
  if (a.scan) {
    info("Calculating deltas against filesystem for " + std::to_string(entries.size()) + " paths");
    for (const auto& entry : entries) {
      if (entry) {
        auto found = resolve_state_path(*entry, *(staged_present ? staged : current), *r);
        const bool in_state = found && found->node != 0 && found->node != kNoNode;
        if (!in_state) {
          if (r->worktree.empty()) {
            return std::unexpected(es::RepositoryError::make(
                es::kinds::FileNotFound{"repository context has no working-tree path"}));
          }
          std::error_code ec;
          const bool on_disk =
              std::filesystem::exists(std::filesystem::symlink_status(r->worktree / *entry, ec));
          if (ec || !on_disk) {
            nlohmann::ordered_json ignore;
            ignore["path"] = *entry;
            emit_context_event("pathIgnore", facilities::json::dump_lossy(ignore));
            continue;
          }
        }
      }
      rt::TaskSet<RepositoryResult<void>> set;
      auto t = delta_task(entry);
      set.spawn([diff = tasks.diff_against_filesystem, t]() -> RepositoryResult<void> {
        if (!diff) return missing_task("working-tree scan");
        return diff(t);
      });
      if (auto j = join_all(set, "Recursion task failed"); !j) return j;
    }
  }
  if (a.scan || a.check_dirty) {
    const std::uint64_t v[] = {counters->adds.load(),         counters->deletes.load(),
                               counters->modifies.load(),     counters->moves.load(),
                               counters->copies.load(),       counters->hash_checks.load(),
                               counters->mtime_matches.load()};
    info("Status summary: " + std::to_string(v[0]) + " added, " + std::to_string(v[2]) +
         " modified, " + std::to_string(v[1]) + " deleted, " + std::to_string(v[3]) + " moved, " +
         std::to_string(v[4]) + " copied, " + std::to_string(v[5]) + " hash checks, " +
         std::to_string(v[6]) + " mtime matches");
    nlohmann::ordered_json s;
    s["adds"] = v[0];
    s["deletes"] = v[1];
    s["modifies"] = v[2];
    s["moves"] = v[3];
    s["copies"] = v[4];
    s["hashChecks"] = v[5];
    s["mtimeMatches"] = v[6];
    emit_context_event("repositoryStatusSummary", facilities::json::dump_lossy(s));
  }

  // 17. Write-back: only a working copy that may write keeps what the deltas recorded.
  const bool may_write = !r->worktree.empty() && r->write_token && r->mutable_store;
  if ((staged_present || a.scan) && state_is_modified(*staged) && may_write) {
    // The staged view is the current state itself whenever the instance has no staged state
    // of its own (a layer's staged state sets the flag too): it becomes a staged state on top
    // of the current revision, never a copy claiming the current revision's parent.
    if (!anchored->staged) {
      auto d = staged->data.write();
      d->set_parent_signature(state_address(*current));
      d->set_revision_number(0);
      d->set_other_parent(es::Hash{});
      d->set_hash_at(StateData::kMetadataAt, es::Hash{});
    }
    auto written = wrap(write_revision_state(*staged, *r), "serializing staged revision state");
    if (!written) return std::unexpected(std::move(written.error()));
    if (auto s = wrap(store_staged_anchor(*r, *written), "serializing staged revision anchor"); !s)
      return s;
  }
  return {};
}

}  // namespace vorn::revision
