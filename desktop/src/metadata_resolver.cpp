/*
 * Resolves display names and object classes for engine asset files. A request becomes a list of
 * thumbnail jobs, built from the entries it names or from the files of one folder in the project's
 * tree and changes. Jobs whose content the cache already holds have their labels applied during
 * the call; the others go to the thumbnail scheduler. Replies from the scheduler are gathered
 * through a shared sink and applied by a detached task, so the call answers null before they
 * arrive. The sink's state is held by shared pointers because callbacks and task outlive the call.
 */
#include "desktop/metadata_resolver.hpp"

#include <unordered_map>
#include <unordered_set>

#include <facilities/runtime/spawn.hpp>
#include <qm2-file-metadata/scheduler.hpp>
#include <qm2-file-metadata/thumbnail_planning.hpp>
#include <qm2-git-service/state.hpp>
#include <qm2-vcs/arena_tree.hpp>
#include <qm2-vorn-service/service.hpp>

#include "desktop/app_state.hpp"
#include "desktop/blocking_task.hpp"
#include "desktop/call.hpp"
#include "desktop/media_cache.hpp"
#include "desktop/project_service.hpp"
#include "desktop/thumbnail_commands.hpp"

namespace desktop {

namespace {

namespace fs = std::filesystem;
namespace fm = qm2::file_metadata;
namespace vcs = qm2::vcs;
using qm2::core::ContentRef;
using Result = std::expected<nlohmann::ordered_json, std::string>;

std::string lowered_extension(std::string_view path) {
  return lowercase_extension(path).value_or(std::string());
}

fm::PlannedThumbnailJob make_job(ContentRef content, std::string extension, std::string key,
                                 const fs::path& root, std::string rel_path, fs::path file,
                                 std::optional<fm::OverrideTarget> target, bool read_only) {
  // The loader takes the path before the braces below move it. A braced list is evaluated left to
  // right, so a loader built in its own place there would see a path already moved from.
  auto loader = fm::file_path_loader(file);
  return fm::PlannedThumbnailJob{std::move(content),  std::move(extension),
                                 std::move(key),      root,
                                 std::move(rel_path), std::move(file),
                                 std::move(target),   qm2::core::Resolution::low(),
                                 std::move(loader),   read_only};
}

// An entry with another kind of extension, or with a key that does not parse, yields no job and is
// skipped without failing the request.
std::optional<fm::PlannedThumbnailJob> job_from_entry(const ResolveMetadataEntry& entry,
                                                      const fs::path& root,
                                                      const facilities::text::Uuid& project,
                                                      bool read_only) {
  std::string ext = lowered_extension(entry.rel_path);
  if (!vcs::is_engine_asset_extension(ext)) return std::nullopt;
  auto content = ContentRef::parse(entry.key);
  if (!content) return std::nullopt;
  std::optional<fm::OverrideTarget> target;
  // Entries carry an override target only when their key names a working copy; a blob key leaves
  // it empty.
  if (content->kind() == ContentRef::Kind::WorkingCopy)
    target = fm::OverrideTarget{qm2::core::path_with_slashes(entry.rel_path), project};
  return make_job(std::move(*content), std::move(ext), entry.key, root, entry.rel_path,
                  root / entry.rel_path, std::move(target), read_only);
}

// A changed file is named by its working-copy key, stamped with the size and time the changes
// hold: the project tree's node of a changed file still carries the committed size.
std::optional<fm::PlannedThumbnailJob> job_from_node(
    const vcs::TreeNode& node, const std::unordered_map<std::string, vcs::TreeNode>& changed,
    const fs::path& root, const facilities::text::Uuid& project) {
  if (node.kind != vcs::GitEntryKind::File) return std::nullopt;
  std::string ext = lowered_extension(node.path);
  if (!vcs::is_engine_asset_extension(ext)) return std::nullopt;
  const std::string slashed = qm2::core::path_with_slashes(node.path);
  std::optional<ContentRef> content;
  // The lookup uses the path exactly as the node spells it, because `changed` is keyed that way.
  // The slashed form serves only the content key and the override target.
  if (auto it = changed.find(node.path); it != changed.end()) {
    const vcs::TreeNode& change = it->second;
    // A changed file without both size and time gets no job. Falling back to the node's blob would
    // name the committed content, not what is on disk. With size 2048 and time 1700 the stamp is
    // "2048_1700".
    if (!change.size || !change.mtime) return std::nullopt;
    content = ContentRef::working_copy_stamp(
        std::to_string(*change.size) + "_" + std::to_string(*change.mtime), slashed);
  } else {
    if (!node.blob_id) return std::nullopt;
    content = ContentRef::blob(*node.blob_id);
  }
  // The text is taken in its own statement because the call below moves `content`, and the order
  // in which call arguments are evaluated is not fixed.
  std::string key = content->text();
  fs::path file = node.absolute_path ? fs::path(*node.absolute_path) : root / node.path;
  return make_job(std::move(*content), std::move(ext), std::move(key), root, node.path,
                  std::move(file), fm::OverrideTarget{slashed, project}, false);
}

// The folder's files of one tree: with `recursive` every file at or below it (all of the
// tree's for the top folder), else its direct children that are files. An unknown folder has
// none.
std::vector<vcs::TreeNode> files_of(const vcs::ArenaTree& tree, const std::string& folder,
                                    bool recursive) {
  if (recursive) return select_metadata_files(vcs::files_under(tree, folder));
  auto children = vcs::children_of(tree, folder);
  if (!children) return {};
  return select_metadata_files(*children);
}

// A file that is both in the tree and changed appears once in `nodes`, as the tree has it, and
// again in `changed`, where job_from_node finds its current size and time.
struct SelectedNodes {
  std::vector<vcs::TreeNode> nodes;  // the project tree's, then those only the changes have
  std::unordered_map<std::string, vcs::TreeNode> changed;  // by path
};

// Each tree is read under its own lock and only for the copy.
template <class State>
SelectedNodes select_in(const State& state, const std::string& folder, bool recursive,
                        bool changes_only) {
  SelectedNodes out;
  // With `changes_only` the project tree is not read, so `nodes` starts empty and the loop below
  // fills it from the changes alone.
  if (!changes_only) {
    auto tree = state.tree.read();
    if (*tree) out.nodes = files_of(**tree, folder, recursive);
  }
  std::vector<vcs::TreeNode> changed_nodes;
  {
    auto changes = state.changes.read();
    if (*changes) changed_nodes = files_of((*changes)->tree, folder, recursive);
  }
  std::unordered_set<std::string> in_tree;
  for (const auto& n : out.nodes) in_tree.insert(n.path);
  for (auto& n : changed_nodes) {
    // If the tree has a and b and the changes have b and c, `nodes` becomes a, b, c and `changed`
    // holds b and c. The copy into `nodes` has to come first, since the next line moves the node
    // away.
    if (!in_tree.contains(n.path)) out.nodes.push_back(n);
    out.changed.emplace(n.path, std::move(n));
  }
  return out;
}

// A Vorn service is preferred and Git is tried after it. A project with neither service running
// gives an empty selection, which ends as a request with no jobs, not as an error.
SelectedNodes select_nodes(const ProjectService& project, const std::string& folder, bool recursive,
                           bool changes_only) {
  if (project.vorn)
    if (auto service = project.vorn->vorn_service())
      return select_in(*service->state(), folder, recursive, changes_only);
  if (project.git)
    if (auto service = project.git->git_service())
      return select_in(*service->state(), folder, recursive, changes_only);
  return {};
}

// The last value tells whether the labels came from working-copy content. A job without a relative
// path is reported with an empty one.
ResolvedFileMetadata resolved(const fm::PlannedThumbnailJob& job, const vcs::EntryLabels& labels) {
  return {job.rel_path.value_or(std::string()), labels.display_name, labels.object_class,
          job.content.kind() == ContentRef::Kind::WorkingCopy};
}

}  // namespace

// Reads an entry in either of two shapes: ["k1", "a/b.x"] and {"key": "k1", "rel_path": "a/b.x"}
// give the same result. An array must have exactly two elements, while further members of an
// object are ignored. The pointers refer into `v`, and the strings are copied out only after both
// fields have passed the checks.
std::expected<ResolveMetadataEntry, std::string> read_resolve_metadata_entry(
    const nlohmann::json& v) {
  static const char* const kFields[] = {"key", "rel_path"};
  const nlohmann::json* fields[2] = {nullptr, nullptr};
  if (v.is_array()) {
    if (v.size() != 2)
      return std::unexpected(std::string("invalid length " + std::to_string(v.size()) +
                                         ", expected struct ResolveMetadataEntry with 2 elements"));
    fields[0] = &v[0], fields[1] = &v[1];
  } else if (v.is_object()) {
    for (int i = 0; i < 2; ++i)
      if (auto it = v.find(kFields[i]); it != v.end()) fields[i] = &*it;
  } else {
    return std::unexpected(std::string("expected struct ResolveMetadataEntry"));
  }
  for (int i = 0; i < 2; ++i) {
    if (!fields[i])
      return std::unexpected(std::string(std::string("missing field `") + kFields[i] + "`"));
    if (!fields[i]->is_string())
      return std::unexpected(
          std::string(std::string("invalid type for `") + kFields[i] + "`, expected a string"));
  }
  return ResolveMetadataEntry{fields[0]->get<std::string>(), fields[1]->get<std::string>()};
}

Result body_resolve_metadata(Call& call) {
  const auto project_id = uuid_arg(call, "projectId");
  const bool changes_only = call.args.at("changesOnly").get<bool>();
  const bool recursive = call.args.at("recursive").get<bool>();
  const bool read_only = call.args.at("readOnly").get<bool>();
  auto project = lookup_project(*call.state, project_id);
  if (!project) return std::unexpected(project.error());
  const fs::path root = (*project)->root;
  auto cache = call.state->metadata_provider;
  auto scheduler = call.state->thumbnail_scheduler;
  if (!cache || !scheduler) return std::unexpected(std::string("thumbnail cache is not open"));

  std::vector<fm::PlannedThumbnailJob> jobs;
  // An absent or null `entries` selects by folder instead. An empty list counts as given and
  // resolves nothing. One malformed entry fails the whole request, even after good ones.
  if (auto entries = call.args.find("entries"); entries != call.args.end() && !entries->is_null()) {
    for (const auto& item : *entries) {
      auto entry = read_resolve_metadata_entry(item);
      if (!entry) return std::unexpected(entry.error());
      if (auto job = job_from_entry(*entry, root, project_id, read_only))
        jobs.push_back(std::move(*job));
    }
  } else {
    const std::string folder = optional_text_arg(call, "folderPath").value_or(std::string());
    auto selected = select_nodes(**project, folder, recursive, changes_only);
    for (const auto& node : selected.nodes)
      if (auto job = job_from_node(node, selected.changed, root, project_id))
        jobs.push_back(std::move(*job));
  }

  // What the cache has is applied now; the rest is extracted.
  std::vector<ContentRef> contents;
  for (const auto& job : jobs) contents.push_back(job.content);
  // Two results are nested here: the outer one fails when the blocking run fails, the inner one
  // when the cache does. The flags are matched to jobs by index, so `contents` must keep the order
  // of `jobs`.
  auto present =
      run_blocking([&] { return cache->has_entries(contents, qm2::core::Resolution::low()); });
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::unexpected(present->error().display());
  std::vector<fm::PlannedThumbnailJob> hits, misses;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    ((**present)[i] ? hits : misses).push_back(std::move(jobs[i]));

  if (!hits.empty()) {
    std::vector<ContentRef> hit_contents;
    for (const auto& job : hits) hit_contents.push_back(job.content);
    auto cached = run_blocking([&] { return cache->metadata_batch(hit_contents); });
    if (!cached) return std::unexpected(cached.error());
    if (!*cached) return std::unexpected(cached->error().display());
    std::vector<ResolvedFileMetadata> names;
    for (const auto& job : hits) {
      auto it = (*cached)->find(job.content);
      if (it == (*cached)->end()) continue;  // a render without metadata: nothing to queue
      const auto labels = vcs::labels_from_metadata(it->second);
      // Metadata with neither a display name nor a class has nothing to apply and is passed over.
      if (labels.display_name || labels.object_class) names.push_back(resolved(job, labels));
    }
    // The tree event is sent only when applying the names reports true, so a request that finds
    // nothing new does not make listeners reload.
    if (!names.empty() && apply_resolved_metadata(**project, names))
      (void)event_handle(call)->emit("vcs://state/tree", "null");
  }
  // Returning here avoids starting an apply task that would have no replies to wait for.
  if (misses.empty()) return nullptr;

  // Filled before the callbacks exist and not written here afterwards. When two jobs share a key,
  // the assignment keeps the path of the later one.
  auto key_paths = std::make_shared<std::unordered_map<std::string, std::string>>();
  for (const auto& job : misses)
    if (job.rel_path) (*key_paths)[job.key] = *job.rel_path;
  ResolverReplySink sink{key_paths, std::make_shared<ResolverReplySink::Results>(),
                         std::make_shared<std::atomic<std::size_t>>(0),
                         std::make_shared<std::atomic<bool>>(false), misses.size()};
  // Held by every reply callback: when the scheduler has dropped the last of them (answered,
  // withdrawn, or discarded) the run is over and the apply task ends.
  auto guard = std::make_shared<ResolverDoneGuard>(sink.done);
  // The task takes the results and the done flag but must not hold the guard: it would then keep
  // alive the very object whose end tells it to stop. Its copy of the project pointer keeps the
  // project alive until it finishes.
  facilities::runtime::spawn_blocking([pending = sink.results, done = sink.done, project = *project,
                                       app = event_handle(call), clock = call.state->clock] {
    metadata_apply_task(pending, done, project, app, *clock);
  }).detach();
  std::vector<fm::SubmittedJob> submitted;
  submitted.reserve(misses.size());
  for (auto& job : misses)
    submitted.push_back({std::move(job), [sink, guard](fm::JobReply reply) {
                           collect_resolved_metadata(sink, std::move(reply));
                         }});
  // Moving the list hands over the callbacks with their guard references. The local `guard` goes
  // when this function returns, and from then on only the callbacks keep the run open.
  scheduler->submit_jobs(changes_only ? kResolverChangesGroup : kResolverFullGroup, 0,
                         std::move(submitted));
  return nullptr;
}

}  // namespace desktop
