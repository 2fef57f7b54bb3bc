/*
 * Keeps what is known about the server's branches, in memory and in two small files within the
 * workspace marker directory, so that a later open or another process can use it. Changes go to
 * memory first under a short lock and then to disk under a separate file mutex, so readers do not
 * wait for the disk. The file mutex is taken before the memory mutex, and new code has to keep
 * that order. Unreadable or missing files count as nothing known, and failed writes are dropped
 * silently. The class also holds the last parent revisions and passes section changes on to a
 * listener.
 */
#include "qm2-vorn-service/state.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "qm2-vcs/vcs_kind.hpp"
#include "qm2-vorn/backend/event_fields.hpp"

namespace qm2::vorn_service {

namespace {

// The one rule for what is no head: a missing branch id or an all-zero revision. Setters and file
// readers share it, so neither side lets a null head in.
bool head_ignored(const std::string& branch_id, const std::string& revision) {
  return branch_id.empty() || vorn_backend::all_zero_hex(revision);
}

// Best effort, written whole to `partial` and renamed over `path`: a reader sees the old file
// or the new one. Failing to write only loses what a later open would have known.
void replace_whole(const std::filesystem::path& path, const std::filesystem::path& partial,
                   std::string_view text) {
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return;
    // The flush belongs to the test: a full disk may show only when the buffered bytes are written
    // out, and a cut file must not be renamed over the good one.
    if (!out.write(text.data(), static_cast<std::streamsize>(text.size())).flush()) {
      out.close();
      std::error_code ec;
      std::filesystem::remove(partial, ec);
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) std::filesystem::remove(partial, ec);
}

// Writes one line for each branch, id and revision with a space between. The partial file lies in
// the same directory, so the rename stays within one file system.
void write_known_remote_heads(const std::filesystem::path& root,
                              const std::map<std::string, std::string>& heads) {
  const auto path = known_remote_heads_path(root);
  if (!path) return;
  std::string text;
  for (const auto& [branch, revision] : heads) text += branch + ' ' + revision + '\n';
  auto partial = *path;
  partial += ".partial";
  replace_whole(*path, partial, text);
}

// Written under a partial name of this process's own, so that two processes of the project
// never write one partial file.
void write_server_answer(const std::filesystem::path& root, const ServerAnswer& answer) {
  const auto path = server_answer_path(root);
  if (!path) return;
  nlohmann::json branches = nlohmann::json::array();
  for (const auto& e : answer.branches)
    branches.push_back({{"id", e.id},
                        {"name", e.name},
                        {"latest", e.latest},
                        {"creator", e.creator},
                        {"created", e.created},
                        {"current", e.current},
                        {"location", e.location}});
  // The keys here and in the records above are the ones read_server_answer asks for. A key renamed
  // on one side only makes the whole answer unreadable.
  const nlohmann::json doc = {
      {"heard", answer.heard}, {"branches", std::move(branches)}, {"since", answer.since}};
  auto partial = *path;
  partial += ".partial." + std::to_string(::getpid());
  // Never throws: a text that is not UTF-8 is written with replacement characters.
  replace_whole(*path, partial, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Returns false and leaves `out` alone when the key is missing or its value is not a string. The
// type test comes first because get would throw on another type.
bool text_of(const nlohmann::json& record, const char* key, std::string& out) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Gives a whole entry or none: a missing field or a wrong type rejects the record, and with it the
// answer it belongs to.
std::optional<vorn_backend::VornBranchEntry> branch_entry_of(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  vorn_backend::VornBranchEntry e;
  if (!text_of(record, "id", e.id) || !text_of(record, "name", e.name) ||
      !text_of(record, "latest", e.latest) || !text_of(record, "creator", e.creator))
    return std::nullopt;
  const auto created = record.find("created");
  const auto current = record.find("current");
  const auto location = record.find("location");
  // Location must fit in one byte. Without the limit the cast below would turn 256 into 0;
  // negative numbers already fail the unsigned test.
  if (created == record.end() || !created->is_number_integer() || current == record.end() ||
      !current->is_boolean() || location == record.end() || !location->is_number_unsigned() ||
      location->get<std::uint64_t>() > 255)
    return std::nullopt;
  e.created = created->get<std::int64_t>();
  e.current = current->get<bool>();
  e.location = static_cast<std::uint8_t>(location->get<std::uint64_t>());
  return e;
}

// Nanoseconds of the wall clock, later than `after`: answers kept one after the other stay in
// their order even when the clock reads the same twice.
std::int64_t heard_now(std::int64_t after) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // With `after` at 100, a clock reading of 250 gives 250, while 100 or 90 gives 101. Even a clock
  // set back cannot make a newer answer look older.
  return std::max(now, after + 1);
}

}  // namespace

// Without a workspace marker there is no place for the file, and both the reader and the writer
// then do nothing.
std::optional<std::filesystem::path> server_answer_path(const std::filesystem::path& root) {
  auto marker = vcs::find_workspace_marker(root);
  if (!marker) return std::nullopt;
  return *marker / "qm-server-branches";
}

// Checks each type before reading it, so a damaged file gives nullopt and no exception. One bad
// branch record or revision drops the whole answer, as half a list would look like a list with
// branches missing.
std::optional<ServerAnswer> read_server_answer(const std::filesystem::path& root) {
  const auto path = server_answer_path(root);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  // With exceptions turned off, broken text gives a discarded value, which the object test below
  // turns away.
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto heard = doc.find("heard");
  const auto branches = doc.find("branches");
  const auto since = doc.find("since");
  if (heard == doc.end() || !heard->is_number_integer() || branches == doc.end() ||
      !branches->is_array() || since == doc.end() || !since->is_object())
    return std::nullopt;
  ServerAnswer answer;
  answer.heard = heard->get<std::int64_t>();
  for (const auto& record : *branches) {
    auto entry = branch_entry_of(record);
    if (!entry) return std::nullopt;
    answer.branches.push_back(std::move(*entry));
  }
  for (const auto& [branch, revision] : since->items()) {
    if (!revision.is_string()) return std::nullopt;
    // A null head is only skipped; the rest of the answer stays usable.
    if (head_ignored(branch, revision.get<std::string>())) continue;
    answer.since.insert_or_assign(branch, revision.get<std::string>());
  }
  return answer;
}

std::optional<std::filesystem::path> known_remote_heads_path(const std::filesystem::path& root) {
  auto marker = vcs::find_workspace_marker(root);
  if (!marker) return std::nullopt;
  return *marker / "qm-remote-heads";
}

// A missing file simply yields no lines and so an empty map. Bad lines are skipped one by one, and
// of two lines for the same branch the later wins.
std::map<std::string, std::string> read_known_remote_heads(const std::filesystem::path& root) {
  std::map<std::string, std::string> heads;
  const auto path = known_remote_heads_path(root);
  if (!path) return heads;
  std::ifstream in(*path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string branch, revision, rest;
    // Takes exactly two fields: the first test fails on a line with fewer, and the second
    // succeeds, and so skips the line, when a third is there.
    if (!(fields >> branch >> revision) || (fields >> rest)) continue;
    if (head_ignored(branch, revision)) continue;
    heads.insert_or_assign(std::move(branch), std::move(revision));
  }
  return heads;
}

// The heads are read through root_, so the class must declare root_ before remote_heads_; members
// are initialized in the order of their declaration.
VornServiceState::VornServiceState(std::filesystem::path root)
    : root_(std::move(root)), remote_heads_(read_known_remote_heads(root_)) {}

bool operator==(const RepositorySummary& a, const RepositorySummary& b) {
  using vorn_backend::SyncState;
  // The count is compared only for the states that use it. Elsewhere it may hold a leftover value,
  // and a snapshot does not save it, so comparing it would report a change where there is none.
  const bool counted = a.sync_state == SyncState::Behind || a.sync_state == SyncState::Ahead;
  return a.branch_name == b.branch_name && a.branch_id == b.branch_id &&
         a.sync_state == b.sync_state && (!counted || a.sync_count == b.sync_count) &&
         a.local_number == b.local_number && a.remote_number == b.remote_number &&
         a.merge_recorded == b.merge_recorded && a.off_local_head == b.off_local_head;
}

std::map<std::string, std::string> VornServiceState::remote_heads_snapshot() const {
  std::shared_lock lock(remote_heads_mu_);
  return remote_heads_;
}

std::optional<std::string> VornServiceState::remote_head(const std::string& branch_id) const {
  std::shared_lock lock(remote_heads_mu_);
  if (remote_heads_.empty()) return std::nullopt;
  auto it = remote_heads_.find(branch_id);
  if (it == remote_heads_.end()) return std::nullopt;
  return it->second;
}

// Remembers the head of one branch and, if it is new, passes it on to the file and to the kept
// server answer. With `record` false the file is not written now, but the change is counted, so
// the next record_remote_heads writes it too.
void VornServiceState::set_remote_head(const std::string& branch_id, const std::string& revision,
                                       bool record) {
  if (head_ignored(branch_id, revision)) return;
  {
    std::unique_lock lock(remote_heads_mu_);
    // One lookup serves both cases: try_emplace adds the branch or finds the present entry, and an
    // unchanged revision ends the call before anything is written.
    auto [at, added] = remote_heads_.try_emplace(branch_id, revision);
    if (!added && at->second == revision) return;
    at->second = revision;
    ++remote_heads_changes_;
  }
  // Called after the block has released the lock, since record_remote_heads locks the same mutex
  // itself.
  if (record) record_remote_heads();
  lay_over_answer(branch_id, revision);
}

void VornServiceState::replace_remote_heads(std::map<std::string, std::string> heads) {
  // The same rule as one head: a snapshot or a sync must not store a null head.
  std::erase_if(heads, [](const auto& entry) { return head_ignored(entry.first, entry.second); });
  {
    std::unique_lock lock(remote_heads_mu_);
    // An equal map is no change, so restoring a snapshot that adds nothing does not touch the
    // file.
    if (remote_heads_ == heads) return;
    remote_heads_ = std::move(heads);
    ++remote_heads_changes_;
  }
  record_remote_heads();
}

// Writes the heads if they changed since the last write. The file mutex is held throughout, so
// writes happen one at a time and an older map cannot land on a newer one. If three threads raise
// the counter to 7 and then call this, the first may write all three changes, and the others find
// 7 recorded and return.
void VornServiceState::record_remote_heads() {
  std::lock_guard file(heads_file_mu_);
  std::map<std::string, std::string> heads;
  std::uint64_t changes = 0;
  {
    std::shared_lock lock(remote_heads_mu_);
    if (remote_heads_changes_ == remote_heads_recorded_) return;
    heads = remote_heads_;
    changes = remote_heads_changes_;
  }
  write_known_remote_heads(root_, heads);
  // Takes the counter as copied with the map, not its present value: a head changed during the
  // write keeps the two numbers apart and is written by the next call.
  remote_heads_recorded_ = changes;
}

// Returns the later of the answer in memory and the one on disk, which another process of the
// project may have written. On a tie memory wins. It locks answer_mu_, so a caller must not hold
// that mutex.
std::optional<ServerAnswer> VornServiceState::last_server_answer() const {
  std::optional<ServerAnswer> mine;
  {
    std::lock_guard lock(answer_mu_);
    mine = answer_;
  }
  auto shared = read_server_answer(root_);
  if (shared && (!mine || shared->heard > mine->heard)) return shared;
  return mine;
}

// Expects the caller to hold answer_file_mu_, as both callers here do; otherwise two answers could
// reach memory and disk in a different order.
void VornServiceState::keep_server_answer(ServerAnswer answer) {
  {
    std::lock_guard lock(answer_mu_);
    answer_ = answer;
  }
  write_server_answer(root_, answer);
}

// Starts a new answer from a full branch list. Its `since` map is empty: heads laid over the
// former answer are dropped, because the new list takes their place.
void VornServiceState::remember_server_answer(std::vector<vorn_backend::VornBranchEntry> branches) {
  std::lock_guard file(answer_file_mu_);
  ServerAnswer answer;
  {
    std::lock_guard lock(answer_mu_);
    answer.heard = heard_now(answer_ ? answer_->heard : 0);
  }
  answer.branches = std::move(branches);
  keep_server_answer(std::move(answer));
}

// Adds a newer head to the kept answer without touching the branch list in it. Returns false only
// when there is no answer to add to, which note_pushed_head relies on; a head already there
// returns true without a write.
bool VornServiceState::lay_over_answer(const std::string& branch_id, const std::string& revision) {
  std::lock_guard file(answer_file_mu_);
  std::optional<ServerAnswer> answer = last_server_answer();
  if (!answer) return false;
  auto [at, added] = answer->since.try_emplace(branch_id, revision);
  if (!added && at->second == revision) return true;
  at->second = revision;
  {
    std::lock_guard lock(answer_mu_);
    // Must be later than both the answer just changed, which may come from the file, and the one
    // in memory. With 500 from the file, 300 in memory and a clock at 400, it becomes 501.
    answer->heard = heard_now(std::max(answer->heard, answer_ ? answer_->heard : 0));
  }
  keep_server_answer(std::move(*answer));
  return true;
}

void VornServiceState::note_pushed_head(const std::string& branch_id, const std::string& revision) {
  if (head_ignored(branch_id, revision)) return;
  // Without an answer a list reads the remembered heads: the push goes there.
  if (!lay_over_answer(branch_id, revision)) set_remote_head(branch_id, revision);
}

// Only one set of records is kept, for the key stored last. Another key gives nullopt, never the
// records of a different one.
std::optional<std::vector<HistoryRecord>> VornServiceState::cached_parent_revisions(
    const std::string& key) const {
  std::lock_guard lock(parent_mu_);
  if (!parent_revisions_ || parent_revisions_->key != key) return std::nullopt;
  return parent_revisions_->records;
}

// Returns the stored records whatever their key, for callers that accept the last known ones.
std::optional<std::vector<HistoryRecord>> VornServiceState::parent_revisions() const {
  std::lock_guard lock(parent_mu_);
  if (!parent_revisions_) return std::nullopt;
  return parent_revisions_->records;
}

void VornServiceState::store_parent_revisions(std::string key, std::vector<HistoryRecord> records) {
  std::lock_guard lock(parent_mu_);
  parent_revisions_ = ParentRevisions{std::move(key), std::move(records)};
}

void VornServiceState::set_section_listener(SectionListener listener) {
  std::unique_lock lock(listener_mu_);
  listener_ = std::move(listener);
}

// The listener is copied under the lock and called without it, so it may call set_section_listener
// itself, and a slow one does not hold up other threads. Without a listener the call does nothing.
void VornServiceState::notify_state_sections(const std::vector<VcsStateSection>& sections) const {
  SectionListener listener;
  {
    std::shared_lock lock(listener_mu_);
    listener = listener_;
  }
  if (listener) listener(sections);
}

}  // namespace qm2::vorn_service
