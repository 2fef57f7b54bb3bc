#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn-transport/repository_client.hpp"

namespace vorn::transport {

using BranchKey = std::array<std::uint8_t, 16>;
using RevisionSignature = vorn::error_set::Hash;

// One branch point of a branch's ancestry.
struct BranchPoint {
  RevisionSignature revision;
  BranchKey branch{};
  friend bool operator==(const BranchPoint&, const BranchPoint&) = default;
};

// "BranchPoint { branch: <32 digits>, revision: <64 digits> }" per entry, "[a, b]" for a list.
std::string branch_stack_text(std::span<const BranchPoint> stack);

struct RemoteBranchInfo {
  bool deleted = false;
  BranchKey id{};
  RevisionSignature latest;
  MetadataHash metadata;
  friend bool operator==(const RemoteBranchInfo&, const RemoteBranchInfo&) = default;
};

struct RemoteBranchListEntry {
  BranchKey id{};
  std::string name;
  std::string category;
  std::string creator;
  std::uint64_t created = 0;
  RevisionSignature latest;
  std::vector<BranchPoint> stack;
  friend bool operator==(const RemoteBranchListEntry&, const RemoteBranchListEntry&) = default;
};

struct BranchPushResult {
  std::optional<std::string> message;
  RevisionSignature revision_signature;
  std::uint64_t revision_number = 0;
  bool fast_forward_merged = false;
  friend bool operator==(const BranchPushResult&, const BranchPushResult&) = default;
};

// True for a push the server refused (number 0, no merge) while reporting the very signature
// this push sent as its latest: the reply of an earlier send of this push was lost and the
// server already holds it, so the push counts as done.
bool push_already_applied(const BranchPushResult& result, const RevisionSignature& pushed);

struct ByBranchNumber {
  BranchKey branch_id{};
  std::uint64_t number = 0;
};
struct BySignature {
  RevisionSignature signature;
};
using RevisionListQuery = std::variant<ByBranchNumber, BySignature>;

struct RemoteRevision {
  std::uint64_t number = 0;
  RevisionSignature signature;
  MetadataHash metadata;
  std::string state;
  friend bool operator==(const RemoteRevision&, const RemoteRevision&) = default;
};

struct RevisionListPage {
  std::vector<RemoteRevision> items;
  RevisionSignature signature_backward;
  RevisionSignature signature_forward;
  friend bool operator==(const RevisionListPage&, const RevisionListPage&) = default;
};

struct BranchCreateArgs {
  BranchKey id{};
  std::string_view name;
  std::string_view category;
  std::string_view creator;
  std::span<const BranchPoint> stack;
};

// The revision service of one repository of a remote. Thread-safe; calls may run at once.
class RevisionClient {
 public:
  virtual ~RevisionClient() = default;
  virtual CallTask<RevisionSignature> branch_create(const BranchCreateArgs& args) = 0;
  virtual CallTask<void> branch_delete(const BranchKey& id) = 0;
  virtual CallTask<RemoteBranchInfo> branch_get(std::optional<BranchKey> id,
                                                std::optional<std::string_view> name) = 0;
  virtual CallTask<BranchPushResult> branch_push(const BranchKey& branch_id,
                                                 const RevisionSignature& revision, bool force,
                                                 bool fast_forward_merge) = 0;
  virtual CallTask<std::vector<RemoteBranchListEntry>> branch_list() = 0;
  virtual CallTask<RevisionListPage> revision_list(const RevisionListQuery& query) = 0;
  virtual CallTask<MetadataHash> branch_metadata_get(const BranchKey& id) = 0;
  virtual CallTask<MetadataSwap> branch_metadata_set(const BranchKey& id,
                                                     const MetadataHash& expected,
                                                     const MetadataHash& next) = 0;
};

// Reply decoders, public for the reply tables.
std::expected<BranchPushResult, TransportError> decode_push_reply(std::string_view bytes);
std::expected<RevisionListPage, TransportError> decode_revision_list_reply(std::string_view bytes);
std::expected<std::optional<RemoteBranchListEntry>, TransportError> decode_branch_list_item(
    std::string_view bytes);
// BranchGetResponse (`requested`: the id asked for, which stands in for a zero reply id).
std::expected<RemoteBranchInfo, TransportError> decode_branch_get_reply(
    std::string_view bytes, std::optional<BranchKey> requested);
std::expected<RevisionSignature, TransportError> decode_branch_create_reply(std::string_view bytes);

// The visible-ASCII-or-tab text of a reply header, else "unknown".
std::string strategy_header_text(std::string_view value);

// The revision service over gRPC: the bearer token and, for a repository id that is not all
// zero, the id as binary metadata on every call.
class RevisionServiceHandle final : public RevisionClient {
 public:
  RevisionServiceHandle(std::shared_ptr<SharedChannel> channel, std::string auth_url,
                        std::string identity, std::shared_ptr<ConnectionCredentials> credentials,
                        RepositoryId repository);

  CallTask<RevisionSignature> branch_create(const BranchCreateArgs& args) override;
  CallTask<void> branch_delete(const BranchKey& id) override;
  CallTask<RemoteBranchInfo> branch_get(std::optional<BranchKey> id,
                                        std::optional<std::string_view> name) override;
  CallTask<BranchPushResult> branch_push(const BranchKey& branch_id,
                                         const RevisionSignature& revision, bool force,
                                         bool fast_forward_merge) override;
  CallTask<std::vector<RemoteBranchListEntry>> branch_list() override;
  CallTask<RevisionListPage> revision_list(const RevisionListQuery& query) override;
  CallTask<MetadataHash> branch_metadata_get(const BranchKey& id) override;
  CallTask<MetadataSwap> branch_metadata_set(const BranchKey& id, const MetadataHash& expected,
                                             const MetadataHash& next) override;

  const std::shared_ptr<SharedChannel>& channel() const { return core_.channel(); }
  const RepositoryId& repository() const { return core_.repository(); }

 private:
  // The calls themselves, run by the tasks above on the blocking pool.
  std::expected<RevisionSignature, TransportError> branch_create_now(const BranchCreateArgs& args);
  std::expected<void, TransportError> branch_delete_now(const BranchKey& id);
  std::expected<RemoteBranchInfo, TransportError> branch_get_now(
      std::optional<BranchKey> id, std::optional<std::string_view> name);
  std::expected<BranchPushResult, TransportError> branch_push_now(const BranchKey& branch_id,
                                                                  const RevisionSignature& revision,
                                                                  bool force,
                                                                  bool fast_forward_merge);
  std::expected<std::vector<RemoteBranchListEntry>, TransportError> branch_list_now();
  std::expected<RevisionListPage, TransportError> revision_list_now(const RevisionListQuery& query);
  std::expected<MetadataHash, TransportError> branch_metadata_get_now(const BranchKey& id);
  std::expected<MetadataSwap, TransportError> branch_metadata_set_now(const BranchKey& id,
                                                                      const MetadataHash& expected,
                                                                      const MetadataHash& next);

  ServiceCore core_;
};

}  // namespace vorn::transport
