/*
 * Holds the wording that is attached to errors on their way up, as compile-time constants that do
 * no work until a call site uses one. A plain string_view converts straight to a ContextMessage. A
 * ContextTemplate has to be called with its arguments first, which gives a LazyContext that refers
 * to the constant's pieces and to the arguments until a failure renders it. The namespaces matter
 * when choosing: one name can stand in several, with another letter case or as plain text in one
 * and a template in another. The last group, outside `context`, serves errors that start from a
 * message instead of wrapping one.
 */
#pragma once

#include <string_view>

#include "vorn-error-set/context_message.hpp"

// The context messages that the library's call sites attach with with_context, grouped by the
// caller's error set. Each text stands here once, exactly as it is shown to users (wording
// and spelling included), so call sites name it instead of repeating the literal. A
// ContextTemplate is formatted only when the wrapped call fails.
namespace vorn::error_set::context {

// Call sites whose caller's set is a bare traced Internal.
namespace bare {
// Views a string literal, which lives as long as the program. A ContextMessage keeps only a view,
// so it may refer to this constant however long it is held. As an inline variable it is one
// object, whichever sources include the header.
inline constexpr std::string_view loading_global_config = "loading global config";
// Differs from the constant above in its first letter alone. Constant names are in lower case and
// cannot show that, so the suffix does; swapping the two changes what the user sees.
inline constexpr std::string_view loading_global_config_capitalized = "Loading global config";
inline constexpr std::string_view saving_global_config = "saving global config";
inline constexpr std::string_view serialize_failed = "serialize failed";
inline constexpr std::string_view connecting_to_local_socket = "connecting to local socket";
// This and receiving_message are for wrapped traced errors. Sending a message and reading its
// header or payload have their texts in `foreign`, because there the cause is an error of another
// type.
inline constexpr std::string_view serializing_message = "serializing message";
inline constexpr std::string_view receiving_message = "receiving message";
}  // namespace bare

// Call sites whose caller's set is RepositoryCreateError.
namespace repository_create {
// The texts of this group name the step that was under way, in lower case, and leave it to the
// wrapped error to say what went wrong. A new text should keep that form to read like its
// neighbours.
inline constexpr std::string_view parsing_repository_url = "parsing repository URL";
inline constexpr std::string_view connecting_to_remote = "connecting to remote";
inline constexpr std::string_view acquiring_repository_service = "acquiring repository service";
// Creation on the server and on the local disk have a text each, so a message shows which of the
// two sides failed.
inline constexpr std::string_view creating_repository_on_server = "creating repository on server";
inline constexpr std::string_view creating_local_repository_on_disk =
    "creating local repository on disk";
// Metadata, its hash and the name mapping are told apart, so that a message names the one write
// that failed. Sharing one text among the three would lose that.
inline constexpr std::string_view storing_metadata = "storing metadata";
inline constexpr std::string_view storing_metadata_hash = "storing metadata hash";
inline constexpr std::string_view storing_name_to_id_mapping = "storing name-to-id mapping";
// The same wording as bare::loading_global_config. It is a constant of its own because callers
// pick by their error set, and a change of wording for one set then leaves the other alone.
inline constexpr std::string_view loading_global_config = "loading global config";
inline constexpr std::string_view resolving_shared_store_config = "resolving shared store config";
}  // namespace repository_create

// Call sites whose caller's set is RepositoryError.
namespace repository {
// This group states the failure itself, starting with a capital, where repository_create names the
// step. Both forms occur in the header, so the group decides the style of a new text.
inline constexpr std::string_view invalid_branch = "Invalid branch";
inline constexpr std::string_view failed_to_load_branch_metadata = "Failed to load branch metadata";
// The wording does not tell whether a server answered. An error with this text can still carry the
// trace entry kServerUnreachedMark, and is_server_unreached looks for that entry before it reads
// the text, so code should ask that function and not compare this string.
inline constexpr std::string_view branch_not_found = "Branch not found";
inline constexpr std::string_view failed_to_create_branch = "Failed to create branch";
// Close to branch_push::setting_new_latest_revision_for_branch and
// branch_reset::storing_new_latest_revision_for_branch, but each is worded differently. A search
// for the shown text therefore leads to the right group.
inline constexpr std::string_view failed_to_store_the_new_latest_revision_for_branch =
    "Failed to store the new latest revision for branch";
// The one text of this group that names a step in lower case. branch_reset holds the same wording
// under the same name.
inline constexpr std::string_view restoring_name_to_id_mapping = "restoring name-to-id mapping";
inline constexpr std::string_view failed_to_load_remote_branch_latest_revision =
    "Failed to load remote branch latest revision";
inline constexpr std::string_view repository_not_found = "Repository not found";
// Loading, decoding and storing the metadata have separate texts. "Failed to load" is for getting
// the data, "Failed to deserialize" for data that was there but could not be decoded, and using
// one for the other would point a reader at the wrong cause.
inline constexpr std::string_view failed_to_deserialize_repository_metadata =
    "Failed to deserialize repository metadata";
inline constexpr std::string_view failed_to_store_repository_metadata =
    "Failed to store repository metadata";
inline constexpr std::string_view failed_to_load_repository_metadata =
    "Failed to load repository metadata";
inline constexpr std::string_view failed_to_flush_stores_to_disk = "Failed to flush stores to disk";
inline constexpr std::string_view failed_to_create_local_store = "Failed to create local store";
// Creating the shared store and getting at an existing one are different failures, so this and the
// next constant are not interchangeable.
inline constexpr std::string_view failed_to_create_shared_store = "Failed to create shared store";
inline constexpr std::string_view failed_to_access_shared_store = "Failed to access shared store";
inline constexpr std::string_view failed_to_serialize_repository_anchor =
    "Failed to serialize repository anchor";
inline constexpr std::string_view failed_to_rebase_staged_anchor = "Failed to rebase staged anchor";
// Staged state here, repository state in the next constant. The realize group has the staged text
// too, word for word.
inline constexpr std::string_view failed_to_deserialize_staged_state =
    "Failed to deserialize staged state";
inline constexpr std::string_view failed_to_deserialize_repository_state =
    "Failed to deserialize repository state";
// Capitalised here; revision_info and revision_diff have the same name with "invalid revision". A
// call site moved to another group compiles unchanged but shows another letter case.
inline constexpr std::string_view invalid_revision = "Invalid revision";
inline constexpr std::string_view failed_to_switch_branch_in_layer =
    "Failed to switch branch in layer";
inline constexpr std::string_view failed_to_dump_repository_revision_state =
    "Failed to dump repository revision state";
inline constexpr std::string_view invalid_repository_path = "Invalid repository path";
}  // namespace repository

// Call sites whose caller's set is BranchError.
namespace branch {
inline constexpr std::string_view failed_to_list_layers = "Failed to list layers";
inline constexpr std::string_view failed_to_list_links = "Failed to list links";
inline constexpr std::string_view failed_to_resolve_link = "Failed to resolve link";
// Plain text here, while repository_clone has a template of this name that takes an argument.
// Mixing them up does not compile: a string_view cannot be called, and a template that was not
// called does not convert to a ContextMessage.
inline constexpr std::string_view failed_to_connect_to_remote = "Failed to connect to remote";
inline constexpr std::string_view failed_to_connect_to_remote_revision_service =
    "Failed to connect to remote revision service";
inline constexpr std::string_view failed_to_list_branches_on_remote =
    "Failed to list branches on remote";
// The outer braces start the struct and the inner ones its array of pieces. render joins pieces
// and arguments with nothing in between, so the space after "repository" has to be inside the
// piece: with the argument "libs" the text starts "Failed to connect to link repository libs".
inline constexpr ContextTemplate<1> failed_to_connect_to_link_repository{
    {"Failed to connect to link repository ", ""}};
inline constexpr std::string_view failed_to_list_branches_from_store =
    "Failed to list branches from store";
inline constexpr std::string_view failed_to_list_branch_metadata_from_store =
    "Failed to list branch metadata from store";
inline constexpr std::string_view failed_to_store_data_in_mutable_store =
    "Failed to store data in mutable store";
// A failed compare-and-swap has its own text beside the plain store above, so a message shows
// which kind of write was tried.
inline constexpr std::string_view failed_to_compare_and_swap_mutable_store =
    "Failed to compare-and-swap mutable store";
// Writing and deleting the mapping are separate texts, as the two leave a different state behind
// when they fail.
inline constexpr std::string_view failed_to_store_name_to_id_mapping =
    "Failed to store name-to-id mapping";
inline constexpr std::string_view failed_to_delete_name_to_id_mapping =
    "Failed to delete name-to-id mapping";
inline constexpr std::string_view failed_to_write_branch_latest_history =
    "Failed to write branch latest history";
// Lower case, unlike most of this group; the three texts that start with "reading branch" are the
// others. The case belongs to the shown wording and is not to be evened out.
inline constexpr std::string_view loading_branch_metadata_locally =
    "loading branch metadata locally";
// There is one text for each field that is filled in: ID, name, category, creator, created,
// protect and stack. A field added to the metadata needs its own constant, or its failure would be
// reported under another field's name. "ID" is in capitals in the text, though not in the
// constant's name.
inline constexpr std::string_view failed_to_populate_branch_id_metadata =
    "Failed to populate branch ID metadata";
inline constexpr std::string_view failed_to_populate_branch_name_metadata =
    "Failed to populate branch name metadata";
inline constexpr std::string_view failed_to_populate_branch_category_metadata =
    "Failed to populate branch category metadata";
inline constexpr std::string_view failed_to_populate_branch_creator_metadata =
    "Failed to populate branch creator metadata";
inline constexpr std::string_view failed_to_populate_branch_created_metadata =
    "Failed to populate branch created metadata";
inline constexpr std::string_view failed_to_populate_branch_protect_metadata =
    "Failed to populate branch protect metadata";
inline constexpr std::string_view failed_to_populate_branch_stack_metadata =
    "Failed to populate branch stack metadata";
// The three "patch" texts write the field in capitals, where the "populate" texts above use lower
// case. That tells the two kinds of write apart in a message even when the field is the same.
inline constexpr std::string_view failed_to_patch_category_metadata =
    "Failed to patch CATEGORY metadata";
inline constexpr std::string_view failed_to_patch_creator_metadata =
    "Failed to patch CREATOR metadata";
inline constexpr std::string_view failed_to_patch_created_metadata =
    "Failed to patch CREATED metadata";
inline constexpr std::string_view failed_to_update_branch_name_metadata =
    "Failed to update branch name metadata";
inline constexpr std::string_view failed_to_deserialize_branch_metadata =
    "Failed to deserialize branch metadata";
inline constexpr std::string_view failed_to_serialize_branch_metadata =
    "Failed to serialize branch metadata";
// These three are about reading one value out of metadata that is already there; the failure to
// decode the metadata as a whole has its own text above.
inline constexpr std::string_view reading_branch_name_from_metadata =
    "reading branch name from metadata";
inline constexpr std::string_view reading_branch_category_from_metadata =
    "reading branch category from metadata";
inline constexpr std::string_view reading_branch_creator_from_metadata =
    "reading branch creator from metadata";
// From here on the texts say "revision metadata", not "branch metadata". The two are easily
// confused when picking a constant, because the names differ in that one word.
inline constexpr std::string_view failed_to_deserialize_revision_metadata =
    "Failed to deserialize revision metadata";
inline constexpr std::string_view failed_to_write_revision_metadata =
    "Failed to write revision metadata";
inline constexpr std::string_view failed_setting_revision_metadata =
    "Failed setting revision metadata";
inline constexpr std::string_view failed_to_weave_history = "Failed to weave history";
// The anchor and the state each have their own texts, for writing as for reading. A call that
// handles both should wrap each part by itself, or the message cannot say which one failed.
inline constexpr std::string_view failed_to_serialize_anchor = "Failed to serialize anchor";
inline constexpr std::string_view failed_to_deserialize_current_revision_anchor =
    "Failed to deserialize current revision anchor";
inline constexpr std::string_view failed_to_serialize_revision_state =
    "Failed to serialize revision state";
inline constexpr std::string_view failed_to_deserialize_revisions_state =
    "Failed to deserialize revisions state";
inline constexpr std::string_view failed_to_calculate_branch_diff =
    "Failed to calculate branch diff";
// Blames the reading of the history, not the lack of an ancestor. A search that reads everything
// and finds nothing is a different failure and should not get this text.
inline constexpr std::string_view
    failed_to_read_revision_history_while_searching_for_a_common_ancestor =
        "Failed to read revision history while searching for a common ancestor";
inline constexpr std::string_view failed_to_auto_resolve_file = "Failed to auto resolve file";
}  // namespace branch

// Call sites whose caller's set is RevisionInfoError.
namespace revision_info {
// All texts of this group are in lower case, this one included, though
// repository::invalid_revision is capitalised.
inline constexpr std::string_view invalid_revision = "invalid revision";
inline constexpr std::string_view deserializing_current_anchor = "deserializing current anchor";
inline constexpr std::string_view deserializing_state = "deserializing state";
inline constexpr std::string_view deserializing_revision_metadata =
    "deserializing revision metadata";
// The delta block, node block and metadata block are named separately, so the message tells which
// kind of block could not be read.
inline constexpr std::string_view deserializing_delta_block = "deserializing delta block";
inline constexpr std::string_view accessing_node_path = "accessing node path";
inline constexpr std::string_view accessing_node_block = "accessing node block";
inline constexpr std::string_view deserializing_metadata_block = "deserializing metadata block";
inline constexpr std::string_view deserializing_file_metadata = "deserializing file metadata";
}  // namespace revision_info

// Call sites whose caller's set is RevisionDiffError.
namespace revision_diff {
inline constexpr std::string_view invalid_path_argument = "invalid path argument";
inline constexpr std::string_view invalid_revision = "invalid revision";
// Source and target are kept apart because a diff decodes two states of the same kind; with one
// shared text the user could not tell which of the two revisions is at fault.
inline constexpr std::string_view deserializing_source_state = "deserializing source state";
inline constexpr std::string_view deserializing_target_state = "deserializing target state";
// States and link pins are compared in separate steps with separate texts, so a failure over pins
// does not read as one over the trees.
inline constexpr std::string_view diffing_states = "diffing states";
inline constexpr std::string_view diffing_link_pins = "diffing link pins";
}  // namespace revision_diff

// Call sites whose caller's set is RevisionHistoryError.
namespace revision_history {
inline constexpr std::string_view resolving_revision_for_history = "resolving revision for history";
inline constexpr std::string_view deserializing_current_anchor = "deserializing current anchor";
inline constexpr std::string_view deserializing_state = "deserializing state";
inline constexpr std::string_view deserializing_metadata = "deserializing metadata";
// `foreign` holds the same words. This one goes to with_context around a traced error; the other
// goes to traced_error_with_context, where the cause is of another type.
inline constexpr std::string_view getting_branch_from_metadata = "getting branch from metadata";
}  // namespace revision_history

// Call sites whose caller's set is HistoryError.
namespace history {
// The same name stands for three things: this template with a lower-case "failed", a capitalised
// template in realize, and plain text without a slot in file_write. Here the argument "abc" gives
// a text that starts "failed to deserialize state abc".
inline constexpr ContextTemplate<1> failed_to_deserialize_state{
    {"failed to deserialize state ", ""}};
// Repeated in the `message` namespace. This one is laid over an existing error, while that one is
// the text of an error that has no cause beneath it.
inline constexpr std::string_view failed_to_find_a_branch_point = "failed to find a branch point";
}  // namespace history

// Call sites whose caller's set is MergeError.
namespace merge {
// The argument names the link, which the wrapped error may not do. On success the call has only
// bound references; no string is built. The result must go straight into the call, because it
// refers to the argument and would dangle if kept beyond the statement.
inline constexpr ContextTemplate<1> merging_link{{"merging link ", ""}};
// Three stagings of a pin are told apart by one word: a plain pin here, a merged pin and a
// conflict pin in the next two. Taking the wrong one still compiles and still reads well, so the
// choice needs care.
inline constexpr ContextTemplate<1> staging_link_pin_for{{"staging link pin for ", ""}};
inline constexpr ContextTemplate<1> staging_merged_link_pin_for{
    {"staging merged link pin for ", ""}};
inline constexpr ContextTemplate<1> staging_conflict_link_pin_for{
    {"staging conflict link pin for ", ""}};
// Restoring a link has two texts, one for its pin and one for its paths, both with the link as
// argument.
inline constexpr ContextTemplate<1> restoring_link_pin_for{{"restoring link pin for ", ""}};
inline constexpr ContextTemplate<1> restoring_link_paths_for{{"restoring link paths for ", ""}};
// The colon and the space belong to the piece, since nothing is put between a piece and its
// argument: "libs" gives a text that starts "link not found: libs".
inline constexpr ContextTemplate<1> link_not_found{{"link not found: ", ""}};
inline constexpr std::string_view carrying_link_pins_from_the_merged_branch =
    "carrying link pins from the merged branch";
// This one names no other side; the next names the merged branch. Where the comparison is with
// that branch, the longer text says more.
inline constexpr std::string_view comparing_link_pins = "comparing link pins";
inline constexpr std::string_view comparing_link_pins_with_the_merged_branch =
    "comparing link pins with the merged branch";
inline constexpr std::string_view updating_link_pin = "updating link pin";
inline constexpr std::string_view auto_committing_merge = "auto-committing merge";
// Covers a call that decodes both states at once, and so cannot say which of them failed. Where
// only one is decoded, one of the next two constants is more exact.
inline constexpr std::string_view deserializing_current_and_staged_state =
    "deserializing current and staged state";
inline constexpr std::string_view deserializing_current_state = "deserializing current state";
inline constexpr std::string_view deserializing_staged_state = "deserializing staged state";
inline constexpr std::string_view deserializing_block = "deserializing block";
inline constexpr std::string_view deserializing_link_state = "deserializing link state";
inline constexpr std::string_view deserializing_link_merge_state = "deserializing link merge state";
// Base, source and target are the three inputs of a three-way diff, all decoded in the same way.
// The word in the middle is all that tells the user which input was bad.
inline constexpr std::string_view deserializing_diff_base_state = "deserializing diff base state";
inline constexpr std::string_view deserializing_diff_source_state =
    "deserializing diff source state";
inline constexpr std::string_view deserializing_diff_target_state =
    "deserializing diff target state";
// Local and remote latest are both branch tips, so the text has to name the side.
inline constexpr std::string_view deserializing_local_latest_state =
    "deserializing local latest state";
inline constexpr std::string_view deserializing_remote_latest_state =
    "deserializing remote latest state";
inline constexpr std::string_view deserializing_merge_revision_state =
    "deserializing merge revision state";
// A merge decodes several link states, and the adjective tells them apart: eligible here, conflict
// and base below, and without one in deserializing_link_state.
inline constexpr std::string_view deserializing_eligible_link_state =
    "deserializing eligible link state";
inline constexpr std::string_view deserializing_checkpoint_state = "deserializing checkpoint state";
inline constexpr std::string_view deserializing_target_state_for_staging =
    "deserializing target state for staging";
inline constexpr std::string_view deserializing_conflict_link_state =
    "deserializing conflict link state";
inline constexpr std::string_view deserializing_base_link_state = "deserializing base link state";
inline constexpr std::string_view deserializing_metadata_block = "deserializing metadata block";
// There are four metadata block texts: plain, staged, grafted source and grafted staged. The word
// "grafted" is needed because a graft reads a source and a staged block of its own.
inline constexpr std::string_view deserializing_staged_metadata_block =
    "deserializing staged metadata block";
inline constexpr std::string_view deserializing_grafted_source_metadata_block =
    "deserializing grafted source metadata block";
inline constexpr std::string_view deserializing_grafted_staged_metadata_block =
    "deserializing grafted staged metadata block";
inline constexpr std::string_view loading_graft_overwrite_block = "loading graft overwrite block";
// The writing side of the decoding texts above. Link state and link merge state are different
// things, and the checkpoint has a variant of the second.
inline constexpr std::string_view serializing_staged_state = "serializing staged state";
inline constexpr std::string_view serializing_link_state = "serializing link state";
inline constexpr std::string_view serializing_link_merge_state = "serializing link merge state";
inline constexpr std::string_view serializing_checkpoint_link_merge_state =
    "serializing checkpoint link merge state";
inline constexpr std::string_view serializing_checkpoint_state = "serializing checkpoint state";
inline constexpr std::string_view serializing_conflict_state = "serializing conflict state";
// Shared word for word with branch_reset, and again a separate constant, so that each group can be
// read and changed by itself.
inline constexpr std::string_view checking_staged_nodes = "checking staged nodes";
inline constexpr std::string_view collecting_dirty_paths_from_staged_state =
    "collecting dirty paths from staged state";
inline constexpr std::string_view listing_links = "listing links";
inline constexpr std::string_view listing_staged_links = "listing staged links";
// Mount path, node path and staged node path differ by a word or two. They answer to different
// lookups, so a call site should take the one that names the path it really resolves.
inline constexpr std::string_view resolving_link_mount_path = "resolving link mount path";
inline constexpr std::string_view resolving_link_node_path = "resolving link node path";
inline constexpr std::string_view resolving_staged_link_node_path =
    "resolving staged link node path";
inline constexpr std::string_view loading_link_node = "loading link node";
inline constexpr std::string_view loading_staged_link_node = "loading staged link node";
inline constexpr std::string_view running_merge_abort_diff = "running merge abort diff";
inline constexpr std::string_view resolving_graft_path = "resolving graft path";
// The adopted node has a text for each step: resolving it, resolving its parent, adding it,
// discarding it and diffing its subtree. Together they let a message show how far the graft had
// come.
inline constexpr std::string_view resolving_adopted_node = "resolving adopted node";
inline constexpr std::string_view resolving_adopted_node_parent = "resolving adopted node parent";
inline constexpr std::string_view adding_adopted_node = "adding adopted node";
inline constexpr std::string_view discarding_adopted_node = "discarding adopted node";
inline constexpr std::string_view diffing_the_adopted_subtree = "diffing the adopted subtree";
inline constexpr std::string_view staging_grafted_node = "staging grafted node";
inline constexpr std::string_view marking_grafted_directory = "marking grafted directory";
inline constexpr std::string_view marking_node = "marking node";
inline constexpr std::string_view iterating_block_children = "iterating block children";
inline constexpr std::string_view getting_next_child = "getting next child";
inline constexpr std::string_view serializing_metadata = "serializing metadata";
inline constexpr std::string_view deserializing_metadata = "deserializing metadata";
inline constexpr std::string_view setting_metadata_branch = "setting metadata branch";
// Hyphens of the wording become underscores in the constant's name, as in "cherry-picked-from". To
// find a constant from a message, search for the text and not for a name made from it.
inline constexpr std::string_view setting_cherry_picked_from_metadata =
    "setting cherry-picked-from metadata";
inline constexpr std::string_view setting_reverted_from_metadata = "setting reverted-from metadata";
inline constexpr std::string_view running_diff3_for_merge = "running diff3 for merge";
inline constexpr std::string_view loading_remote_branch_latest = "loading remote branch latest";
inline constexpr std::string_view resolving_branch = "resolving branch";
// Verifying has one text for a change and one for a conflict, and the realizing texts below make
// the same split, so a message says which half of the merge result was being handled.
inline constexpr std::string_view verifying_filesystem_for_change =
    "verifying filesystem for change";
inline constexpr std::string_view verifying_filesystem_for_conflict =
    "verifying filesystem for conflict";
inline constexpr std::string_view realizing_non_conflict_changes = "realizing non-conflict changes";
inline constexpr std::string_view realizing_conflict_changes = "realizing conflict changes";
inline constexpr std::string_view realizing_link_conflicts = "realizing link conflicts";
inline constexpr std::string_view realizing_abort_changes = "realizing abort changes";
// Two operations and two sides make four texts: cherry-pick or revert, with mine or with theirs. A
// call site has to choose on both counts.
inline constexpr std::string_view resolving_cherry_pick_with_mine =
    "resolving cherry-pick with mine";
inline constexpr std::string_view resolving_cherry_pick_with_theirs =
    "resolving cherry-pick with theirs";
inline constexpr std::string_view resolving_revert_with_mine = "resolving revert with mine";
inline constexpr std::string_view resolving_revert_with_theirs = "resolving revert with theirs";
inline constexpr std::string_view loading_current_anchor = "loading current anchor";
// Staged, checkpoint and conflict anchors are stored by separate steps and named separately, since
// the message is what shows how far the merge's own records got.
inline constexpr std::string_view storing_staged_anchor = "storing staged anchor";
inline constexpr std::string_view storing_checkpoint_anchor = "storing checkpoint anchor";
inline constexpr std::string_view storing_conflict_anchor = "storing conflict anchor";
// The first of three texts about this carry. The other two are in commit, for reading it and for
// applying it, so the wording tells in which of the three steps it was lost.
inline constexpr std::string_view storing_merge_dirty_tracking_carry =
    "storing merge dirty-tracking carry";
inline constexpr std::string_view acquiring_remote = "acquiring remote";
inline constexpr std::string_view locating_divergent_source_revision =
    "locating divergent source revision";
}  // namespace merge

// Call sites whose caller's set is BranchCreateError.
namespace branch_create {
// The layer has a text of its own next to this one, as a parent branch can belong to the
// repository or to a layer.
inline constexpr std::string_view loading_parent_branch_metadata = "loading parent branch metadata";
inline constexpr std::string_view loading_layer_parent_branch_metadata =
    "loading layer parent branch metadata";
// Names the second attempt, so that its failure is not taken for a failure of the first.
inline constexpr std::string_view retrying_branch_creation_after_delete =
    "retrying branch creation after delete";
inline constexpr std::string_view listing_layers = "listing layers";
// The same text is in merge and in status. Like those, it covers two states with one message.
inline constexpr std::string_view deserializing_current_and_staged_state =
    "deserializing current and staged state";
inline constexpr std::string_view deserializing_layer_current_state =
    "deserializing layer current state";
inline constexpr std::string_view storing_staged_anchor = "storing staged anchor";
// Writing the anchor's branch and writing the anchor are two steps here, and the names differ only
// in their last word.
inline constexpr std::string_view storing_current_anchor_branch = "storing current anchor branch";
inline constexpr std::string_view storing_current_anchor = "storing current anchor";
}  // namespace branch_create

// Call sites whose caller's set is BranchInfoError.
namespace branch_info {
inline constexpr std::string_view failed_to_load_branch_metadata = "Failed to load branch metadata";
inline constexpr std::string_view resolving_branch_info = "resolving branch info";
// This group mixes both styles: failures with a capital first, steps in lower case. Neither the
// name nor the group tells which one is used, so check the text itself.
inline constexpr std::string_view failed_to_deserialize_current_revision_anchor =
    "Failed to deserialize current revision anchor";
inline constexpr std::string_view resolving_link_path = "resolving link path";
}  // namespace branch_info

// Call sites whose caller's set is CommitError.
namespace commit {
inline constexpr std::string_view commit_of_link_node_failed = "Commit of link node failed";
inline constexpr std::string_view failed_collecting_dirty_paths_from_staged_state =
    "Failed collecting dirty paths from staged state";
inline constexpr std::string_view failed_constructing_node_path_when_weaving_history =
    "Failed constructing node path when weaving history";
// File metadata block, state block and state node block are three kinds of block with three texts.
// The last wording comes back in link, realize, file_reset, file_dirty, stage and unstage.
inline constexpr std::string_view failed_deserializing_file_metadata_block =
    "Failed deserializing file metadata block";
// Here the sentence goes on after the slot, so the second piece starts with a space. With the
// argument "abc" the text is "Failed deserializing parent state abc when weaving history".
inline constexpr ContextTemplate<1> failed_deserializing_parent_state{
    {"Failed deserializing parent state ", " when weaving history"}};
// A neighbour of the template above, but about the delta block of the parent state, and without a
// slot: it is passed as it is, not called.
inline constexpr std::string_view
    failed_deserializing_parent_state_delta_block_when_weaving_history =
        "Failed deserializing parent state delta block when weaving history";
inline constexpr std::string_view failed_deserializing_state_block =
    "Failed deserializing state block";
inline constexpr std::string_view failed_deserializing_state_node_block =
    "Failed deserializing state node block";
inline constexpr std::string_view failed_discarding_node_staged_for_delete =
    "Failed discarding node staged for delete";
inline constexpr std::string_view failed_patch_discarding_dirty_node =
    "Failed patch-discarding dirty node";
inline constexpr std::string_view failed_setting_delta_block_in_state =
    "Failed setting delta block in state";
// Links can lie within links, and texts that say "intermediate" are for a link on the way to the
// target. The same split is made below for marking a node staged and for updating a pin.
inline constexpr std::string_view failed_to_deserialize_intermediate_link_current_state =
    "Failed to deserialize intermediate link current state";
inline constexpr std::string_view failed_to_deserialize_link_state =
    "Failed to deserialize link state";
// A template in this group only. file_reset, file_dirty, stage and unstage use the same name for
// plain text, so code copied from there has to add the argument before it compiles.
inline constexpr ContextTemplate<1> failed_to_deserialize_revision_state{
    {"Failed to deserialize revision state ", ""}};
inline constexpr std::string_view failed_to_find_link_node = "Failed to find link node";
inline constexpr std::string_view failed_to_get_link_node_path = "Failed to get link node path";
inline constexpr std::string_view failed_to_mark_intermediate_link_node_staged =
    "Failed to mark intermediate link node staged";
inline constexpr std::string_view failed_to_mark_link_node_as_staged =
    "Failed to mark link node as staged";
inline constexpr std::string_view failed_to_read_revision_tree_data =
    "Failed to read revision tree data";
inline constexpr std::string_view failed_to_resolve_link_node_in_owning_repository =
    "Failed to resolve link node in owning repository";
inline constexpr std::string_view failed_to_resolve_link_source_path =
    "Failed to resolve link source path";
// Parent, revision and staged revision state are separate writes; the word before "state" tells
// which one did not get through.
inline constexpr std::string_view failed_to_serialize_parent_state =
    "Failed to serialize parent state";
inline constexpr std::string_view failed_to_serialize_revision_state =
    "Failed to serialize revision state";
inline constexpr std::string_view failed_to_serialize_staged_revision_state =
    "Failed to serialize staged revision state";
inline constexpr std::string_view failed_to_update_intermediate_link_pin =
    "Failed to update intermediate link pin";
inline constexpr std::string_view failed_to_update_link_pin = "Failed to update link pin";
inline constexpr std::string_view failed_to_update_tree_root_hash =
    "Failed to update tree root hash";
inline constexpr std::string_view failed_setting_revision_metadata =
    "Failed setting revision metadata";
// The general text. The layer's commit message has a more exact one below, as does the writing of
// the commit metadata.
inline constexpr std::string_view failed_to_set_metadata = "Failed to set metadata";
inline constexpr std::string_view failed_to_set_layer_commit_message =
    "Failed to set layer commit message";
inline constexpr std::string_view failed_to_write_commit_metadata =
    "Failed to write commit metadata";
inline constexpr std::string_view failed_to_deserialize_metadata = "Failed to deserialize metadata";
inline constexpr std::string_view failed_to_load_layer_configuration =
    "Failed to load layer configuration";
inline constexpr std::string_view failed_to_store_layer_configuration =
    "Failed to store layer configuration";
inline constexpr std::string_view failed_to_clear_layer_staged_state =
    "Failed to clear layer staged state";
inline constexpr std::string_view failed_to_deserialize_layer_states =
    "Failed to deserialize layer states";
// The latest revision is stored for the current branch and for a layer's branch. A message has to
// say which, since one can be stored while the other is not.
inline constexpr std::string_view failed_to_store_current_branch_latest =
    "Failed to store current branch latest";
inline constexpr std::string_view failed_to_store_layer_branch_latest =
    "Failed to store layer branch latest";
// Concerns work after the commit, as its text says, so an error with this message does not mean
// that nothing was committed.
inline constexpr std::string_view failed_to_re_apply_dirty_paths_after_commit =
    "Failed to re-apply dirty paths after commit";
inline constexpr std::string_view failed_to_apply_merge_dirty_tracking_carry =
    "Failed to apply merge dirty-tracking carry";
inline constexpr std::string_view failed_to_deserialize_current_revision_anchor =
    "Failed to deserialize current revision anchor";
inline constexpr std::string_view failed_to_deserialize_current_anchor =
    "Failed to deserialize current anchor";
inline constexpr std::string_view failed_to_store_staged_anchor = "Failed to store staged anchor";
inline constexpr std::string_view failed_to_serialize_current_revision_anchor =
    "Failed to serialize current revision anchor";
inline constexpr std::string_view failed_to_serialize_staged_anchor =
    "Failed to serialize staged anchor";
inline constexpr std::string_view failed_reading_merge_dirty_tracking_carry =
    "Failed reading merge dirty-tracking carry";
inline constexpr std::string_view invalid_subpath = "Invalid subpath";
inline constexpr std::string_view failed_writing_delta_block_to_immutable_store =
    "Failed writing delta block to immutable store";
// The slot is in the middle: "a.txt" gives "Failed writing file a.txt to immutable store". The
// space before "to" is part of the second piece; without it the name and the word would run
// together.
inline constexpr ContextTemplate<1> failed_writing_file{
    {"Failed writing file ", " to immutable store"}};
// For a task that ran beside the commit. Saying so matters, because the error surfaces in the
// commit and not where the upload was started.
inline constexpr std::string_view background_fragment_upload_task_failed_during_commit =
    "Background fragment upload task failed during commit";
inline constexpr std::string_view failed_to_resolve_link_chain = "Failed to resolve link chain";
}  // namespace commit

// Call sites whose caller's set is LinkError.
namespace link {
inline constexpr std::string_view failed_checking_linked_node_children =
    "Failed checking linked node children";
inline constexpr std::string_view failed_deserializing_linked_state =
    "Failed deserializing linked state";
inline constexpr std::string_view failed_deserializing_state = "Failed deserializing state";
inline constexpr std::string_view failed_deserializing_state_node_block =
    "Failed deserializing state node block";
// Node, node path and path are three lookups with three texts, the last one a few lines below.
inline constexpr std::string_view failed_resolving_link_node = "Failed resolving link node";
inline constexpr std::string_view failed_resolving_link_node_path =
    "Failed resolving link node path";
inline constexpr std::string_view failed_resolving_link_path = "Failed resolving link path";
inline constexpr std::string_view failed_syncing_target_link = "Failed syncing target link";
// The link and its registry entry are distinct, and finding and updating have a text for each.
// Removing and restoring exist for the registry entry only.
inline constexpr std::string_view failed_to_find_link = "Failed to find link";
inline constexpr std::string_view failed_to_find_link_registry_entry =
    "Failed to find link registry entry";
// Current links, links and staged links differ by one word. The middle one names no state and fits
// where the other two would claim too much.
inline constexpr std::string_view failed_to_list_current_links = "Failed to list current links";
inline constexpr std::string_view failed_to_list_links = "Failed to list links";
inline constexpr std::string_view failed_to_list_staged_links = "Failed to list staged links";
inline constexpr std::string_view failed_to_remove_link_registry_entry =
    "Failed to remove link registry entry";
inline constexpr std::string_view failed_to_restore_link_registry_entry =
    "Failed to restore link registry entry";
inline constexpr std::string_view failed_to_update_link = "Failed to update link";
inline constexpr std::string_view failed_to_update_link_registry_entry =
    "Failed to update link registry entry";
inline constexpr std::string_view invalid_path = "Invalid path";
// Starting and finalizing frame the same operation, so the message shows whether the failure came
// before the work or after it. The layer group has a pair for the same purpose, worded
// differently.
inline constexpr std::string_view failed_starting_filesystem_operation =
    "Failed starting filesystem operation";
inline constexpr std::string_view failed_finalizing_filesystem_operation =
    "Failed finalizing filesystem operation";
inline constexpr std::string_view failed_staging_the_link_node = "Failed staging the link node";
inline constexpr std::string_view failed_synchronizing_link_changes =
    "Failed synchronizing link changes";
inline constexpr std::string_view failed_verifying_local_file_system =
    "Failed verifying local file system";
inline constexpr std::string_view failed_to_create_branch_in_linked_repository =
    "Failed to create branch in linked repository";
// Not among the phrases that text_says_server_unreached looks for, so this wording alone does not
// mark an error as one that never reached the server. Changing it to contain such a phrase would
// alter how callers treat the error, not just what the user reads.
inline constexpr std::string_view not_connected = "Not connected";
}  // namespace link

// Call sites whose caller's set is BranchPushError.
namespace branch_push {
// Remote, protocol and storage session are separate steps of getting connected, and each has a
// text, so a message tells how far the connection came.
inline constexpr std::string_view acquiring_remote = "acquiring remote";
inline constexpr std::string_view acquiring_revision_protocol = "acquiring revision protocol";
inline constexpr std::string_view opening_storage_session = "opening storage session";
inline constexpr std::string_view creating_branch_on_remote = "creating branch on remote";
inline constexpr std::string_view pushing_branch_to_remote = "pushing branch to remote";
inline constexpr std::string_view querying_server_for_existing_fragments =
    "querying server for existing fragments";
// The hash and the metadata are loaded in separate steps here, just as repository_create stores
// them in separate steps.
inline constexpr std::string_view loading_repository_metadata_hash =
    "loading repository metadata hash";
inline constexpr std::string_view loading_repository_metadata = "loading repository metadata";
inline constexpr std::string_view resolving_branch_identifier = "resolving branch identifier";
inline constexpr std::string_view loading_branch_metadata = "loading branch metadata";
inline constexpr std::string_view setting_new_latest_revision_for_branch =
    "setting new latest revision for branch";
inline constexpr std::string_view reconciling_branch_history = "reconciling branch history";
inline constexpr std::string_view loading_current_anchor = "loading current anchor";
inline constexpr std::string_view deserializing_current_state = "deserializing current state";
inline constexpr std::string_view deserializing_layer_state = "deserializing layer state";
// The same state as in deserializing_current_state, decoded again for the links. The prefix is
// what tells the second pass from the first.
inline constexpr std::string_view re_deserializing_current_state_for_links =
    "re-deserializing current state for links";
inline constexpr std::string_view deserializing_link_state = "deserializing link state";
// Branch point, revision, parent and current latest state are all decoded during a push. The texts
// differ in that word alone, so it has to fit the state being read.
inline constexpr std::string_view deserializing_branch_point_state =
    "deserializing branch point state";
inline constexpr std::string_view deserializing_revision_state = "deserializing revision state";
inline constexpr std::string_view deserializing_parent_state = "deserializing parent state";
inline constexpr std::string_view deserializing_current_latest_state =
    "deserializing current latest state";
inline constexpr std::string_view serializing_state = "serializing state";
// Collecting the fragments and loading the payload of one are different failures: the first
// concerns the set as a whole, the second a single fragment's data.
inline constexpr std::string_view collecting_new_fragments = "collecting new fragments";
inline constexpr std::string_view loading_fragment_payload = "loading fragment payload";
}  // namespace branch_push

// Call sites whose caller's set is BranchResetError.
namespace branch_reset {
inline constexpr std::string_view checking_staged_nodes = "checking staged nodes";
inline constexpr std::string_view deserializing_staged_state = "deserializing staged state";
inline constexpr std::string_view deserializing_revision_state = "deserializing revision state";
inline constexpr std::string_view resolving_revision = "resolving revision";
inline constexpr std::string_view loading_branch_metadata = "loading branch metadata";
// Identical to the constant of the same name in `repository`. Which one applies follows from the
// error set of the caller, not from the wording.
inline constexpr std::string_view restoring_name_to_id_mapping = "restoring name-to-id mapping";
inline constexpr std::string_view storing_new_latest_revision_for_branch =
    "storing new latest revision for branch";
inline constexpr std::string_view syncing_to_given_revision = "syncing to given revision";
// Loading the current anchor and storing it have separate texts, so a reader can tell whether the
// reset failed before or while writing its result.
inline constexpr std::string_view loading_current_anchor = "loading current anchor";
inline constexpr std::string_view storing_current_anchor = "storing current anchor";
}  // namespace branch_reset

// Call sites whose caller's set is RealizeError.
namespace realize {
inline constexpr std::string_view failed_to_stage_change = "Failed to stage change";
inline constexpr std::string_view failed_deserializing_state_node_block =
    "Failed deserializing state node block";
inline constexpr std::string_view failed_loading_node = "Failed loading node";
// The walks that meet a broken parent and child order have a text each: revision state here, and
// reset, dirty delete, stage delete and unstage walks in their own groups. repository_clone has
// this same name with a lower-case first letter.
inline constexpr std::string_view invalid_node_hierarchy_in_revision_state =
    "Invalid node hierarchy in revision state";
inline constexpr std::string_view failed_to_resolve_node_in_merge_revisions =
    "Failed to resolve node in merge revisions";
inline constexpr std::string_view failed_to_remove_link_from_the_link_registry =
    "Failed to remove link from the link registry";
// The only template here with two slots, and so with three pieces. Arguments go by position: "lib"
// and "/ext" give "Failed to add link lib at /ext to the link registry", and swapped arguments
// compile just as well. If one piece were left out of the braces, that would compile too, with an
// empty last piece.
inline constexpr ContextTemplate<2> failed_to_add_link{
    {"Failed to add link ", " at ", " to the link registry"}};
inline constexpr ContextTemplate<1> failed_to_deserialize_state{
    {"Failed to deserialize state ", ""}};
inline constexpr std::string_view failed_to_calculate_delta_changes_between_states =
    "Failed to calculate delta changes between states";
// One side of this comparison is the file system and not a stored state, which the text above
// cannot say. Using the wrong one hides where the data came from.
inline constexpr std::string_view
    failed_to_calculate_delta_changes_between_file_system_and_target_state =
        "Failed to calculate delta changes between file system and target state";
inline constexpr ContextTemplate<1> failed_to_sync_file{{"Failed to sync file ", ""}};
// The slash of the wording becomes an underscore in the name, so the name alone does not give the
// shown text.
inline constexpr std::string_view failed_to_realize_move_rename = "Failed to realize move/rename";
inline constexpr std::string_view failed_starting_operation_in_linked_repository =
    "Failed starting operation in linked repository";
inline constexpr std::string_view failed_to_store_node_name = "Failed to store node name";
inline constexpr std::string_view failed_to_connect_to_link_remote =
    "Failed to connect to link remote";
inline constexpr std::string_view failed_to_sync_link = "Failed to sync link";
inline constexpr std::string_view failed_to_resolve_dependency_set =
    "Failed to resolve dependency set";
inline constexpr std::string_view failed_to_find_revision = "Failed to find revision";
// The layer's staged state has its own text in the next constant; this one is for the
// repository's.
inline constexpr std::string_view failed_to_deserialize_staged_state =
    "Failed to deserialize staged state";
inline constexpr std::string_view failed_to_deserialize_layer_staged_state =
    "Failed to deserialize layer staged state";
inline constexpr std::string_view failed_to_check_staged_nodes = "Failed to check staged nodes";
// Also in `repository` with the same words. The next constant is about a layer and a state, not an
// anchor.
inline constexpr std::string_view failed_to_rebase_staged_anchor = "Failed to rebase staged anchor";
inline constexpr std::string_view failed_to_rebase_layer_staged_state =
    "Failed to rebase layer staged state";
inline constexpr std::string_view failed_to_serialize_current_revision_anchor =
    "Failed to serialize current revision anchor";
inline constexpr std::string_view failed_to_deserialize_current_revision_anchor =
    "Failed to deserialize current revision anchor";
inline constexpr std::string_view unable_to_resolve_history_between_local_and_remote_branch =
    "Unable to resolve history between local and remote branch";
inline constexpr std::string_view failed_to_synchornize_a_layer = "Failed to synchornize a layer";
// repository_clone words the same kind of failure differently, as "Unable to find a matching
// revision for layer", so one message leads to syncing and the other to cloning.
inline constexpr std::string_view failed_to_find_a_matching_revision_for_a_layer =
    "Failed to find a matching revision for a layer";
inline constexpr std::string_view invalid_layer_path_configuration =
    "Invalid layer path configuration";
}  // namespace realize

// Call sites whose caller's set is FileResetError.
namespace file_reset {
inline constexpr std::string_view failed_to_deserialize_revision_state =
    "Failed to deserialize revision state";
inline constexpr std::string_view failed_deserializing_state_node_block =
    "Failed deserializing state node block";
inline constexpr std::string_view failed_to_check_dirty_children = "Failed to check dirty children";
// Node and staged node, and likewise parent block and staged block below, name the side that was
// searched. A node missing from the staged side may still exist on the other.
inline constexpr std::string_view failed_to_find_node = "Failed to find node";
inline constexpr std::string_view failed_to_find_staged_node = "Failed to find staged node";
inline constexpr std::string_view failed_to_get_parent_block = "Failed to get parent block";
inline constexpr std::string_view failed_to_get_staged_block = "Failed to get staged block";
inline constexpr std::string_view failed_to_get_node_name = "Failed to get node name";
inline constexpr std::string_view failed_to_check_whether_file_changed =
    "Failed to check whether file changed";
inline constexpr std::string_view failed_to_discard_reset_dirty_add_node =
    "Failed to discard reset dirty add node";
inline constexpr std::string_view invalid_node_hierarchy_in_reset_walk =
    "Invalid node hierarchy in reset walk";
inline constexpr std::string_view failed_to_reset_staged_link_nodes =
    "Failed to reset staged link nodes";
// The two templates split on whether the path exists, so the caller has to know that before it
// picks one. Both take the path as argument and end their first piece with a colon and a space.
inline constexpr ContextTemplate<1> failed_resetting_a_non_existent_path{
    {"Failed resetting a non-existent path: ", ""}};
inline constexpr ContextTemplate<1> failed_resetting_an_existing_path{
    {"Failed resetting an existing path: ", ""}};
}  // namespace file_reset

// Call sites whose caller's set is FileWriteError.
namespace file_write {
// The only step text in a group that otherwise states failures.
inline constexpr std::string_view resolving_user_path = "resolving user path";
inline constexpr std::string_view failed_to_deserialize_current_revision_anchor =
    "Failed to deserialize current revision anchor";
// Plain text, unlike the templates of this name in history and realize: it names no state, and
// there is nothing to call.
inline constexpr std::string_view failed_to_deserialize_state = "Failed to deserialize state";
inline constexpr std::string_view failed_to_write_file = "Failed to write file";
}  // namespace file_write

// Call sites whose caller's set is ImmutableDataError.
namespace immutable_data {
inline constexpr std::string_view reading_immutable_data = "reading immutable data";
// The next constant says "raw" and names the store. The two describe different reads, so they are
// not to be merged.
inline constexpr std::string_view loading_fragment = "loading fragment";
inline constexpr std::string_view loading_raw_fragment_from_store =
    "loading raw fragment from store";
// Writing content has a second text for content that comes from a file, where the cause may lie in
// reading that file.
inline constexpr std::string_view writing_immutable_content = "writing immutable content";
inline constexpr std::string_view writing_immutable_content_from_file =
    "writing immutable content from file";
inline constexpr std::string_view hashing_file = "hashing file";
inline constexpr std::string_view comparing_file_against_stored_content =
    "comparing file against stored content";
// Connecting to the remote and to its storage are two steps. "for cache" in both shows that the
// connection was wanted for the cache and not by a direct request.
inline constexpr std::string_view connecting_to_remote_for_cache = "connecting to remote for cache";
inline constexpr std::string_view connecting_to_remote_storage_for_cache =
    "connecting to remote storage for cache";
}  // namespace immutable_data

// Call sites whose caller's set is FileDirtyError.
namespace file_dirty {
inline constexpr std::string_view failed_to_deserialize_revision_state =
    "Failed to deserialize revision state";
inline constexpr std::string_view failed_to_serialize_staged_revision_state =
    "Failed to serialize staged revision state";
inline constexpr std::string_view failed_to_serialize_staged_anchor =
    "Failed to serialize staged anchor";
// Block, parent block and staged node are asked for separately; the text is what tells which one
// was missing.
inline constexpr std::string_view failed_to_get_block = "Failed to get block";
inline constexpr std::string_view failed_to_get_parent_block = "Failed to get parent block";
inline constexpr std::string_view failed_to_get_staged_node = "Failed to get staged node";
inline constexpr std::string_view failed_deserializing_state_node_block =
    "Failed deserializing state node block";
inline constexpr std::string_view failed_to_get_child_name = "Failed to get child name";
inline constexpr std::string_view failed_to_get_directory_children =
    "Failed to get directory children";
inline constexpr std::string_view failed_to_check_dirty_children = "Failed to check dirty children";
// Marking has texts for a node, for a delete, for an added file or directory with its parents, and
// for a parent directory made on the way. Taking the nearest general one would hide which kind of
// change was lost.
inline constexpr std::string_view failed_to_mark_node_as_dirty = "Failed to mark node as dirty";
inline constexpr std::string_view failed_to_mark_node_as_dirty_delete =
    "Failed to mark node as dirty delete";
inline constexpr std::string_view failed_to_mark_dirty_add_and_propagate_to_parents =
    "Failed to mark dirty add and propagate to parents";
inline constexpr std::string_view failed_to_mark_dirty_add_directory_and_propagate_to_parents =
    "Failed to mark dirty add directory and propagate to parents";
inline constexpr std::string_view failed_to_mark_created_parent_directory_dirty =
    "Failed to mark created parent directory dirty";
// The words "dirty delete walk" tell this text from the stage, unstage and reset walks, which
// report the same kind of broken hierarchy.
inline constexpr std::string_view invalid_node_hierarchy_in_dirty_delete_walk =
    "Invalid node hierarchy in dirty delete walk";
inline constexpr std::string_view failed_to_add_dirty_node = "Failed to add dirty node";
inline constexpr std::string_view failed_to_add_dirty_directory_node =
    "Failed to add dirty directory node";
inline constexpr std::string_view failed_to_create_parent_directory_for_dirty_add =
    "Failed to create parent directory for dirty add";
// file_reset has a similar text that says "reset" where this says "reverted". They come from
// different operations.
inline constexpr std::string_view failed_to_discard_reverted_dirty_add_node =
    "Failed to discard reverted dirty add node";
}  // namespace file_dirty

// Call sites whose caller's set is StageError.
namespace stage {
inline constexpr std::string_view failed_to_deserialize_revision_state =
    "Failed to deserialize revision state";
inline constexpr std::string_view failed_to_construct_layer_relative_path =
    "Failed to construct layer relative path";
inline constexpr std::string_view failed_to_locate_layer_source_base_node =
    "Failed to locate layer source base node";
inline constexpr std::string_view failed_to_collect_dirty_paths = "Failed to collect dirty paths";
// The two texts that end in "for dirty staging" belong to staging from recorded dirty paths; the
// general forms for a node path and a linked state follow further down.
inline constexpr std::string_view failed_to_resolve_node_for_dirty_staging =
    "Failed to resolve node for dirty staging";
inline constexpr std::string_view failed_to_deserialize_linked_state_for_dirty_staging =
    "Failed to deserialize linked state for dirty staging";
inline constexpr std::string_view failed_to_serialize_staged_revision_state =
    "Failed to serialize staged revision state";
inline constexpr std::string_view failed_to_serialize_staged_anchor =
    "Failed to serialize staged anchor";
inline constexpr std::string_view failed_to_update_link = "Failed to update link";
inline constexpr std::string_view failed_to_resolve_link_chain = "Failed to resolve link chain";
inline constexpr std::string_view failed_to_resolve_node_path_in_state =
    "Failed to resolve node path in state";
// The text itself blames the repository's data and not the user's input, which helps to tell it
// from a path that simply does not exist.
inline constexpr std::string_view node_not_found_in_child_node_list_inconsistent_repository_state =
    "Node not found in child node list, inconsistent repository state";
inline constexpr std::string_view failed_to_resolve_node_name = "Failed to resolve node name";
inline constexpr std::string_view failed_deserializing_state_node_block =
    "Failed deserializing state node block";
inline constexpr std::string_view failed_to_deserialize_linked_state =
    "Failed to deserialize linked state";
inline constexpr std::string_view failed_to_determine_if_file_is_modified =
    "Failed to determine if file is modified";
inline constexpr std::string_view failed_to_list_directory_node_children =
    "Failed to list directory node children";
inline constexpr std::string_view failed_to_search_the_directory_node_children =
    "Failed to search the directory node children";
// Marking staged and marking a staged node dirty are opposite kinds of failure: in the first the
// stage did not happen, in the second it had.
inline constexpr std::string_view failed_to_mark_node_as_staged = "Failed to mark node as staged";
inline constexpr std::string_view failed_to_mark_staged_node_as_dirty =
    "Failed to mark staged node as dirty";
inline constexpr std::string_view invalid_node_hierarchy_in_stage_delete_walk =
    "Invalid node hierarchy in stage delete walk";
inline constexpr std::string_view failed_to_add_a_node_to_revision_tree =
    "Failed to add a node to revision tree";
// A template here, plain text in link and unstage. repository_clone has a template too, but with a
// colon before the argument: "a/b" starts "Invalid path a/b" here and "Invalid path: a/b" there.
inline constexpr ContextTemplate<1> invalid_path{{"Invalid path ", ""}};
// The only text of this group in lower case.
inline constexpr std::string_view storing_node_name_on_stage_move =
    "storing node name on stage move";
inline constexpr std::string_view failed_to_calculate_diff_between_file_system_and_target_state =
    "Failed to calculate diff between file system and target state";
inline constexpr std::string_view failed_to_find_subnode = "Failed to find subnode";
// The link variant follows. It needs its own text because restoring a link path is a different
// operation from restoring an ordinary one.
inline constexpr std::string_view unable_to_restore_path_to_selected_state =
    "Unable to restore path to selected state";
inline constexpr std::string_view unable_to_restore_link_path_to_selected_state =
    "Unable to restore link path to selected state";
inline constexpr std::string_view failed_to_deserialize_current_revision_anchor =
    "Failed to deserialize current revision anchor";
inline constexpr std::string_view failed_to_read_parent_link_list =
    "Failed to read parent link list";
// Staged, target and current are the three states of a link that staging reads. The node block
// texts below make a similar split for the target.
inline constexpr std::string_view failed_to_deserialize_link_staged_state =
    "Failed to deserialize link staged state";
inline constexpr std::string_view failed_to_deserialize_link_target_state =
    "Failed to deserialize link target state";
inline constexpr std::string_view failed_to_deserialize_link_current_state =
    "Failed to deserialize link current state";
inline constexpr std::string_view failed_deserializing_link_state_node_block =
    "Failed deserializing link state node block";
inline constexpr std::string_view failed_deserializing_link_target_state_node_block =
    "Failed deserializing link target state node block";
inline constexpr std::string_view failed_to_update_link_pin = "Failed to update link pin";
inline constexpr std::string_view failed_to_serialize_link_state = "Failed to serialize link state";
// The parent's state and then its anchor are written by separate steps, and a message shows which
// of them failed.
inline constexpr std::string_view failed_to_serialize_parent_staged_state =
    "Failed to serialize parent staged state";
inline constexpr std::string_view failed_to_store_parent_staged_anchor =
    "Failed to store parent staged anchor";
}  // namespace stage

// Call sites whose caller's set is UnstageError.
namespace unstage {
inline constexpr std::string_view failed_to_deserialize_current_revision_anchor =
    "Failed to deserialize current revision anchor";
inline constexpr std::string_view failed_to_deserialize_revision_state =
    "Failed to deserialize revision state";
// The suffix `_of` keeps this template apart from the plain constant above, since one namespace
// cannot hold both under one name. Use it where the revision is known: its argument is put behind
// the same words.
inline constexpr ContextTemplate<1> failed_to_deserialize_revision_state_of{
    {"Failed to deserialize revision state ", ""}};
inline constexpr std::string_view failed_deserializing_state_node_block =
    "Failed deserializing state node block";
inline constexpr std::string_view failed_to_serialize_staged_revision_state =
    "Failed to serialize staged revision state";
inline constexpr std::string_view failed_to_serialize_staged_anchor =
    "Failed to serialize staged anchor";
inline constexpr std::string_view failed_to_discard_node = "Failed to discard node";
inline constexpr std::string_view failed_to_list_directory_node_children =
    "Failed to list directory node children";
inline constexpr std::string_view failed_to_get_node_name = "Failed to get node name";
inline constexpr std::string_view failed_to_check_node_children = "Failed to check node children";
inline constexpr std::string_view failed_to_find_subnode = "Failed to find subnode";
inline constexpr std::string_view invalid_path = "Invalid path";
inline constexpr std::string_view failed_to_find_node_in_linked_repository =
    "Failed to find node in linked repository";
inline constexpr std::string_view failed_to_resolve_link_chain = "Failed to resolve link chain";
inline constexpr std::string_view failed_to_check_link_staged_pin_change =
    "Failed to check link staged pin change";
inline constexpr std::string_view failed_to_check_if_file_was_modified =
    "Failed to check if file was modified";
inline constexpr std::string_view failed_to_unstage_link_nodes = "Failed to unstage link nodes";
// A staged link change can be an add, an update or a remove, and each is undone in its own way, so
// each has its own text. The hyphen in "staged-add" is part of the wording.
inline constexpr std::string_view failed_to_reset_staged_add_link =
    "Failed to reset staged-add link";
inline constexpr std::string_view failed_to_reset_staged_update_link =
    "Failed to reset staged-update link";
inline constexpr std::string_view failed_to_reset_staged_remove_link =
    "Failed to reset staged-remove link";
inline constexpr std::string_view invalid_node_hierarchy_in_unstage_walk =
    "Invalid node hierarchy in unstage walk";
}  // namespace unstage

// Call sites whose caller's set is StatusError.
namespace status {
inline constexpr std::string_view converting_user_paths = "converting user paths";
// For one call that decodes both states; the texts below are for states that are decoded singly.
inline constexpr std::string_view deserializing_current_and_staged_state =
    "deserializing current and staged state";
inline constexpr std::string_view deserializing_layer_state = "deserializing layer state";
inline constexpr std::string_view loading_branch_metadata = "loading branch metadata";
inline constexpr std::string_view loading_branch_info = "loading branch info";
inline constexpr std::string_view deserializing_local_state = "deserializing local state";
inline constexpr std::string_view deserializing_branch_state = "deserializing branch state";
// The parent's state and its metadata are separate reads, and the branch name is then taken out of
// the metadata as a third step with its own text.
inline constexpr std::string_view deserializing_parent_state = "deserializing parent state";
inline constexpr std::string_view deserializing_parent_metadata = "deserializing parent metadata";
inline constexpr std::string_view reading_parent_branch_from_metadata =
    "reading parent branch from metadata";
// The two diffs of a status differ in what they compare with: the staged state here, the files on
// disk in the next constant.
inline constexpr std::string_view computing_diff_against_staged_state =
    "computing diff against staged state";
inline constexpr std::string_view computing_diff_against_filesystem =
    "computing diff against filesystem";
inline constexpr std::string_view dropping_staged_anchor_for_status_reset =
    "dropping staged anchor for status reset";
// State and anchor are written separately, and only the last word tells the two constants apart.
inline constexpr std::string_view serializing_staged_revision_state =
    "serializing staged revision state";
inline constexpr std::string_view serializing_staged_revision_anchor =
    "serializing staged revision anchor";
inline constexpr std::string_view resolving_count_path = "resolving count path";
inline constexpr std::string_view reading_count_path_node = "reading count path node";
// Here the link stands on the path being counted. The text further down is for a link met while
// counting, so the two are not the same failure.
inline constexpr std::string_view resolving_count_path_link_target =
    "resolving count path link target";
inline constexpr std::string_view iterating_revision_tree_children =
    "iterating revision tree children";
inline constexpr std::string_view reading_revision_tree_node = "reading revision tree node";
inline constexpr std::string_view resolving_link_target_for_count =
    "resolving link target for count";
inline constexpr std::string_view accessing_node_path = "accessing node path";
// These texts cover a check of recorded dirt against the disk: loading the node, comparing the
// file and clearing a flag that turned out stale. Three texts let the message name the step.
inline constexpr std::string_view loading_dirty_node_for_verification =
    "loading dirty node for verification";
inline constexpr std::string_view comparing_dirty_file_against_filesystem =
    "comparing dirty file against filesystem";
inline constexpr std::string_view clearing_stale_dirty_flag = "clearing stale dirty flag";
}  // namespace status

// Call sites whose caller's set is StateError.
namespace state {
inline constexpr std::string_view failed_to_deserialize_node_block_list =
    "Failed to deserialize node block list";
inline constexpr std::string_view failed_to_deserialize_tree = "Failed to deserialize tree";
inline constexpr std::string_view storing_new_node_name = "Storing new node name";
// The three texts with the prefix "scan add:" name the operation inside the message, because
// "failed to add" alone would not show that a scan was running. The constant's name drops the
// colon.
inline constexpr std::string_view scan_add_failed_to_create_entry_directory_node =
    "scan add: failed to create entry directory node";
inline constexpr std::string_view scan_add_failed_to_add_new_directory_node =
    "scan add: failed to add new directory node";
inline constexpr std::string_view scan_add_parent_directory_node_missing_for_nested_add =
    "scan add: parent directory node missing for nested add";
inline constexpr std::string_view failed_to_serialize_staged_anchor =
    "Failed to serialize staged anchor";
inline constexpr std::string_view failed_to_apply_dirty_paths_during_staged_rebase =
    "Failed to apply dirty paths during staged rebase";
inline constexpr std::string_view failed_deserializing_anchor = "Failed deserializing anchor";
// A step text in lower case among failures; the wording is shown as it stands.
inline constexpr std::string_view resolving_branch_for_revision = "resolving branch for revision";
}  // namespace state

// Call sites whose caller's set is LayerError.
namespace layer {
inline constexpr std::string_view failed_deserializing_state = "Failed deserializing state";
inline constexpr std::string_view failed_to_deserialize_revision_metadata =
    "Failed to deserialize revision metadata";
inline constexpr std::string_view failed_to_get_the_metadata_value_for_revision_link =
    "Failed to get the metadata value for revision link";
// Two sources of a diff again: states here, the file system in the next constant.
inline constexpr std::string_view failed_to_calculate_state_diff_when_synchronizing =
    "Failed to calculate state diff when synchronizing";
inline constexpr std::string_view failed_to_calculate_file_system_diff_when_synchronizing =
    "Failed to calculate file system diff when synchronizing";
inline constexpr std::string_view failed_to_verify_file_system_during_layer_sync =
    "Failed to verify file system during layer sync";
inline constexpr std::string_view failed_to_sync_layer_files = "Failed to sync layer files";
// The starting and finishing ends of one file system operation. The next text says just
// "operation", so it depends on the wrapped error for more detail.
inline constexpr std::string_view failed_to_start_filesystem_operation =
    "Failed to start filesystem operation";
inline constexpr std::string_view failed_to_finalize_operation = "Failed to finalize operation";
}  // namespace layer

// Call sites whose caller's set is MetadataError.
namespace metadata {
inline constexpr std::string_view reading_metadata = "reading metadata";
inline constexpr std::string_view writing_metadata = "writing metadata";
// The parentheses are shown to users but cannot be part of a name. Use this for the local write,
// so that it is not taken for the general one above.
inline constexpr std::string_view writing_metadata_local = "writing metadata (local)";
}  // namespace metadata

// Call sites whose caller's set is SharedStoreError.
namespace shared_store {
inline constexpr std::string_view creating_immutable_store = "creating immutable store";
inline constexpr std::string_view creating_mutable_store = "creating mutable store";
inline constexpr std::string_view resolving_shared_store_path = "resolving shared store path";
// This and the legacy text start with a capital; the rest of the group does not. Nothing in the
// names shows it.
inline constexpr std::string_view loading_shared_store_config = "Loading shared store config";
inline constexpr std::string_view loading_legacy_shared_store_config =
    "Loading legacy shared store config";
// About the global configuration, although it stands among the texts of the shared store: the
// caller's error set decides the group, not the subject.
inline constexpr std::string_view migrating_global_config = "migrating global config";
}  // namespace shared_store

// Call sites whose caller's set is RepositoryCloneError.
namespace repository_clone {
// Has a colon before the argument, which the template of the same name in stage lacks. Code moved
// between the two groups compiles and shows a different text.
inline constexpr ContextTemplate<1> invalid_path{{"Invalid path: ", ""}};
inline constexpr ContextTemplate<1> failed_to_load_view{{"Failed to load view ", ""}};
inline constexpr std::string_view couldnt_load_global_config = "Couldn't load global config";
inline constexpr std::string_view invalid_repository_url = "Invalid repository URL";
inline constexpr std::string_view failed_to_resolve_repository = "Failed to resolve repository";
// The clone names the remote it tried, so this is a template, while the constant of this name in
// branch is plain.
inline constexpr ContextTemplate<1> failed_to_connect_to_remote{
    {"Failed to connect to remote ", ""}};
inline constexpr std::string_view failed_to_initialize_repository_on_disk =
    "Failed to initialize repository on disk";
inline constexpr std::string_view repository_not_found = "Repository not found";
inline constexpr std::string_view failed_to_load_repository_state_from_remote =
    "Failed to load repository state from remote";
// State and metadata of the revision are loaded separately, and a bad signature has its own text
// between them, so it is not mistaken for a failed load.
inline constexpr std::string_view failed_to_load_revision_state = "Failed to load revision state";
inline constexpr std::string_view invalid_revision_signature = "Invalid revision signature";
inline constexpr std::string_view failed_to_load_revision_metadata =
    "Failed to load revision metadata";
inline constexpr std::string_view failed_to_resolve_given_layer_repository =
    "Failed to resolve given layer repository";
inline constexpr std::string_view failed_to_get_layer_latest_revision =
    "Failed to get layer latest revision";
inline constexpr std::string_view unable_to_find_a_matching_revision_for_layer =
    "Unable to find a matching revision for layer";
inline constexpr std::string_view failed_to_create_local_branch = "Failed to create local branch";
// Starting and finishing bracket the clone's file work. A failure with the second text came after
// the files were handled.
inline constexpr std::string_view starting_clone_file_operation = "Starting clone file operation";
inline constexpr std::string_view finishing_operation = "Finishing operation";
inline constexpr std::string_view failed_to_write_current_state_anchor_to_repository =
    "Failed to write current state anchor to repository";
inline constexpr std::string_view failed_to_deserialize_revision_state_node_block =
    "Failed to deserialize revision state node block";
inline constexpr ContextTemplate<1> root_file_not_found{{"Root file not found: ", ""}};
inline constexpr std::string_view failed_to_root_path_parent_directory =
    "Failed to root path parent directory";
inline constexpr std::string_view creating_parent_directory = "Creating parent directory";
// The one lower-case text of this group; realize has the same name with a capital first letter.
inline constexpr std::string_view invalid_node_hierarchy_in_revision_state =
    "invalid node hierarchy in revision state";
inline constexpr std::string_view failed_to_deserialize_node_name =
    "Failed to deserialize node name";
// Names the single file, which matters in a clone of many: with "a.txt" the text starts "Failed to
// clone file a.txt".
inline constexpr ContextTemplate<1> failed_to_clone_file{{"Failed to clone file ", ""}};
}  // namespace repository_clone

// Call sites whose caller's set is AuthLoginError.
namespace auth_login {
inline constexpr std::string_view parsing_remote_url = "parsing remote URL";
// Fetching the environment and getting the configuration out of it are separate steps, so a
// message can tell a failed request from an unusable answer.
inline constexpr std::string_view fetching_environment = "fetching environment";
inline constexpr std::string_view getting_environment_config = "getting environment config";
inline constexpr std::string_view finding_authentication_handler = "finding authentication handler";
// Starting and polling the session have separate texts. A failure while polling means that a
// session had already been started.
inline constexpr std::string_view starting_auth_session = "starting auth session";
inline constexpr std::string_view verifying_jwt_usage_for_remote = "verifying JWT usage for remote";
inline constexpr std::string_view storing_user_token = "storing user token";
inline constexpr std::string_view polling_auth_session = "polling auth session";
}  // namespace auth_login

// Call sites whose caller's set is StoreError.
namespace store {
// Ends with a full stop, unlike the other context texts. It is part of the shown wording and has
// to be kept when the text is compared or searched for.
inline constexpr std::string_view failed_to_create_data_store_for_repository =
    "Failed to create data store for repository.";
}  // namespace store

// Context messages of traced errors made around a foreign error (a failed task, an I/O
// error, a whole value of another set) with traced_error_with_context.
namespace foreign {
// The cause here is the task itself, not an error that its work returned, so there is no traced
// error to wrap and with_context does not fit.
inline constexpr std::string_view failed_to_join_task = "Failed to join task";
inline constexpr std::string_view task_failure = "Task failure";
inline constexpr std::string_view history_walk_task_failed = "history-walk task failed";
// The wording starts with "3-way". A C++ name cannot begin with a digit, hence "three_way" in the
// constant. The target walker has its own text next.
inline constexpr std::string_view three_way_diff_source_walker_task_failed =
    "3-way diff source walker task failed";
inline constexpr std::string_view three_way_diff_target_walker_task_failed =
    "3-way diff target walker task failed";
inline constexpr std::string_view failed_to_join_target_resolution_task =
    "Failed to join target resolution task";
inline constexpr std::string_view failed_to_join_pre_create_task = "Failed to join pre-create task";
inline constexpr std::string_view sending_message = "sending message";
// Header and payload are read in two steps; a failure in the second means that a header had
// already arrived.
inline constexpr std::string_view reading_message_header = "reading message header";
inline constexpr std::string_view reading_message_payload = "reading message payload";
inline constexpr std::string_view writing_mutable_store_bucket = "writing mutable store bucket";
inline constexpr std::string_view opening_authentication_url = "opening authentication URL";
inline constexpr std::string_view read_file_for_chunking = "read file for chunking";
inline constexpr std::string_view flush_file = "flush file";
inline constexpr std::string_view write_to_file = "write to file";
// The same words as in stage and unstage, for a cause that is not a traced error of the library.
inline constexpr std::string_view failed_to_find_subnode = "Failed to find subnode";
inline constexpr std::string_view getting_branch_from_metadata = "getting branch from metadata";
inline constexpr std::string_view failed_to_deserialize_mutable_store_bucket_for_store =
    "Failed to deserialize mutable store bucket for store";
// The text goes on after the point where the name stops, with "with remote revision". Go by the
// literal when matching a message to its constant.
inline constexpr std::string_view synchronizing_with_local_changes_failed_to_merge =
    "Synchronizing with local changes failed to merge with remote revision";
inline constexpr std::string_view json_serialize = "json serialize";
}  // namespace foreign

}  // namespace vorn::error_set::context

