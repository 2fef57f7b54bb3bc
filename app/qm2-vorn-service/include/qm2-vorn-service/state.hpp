#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "facilities/runtime/rw_lock.hpp"
#include "qm2-vcs/arena_tree.hpp"
#include "qm2-vcs/result_records.hpp"
#include "qm2-vcs/service_records.hpp"
#include "qm2-vcs/state_section.hpp"
#include "qm2-vcs/watched_cell.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/branch_list.hpp"
#include "qm2-vorn/ops/revision_queries.hpp"

// The cached view of one Vorn project that the front end reads: each section a watched cell
// (an equal store signals nothing), beside the viewed branch, the remembered server heads and
// the parent lane's revisions.
namespace qm2::vorn_service {

template <class T>
using StateCell = vcs::WatchedCell<T>;
using vcs::VcsStateSection;
using WorkingCopyChanges = vcs::ChangesRecord;
using vorn_backend::HistoryRecord;

// One revision of the timeline: the record the Git side gives too, without tags.
using TimelineEntry = vcs::TimelineItem;

// What the branch status says of the branch. Equal when every field is, the sync count only
// for the behind and ahead states.
struct RepositorySummary {
  std::string branch_name;
  std::string branch_id;
  vorn_backend::SyncState sync_state = vorn_backend::SyncState::RemoteUnavailable;
  std::uint32_t sync_count = 0;
  std::uint64_t local_number = 0;
  std::uint64_t remote_number = 0;
  bool merge_recorded = false;
  bool off_local_head = false;
  friend bool operator==(const RepositorySummary& a, const RepositorySummary& b);
};

// The branch the timeline shows instead of the checked-out one, and the revision the view
// is pinned to ("HEAD" allowed; none: the working copy itself).
struct ViewedBranch {
  std::string name;
  std::optional<std::string> revision;
  friend bool operator==(const ViewedBranch&, const ViewedBranch&) = default;
};

// Called with the sections a loader or an action renewed.
using SectionListener = std::function<void(const std::vector<VcsStateSection>&)>;

// The parent lane's revisions and the key they were fetched under.
struct ParentRevisions {
  std::string key;
  std::vector<HistoryRecord> records;
};

// Where the remote heads last known for the repository at `root` are kept: a file in its Vorn
// folder, which is the machine's own and never part of the project; none without the folder.
std::optional<std::filesystem::path> known_remote_heads_path(const std::filesystem::path& root);
// The heads in that file, one "<branch id> <revision>" a line; a line not of that form is
// skipped; empty without the file.
std::map<std::string, std::string> read_known_remote_heads(const std::filesystem::path& root);

// The server's branch list as last heard by a process of the project, and the heads of single
// branches heard after it (a push's, a notified push's, the history's server query's).
struct ServerAnswer {
  // When it was last heard or added to: nanoseconds of the wall clock, which every process of
  // the machine shares.
  std::int64_t heard = 0;
  std::vector<vorn_backend::VornBranchEntry> branches;
  // Branch id to the head heard for it after `branches` was.
  std::map<std::string, std::string> since;
};

// Where the last server answer of the repository at `root` is kept for every process that opens
// it: a file in its Vorn folder beside the remote heads; none without the folder.
std::optional<std::filesystem::path> server_answer_path(const std::filesystem::path& root);
// The answer in that file; none without the file or when it does not read as one.
std::optional<ServerAnswer> read_server_answer(const std::filesystem::path& root);

// The shared cached state of one project. Readers copy under a cell's lock and release it at
// once; no lock here is held while another is taken.
class VornServiceState {
 public:
  // Starts with the remote heads last recorded for the repository at `root` (none without).
  explicit VornServiceState(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  StateCell<vcs::ArenaTree> tree;
  StateCell<WorkingCopyChanges> changes;
  StateCell<RepositorySummary> summary;
  StateCell<std::vector<TimelineEntry>> history;
  // Loaded with no lanes (none) or with lanes.
  StateCell<std::optional<vcs::LaneSets>> lanes;
  StateCell<vcs::PullStateInfo> pull_state;
  StateCell<std::vector<vcs::BranchInfo>> branches;
  facilities::runtime::RwLock<std::optional<ViewedBranch>> viewed_branch;

  // Set while the cells hold the saved snapshot's values and no live tree or changes load
  // stored its result.
  std::atomic<bool> snapshot_loaded{false};

  std::map<std::string, std::string> remote_heads_snapshot() const;
  std::optional<std::string> remote_head(const std::string& branch_id) const;
  // Ignores an empty branch id and a revision that is empty or only "0" characters.
  // Unless `record` is false, the map is recorded at once; a batch of heads sets each with
  // false and records them once with record_remote_heads. A head that changed the map is also
  // laid over the last server answer: it was heard after it.
  void set_remote_head(const std::string& branch_id, const std::string& revision,
                       bool record = true);
  // Replaces the whole map (a snapshot's or a sync's heads), dropping the entries that
  // set_remote_head ignores.
  void replace_remote_heads(std::map<std::string, std::string> heads);
  // Both record a map that changed beside the repository (known_remote_heads_path), so that
  // what the server was last seen to hold outlives the project's closing.
  // Writes the map there when it changed since the last write. The map's lock is held only
  // to copy it, so readers of the heads never wait for the file.
  void record_remote_heads();

  // The newer of the answer this process last heard or noted and the one in the project's file
  // (another process of the project may have heard the server since); none when neither is.
  std::optional<ServerAnswer> last_server_answer() const;
  // Keeps `branches` as the answer heard now, with nothing heard since, here and in the file.
  void remember_server_answer(std::vector<vorn_backend::VornBranchEntry> branches);
  // Lays a head a push of this process left on the server over the last answer, here and in the
  // file; without an answer, sets it among the remembered heads. Ignores what set_remote_head
  // ignores.
  void note_pushed_head(const std::string& branch_id, const std::string& revision);

  // The cached list when its key is exactly `key`.
  std::optional<std::vector<HistoryRecord>> cached_parent_revisions(const std::string& key) const;
  // The cached list whatever its key.
  std::optional<std::vector<HistoryRecord>> parent_revisions() const;
  void store_parent_revisions(std::string key, std::vector<HistoryRecord> records);

  void set_section_listener(SectionListener listener);
  // Calls the listener with the list; nothing without one.
  void notify_state_sections(const std::vector<VcsStateSection>& sections) const;

 private:
  std::filesystem::path root_;
  mutable std::shared_mutex remote_heads_mu_;
  std::map<std::string, std::string> remote_heads_;
  // Counts the map's changes (under remote_heads_mu_).
  std::uint64_t remote_heads_changes_ = 0;
  // One writer of the file at a time, so an older copy never lands over a newer one.
  std::mutex heads_file_mu_;
  // The change count the file holds (under heads_file_mu_).
  std::uint64_t remote_heads_recorded_ = 0;
  // The answer this process last heard or noted (under answer_mu_). The file is written under
  // answer_file_mu_, taken first, so that an older answer never lands over a newer one.
  mutable std::mutex answer_mu_;
  std::optional<ServerAnswer> answer_;
  std::mutex answer_file_mu_;
  void keep_server_answer(ServerAnswer answer);
  // Lays the head over the last server answer, here and in the file; false when there is none.
  bool lay_over_answer(const std::string& branch_id, const std::string& revision);
  mutable std::mutex parent_mu_;
  std::optional<ParentRevisions> parent_revisions_;
  mutable std::shared_mutex listener_mu_;
  SectionListener listener_;
};

}  // namespace qm2::vorn_service
