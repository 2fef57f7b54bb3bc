#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "facilities/runtime/clock.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/commit/node_walk.hpp"
#include "vorn-revision/metadata_record.hpp"

namespace vorn::revision {

// What every link commit of one commit shares beyond the walk's own context.
struct LinkCommitShared {
  // The parent commit's revision metadata (null: none).
  std::shared_ptr<const MetadataBytes> metadata;
  // Per link path (byte for byte), the message of the commit inside that link's repository.
  std::shared_ptr<const std::map<std::string, std::string>> link_messages;
  // The waits of the inner commits' content writers (null: the real clock).
  std::shared_ptr<facilities::runtime::SleepClock> clock;
};

// Commits the staged link node `link` of the walk's state. A link staged as added only records
// its delta entry and loses its staged marks: its pin names a revision that exists. Any other
// commits the linked repository's staged state (the node's pin) first, on the record's branch
// (the parent's when the record's is zero) and with the link's own message when one is given,
// and only then records the entry, clears the staged marks and pins the new revision (the
// record's branch kept as stored). A zero revision or a mounted node that moved fails with
// "Commit of link node failed" and changes nothing of the parent. Failures: "Failed
// deserializing state block", "Failed to deserialize link state", "Commit of link node failed"
// (no record for the link), "Failed to set metadata", the inner commit's own.
std::expected<void, StateError> commit_link_node(const LinkCommitShared& shared,
                                                 const WalkContext& parent, std::uint32_t link,
                                                 const std::filesystem::path& file,
                                                 const SharedPath& path);

// The walk's link commit over `shared`; nested links commit through the same.
LinkNodeCommit link_node_commit(LinkCommitShared shared);

}  // namespace vorn::revision
