#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "vorn-transport/wire_reader.hpp"

namespace vorn::transport {

// The branch and repository records of the revision and repository services, as received.
// Texts and byte fields are views into the received message, which must outlive the record;
// a field that did not occur keeps its default (empty, 0, false, no stack entries).

struct BranchPointRecord {
  std::string_view branch_id, revision_signature;
};

struct BranchRecord {
  std::string_view id, name, creator, category;
  std::uint64_t created = 0;
  std::string_view latest;
  bool deleted = false;
  std::string_view metadata;
  std::vector<BranchPointRecord> stack;  // in the order received
};

struct RepositoryRecord {
  std::string_view id, name, description, default_branch_id, default_branch_name, creator;
  std::uint64_t created = 0;
  std::string_view metadata;
};

// Each reads the bytes of one length-delimited field into `into`, merging: a repeated scalar
// field keeps its last value, every `stack` entry appends a new branch point. Known fields must
// come with their own wire type and texts must be UTF-8; other fields are skipped by their wire
// type. A failure names the record and field it rose in (Branch.stack: BranchPoint.branch_id).
std::expected<void, DecodeError> decode_branch_record(std::string_view bytes, BranchRecord& into);
std::expected<void, DecodeError> decode_branch_point_record(std::string_view bytes,
                                                            BranchPointRecord& into);
std::expected<void, DecodeError> decode_repository_record(std::string_view bytes,
                                                          RepositoryRecord& into);

}  // namespace vorn::transport
