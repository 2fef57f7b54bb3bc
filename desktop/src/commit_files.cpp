/*
 * Works out which files a commit, or several commits taken together, changed, and answers them as
 * a page or as one level of a folder tree. A request finds its project, then load_changed_files
 * takes the list from the cache or builds it through the Git or Vorn queries and stores it. Where
 * several commits touch one path, the first in the request supplies the entry, so the order of the
 * ids matters and is part of the cache key. Sparse checkout flags are added per request and stay
 * out of the cached lists.
 */
#include "desktop/commit_files.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <facilities/runtime/spawn.hpp>
#include <facilities/text/utf8_lossy.hpp>
#include <qm2-git-service/state.hpp>
#include <qm2-git/binary_detector.hpp>
#include <qm2-git/provider/queries.hpp>
#include <qm2-vcs/arena_tree.hpp>
#include <qm2-vcs/folder_tree.hpp>
#include <qm2-vcs/sparse_match.hpp>
#include <qm2-vcs/vcs_error.hpp>
#include <qm2-vorn/environment/vorn_environment.hpp>
#include <qm2-vorn/ops/changed_files.hpp>
#include <qm2-vorn/ops/file_content.hpp>
#include <qm2-vorn/ops/revision_queries.hpp>

#include "desktop/actor_labels.hpp"
#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/file_lists.hpp"

