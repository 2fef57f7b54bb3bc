/*
 * Turns a list of user paths into a written staged revision. Paths under a layer are set aside for
 * that layer; the others are expanded into targets, either the path itself or the nodes marked
 * dirty below it, and reduced so that none covers another. Ancestors that neighbouring targets
 * share are spelled and staged first, level by level, so that the target walks can run in parallel
 * from nodes that exist. All walks of the repository stage into one working state and share
 * counters and a link map. Writing starts after every walk has been joined without error, the
 * repository first and then its layers.
 */
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/util/path/path_order.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/task_set.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/change/node_change_ops.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/layer/layer_states.hpp"
#include "vorn-revision/stage/stage_fs_probe.hpp"
#include "vorn-revision/stage/stage_internal.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/util/fs/case_lookup.hpp"
#include "vorn-revision/util/path/path_normalize.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace fs = std::filesystem;
namespace rt = facilities::runtime;
namespace nf = node_flags;

namespace {

constexpr const char* kTarget = "vorn_revision::file::stage";
constexpr auto kProgressPeriod = std::chrono::milliseconds(500);

void info(const std::string& message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

// One mutex guards the three process-wide settings below. Each is a function-local static, so it
// is built on first use, and callers must hold this lock while they touch the reference they get
// back.
std::mutex& config_lock() {
  static std::mutex lock;
  return lock;
}
StageLinkServices& link_services() {
  static StageLinkServices services;
  return services;
}
StageTaskBounds& task_bounds() {
  static StageTaskBounds bounds;
  return bounds;
}
std::function<void(const SharedPath&)>& walk_hook() {
  static std::function<void(const SharedPath&)> hook;
  return hook;
}

// Returns a copy, so a stage keeps the same bounds to its end even if they are set again while it
// runs.
StageTaskBounds current_bounds() {
  std::lock_guard lock(config_lock());
  return task_bounds();
}

// Counts whole path components, not characters: "a/b/c" and "a/b/d" share 2, while "ab/c" and
// "a/c" share 0. A path equal to the start of the other counts in full, so "a" and "a/x" share 1,
// and an empty path shares 0.
std::size_t shared_components(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (!a.empty() && !b.empty()) {
    const std::size_t sa = a.find('/'), sb = b.find('/');
    if (a.substr(0, sa) != b.substr(0, sb)) break;
    ++n;
    if (sa == std::string_view::npos || sb == std::string_view::npos) break;
    a.remove_prefix(sa + 1);
    b.remove_prefix(sb + 1);
  }
  return n;
}

// Gives "a/b" for "a/b/c" and an empty string for a single component, which stands for the root.
std::string prefix_parent_path(std::string_view prefix) {
  const std::size_t slash = prefix.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(prefix.substr(0, slash));
}

// The longest leading part of `path` (cut at "/") in the cache: its length and spelling.
std::optional<std::pair<std::size_t, std::string>> cached_prefix(const CasePrefixCache& cache,
                                                                 std::string_view path) {
  std::string_view probe = path;
  for (;;) {
    if (auto hit = cache.find(std::string(probe)); hit != cache.end())
      return std::make_pair(probe.size(), hit->second);
    // Each miss drops the last component, so the first hit is the deepest one. With "src" cached
    // as "Src", the path "src/lib/x" misses twice and then returns length 3 and "Src".
    const std::size_t slash = probe.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    probe = probe.substr(0, slash);
  }
}

// Replaces the cached part and keeps the tail as given: with "src" cached as "Src", "src/lib"
// becomes "Src/lib". A null cache or a miss leaves the path unchanged, so cached spellings have to
// be full paths from the root and not single names.
std::string corrected_text(std::string_view path, const CasePrefixCache* cache) {
  if (!cache) return std::string(path);
  auto hit = cached_prefix(*cache, path);
  if (!hit) return std::string(path);
  return hit->second + std::string(path.substr(hit->first));
}

std::string options_text(const StageOptions& o) {
  // Indexed by the numeric value of the mode, so the names must stay in the order of the
  // enumerators. The modulo keeps the index inside the table.
  static const char* kModes[] = {"Error", "Keep", "Rename"};
  return fmt::format(
      "StageOptions {{ case_change: {}, node_flags: {}, file_id: {}, no_children: "
      "{}, scan: {} }}",
      kModes[static_cast<std::uint32_t>(o.case_change) % 3], node_flags_text(o.node_flags),
      o.file_id ? "Some(" + facilities::text::hex_encode(*o.file_id) + ")" : std::string("None"),
      o.no_children, o.scan);
}

// Tasks of one set that hold a thread at once: the sets keep up to 1000 outstanding, and on the
// elastic pool each running one would be a thread of its own, with its stack and heap, while
// the walks mostly wait on the same node locks.
std::size_t stage_running_cap() {
  // The floor of 4 also covers hardware_concurrency() returning 0, which it may do when the count
  // is unknown.
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

// The first error of a run of tasks.
struct FirstError {
  std::optional<StateError> error;
  // Later errors are dropped. The order is that in which tasks are joined, which need not be the
  // order of the paths.
  void offer(StateError e) {
    if (!error) error = std::move(e);
  }
};

}  // namespace

// The services are read when a stage comes to write, after its walks, so a change made during the
// walks still reaches that stage.
void set_stage_link_services(StageLinkServices services) {
  std::lock_guard lock(config_lock());
  link_services() = std::move(services);
}

void set_stage_task_bounds(StageTaskBounds bounds) {
  std::lock_guard lock(config_lock());
  task_bounds() = bounds;
}

// Each stage copies the hook once before its target walks, so a new hook applies to stages that
// have not reached that point.
void set_stage_walk_hook(std::function<void(const SharedPath&)> hook) {
  std::lock_guard lock(config_lock());
  walk_hook() = std::move(hook);
}

// Walks the marked nodes of a state with an explicit stack, so deep trees do not use up the call
// stack. The result is in no sorted order, and callers have to sort and reduce it. With `force`
// the ignore and view filters are not asked; without it an ignored folder is dropped together with
// all below it.
std::expected<std::vector<SharedPath>, StateError> collect_stage_dirty_paths(
    const RevisionState& state, const Repository& repository, std::uint32_t start,
    const SharedPath& start_path, bool force) {
  std::vector<SharedPath> out;
  std::vector<std::pair<std::uint32_t, SharedPath>> stack{{start, start_path}};
  const RepositoryFilters* filters = repository.filters.get();
  const std::uint16_t both = kScanIgnoreFilter | kScanViewFilter;
  while (!stack.empty()) {
    auto [node, path] = std::move(stack.back());
    stack.pop_back();
    auto children =
        es::with_context<StateError>(list_child_nodes(state, repository, node),
                                     "Failed to get children for dirty path collection");
    if (!children) return std::unexpected(std::move(children.error()));
    // A start folder without children would otherwise yield nothing, so an added empty folder is
    // returned as its own target. The root is left out because its path is empty. The masked
    // comparison is for equality: any other bit of the mask that is set rules the folder out.
    if (node == start && children->empty() && !path.empty()) {
      auto record = load_state_node(state, repository, node);
      if (!record) return std::unexpected(std::move(record.error()));
      if ((record->flags & 0x4B) == nf::DirtyAdd &&
          (force || !path_is_ignored(filters, path, true, both)))
        out.push_back(path);
      continue;
    }
    for (std::uint32_t child : *children) {
      auto record = load_state_node(state, repository, child);
      if (!record) return std::unexpected(std::move(record.error()));
      // Skipping a child here skips its whole subtree, so a change is found only if each folder
      // between it and the start carries the Dirty flag too.
      if (!(record->flags & nf::Dirty)) continue;
      auto name = resolve_node_name(state, repository, child);
      if (!name) return std::unexpected(std::move(name.error()));
      SharedPath child_path = path.join(*name);
      const bool is_dir = record->is_directory();
      if (!force && path_is_ignored(filters, child_path, is_dir, both)) continue;
      if (record->flags & nf::File) {
        // A dirty file is taken whatever kind of change it has; the walk of that path works out
        // the rest.
        out.push_back(child_path);
      } else if (record->flags & nf::Link) {
        continue;
      } else {
        // A folder taken whole is walked on disk by its own stage: what lies below it would
        // only be dropped again as covered by it (a first stage's folders hold every file).
        const bool added = (record->flags & nf::DirtyAdd) == nf::DirtyAdd;
        // The flag is compared with its full value, not just tested for non-zero, so that all of
        // its bits must be set.
        if (added) out.push_back(child_path);
        if ((record->flags & nf::DirtyDelete) == nf::DirtyDelete) {
          out.push_back(child_path);
        } else if (!added) {
          // Descends only into folders that are dirty but neither added nor deleted themselves,
          // where the changes lie further down.
          stack.emplace_back(child, child_path);
        }
      }
    }
  }
  return out;
}

// Chooses between two ways to stage a path. As a path, it is handed on unchanged and walked on
// disk; as dirty paths, it is replaced by what the state has marked below it. The second way can
// return an empty list, and then nothing is staged for that path.
std::expected<StagePathExpansion, StateError> dirty_staging_paths(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    const SharedPath& path, const StageOptions& options) {
  StagePathExpansion as_path{false, path, {}};
  // With `scan` set the marks in the state are not consulted, and the disk walk finds the changes.
  if (options.scan) return as_path;
  std::shared_ptr<const Repository> owner = repository;
  SharedState owner_state = state;
  std::uint32_t start = 0;
  if (!path.empty()) {
    auto resolved = resolve_state_path(path.display(), *state, *repository);
    // A path the state cannot resolve is not an error here: it may be a new file that exists only
    // on disk, so it goes on as a path.
    if (!resolved || resolved->node == 0 || resolved->node == kNoNode) return as_path;
    // The resolved node may belong to a linked repository. Node numbers have meaning only within
    // their own state, so every later lookup must use the owner's state and repository, not the
    // ones passed in.
    auto opened = stage_detail::open_resolved_owner(
        repository, state, *resolved, "Failed to deserialize linked state for dirty staging");
    if (!opened) return std::unexpected(std::move(opened.error()));
    owner = opened->repository;
    owner_state = opened->state;
    auto node = es::with_context<StateError>(load_state_node(*owner_state, *owner, resolved->node),
                                             "Failed to resolve node for dirty staging");
    if (!node) return std::unexpected(std::move(node.error()));
    if (node->flags & (nf::File | nf::Link)) return as_path;
    // A folder node where the disk now has a file or link: staged by its path, whose stage
    // replaces the folder with what is there (its marked files alone would leave that out).
    if (auto meta = io::io_link_metadata(repository->worktree / std::string(path.display()));
        meta && !meta->is_dir())
      return as_path;
    start = resolved->node;
  }
  std::string text(path.display());
  // Drops one trailing slash so that the start path has the same form as the child paths joined to
  // it.
  if (!text.empty() && text.back() == '/') text.pop_back();
  // The nodes come from the owner's state, but the paths are built on the input text, so they stay
  // relative to the outer repository even inside a link.
  auto collected = es::with_context<StateError>(
      collect_stage_dirty_paths(*owner_state, *owner, start, SharedPath::from_str(text),
                                stage_detail::call_forced()),
      "Failed to collect dirty paths");
  if (!collected) return std::unexpected(std::move(collected.error()));
  return StagePathExpansion{true, SharedPath(), std::move(*collected)};
}

std::vector<SharedPath> minimize_stage_targets(std::vector<SharedPath> targets) {
  // In plain byte order "a-b" would fall between "a" and "a/x" and hide that "a" covers it.
  return normalize_path_selection(std::move(targets));
}

// Finds the folders that two neighbouring targets have in common. The targets must be ordered so
// that paths under one folder are adjacent. For "a/b/x", "a/b/y", "a/c" the result is "a" at depth
// 1 and "a/b" at depth 2. A folder needed by a single target is left to that target's own walk.
std::vector<AncestorPrefix> collect_ancestor_prefixes(const std::vector<SharedPath>& targets) {
  std::vector<AncestorPrefix> out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string_view t = targets[i].display();
    const std::size_t next =
        i + 1 < targets.size() ? shared_components(t, targets[i + 1].display()) : 0;
    const std::size_t prev = i > 0 ? shared_components(t, targets[i - 1].display()) : 0;
    std::size_t k = 0;
    // A prefix ends at a slash, so the target itself is never listed as its own ancestor.
    for (std::size_t at = 0; at < t.size(); ++at) {
      if (t[at] != '/') continue;
      ++k;
      if (k > next) break;
      // Prefixes shared with the previous target were already added on its turn; this keeps each
      // one in the list once.
      if (k <= prev) continue;
      out.push_back({std::string(t.substr(0, at)), k});
    }
  }
  // Shallow prefixes come first, so that callers can finish one depth before the next depends on
  // it.
  std::sort(out.begin(), out.end(), [](const AncestorPrefix& a, const AncestorPrefix& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.text < b.text;
  });
  return out;
}

// Picks the deepest ancestor that already has a node, so the walk has the fewest steps left. For
// "src/lib/x.c" with only "src" mapped to node 7, it misses on "src/lib", hits on "src", and
// returns node 7 with "lib/x.c" as the rest. The full path is not looked up, so the rest keeps at
// least one component.
std::optional<WalkStart> find_walk_start(const SharedPath& path, const fs::path& root,
                                         const PrecreatedNodeMap& map,
                                         const CasePrefixCache* cache) {
  std::string_view text = path.display();
  for (std::size_t cut = text.rfind('/'); cut != std::string_view::npos && cut > 0;
       cut = cut == 0 ? std::string_view::npos : text.rfind('/', cut - 1)) {
    const std::string prefix(text.substr(0, cut));
    auto hit = map.find(prefix);
    if (hit == map.end()) continue;
    std::string spelling = prefix;
    if (cache) {
      auto cached = cached_prefix(*cache, prefix);
      // Accepts a cached spelling only when it is for the whole prefix; a hit on a shorter part
      // leaves the prefix as written.
      if (cached && cached->first == prefix.size()) spelling = cached->second;
    }
    WalkStart start;
    start.disk_path = root / spelling;
    start.prefix.push(spelling);
    start.rest = SharedPath::from_str(text.substr(cut + 1));
    start.node = hit->second;
    return start;
  }
  return std::nullopt;
}

// The fallback when no ancestor has a node: the walk covers the full path from node 0. Only this
// start carries the case cache, since its shared ancestors are still in the caller's spelling.
WalkStart root_walk_start(const SharedPath& path, const fs::path& root,
                          const SharedCaseCache& cache) {
  WalkStart start;
  start.disk_path = root;
  start.rest = path;
  start.node = 0;
  start.case_cache = cache;
  return start;
}

namespace {

// One layer of the repository with its states; `working` is what its walks stage into.
struct OpenedLayer {
  Layer record;
  SharedRepository repository;
  SharedState current;
  SharedState working;
};

// `layer` is an index into the opened layers, and `path` is relative to that layer. An empty path
// means the whole layer.
struct LayerPathEntry {
  std::size_t layer = 0;
  SharedPath path;
};

std::expected<std::vector<OpenedLayer>, StateError> open_layers(const Repository& repository,
                                                                const SharedRepository& shared) {
  std::vector<OpenedLayer> out;
  if (repository.worktree.empty()) return out;
  auto config = load_layer_config(layer_config_path(repository.worktree));
  // A layer configuration that cannot be loaded counts as having no layers, while a listed layer
  // whose states cannot be loaded fails the stage.
  if (!config) return out;
  for (const Layer& layer : config->layers) {
    auto states = load_layer_states(layer, shared);
    if (!states)
      return std::unexpected(
          StateError::with_context(std::move(states.error()), "Failed to deserialize layer state"));
    out.push_back(OpenedLayer{layer, states->repository, states->current, states->staged});
  }
  return out;
}

// Routes one repository path: true when a layer alone takes it.
bool route_to_layers(std::string_view path, const std::vector<OpenedLayer>& layers,
                     std::vector<LayerPathEntry>& entries) {
  // The empty path is the whole repository: each layer is staged in full, and the false result
  // lets the repository stage itself too.
  if (path.empty()) {
    for (std::size_t i = 0; i < layers.size(); ++i) entries.push_back({i, SharedPath()});
    return false;
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string& target = layers[i].record.target_path;
    if (target.empty()) continue;
    if (path == target) {
      entries.push_back({i, SharedPath()});
      return true;
    }
    // The slash test keeps to whole components: a layer at "lib" takes "lib/a" as "a" but leaves
    // "library" alone. The first matching layer wins.
    if (path.size() > target.size() && path.starts_with(target) && path[target.size()] == '/') {
      entries.push_back({i, SharedPath::from_str(path.substr(target.size() + 1))});
      return true;
    }
  }
  // The path may also lie above a layer. For "ext" and a layer at "ext/lib", the layer is staged
  // whole and the result stays false, so the rest of "ext" goes to the repository.
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string& target = layers[i].record.target_path;
    if (!target.empty() && target.size() > path.size() && target.starts_with(path) &&
        target[path.size()] == '/')
      entries.push_back({i, SharedPath()});
  }
  return false;
}

// A layer path as the walks take it: relative, no "", ".", ".." step, no NUL.
std::expected<PathPair, StateError> layer_relative_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.starts_with('/') || text.starts_with('\\'))
    return std::unexpected(StateError::from_message("Failed to construct layer relative path"));
  return es::with_context<StateError>(parse_relative_path(text),
                                      "Failed to construct layer relative path");
}

}  // namespace

