#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "qm2-vcs/vorn_records.hpp"
#include "qm2-vorn/backend/op_frame.hpp"

namespace qm2::vorn_backend {

// One listed branch: id and latest as lower-case hex, created in seconds (floored).
using VornBranchEntry = vcs::BranchListRecord;

// The branchListEntry events of a branch list, in order.
std::vector<VornBranchEntry> branch_entries(const EventList& events);

// "branch-list": the branches the local repository knows (`local` set, archived left out).
std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> branch_list(
    const std::filesystem::path& root, std::string_view identity, const OpContext& ctx);
// "branch-list-remote": the server's branches (`remote` set).
std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> branch_list_remote(
    const std::filesystem::path& root, std::string_view identity, const OpContext& ctx);

}  // namespace qm2::vorn_backend
