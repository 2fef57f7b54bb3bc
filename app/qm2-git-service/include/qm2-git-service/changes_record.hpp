#pragma once

#include "qm2-git-service/tree_node.hpp"
#include "qm2-vcs/service_records.hpp"

namespace qm2::git_service {

// The changes record is shared with the Vorn service (qm2-vcs).
using vcs::ChangesRecord;
using vcs::empty_changes_record;

}  // namespace qm2::git_service