// Texts of errors made from a message (traced_error_from_message), for the failures that the
// library detects itself.
namespace vorn::error_set::message {
// The wording for the returned error. The failure is also logged, with another sentence, from the
// constant at the end of this namespace, so a change of the rule has to touch both.
inline constexpr std::string_view cannot_specify_both_revision_and_branch =
    "cannot specify both revision and branch in history options";
// Used when the search itself comes up empty and there is no cause to wrap. The identical text in
// context::history is laid over an error that already exists.
inline constexpr std::string_view failed_to_find_a_branch_point = "failed to find a branch point";
// The name leaves out the word "is", so a search by name does not find the message text.
inline constexpr std::string_view no_merge_in_progress = "No merge is in progress";
inline constexpr std::string_view insufficient_buffer = "insufficient buffer";
inline constexpr std::string_view fragment_offset_overflow = "fragment offset overflow";
// One text for two refusals, a size of zero and a zero hash, so the message does not tell which of
// them applied. The all-zero hash already stands for empty content and cannot name a stored
// buffer.
inline constexpr std::string_view zero_size_or_zero_hash_buffers =
    "zero size or zero hash buffers can not be stored";
inline constexpr std::string_view failed_to_delete_existing_local_branch =
    "Failed to delete existing local branch";
// Logged (not returned) when history options name both a revision and a branch.
inline constexpr std::string_view revision_and_branch_exclusive_log =
    "Revision and branch are mutually exclusive options.";
}  // namespace vorn::error_set::message