namespace desktop {

namespace {

namespace vcs = qm2::vcs;
namespace vb = qm2::vorn_backend;
using facilities::text::utf8_lossy;
using Code = qm2::git::ChangeKind::Code;

// True for an empty string as well as for zeros of whatever length, so "", "0" and a full-length
// null id are treated alike.
bool all_zeros(std::string_view id) { return id.find_first_not_of('0') == std::string_view::npos; }

std::string_view change_text(Code code) {
  switch (code) {
    case Code::Modified:
      return "modified";
    case Code::Added:
      return "added";
    case Code::Deleted:
      return "deleted";
    case Code::Renamed:
      return "renamed";
    case Code::Copied:
      return "copied";
  }
  return "modified";
}

// The labels of the keys, in one batch; none without a cache.
std::unordered_map<std::string, ActorLabelInfo> labels_of(
    qm2::file_metadata::CacheService* cache, const std::vector<std::optional<std::string>>& keys) {
  if (cache == nullptr) return {};
  return actor_labels_for_keys(*cache, keys);
}
void apply_labels(ChangedFileEntry& e,
                  const std::unordered_map<std::string, ActorLabelInfo>& labels) {
  if (!e.thumbnail_key) return;
  auto it = labels.find(*e.thumbnail_key);
  if (it == labels.end()) return;
  e.display_name = it->second.actor_label;
  e.object_class = it->second.object_class;
}

using EntryMap = std::unordered_map<std::string, ChangedFileEntry>;

// Adds one commit's files to entries and leaves paths that are already there untouched. Calling it
// commit by commit in request order is what lets the first commit win.
std::expected<void, std::string> git_commit_entries(const qm2::git::GitRepoHandles& repo,
                                                    const std::string& commit,
                                                    qm2::file_metadata::CacheService* cache,
                                                    EntryMap& entries) {
  // The counts run beside the listing.
  auto counting = facilities::runtime::spawn_blocking(
      [&repo, commit] { return qm2::git::commit_numstat(repo, commit); });
  auto raw = qm2::git::commit_changed_files(repo, commit);
  // The counting task holds repo by reference, so it is joined before the first return, even when
  // the listing failed.
  auto counted = counting.join();
  if (!raw) return std::unexpected(vcs::display_vcs_error(raw.error()));
  std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>> counts;
  // Two results are nested here, the task's own and the one from commit_numstat. If either failed,
  // the entries simply carry no line counts and the listing still succeeds.
  if (counted && *counted)
    for (const auto& c : **counted) counts[utf8_lossy(c.path)] = {c.additions, c.deletions};
  // Rows without a blob get an empty slot instead of being skipped, so that keys[i] still belongs
  // to row i in the loop below.
  std::vector<std::optional<std::string>> keys;
  for (const auto& r : *raw)
    keys.push_back(r.blob_id ? std::optional<std::string>("blob:" + *r.blob_id) : std::nullopt);
  const auto labels = labels_of(cache, keys);
  for (std::size_t i = 0; i < raw->size(); ++i) {
    const auto& r = (*raw)[i];
    std::string path = r.path;
    std::optional<std::string> old_path;
    // A rename or copy names both sides: "old<TAB>new".
    if (r.kind.code == Code::Renamed || r.kind.code == Code::Copied) {
      // With "a.txt<TAB>b.txt" the old path becomes a.txt and the entry is filed under b.txt. The
      // split works on the raw path, and the UTF-8 conversion follows for both halves.
      if (const auto tab = path.find('\t'); tab != std::string::npos) {
        old_path = utf8_lossy(path.substr(0, tab));
        path = path.substr(tab + 1);
      } else if (!r.kind.from.empty()) {
        old_path = utf8_lossy(r.kind.from);
      }
    }
    // The converted text serves as map key and as lookup into counts, which was filled through the
    // same conversion. Two names that differ just in invalid bytes can therefore fall together,
    // and the first one stays.
    std::string text = utf8_lossy(path);
    if (entries.contains(text)) continue;
    ChangedFileEntry e;
    e.path = text;
    e.old_path = std::move(old_path);
    e.status = std::string(change_text(r.kind.code));
    if (auto it = counts.find(text); it != counts.end())
      std::tie(e.additions, e.deletions) = it->second;
    e.is_binary = r.is_binary;
    e.thumbnail_key = keys[i];
    apply_labels(e, labels);
    entries.emplace(std::move(text), std::move(e));
  }
  return {};
}

struct VornChange {
  std::string path;
  std::string status;
  std::optional<std::string> key;
  std::optional<std::string> content;  // the address of the side the entry shows
};

// Builds the key for label lookups: hash ab12 and path dir\a.txt give "ver:ab12|dir/a.txt". A
// missing or all-zero hash stands for no content and yields no key.
std::optional<std::string> vorn_key(const std::optional<std::string>& hash, std::string path) {
  if (!hash || all_zeros(*hash)) return std::nullopt;
  std::replace(path.begin(), path.end(), '\\', '/');
  return "ver:" + *hash + "|" + path;
}

// Change codes 0, 1 and 2 index kStatus; from 3 on a change reads as modified. A deleted file has
// no new side, so its key and content address come from the old one.
std::vector<VornChange> vorn_changes_of(const std::vector<vcs::ChangedPathRecord>& diffed) {
  std::vector<VornChange> out;
  for (const auto& c : diffed) {
    static constexpr const char* kStatus[] = {"added", "modified", "deleted"};
    const char* status = c.change < 3 ? kStatus[c.change] : "modified";
    const auto& content = c.change == 2 ? c.old_content : c.new_content;
    out.push_back({utf8_lossy(c.path), status, vorn_key(content, c.path),
                   content && !all_zeros(*content) ? content : std::nullopt});
  }
  return out;
}

std::expected<std::vector<VornChange>, std::string> vorn_revision_changes(
    const std::filesystem::path& root, const std::string& identity, const std::string& revision) {
  auto info = vb::revision_info(root, identity, revision, vb::fresh_op_context());
  if (!info) return std::unexpected(vcs::display_vcs_error(info.error()));
  auto diffed = vorn_changes_after(root, identity, revision, info->parent);
  if (!diffed) return std::unexpected(vcs::display_vcs_error(diffed.error()));
  return vorn_changes_of(*diffed);
}

// Collects the first change of a path across the revisions, then fetches labels and content heads
// in one batch each before making the entries. One revision that cannot be read fails the whole
// list.
std::expected<void, std::string> vorn_entries(const ProjectService& project,
                                              const std::vector<std::string>& revisions,
                                              qm2::file_metadata::CacheService* cache,
                                              EntryMap& entries) {
  const std::string identity = vorn_identity(project);
  std::vector<VornChange> collected;
  std::unordered_set<std::string> seen;
  for (const auto& revision : revisions) {
    auto changes = vorn_revision_changes(project.root, identity, revision);
    if (!changes) return std::unexpected(changes.error());
    // insert reports false for a path that an earlier revision already supplied. The path is
    // copied into seen before the record is moved away.
    for (auto& c : *changes)
      if (seen.insert(c.path).second) collected.push_back(std::move(c));
  }
  std::vector<std::optional<std::string>> keys;
  for (const auto& c : collected) keys.push_back(c.key);
  const auto labels = labels_of(cache, keys);
  // Where the extension list is silent, the stored content's head decides, as a read of the
  // file at its revision does; content the local store does not hold goes by its name.
  std::vector<std::string> addresses;
  // Maps a position in addresses back to one in collected. If the second of three changes needs no
  // read, read_for holds 0 and 2, and heads[1] decides by_head[2]. The heads must therefore come
  // back one per address and in the same order.
  std::vector<std::size_t> read_for;
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (!collected[i].content || qm2::git::is_binary_extension(collected[i].path)) continue;
    addresses.push_back(*collected[i].content);
    read_for.push_back(i);
  }
  std::vector<bool> by_head(collected.size(), false);
  const auto heads = vb::read_local_heads(project.root, identity, addresses,
                                          qm2::git::kBinaryHeadBytes, vb::fresh_op_context());
  for (std::size_t k = 0; k < read_for.size(); ++k)
    if (heads[k])
      by_head[read_for[k]] = qm2::git::is_binary_file(collected[read_for[k]].path, *heads[k]);
  for (std::size_t i = 0; i < collected.size(); ++i) {
    auto& c = collected[i];
    ChangedFileEntry e;
    e.path = c.path;
    e.status = c.status;
    e.is_binary = qm2::git::is_binary_extension(c.path) || by_head[i];
    e.thumbnail_key = c.key;
    apply_labels(e, labels);
    entries.emplace(std::move(c.path), std::move(e));
  }
  return {};
}

// The matcher of a Git project's cached sparse checkout while it is on; none on a Vorn project
// or without sparse checkout.
std::optional<vcs::SparseMatcher> sparse_matcher(const ProjectService& project) {
  // A missing service or an empty cached value counts the same as sparse checkout being off, so
  // callers leave the flags out instead of failing.
  auto git = require_git_service(project);
  if (!git || !*git) return std::nullopt;
  auto service = (*git)->git_service();
  if (!service) return std::nullopt;
  auto sparse = service->state()->sparse.get();
  if (!sparse || sparse->mode == vcs::SparseMode::disabled) return std::nullopt;
  return vcs::SparseMatcher(*sparse);
}

bool lies_outside(const vcs::SparseMatcher& matcher, const ChangedFileEntry& e) {
  std::string path = e.path;
  std::replace(path.begin(), path.end(), '\\', '/');
  return matcher.is_sparse(path, false);
}

facilities::text::Uuid project_id_of(const Call& call) {
  return *facilities::text::parse_uuid(call.args.at("projectId").get<std::string>());
}

// A single commitId becomes a list of one, so the one-commit and the multi-commit commands share
// the code below, and also a cached list when they ask for the same commit.
std::vector<std::string> commits_of(const Call& call) {
  if (auto it = call.args.find("commitId"); it != call.args.end()) return {it->get<std::string>()};
  // The first commit that changed a path gives its entry: a repeat adds nothing.
  return distinct_texts_arg(call, "commitIds");
}

std::expected<std::pair<std::shared_ptr<ProjectService>, CommitFilesCache::List>, std::string>
commit_entries_of(const Call& call) {
  const auto id = project_id_of(call);
  auto project = lookup_project(*call.state, id);
  if (!project) return std::unexpected(project.error());
  auto entries = load_changed_files(*call.state->commit_files, call.state->metadata_provider.get(),
                                    id, **project, commits_of(call));
  if (!entries) return std::unexpected(entries.error());
  return std::pair(std::move(*project), std::move(*entries));
}

Result as_json(const std::string& text) { return nlohmann::ordered_json::parse(text); }

Result commit_page(Call& call) {
  auto loaded = commit_entries_of(call);
  if (!loaded) return std::unexpected(loaded.error());
  const CommitFileList& list = *loaded->second;
  const auto found = list.index.page(list_args_from(call.args));
  // The page's entries stay in the cached list; only the value answered is made.
  std::vector<const ChangedFileEntry*> entries;
  entries.reserve(found.positions.size());
  // The positions index the cached list, and their order is the page's order. loaded owns that
  // list, so the pointers hold until the function returns, even if the cache drops its copy.
  for (std::size_t i : found.positions) entries.push_back(&list.entries[i]);
  std::optional<std::vector<bool>> sparse;
  if (const auto matcher = sparse_matcher(*loaded->first)) {
    sparse.emplace();
    sparse->reserve(entries.size());
    for (const ChangedFileEntry* e : entries) sparse->push_back(lies_outside(*matcher, *e));
  }
  return commit_file_page_json(entries, found.total_count, sparse ? &*sparse : nullptr);
}

// The folder builder sees just path and status and returns bare file paths for the level. Those
// are matched back to the full entries, which are copied, so sorting and marking them does not
// touch the shared cached list.
Result commit_tree(Call& call) {
  auto loaded = commit_entries_of(call);
  if (!loaded) return std::unexpected(loaded.error());
  const auto& entries = loaded->second->entries;
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(entries.size());
  for (const auto& e : entries) pairs.emplace_back(e.path, e.status);
  auto level = vcs::build_folder_tree(pairs, call.args.at("folderPath").get<std::string>());
  const std::unordered_set<std::string> direct(level.files.begin(), level.files.end());
  CommitFileTree tree;
  tree.folders = std::move(level.folders);
  for (const auto& e : entries)
    if (direct.contains(e.path)) tree.files.push_back(e);
  std::stable_sort(tree.files.begin(), tree.files.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  mark_sparse_entries(*loaded->first, tree.files);
  std::string out;
  write_commit_file_tree(out, tree);
  return as_json(out);
}

}  // namespace

CommitFilesCache::Entries CommitFilesCache::find(const facilities::text::Uuid& project,
                                                 const std::vector<std::string>& commits) const {
  auto list = find_list(project, commits);
  if (!list) return nullptr;
  // This shared pointer points at the entries but owns the whole list, so holding the entries
  // keeps the list alive.
  return Entries(list, &list->entries);
}

// The ids are compared in order: A, B and B, A are separate lists, since the first commit wins a
// path. A hit does not move the item, so age counts from storing and not from use.
CommitFilesCache::List CommitFilesCache::find_list(const facilities::text::Uuid& project,
                                                   const std::vector<std::string>& commits) const {
  std::lock_guard lock(mu_);
  for (const Item& item : items_)
    if (item.project.bytes == project.bytes && item.commits == commits) return item.list;
  return nullptr;
}

// The list is built before the lock is taken, which keeps that work from holding up other callers.
// An item with the same key is erased first, so a key occurs at most once.
CommitFilesCache::List CommitFilesCache::store(const facilities::text::Uuid& project,
                                               std::vector<std::string> commits,
                                               std::vector<ChangedFileEntry> entries) {
  auto shared = std::make_shared<const CommitFileList>(std::move(entries));
  std::lock_guard lock(mu_);
  std::erase_if(items_, [&](const Item& item) {
    return item.project.bytes == project.bytes && item.commits == commits;
  });
  items_.insert(items_.begin(), Item{project, std::move(commits), shared});
  // New items go in at the front, so cutting the tail drops those stored longest ago. Callers
  // still holding a dropped list keep it.
  if (items_.size() > kCapacity) items_.resize(kCapacity);
  return shared;
}

// A missing parent is replaced by 64 zeros, so "0" or an empty text is not passed on to the diff.
// That test comes first and decides even when revision is null as well.
std::expected<std::vector<vcs::ChangedPathRecord>, vcs::VcsErrorKind> vorn_changes_after(
    const std::filesystem::path& root, const std::string& identity, const std::string& revision,
    const std::string& parent) {
  const std::string null_revision(64, '0');
  // No parent (empty or only "0"): a first revision, every file of it added.
  if (all_zeros(parent))
    return vb::changed_files_between(root, identity, null_revision, revision,
                                     vb::fresh_op_context());
  // The null revision after a parent: every file of the parent deleted.
  if (vb::is_null_revision(revision))
    return vb::changed_files_between(root, identity, parent, null_revision, vb::fresh_op_context());
  return vb::changed_files_between(root, identity, parent, revision, vb::fresh_op_context());
}

std::string vorn_identity(const ProjectService& project) {
  if (auto env = std::dynamic_pointer_cast<vb::VornEnvironment>(project.vorn_environment))
    return env->read_identity_name();
  return {};
}

// Stores a list once all commits were read; an error returns earlier, so a partial result is not
// cached and the next request tries again.
std::expected<CommitFilesCache::List, std::string> load_changed_files(
    CommitFilesCache& cache, qm2::file_metadata::CacheService* labels,
    const facilities::text::Uuid& project_id, const ProjectService& project,
    const std::vector<std::string>& commits) {
  if (auto hit = cache.find_list(project_id, commits)) return hit;
  EntryMap entries;
  if (project.kind == ProjectKind::Vorn) {
    if (auto done = vorn_entries(project, commits, labels, entries); !done)
      return std::unexpected(done.error());
  } else {
    auto service = project.git ? project.git->git_service() : nullptr;
    if (!service) return std::unexpected("project " + project.project_text + " is not open");
    for (const auto& commit : commits)
      if (auto done = git_commit_entries(service->repo(), commit, labels, entries); !done)
        return std::unexpected(done.error());
  }
  std::vector<ChangedFileEntry> out;
  out.reserve(entries.size());
  // The map yields entries in no fixed order, which is why commit_tree sorts its files afterwards.
  for (auto& [path, e] : entries) out.push_back(std::move(e));
  return cache.store(project_id, commits, std::move(out));
}

void mark_sparse_entries(const ProjectService& project, std::vector<ChangedFileEntry>& entries) {
  const auto matcher = sparse_matcher(project);
  if (!matcher) return;
  for (auto& e : entries) e.is_sparse = lies_outside(*matcher, e);
}

// Single and multi commands share one function per answer, because commits_of accepts either
// argument.
Result body_get_commit_files(Call& call) { return commit_page(call); }
Result body_get_multi_commit_files(Call& call) { return commit_page(call); }
Result body_get_commit_file_tree(Call& call) { return commit_tree(call); }
Result body_get_multi_commit_file_tree(Call& call) { return commit_tree(call); }

}  // namespace desktop
