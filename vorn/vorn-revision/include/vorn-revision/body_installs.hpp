#pragma once

namespace vorn::revision {

// Registrations of the operation bodies this library holds behind its seams, for library
// start (each once; a seam whose body is not built yet keeps answering "... is not
// available"). Each keeps what another registration put beside it in the same table.

// verify_dirty_nodes and diff_against_filesystem as the status's scan tasks.
void install_status_scan_tasks();
// The layer sync of the repository access: sync_layer_files, a reset comparing the target
// with the disk.
void install_access_services();
// resolve_revision_ref as the repository access's revision resolution.
void install_revision_resolution();
// sync_revision as the repository access's revision sync (branch switch and reset).
void install_revision_sync();
// The branch a revision's metadata names (branch reset): the revision's state, then
// read_revision_branch of it; zero when the state cannot be read.
void install_revision_branch_id_service();
// The link code's staged add, update and remove resets for the unstage walks.
void install_unstage_link_resets();
// merge_file_metadata as the merge realization's carry of file metadata.
void install_merge_file_metadata();
// run_three_way_diff as the branch diff's three-way diff.
void install_three_way_diff();
// The file reset's per-path reset over the reset walk, node reset, removal and file consumer.
void install_file_reset_services();
// The clone from a remote as the clone entry's body, its tree writer as the link sync's
// writer. The clone resolves the repository on the remote, lays out the repository folder
// (marked incomplete until the last step: a folder an interrupted clone left is replaced by
// the next clone and never opens), chooses the default branch's latest revision (or the given
// one, whose metadata names the branch), writes the tree, stores the branch record, the
// anchors, the file times and the stores, and reports "repositoryCloneBegin",
// "repositoryCloneProgress" and "repositoryCloneEnd".
void install_clone_body();

}  // namespace vorn::revision