// Returns the first error met, after all started tasks have been joined. An invalid input path is
// reported and skipped and does not fail the call.
std::expected<void, StateError> stage_files(const std::shared_ptr<const Repository>& repository,
                                            const std::vector<std::string>& paths,
                                            const StageOptions& options, rt::SleepClock& clock) {
  using Expansion = std::expected<StagePathExpansion, StateError>;
  using WalkResult = std::expected<StateNodeRef, StateError>;
  const StageTaskBounds bounds = current_bounds();

  auto anchored = load_anchored_states(*repository);
  if (!anchored)
    return std::unexpected(
        StateError::with_context(std::move(anchored.error()), "loading anchors"));
  const SharedState current = anchored->current;
  // Taken before any walk because, with no staged state, `working` below is the very object that
  // `current` names and the walks change it.
  const es::Hash current_address = state_address(*current);
  const SharedState working = anchored->staged ? anchored->staged : current;

  auto layers = open_layers(*repository, repository);
  if (!layers) return std::unexpected(std::move(layers.error()));
  std::vector<LayerPathEntry> layer_entries;

  emit_context_event("fileStageBegin",
                     facilities::json::dump_lossy(nlohmann::json{{"pathCount", paths.size()}}));
  info(fmt::format("Stage options: {}", options_text(options)));

  auto next_tick = clock.now();
  ExcludedPaths excluded;
  if (!layers->empty()) {
    auto targets = std::make_shared<std::vector<std::string>>();
    for (const OpenedLayer& l : *layers) targets->push_back(l.record.target_path);
    // Repository walks receive the layer locations as excluded paths, because what lies there
    // belongs to the layers' own states.
    excluded = std::move(targets);
  }
  StageScope scope{std::make_shared<StageSharedContext>(), std::make_shared<LinkStateMap>(),
                   excluded, options};
  FirstError first;

  // Expansion.
  std::vector<SharedPath> targets;
  {
    rt::TaskSet<Expansion> tasks;
    tasks.limit_running(stage_running_cap());
    // The merge functions here and below run on the calling thread, so they may change local
    // variables without a lock. The outer result tells whether the task itself could be joined,
    // the inner one whether its work succeeded.
    auto merge = [&](std::expected<Expansion, rt::JoinError>&& joined) {
      if (!joined) {
        first.offer(
            task_join_error(std::move(joined.error()), "Failed to join target resolution task"));
        return;
      }
      if (!*joined) {
        first.offer(std::move(joined->error()));
        return;
      }
      if ((*joined)->dirty_paths) {
        for (SharedPath& p : (*joined)->paths) targets.push_back(std::move(p));
      } else {
        targets.push_back(std::move((*joined)->path));
      }
    };
    for (const std::string& text : paths) {
      // Without a working tree no path can be resolved; the loop passes over them all and the
      // check further down returns the error.
      if (repository->worktree.empty()) continue;
      auto resolved = resolve_input_paths(repository->worktree, text);
      if (!resolved) {
        emit_context_event("pathIgnore",
                           facilities::json::dump_lossy(nlohmann::json{{"path", text}}));
        info(fmt::format("Ignoring invalid path: {}", text));
        continue;
      }
      if (route_to_layers(resolved->display(), *layers, layer_entries)) continue;
      // Everything the task needs is captured by value, since the loop variables are gone before
      // it has to finish.
      tasks.spawn([repository, working, path = *resolved, options] {
        return dirty_staging_paths(repository, working, path, options);
      });
      if (bounds.expansion_spawned) bounds.expansion_spawned(tasks.size());
      while (auto done = tasks.try_join_next()) merge(std::move(*done));
      // Waits for one task once the bound is reached, so with a bound of 2 the third is not
      // spawned until one of the first two is done.
      if (tasks.size() >= bounds.expansion) {
        if (auto done = tasks.join_next()) merge(std::move(*done));
      }
    }
    while (auto done = tasks.join_next()) merge(std::move(*done));
  }
  if (first.error) return std::unexpected(std::move(*first.error));
  // An empty target is the repository root and covers every other target, so it replaces the whole
  // list.
  if (std::any_of(targets.begin(), targets.end(), [](const SharedPath& p) { return p.empty(); })) {
    targets = {SharedPath()};
  } else {
    targets = minimize_stage_targets(std::move(targets));
  }

  // Shared ancestors: their spelling on disk, then their nodes, depth by depth.
  const std::vector<AncestorPrefix> prefixes = collect_ancestor_prefixes(targets);
  auto need_worktree = [&]() -> std::expected<void, StateError> {
    if (repository->worktree.empty())
      return std::unexpected(
          StateError::from_message("repository context has no working-tree path"));
    return {};
  };
  SharedCaseCache cache;
  auto group_end = [&](std::size_t at) {
    std::size_t end = at;
    while (end < prefixes.size() && prefixes[end].depth == prefixes[at].depth) ++end;
    return end;
  };
  // In Keep mode the cache stays null, and all later steps use the spelling they were given.
  if (options.case_change != CaseChangeMode::Keep) {
    if (auto ok = need_worktree(); !ok) return ok;
    auto built = std::make_shared<CasePrefixCache>();
    using Found = std::optional<std::pair<std::string, std::string>>;
    for (std::size_t at = 0; at < prefixes.size();) {
      const std::size_t end = group_end(at);
      rt::TaskSet<Found> tasks;
      tasks.limit_running(stage_running_cap());
      auto record = [&](std::expected<Found, rt::JoinError>&& joined) {
        // A failed lookup task is not an error: its prefix just stays uncorrected.
        if (joined && *joined) (*built)[(*joined)->first] = (*joined)->second;
      };
      for (std::size_t i = at; i < end; ++i) {
        const std::string parent = prefix_parent_path(prefixes[i].text);
        // The parent's spelling comes from the previous depth: once "src" is recorded as "Src",
        // "src/lib" is looked up inside "Src". That is why a depth is fully joined before the next
        // begins. Tasks get a copied string, so only this thread touches the map.
        const std::string parent_spelling = corrected_text(parent, built.get());
        tasks.spawn(
            [root = repository->worktree, text = prefixes[i].text, parent_spelling]() -> Found {
              auto resolved = resolve_entry_case(text, root / parent_spelling, parent_spelling);
              if (!resolved.corrected) return std::nullopt;
              return std::make_pair(std::move(resolved.entry_path), std::move(*resolved.corrected));
            });
        while (auto done = tasks.try_join_next()) record(std::move(*done));
        if (tasks.size() >= bounds.expansion) {
          if (auto done = tasks.join_next()) record(std::move(*done));
        }
      }
      while (auto done = tasks.join_next()) record(std::move(*done));
      at = end;
    }
    info(fmt::format("Resolved {} of {} shared ancestor prefixes", built->size(), prefixes.size()));
    cache = std::move(built);
  }
  // Needed again because Keep mode passes over the check above.
  if (auto ok = need_worktree(); !ok) return ok;
  const fs::path root = repository->worktree;
  PrecreatedNodeMap precreated;
  {
    // Stages just the ancestor folders and not their contents. The copy still shares the counters
    // and the link map with the target walks.
    StageScope ancestors = scope;
    ancestors.options.no_children = true;
    for (std::size_t at = 0; at < prefixes.size() && !first.error;) {
      const std::size_t end = group_end(at);
      rt::TaskSet<std::pair<std::size_t, WalkResult>> tasks;
      tasks.limit_running(stage_running_cap());
      auto record = [&](std::expected<std::pair<std::size_t, WalkResult>, rt::JoinError>&& joined) {
        if (!joined) {
          first.offer(task_join_error(std::move(joined.error()), "Failed to join pre-create task"));
          return;
        }
        auto& [i, result] = *joined;
        if (!result) {
          first.offer(std::move(result.error()));
          return;
        }
        // A node in a linked repository is no start for walks of this state.
        if (result->node != 0 && result->node != kNoNode &&
            result->repository == repository->repository_id)
          precreated[prefixes[i].text] = result->node;
      };
      // Each depth starts from the nodes recorded for the one above. An error stops new tasks, but
      // those already running are still joined.
      for (std::size_t i = at; i < end && !first.error; ++i) {
        const SharedPath path = SharedPath::from_str(prefixes[i].text);
        WalkStart start = find_walk_start(path, root, precreated, cache.get())
                              .value_or(root_walk_start(path, root, cache));
        // Tasks finish in any order, so the index travels with the result to find its prefix
        // again.
        tasks.spawn([start = std::move(start), repository, working, ancestors, i]() mutable {
          return std::make_pair(
              i, stage_path_walk(start.disk_path, std::move(start.prefix), repository, working,
                                 start.rest, ancestors, start.case_cache, start.node));
        });
        while (auto done = tasks.try_join_next()) record(std::move(*done));
        if (tasks.size() >= bounds.expansion) {
          if (auto done = tasks.join_next()) record(std::move(*done));
        }
      }
      while (auto done = tasks.join_next()) record(std::move(*done));
      at = end;
    }
  }
  if (first.error) return std::unexpected(std::move(*first.error));

  // Targets.
  std::function<void(const SharedPath&)> hook;
  {
    // Copies the hook out, so that it is later called from the tasks without the lock held.
    std::lock_guard lock(config_lock());
    hook = walk_hook();
  }
  rt::TaskSet<WalkResult> walks;
  walks.limit_running(stage_running_cap());
  // The returned node is not needed here: the effect of a walk is in the working state and the
  // shared counters.
  auto handle = [&](std::expected<WalkResult, rt::JoinError>&& joined) {
    if (!joined) {
      first.offer(task_join_error(std::move(joined.error()), "Failed to join task"));
    } else if (!*joined) {
      first.offer(std::move(joined->error()));
    }
  };
  for (const SharedPath& target : targets) {
    if (first.error) break;
    WalkStart start = find_walk_start(target, root, precreated, cache.get())
                          .value_or(root_walk_start(target, root, cache));
    walks.spawn([start = std::move(start), repository, working, scope, hook, target]() mutable {
      if (hook) hook(target);
      return stage_path_walk(start.disk_path, std::move(start.prefix), repository, working,
                             start.rest, scope, start.case_cache, start.node);
    });
    if (bounds.walk_spawned) bounds.walk_spawned(walks.size());
    while (auto done = walks.try_join_next()) handle(std::move(*done));
    // This test comes after the spawn and uses a strict comparison, so one walk above the bound
    // can be outstanding for a moment: with a bound of 4 the fifth is spawned, then one is
    // awaited.
    if (walks.size() > bounds.walks) {
      if (auto done = walks.join_next()) handle(std::move(*done));
    }
  }
  std::vector<bool> touched(layers->size(), false);
  // Marks the layers that were asked for; the others are passed over when the layers are written.
  for (const LayerPathEntry& entry : layer_entries) touched[entry.layer] = true;
  for (const LayerPathEntry& entry : layer_entries) {
    if (first.error) break;
    const OpenedLayer& layer = (*layers)[entry.layer];
    // Collects the setup steps in a lambda so that each can return its error. The walk is spawned
    // last, so a failed setup leaves none behind for this entry.
    auto prepared = [&]() -> std::expected<void, StateError> {
      auto target = layer.record.target_path.empty()
                        ? std::expected<PathPair, StateError>(std::unexpected(
                              StateError::from_message("Failed to construct layer relative path")))
                        : layer_relative_path(layer.record.target_path);
      if (!target) return std::unexpected(std::move(target.error()));
      auto source = layer_relative_path(layer.record.source_path);
      if (!source) return std::unexpected(std::move(source.error()));
      // The layer's source path is looked up in its working state and must exist there, since its
      // node is where the walk begins.
      auto base = resolve_state_path(source->display, *layer.working, *layer.repository);
      if (!base || base->node == kNoNode)
        return std::unexpected(
            base ? StateError::from_message("Failed to locate layer source base node")
                 : StateError::with_context(std::move(base.error()),
                                            "Failed to locate layer source base node"));
      auto owner = stage_detail::open_resolved_owner(layer.repository, layer.working, *base,
                                                     "Failed to locate layer source base node");
      if (!owner) return std::unexpected(std::move(owner.error()));
      info(fmt::format("Staging path in layer {}: {} / {}", layer.record.target_path,
                       layer.record.source_path, entry.path.display()));
      // Layer walks share the counters, so the reported counts include them, but they get no link
      // map and no excluded paths.
      StageScope layer_scope{scope.shared, nullptr, nullptr, options};
      // Disk and tree use different prefixes. With target "ext/lib", source "src" and entry "a.c",
      // the walk starts on disk at "ext/lib" and in the layer's tree at "src", with "a.c" as the
      // rest.
      walks.spawn([disk = root / target->display, prefix = *source, owner = *owner,
                   path = entry.path, layer_scope, node = base->node]() mutable {
        return stage_path_walk(disk, std::move(prefix), owner.repository, owner.state, path,
                               layer_scope, nullptr, node);
      });
      return {};
    }();
    if (!prepared) {
      // Replaces an earlier error: the layer cannot be staged at all.
      first.error = std::move(prepared.error());
      break;
    }
    while (auto done = walks.try_join_next()) handle(std::move(*done));
    if (walks.size() > bounds.walks) {
      if (auto done = walks.join_next()) handle(std::move(*done));
    }
  }
  // Runs until no walk is left, even after an error, so that no task is still changing a state
  // when the function returns or writes.
  while (!walks.empty()) {
    const auto now = clock.now();
    if (now >= next_tick) {
      emit_context_event(
          "fileStageProgress",
          "{\"count\":" + stage_counts_json(stage_count_snapshot(*scope.shared)) + "}");
      // Advances by a fixed step rather than from the present time. If 1200 ms have passed since
      // the first tick was due, the events for 0, 500 and 1000 ms go out in a row and the next is
      // due at 1500.
      next_tick += kProgressPeriod;
      continue;
    }
    // Sleeps until the next tick or for 20 ms, whichever is shorter.
    const auto wait = std::min<rt::Clock::duration>(next_tick - now, std::chrono::milliseconds(20));
    if (auto done = walks.join_next_for(wait)) handle(std::move(*done));
  }
  if (first.error) return std::unexpected(std::move(*first.error));

  const FileStageCounts counts = stage_count_snapshot(*scope.shared);
  emit_context_event("fileStageEnd", "{\"count\":" + stage_counts_json(counts) + "}");
  using C = StageSharedContext;
  const std::uint64_t link_changes = scope.shared->get(C::LinkAdd) +
                                     scope.shared->get(C::LinkModify) +
                                     scope.shared->get(C::LinkDelete);
  // A stage that only added, changed or removed links has a total of 0 and still writes.
  if (counts.total == 0 && link_changes == 0) return {};

  // False when layers took all the paths; the repository's own state is then left unwritten.
  const bool handled = prefixes.size() + targets.size() != 0;
  auto write_repository = [&]() -> std::expected<void, StateError> {
    if (!handled || (!state_is_modified(*working) && !scope.links->any_changed())) return {};
    // Read before the link update and the field changes below, because it must tell what the
    // working state was when this stage began to write.
    const es::Hash before = state_address(*working);
    if (!scope.links->entries().empty()) {
      StageLinkServices services;
      {
        std::lock_guard lock(config_lock());
        services = link_services();
      }
      // Without a registered service, link entries that did not change may pass, but a changed
      // link fails the stage rather than being left out.
      std::expected<void, StateError> updated =
          services.update_staged_links
              ? services.update_staged_links(repository, current, working, *scope.links)
              : (scope.links->any_changed()
                     ? std::expected<void, StateError>(
                           std::unexpected(StateError::from_message("no link update is available")))
                     : std::expected<void, StateError>());
      if (!updated)
        return std::unexpected(
            StateError::with_context(std::move(updated.error()), "Failed to update link"));
    }
    {
      // The inner scope ends the write access before the state is marked and serialized.
      auto data = working->data.write();
      data->set_revision_number(0);
      data->set_parent_signature(current_address);
      // Equal addresses mean the working state started out as the current revision. Its second
      // parent and metadata describe that revision and not the new one, so they are cleared. A
      // state staged earlier keeps its own.
      if (before == current_address) {
        data->set_other_parent(es::Hash{});
        data->set_hash_at(StateData::kMetadataAt, es::Hash{});
      }
    }
    state_mark_modified(*working);
    auto written = es::with_context<StateError>(write_revision_state(*working, *repository),
                                                "Failed to serialize staged revision state");
    if (!written) return std::unexpected(std::move(written.error()));
    // When the result is the current revision itself, the staged anchor is left as it was. The
    // event below is sent in either case.
    if (*written != current_address) {
      if (auto stored = es::with_context<StateError>(store_staged_anchor(*repository, *written),
                                                     "Failed to serialize staged anchor");
          !stored) {
        return stored;
      }
    }
    emit_context_event("fileStageRevision",
                       facilities::json::dump_lossy(nlohmann::json{
                           {"repository", facilities::text::hex_encode(repository->repository_id)},
                           {"revision", es::hash_to_text(*written)}}));
    return {};
  };
  // The repository is written before the layers, and the layers in configuration order. An error
  // ends the sequence at once, and what was written before it stays.
  if (auto w = write_repository(); !w) return w;
  for (std::size_t i = 0; i < layers->size(); ++i) {
    if (!touched[i]) continue;
    const OpenedLayer& layer = (*layers)[i];
    // A layer can be asked for without any change being found; its stored staged revision is then
    // kept.
    if (!state_is_modified(*layer.working)) {
      info(fmt::format("Layer at {} has no staged modifications, leaving staged state {} untouched",
                       layer.record.target_path,
                       facilities::text::hex_encode(layer.record.staged)));
      continue;
    }
    const es::Hash layer_current = state_address(*layer.current);
    {
      // Same rule as for the repository: only a layer state that began as the layer's current
      // revision has its second parent and metadata cleared.
      const bool own = state_address(*layer.working) == layer_current;
      auto data = layer.working->data.write();
      data->set_revision_number(0);
      data->set_parent_signature(layer_current);
      if (own) {
        data->set_other_parent(es::Hash{});
        data->set_hash_at(StateData::kMetadataAt, es::Hash{});
      }
    }
    state_mark_modified(*layer.working);
    auto layer_written =
        es::with_context<StateError>(write_revision_state(*layer.working, *layer.repository),
                                     "Failed to serialize staged revision state");
    if (!layer_written) return std::unexpected(std::move(layer_written.error()));
    // The layer's record is updated only if the written revision differs from its current one. The
    // entry is identified by target path and repository.
    if (!std::equal(layer_written->bytes.begin(), layer_written->bytes.end(),
                    layer.record.current.begin())) {
      if (auto saved = set_layer_staged_revision(*repository, layer.record.target_path,
                                                 layer.record.repository, *layer_written);
          !saved) {
        return std::unexpected(StateError::with_context(std::move(saved.error()),
                                                        "Failed to serialize new layer state"));
      }
    }
    info(fmt::format("Stored staged state {} for layer at {} currently at {}",
                     es::hash_to_text(*layer_written), layer.record.target_path,
                     facilities::text::hex_encode(layer.record.current)));
    emit_context_event(
        "fileStageRevision",
        facilities::json::dump_lossy(nlohmann::json{
            {"repository", facilities::text::hex_encode(layer.repository->repository_id)},
            {"revision", es::hash_to_text(*layer_written)}}));
  }
  return {};
}

}  // namespace vorn::revision
