#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <facilities/text/uuid.hpp>
#include <nlohmann/json.hpp>
#include <qm2-vcs/vcs_error.hpp>
#include <qm2-vcs/vorn_records.hpp>

#include "desktop/file_lists.hpp"
#include "desktop/project_service.hpp"
#include "desktop/records.hpp"

namespace qm2::file_metadata {
class CacheService;
}

namespace desktop {

class Call;

// A loaded commit file list, never changed, with the index its pages are made from.
struct CommitFileList {
  explicit CommitFileList(std::vector<ChangedFileEntry> list)
      : entries(std::move(list)), index(entries) {}
  const std::vector<ChangedFileEntry> entries;
  const CommitEntryIndex index;
};

// The files changed by the last eight commit lists that were loaded, the newest first. The
// key is the project and the exact list (order and repeats count): two projects never share
// an answer, not even for the same revision ids. Thread-safe; the lock is held only to look
// up or store, never across a load. A stored list is never changed: callers share it.
class CommitFilesCache {
 public:
  static constexpr std::size_t kCapacity = 8;
  using Entries = std::shared_ptr<const std::vector<ChangedFileEntry>>;
  using List = std::shared_ptr<const CommitFileList>;
  // The stored list, or null.
  Entries find(const facilities::text::Uuid& project,
               const std::vector<std::string>& commits) const;
  // The same with its index, kept with it for later pages.
  List find_list(const facilities::text::Uuid& project,
                 const std::vector<std::string>& commits) const;
  // Replaces an equal key, puts the pair first and drops pairs beyond the capacity. Answers
  // the stored list.
  List store(const facilities::text::Uuid& project, std::vector<std::string> commits,
             std::vector<ChangedFileEntry> entries);

 private:
  struct Item {
    facilities::text::Uuid project;
    std::vector<std::string> commits;
    List list;
  };
  mutable std::mutex mu_;
  std::vector<Item> items_;
};

// Every file that the listed commits changed, one entry per path, the first listed commit that
// changed a path giving its entry; in no set order. Git: per commit the raw listing and the
// line counts, run together (a failed count run leaves the counts 0); a merge against its
// first parent, a root commit all added. Vorn: per revision its parent; a first revision lists
// its files as added, the all-zero revision its parent's files as deleted, any other the diff
// (offline first, then allowed to reach the server). Labels come from `labels` in one batch
// when given. Answered from `cache` when the list was loaded before. The error is the failing
// run's display text. The list is shared with the cache. Blocking.
std::expected<CommitFilesCache::List, std::string> load_changed_files(
    CommitFilesCache& cache, qm2::file_metadata::CacheService* labels,
    const facilities::text::Uuid& project_id, const ProjectService& project,
    const std::vector<std::string>& commits);

// Sets is_sparse of each entry on a Git project whose cached sparse checkout is on: the entry
// lies outside it. Leaves the entries alone on a Vorn project or without sparse checkout.
void mark_sparse_entries(const ProjectService& project, std::vector<ChangedFileEntry>& entries);

// The files a Vorn revision changed, given its parent as its revision info names it: no parent
// (empty or only "0") lists every file of the revision as added; the null revision (64 "0")
// after a parent lists every file of the parent as deleted; else the diff from the parent
// (offline first, then allowed to reach the server). Blocking.
std::expected<std::vector<qm2::vcs::ChangedPathRecord>, qm2::vcs::VcsErrorKind> vorn_changes_after(
    const std::filesystem::path& root, const std::string& identity, const std::string& revision,
    const std::string& parent);

// The Vorn identity text of a project's calls: its environment's identity name, else empty.
std::string vorn_identity(const ProjectService& project);

using Result = std::expected<nlohmann::ordered_json, std::string>;
Result body_get_commit_files(Call& call);
Result body_get_multi_commit_files(Call& call);
Result body_get_commit_file_tree(Call& call);
Result body_get_multi_commit_file_tree(Call& call);

}  // namespace desktop
