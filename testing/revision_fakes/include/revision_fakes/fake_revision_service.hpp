#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn-error-set/kind.hpp"
#include "vorn-transport/revision_client.hpp"

namespace revision_fakes {

using vorn::transport::BranchKey;
using vorn::transport::CallTask;
using vorn::transport::RemoteRevision;
using vorn::transport::RevisionSignature;
using vorn::transport::TransportError;

// The revision service of one repository, scripted: it serves a history of revisions (each
// its 320-byte record under its signature, walked back through the parent at bytes 32..64)
// in pages from a starting signature, and a set of branches. Calls can be scripted to fail.
// Thread-safe.
class FakeRevisionService final : public vorn::transport::RevisionClient {
 public:
  enum class Op { RevisionList, BranchGet, BranchList, BranchCreate, BranchDelete };

  // Adds a revision; `record` bytes are sent as they are (even when they do not hash to
  // `signature`). `parent` is where the history continues.
  void add_revision(const RevisionSignature& signature, std::string record,
                    const RevisionSignature& parent, std::uint64_t number,
                    const vorn::transport::MetadataHash& metadata = {});
  // The branch's latest revision and the address of its metadata record.
  void set_branch(const BranchKey& id, const RevisionSignature& latest,
                  const vorn::transport::MetadataHash& metadata = {});
  // The name a by-name query finds the branch under (exactly as given).
  void set_branch_name(const BranchKey& id, std::string name);
  // The server's deleted flag of a branch.
  void set_branch_deleted(const BranchKey& id, bool deleted);
  // Called at the start of every branch query, outside the service's lock (it may block).
  void set_branch_get_gate(std::function<void()> gate);
  // Revisions per page (default 1000).
  void set_page_size(std::size_t n);
  void fail_next(Op op, vorn::error_set::Kind kind, std::uint64_t count = 1);
  // The same failure with `text` as its message (a time-out's, say); empty: "scripted
  // failure".
  void fail_next(Op op, vorn::error_set::Kind kind, std::string text, std::uint64_t count = 1);
  std::uint64_t calls(Op op) const;
  // The starting signatures of the revision list calls, in order.
  std::vector<RevisionSignature> list_starts() const;
  // The branches a delete removed, in order. A delete of a branch the service does not hold
  // (set_branch) answers NotFound; a scripted failure (say Disconnected) stands for an
  // unavailable server.
  std::vector<BranchKey> deleted_branches() const;

  CallTask<RevisionSignature> branch_create(const vorn::transport::BranchCreateArgs&) override;
  CallTask<void> branch_delete(const BranchKey&) override;
  CallTask<vorn::transport::RemoteBranchInfo> branch_get(
      std::optional<BranchKey> id, std::optional<std::string_view> name) override;
  CallTask<vorn::transport::BranchPushResult> branch_push(const BranchKey&,
                                                          const RevisionSignature&, bool,
                                                          bool) override;
  CallTask<std::vector<vorn::transport::RemoteBranchListEntry>> branch_list() override;
  CallTask<vorn::transport::RevisionListPage> revision_list(
      const vorn::transport::RevisionListQuery& query) override;
  CallTask<vorn::transport::MetadataHash> branch_metadata_get(const BranchKey&) override;
  CallTask<vorn::transport::MetadataSwap> branch_metadata_set(
      const BranchKey&, const vorn::transport::MetadataHash&,
      const vorn::transport::MetadataHash&) override;

 private:
  struct Entry {
    RemoteRevision revision;
    RevisionSignature parent;
  };
  std::optional<TransportError> scripted(Op op);

  mutable std::mutex mu_;
  std::map<std::array<std::uint8_t, 32>, Entry> revisions_;
  std::map<BranchKey, RevisionSignature> branches_;
  std::map<BranchKey, vorn::transport::MetadataHash> branch_metadata_;
  std::map<std::string, BranchKey, std::less<>> branch_names_;
  std::map<BranchKey, bool> branch_deleted_;
  std::function<void()> gate_;
  std::size_t page_size_ = 1000;
  std::map<Op, std::vector<std::pair<vorn::error_set::Kind, std::string>>> script_;
  std::map<Op, std::uint64_t> calls_;
  std::vector<RevisionSignature> starts_;
  std::vector<BranchKey> deleted_;
};

}  // namespace revision_fakes
