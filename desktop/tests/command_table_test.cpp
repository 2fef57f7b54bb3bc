/*
 * Pins the command table against a list of names kept by hand, and against counts of what its rows
 * declare: whether a command is synchronous, which managed values it takes and whether it needs
 * the calling window. command_table() gives the rows and find_command() looks one up by name,
 * returning null for anything but an exact match. The numbers are totals over the whole table, so
 * adding, removing or changing a row means updating kNames and the matching totals here together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "desktop/command_table.hpp"

namespace {

using desktop::command_table;
using desktop::find_command;
using desktop::ManagedKey;

// Written out independently of the table, so a missing or misspelt name fails here.
const std::vector<std::string> kNames = {
    "app_capabilities",
    "get_video_server",
    "app_version",
    "stop_bundled_git",
    "create_project",
    "detect_local_repo",
    "disable_sparse",
    "download",
    "make_sparse",
    "open_project",
    "preflight_sparse",
    "preflight_vorn_clone",
    "relink_project_folder",
    "resolve_drag_paths",
    "vorn_clone_repo",
    "vorn_login",
    "checkout_stash_files",
    "describe_external_file",
    "finalize_if_resolved",
    "get_commit_info",
    "get_commit_offset",
    "get_sparse_state",
    "get_stash_files",
    "get_working_copy_file",
    "path_exists",
    "read_external_file_text",
    "stash_apply",
    "stash_drop",
    "stash_list",
    "stash_pop",
    "stash_save",
    "vorn_needs_login",
    "vorn_server_connection",
    "working_copy_status",
    "extract_media_at_rev",
    "get_browser_page",
    "get_changed_file_entries",
    "get_changed_file_tree",
    "get_changed_line_stats",
    "get_changed_paths",
    "get_changed_paths_in_folder",
    "get_commit_file_tree",
    "get_commit_files",
    "get_file_at_rev",
    "get_file_entry",
    "get_folder_children",
    "get_lane_sets",
    "get_merge_commits",
    "get_merge_source_branch",
    "get_multi_commit_file_tree",
    "get_multi_commit_files",
    "get_parent_lane",
    "get_pull_state",
    "get_timeline_commits",
    "get_timeline_section",
    "get_timeline_snapshot",
    "load_diff_content",
    "resolve_ref",
    "checkout_commit",
    "commit",
    "create_tag",
    "delete_tag",
    "dissolve_commits",
    "fetch",
    "merge_or_rebase",
    "push",
    "restore_commit_files",
    "revert_files",
    "sync",
    "undo_commits",
    "vorn_submit",
    "vorn_sync_working_copy",
    "abort_in_progress",
    "checkout_branch",
    "continue_in_progress",
    "create_branch",
    "delete_branch",
    "get_merge_preview",
    "list_branches",
    "mark_unresolved",
    "merge_branch",
    "refresh_branches",
    "remove_worktree",
    "rename_branch",
    "resolve_conflict",
    "set_viewed_branch",
    "take_side",
    "cancel_operation",
    "delete_project",
    "get_application_settings",
    "get_contributions",
    "get_project_settings",
    "get_user_settings",
    "get_vorn_user_name",
    "is_snapshot_loaded",
    "list_operations",
    "list_projects",
    "list_workspace_projects",
    "log_clear",
    "log_frontend",
    "log_snapshot",
    "log_subscribe",
    "open_project_config_file",
    "respond_to_prompt",
    "save_project_snapshot",
    "send_feedback",
    "send_onboarding",
    "set_application_settings",
    "set_project_name",
    "set_project_remote_url",
    "set_project_settings",
    "set_user_settings",
    "terminal_close",
    "terminal_list_profiles",
    "terminal_open",
    "terminal_resize",
    "terminal_write",
    "track_event",
    "audio_peaks",
    "cancel_metadata_resolver",
    "cancel_region_capture",
    "finish_region_capture",
    "has_pinned_thumbnails",
    "preview_op_finish",
    "preview_op_start",
    "preview_op_update",
    "request_thumbnails",
    "resolve_metadata",
    "set_custom_thumbnail",
    "spine_prepare",
    "spine_seed_preview",
    "start_region_capture",
    "take_screenshot",
    "three_d_cancel",
    "three_d_convert_anim",
    "three_d_prepare",
    "unpin_thumbnail",
};

// Compares in both directions: a row without a listed name and a listed name without a row both
// make the sets differ.
TEST(CommandTable, HoldsExactlyTheCommandsOfTheFrontEnd) {
  ASSERT_EQ(kNames.size(), 137u);
  std::set<std::string> table_names;
  for (const auto& spec : command_table()) table_names.insert(spec.name);
  EXPECT_EQ(table_names, std::set<std::string>(kNames.begin(), kNames.end()));
  // A name entered twice in the table would disappear in the set above but not in this count: 137
  // different names and one repeat give 138 rows.
  EXPECT_EQ(command_table().size(), 137u);
  // The sets prove that the names exist; this loop proves that the lookup reaches them and lands
  // on the row of that name, not on a neighbour.
  for (const auto& name : kNames) {
    const auto* spec = find_command(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->name, name);
  }
}

// Adds up the declarations of all rows. A row can raise several counters at once: create_project,
// which takes State, VornAuth and Telemetry and needs the calling window, adds one to four of
// them.
TEST(CommandTable, CountsOfSynchronousCommandsManagedValuesAndWindows) {
  int sync = 0, state = 0, telemetry = 0, vorn_auth = 0, session = 0, window = 0;
  std::set<std::string> sync_names;
  for (const auto& spec : command_table()) {
    if (spec.synchronous) sync_names.insert(spec.name);
    // A bool adds 0 or 1, and so do the comparisons in the loop below.
    sync += spec.synchronous;
    window += spec.calling_window;
    for (auto key : spec.managed) {
      state += key == ManagedKey::State;
      telemetry += key == ManagedKey::Telemetry;
      vorn_auth += key == ManagedKey::VornAuth;
      session += key == ManagedKey::Session;
    }
  }
  EXPECT_EQ(sync, 8);
  // The count alone would not notice one command becoming synchronous while another stops being
  // so; the set of names does.
  EXPECT_EQ(sync_names, (std::set<std::string>{"app_capabilities", "get_video_server",
                                               "app_version", "log_snapshot", "log_clear",
                                               "log_frontend", "track_event", "stop_bundled_git"}));
  EXPECT_EQ(state, 117);
  EXPECT_EQ(telemetry, 12);
  EXPECT_EQ(vorn_auth, 4);
  EXPECT_EQ(session, 3);
  EXPECT_EQ(window, 28);
}

// Guards against a lookup that trims, ignores case, matches a prefix or strips a namespace.
// "commi" and "commits" sit one letter to either side of the real name.
TEST(CommandTable, MatchingIsExact) {
  for (const char* miss :
       {"Commit", "commit ", "commits", "", " commit", "COMMIT", "commi", "plugin:commit"})
    EXPECT_EQ(find_command(miss), nullptr) << '"' << miss << '"';
  // Without this the misses above would also pass with a lookup that never finds anything.
  EXPECT_NE(find_command("commit"), nullptr);
}

// Samples three rows in detail, since the other tests look at names and totals and would miss a
// renamed or reordered argument.
TEST(CommandTable, ArgumentOrderAndKindsOfSampleCommands) {
  const auto* page = find_command("get_browser_page");
  ASSERT_NE(page, nullptr);
  std::vector<std::string> keys;
  for (const auto& a : page->args) {
    keys.push_back(a.key);
    EXPECT_FALSE(a.optional) << a.key;
  }
  // A vector comparison, so the order of the eleven keys counts as well as their spelling.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"projectId", "path", "drillDown", "folderSortField",
                                      "folderSortDirection", "fileSortField", "fileSortDirection",
                                      "filterText", "hideHidden", "offset", "limit"}));
  const auto* side = find_command("take_side");
  ASSERT_NE(side, nullptr);
  // Arguments are addressed by position: the third of take_side accepts one of two fixed words,
  // spelled with a capital, and the fourth may be left out. Inserting an argument before them
  // shifts both checks.
  EXPECT_EQ(side->args[2].words, (std::vector<std::string>{"Current", "Incoming"}));
  EXPECT_TRUE(side->args[3].optional);
  const auto* create = find_command("create_project");
  ASSERT_NE(create, nullptr);
  // The managed keys are compared in their declared order, so swapping two of them in the row
  // fails here.
  EXPECT_EQ(create->managed, (std::vector<ManagedKey>{ManagedKey::State, ManagedKey::VornAuth,
                                                      ManagedKey::Telemetry}));
  EXPECT_TRUE(create->calling_window);
}

}  // namespace
