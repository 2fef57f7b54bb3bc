#include "desktop/command_table.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "desktop/audio_peaks.hpp"
#include "desktop/branch_commands.hpp"
#include "desktop/browser.hpp"
#include "desktop/builtin_commands.hpp"
#include "desktop/command_rows.hpp"
#include "desktop/commit_commands.hpp"
#include "desktop/commit_files.hpp"
#include "desktop/conflict_commands.hpp"
#include "desktop/diff_content.hpp"
#include "desktop/feedback.hpp"
#include "desktop/file_content.hpp"
#include "desktop/file_lists.hpp"
#include "desktop/history_commands.hpp"
#include "desktop/lifecycle_commands.hpp"
#include "desktop/media_cache.hpp"
#include "desktop/metadata_resolver.hpp"
#include "desktop/preview_ops.hpp"
#include "desktop/project_commands.hpp"
#include "desktop/read_commands.hpp"
#include "desktop/region_capture.hpp"
#include "desktop/revert_command.hpp"
#include "desktop/screenshot.hpp"
#include "desktop/settings_commands.hpp"
#include "desktop/sparse_commands.hpp"
#include "desktop/spine_preview.hpp"
#include "desktop/stash_commands.hpp"
#include "desktop/terminal_commands.hpp"
#include "desktop/three_d_commands.hpp"
#include "desktop/thumbnail_commands.hpp"
#include "desktop/vorn_commands.hpp"

namespace desktop {

namespace {

// A compact form of the table: "key:type" entries joined by "; ", a trailing "?" marks an
// optional argument. Types: text path uuid bool u8 u16 u32 u64 f32 f64 texts paths bytes channel
// any one(a|b) rec(Name) recs(Name) recmap(Name) selection highlight.
// Managed: "state telemetry vornAuth session video window" in decoding order.
struct Row {
  const char* name;
  bool sync;
  const char* args;
  const char* managed;
  CommandBody body;
};

constexpr bool S = true;
constexpr bool T = false;

// clang-format off
constexpr Row kRows[] = {
  // Bodies of the dispatcher.
  {"app_capabilities", S, "", "", body_app_capabilities},
  {"get_video_server", S, "", "video", body_get_video_server},
  // Operation framework.
  {"app_version", S, "", "", body_app_version},
  {"stop_bundled_git", S, "", "", body_stop_bundled_git},
  // Project lifecycle.
  {"create_project", T, "name:text; remoteUrl:text?; path:path; sparse:bool?; vcs:one(git|vorn)?; workspaceId:uuid?; provisionVorn:bool?", "state vornAuth telemetry window", body_create_project},
  {"detect_local_repo", T, "path:path", "", body_detect_local_repo},
  {"disable_sparse", T, "projectId:uuid", "state window", body_disable_sparse},
  {"download", T, "projectId:uuid; paths:paths; options:rec(MakeSparseOptions)", "state window", body_download},
  {"make_sparse", T, "projectId:uuid; paths:paths; options:rec(MakeSparseOptions)", "state window", body_make_sparse},
  {"open_project", T, "projectId:uuid", "state telemetry", body_open_project},
  {"preflight_sparse", T, "projectId:uuid; action:rec(SparseAction)", "state", body_preflight_sparse},
  {"preflight_vorn_clone", T, "url:text; path:path", "vornAuth", body_preflight_vorn_clone},
  {"relink_project_folder", T, "projectId:uuid; path:path", "state", body_relink_project_folder},
  {"resolve_drag_paths", T, "projectId:uuid; paths:paths; commitId:text?", "state", body_resolve_drag_paths},
  {"vorn_clone_repo", T, "url:text; dest:path", "vornAuth", body_vorn_clone_repo},
  {"vorn_login", T, "projectId:uuid", "state", body_vorn_login},
  // Working-copy and content commands.
  {"checkout_stash_files", T, "projectId:uuid; index:u64; paths:paths", "state window", body_checkout_stash_files},
  {"describe_external_file", T, "path:path", "", body_describe_external_file},
  {"finalize_if_resolved", T, "projectId:uuid", "state", body_finalize_if_resolved},
  {"get_commit_info", T, "projectId:uuid; rev:text", "state", body_get_commit_info},
  {"get_commit_offset", T, "projectId:uuid; commitSha:text; branchRef:text", "state", body_get_commit_offset},
  {"get_sparse_state", T, "projectId:uuid", "state", body_get_sparse_state},
  {"get_stash_files", T, "projectId:uuid; index:u64", "state", body_get_stash_files},
  {"get_working_copy_file", T, "projectId:uuid; path:path", "state", body_get_working_copy_file},
  {"path_exists", T, "projectId:uuid; path:path", "state", body_path_exists},
  {"read_external_file_text", T, "path:path", "", body_read_external_file_text},
  {"stash_apply", T, "projectId:uuid; index:u64", "state window", body_stash_apply},
  {"stash_drop", T, "projectId:uuid; index:u64", "state window", body_stash_drop},
  {"stash_list", T, "projectId:uuid", "state", body_stash_list},
  {"stash_pop", T, "projectId:uuid; index:u64", "state window", body_stash_pop},
  {"stash_save", T, "projectId:uuid; message:text?; includeUntracked:bool?; selection:highlight?", "state window", body_stash_save},
  {"vorn_needs_login", T, "projectId:uuid", "state vornAuth", body_vorn_needs_login},
  {"vorn_server_connection", T, "projectId:uuid", "state", body_vorn_server_connection},
  {"working_copy_status", T, "projectId:uuid", "state", body_working_copy_status},
  // Timeline and read commands.
  {"extract_media_at_rev", T, "projectId:uuid; relPath:path; rev:text; cachedOnly:bool", "state", body_extract_media_at_rev},
  {"get_browser_page", T, "projectId:uuid; path:path; drillDown:bool; folderSortField:text; folderSortDirection:text; fileSortField:text; fileSortDirection:text; filterText:text; hideHidden:bool; offset:u64; limit:u64", "state", body_get_browser_page},
  {"get_changed_file_entries", T, "projectId:uuid; filterText:text?; sortField:text?; sortDirection:text?; offset:u64?; limit:u64?", "state", body_get_changed_file_entries},
  {"get_changed_file_tree", T, "projectId:uuid; folderPath:path", "state", body_get_changed_file_tree},
  {"get_changed_line_stats", T, "projectId:uuid", "state", body_get_changed_line_stats},
  {"get_changed_paths", T, "projectId:uuid; filter:text?", "state", body_get_changed_paths},
  {"get_changed_paths_in_folder", T, "projectId:uuid; folderPath:path", "state", body_get_changed_paths_in_folder},
  {"get_commit_file_tree", T, "projectId:uuid; commitId:text; folderPath:path", "state", body_get_commit_file_tree},
  {"get_commit_files", T, "projectId:uuid; commitId:text; filterText:text?; sortField:text?; sortDirection:text?; offset:u64?; limit:u64?", "state", body_get_commit_files},
  {"get_file_at_rev", T, "projectId:uuid; rev:text; path:path", "state", body_get_file_at_rev},
  {"get_file_entry", T, "projectId:uuid; path:path", "state", body_get_file_entry},
  {"get_folder_children", T, "projectId:uuid; path:path", "state", body_get_folder_children},
  {"get_lane_sets", T, "projectId:uuid", "state", body_get_lane_sets},
  {"get_merge_commits", T, "projectId:uuid; mergeSha:text; skip:u32?; limit:u32?", "state", body_get_merge_commits},
  {"get_merge_source_branch", T, "projectId:uuid; commitSha:text", "state", body_get_merge_source_branch},
  {"get_multi_commit_file_tree", T, "projectId:uuid; commitIds:texts; folderPath:path", "state", body_get_multi_commit_file_tree},
  {"get_multi_commit_files", T, "projectId:uuid; commitIds:texts; filterText:text?; sortField:text?; sortDirection:text?; offset:u64?; limit:u64?", "state", body_get_multi_commit_files},
  {"get_parent_lane", T, "projectId:uuid; filter:text?; skip:u32?; limit:u32?", "state", body_get_parent_lane},
  {"get_pull_state", T, "projectId:uuid", "state", body_get_pull_state},
  {"get_timeline_commits", T, "projectId:uuid; skip:u32?", "state", body_get_timeline_commits},
  {"get_timeline_section", T, "projectId:uuid; section:one(local|remote); filter:text?; skip:u32?; limit:u32?", "state", body_get_timeline_section},
  {"get_timeline_snapshot", T, "projectId:uuid", "state", body_get_timeline_snapshot},
  {"load_diff_content", T, "projectId:uuid; filename:path; sides:recs(DiffContentSideArg)", "state window", body_load_diff_content},
  {"resolve_ref", T, "projectId:uuid; rev:text", "state", body_resolve_ref},
  // History-changing commands.
  {"checkout_commit", T, "projectId:uuid; commitId:text", "state window", body_checkout_commit},
  {"commit", T, "projectId:uuid; message:text; selection:selection", "state telemetry window", body_commit},
  {"create_tag", T, "projectId:uuid; name:text; commitId:text", "state window", body_create_tag},
  {"delete_tag", T, "projectId:uuid; name:text", "state window", body_delete_tag},
  {"dissolve_commits", T, "projectId:uuid; commitIds:texts", "state window", body_dissolve_commits},
  {"fetch", T, "projectId:uuid", "state window", body_fetch},
  {"merge_or_rebase", T, "projectId:uuid", "state telemetry window", body_merge_or_rebase},
  {"push", T, "projectId:uuid; setUpstream:bool?; branch:text?", "state telemetry window", body_push},
  {"restore_commit_files", T, "projectId:uuid; commitId:text; selection:selection; mode:one(overwrite|keepOriginal)", "state window", body_restore_commit_files},
  {"revert_files", T, "projectId:uuid; selection:highlight", "state window", body_revert_files},
  {"sync", T, "projectId:uuid; message:text; selection:selection", "state telemetry window", body_sync},
  {"undo_commits", T, "projectId:uuid; commitIds:texts", "state window", body_undo_commits},
  {"vorn_submit", T, "projectId:uuid; message:text; selection:selection", "state window", body_vorn_submit},
  {"vorn_sync_working_copy", T, "projectId:uuid", "state window", body_vorn_sync_working_copy},
  // Branch, merge and conflict commands.
  {"abort_in_progress", T, "projectId:uuid", "state", body_abort_in_progress},
  {"checkout_branch", T, "projectId:uuid; name:text", "state window", body_checkout_branch},
  {"continue_in_progress", T, "projectId:uuid", "state", body_continue_in_progress},
  {"create_branch", T, "projectId:uuid; name:text; startPoint:text?; checkout:bool", "state window", body_create_branch},
  {"delete_branch", T, "projectId:uuid; name:text; deleteLocal:bool; deleteRemote:bool; force:bool", "state", body_delete_branch},
  {"get_merge_preview", T, "projectId:uuid; source:text", "state", body_get_merge_preview},
  {"list_branches", T, "projectId:uuid", "state", body_list_branches},
  {"mark_unresolved", T, "projectId:uuid; paths:paths; blobsByPath:recmap(FrontendBlobs)?", "state", body_mark_unresolved},
  {"merge_branch", T, "projectId:uuid; source:text; strategy:text", "state window", body_merge_branch},
  {"refresh_branches", T, "projectId:uuid", "state", body_refresh_branches},
  {"remove_worktree", T, "projectId:uuid; path:path", "state window", body_remove_worktree},
  {"rename_branch", T, "projectId:uuid; oldName:text; newName:text; pushToRemote:bool", "state", body_rename_branch},
  {"resolve_conflict", T, "projectId:uuid; path:path; resolution:text; content:text?", "state telemetry", body_resolve_conflict},
  {"set_viewed_branch", T, "projectId:uuid; branch:text?", "state", body_set_viewed_branch},
  {"take_side", T, "projectId:uuid; paths:paths; side:one(Current|Incoming); blobsByPath:recmap(FrontendBlobs)?", "state", body_take_side},
  // Project, settings and terminal commands.
  {"cancel_operation", T, "id:uuid", "state", body_cancel_operation},
  {"delete_project", T, "projectId:uuid", "state", body_delete_project},
  {"get_application_settings", T, "", "state", body_get_application_settings},
  {"get_contributions", T, "slot:text", "state", body_get_contributions},
  {"get_project_settings", T, "projectId:uuid", "state", body_get_project_settings},
  {"get_user_settings", T, "", "state", body_get_user_settings},
  {"get_vorn_user_name", T, "", "", body_get_vorn_user_name},
  {"is_snapshot_loaded", T, "projectId:uuid", "state", body_is_snapshot_loaded},
  {"list_operations", T, "", "state", body_list_operations},
  {"list_projects", T, "", "state", body_list_projects},
  {"list_workspace_projects", T, "", "state", body_list_workspace_projects},
  {"log_clear", S, "", "", body_log_clear},
  {"log_frontend", S, "level:text; scope:text; message:text; detail:text?", "", body_log_frontend},
  {"log_snapshot", S, "", "", body_log_snapshot},
  {"log_subscribe", T, "channel:channel", "", body_log_subscribe},
  {"open_project_config_file", T, "projectId:uuid", "state", body_open_project_config_file},
  {"respond_to_prompt", T, "projectId:uuid; id:u64; response:text", "state", body_respond_to_prompt},
  {"save_project_snapshot", T, "projectId:uuid", "state", body_save_project_snapshot},
  {"send_feedback", T, "subject:text; message:text; email:text?; attachLogs:bool; attachScreenshot:bool", "state telemetry", body_send_feedback},
  {"send_onboarding", T, "heardFrom:text; heardFromOther:text?; usage:text; getUpdates:bool; email:text?", "telemetry", body_send_onboarding},
  {"set_application_settings", T, "settings:rec(ApplicationSettings)", "state telemetry", body_set_application_settings},
  {"set_project_name", T, "projectId:uuid; name:text", "state", body_set_project_name},
  {"set_project_remote_url", T, "projectId:uuid; remoteUrl:text", "state", body_set_project_remote_url},
  {"set_project_settings", T, "projectId:uuid; settings:rec(ProjectSettings)", "state", body_set_project_settings},
  {"set_user_settings", T, "settings:rec(ProjectSettings)", "state", body_set_user_settings},
  {"terminal_close", T, "projectId:uuid", "state", body_terminal_close},
  {"terminal_list_profiles", T, "", "state", body_terminal_list_profiles},
  {"terminal_open", T, "projectId:uuid; profileId:text?; rows:u16; cols:u16; channel:channel", "state telemetry", body_terminal_open},
  {"terminal_resize", T, "projectId:uuid; rows:u16; cols:u16", "state", body_terminal_resize},
  {"terminal_write", T, "projectId:uuid; data:text", "state", body_terminal_write},
  {"track_event", S, "name:text; props:any?", "telemetry", body_track_event},
  // Media commands.
  {"audio_peaks", T, "absPath:path; startS:f64; endS:f64; buckets:u32", "", body_audio_peaks},
  {"cancel_metadata_resolver", T, "", "state", body_cancel_metadata_resolver},
  {"cancel_region_capture", T, "", "session", body_cancel_region_capture},
  {"finish_region_capture", T, "monitor:u64; selection:rec(Selection)", "session state", body_finish_region_capture},
  {"has_pinned_thumbnails", T, "projectId:uuid; relPaths:paths", "state", body_has_pinned_thumbnails},
  {"preview_op_finish", T, "id:uuid", "state", body_preview_op_finish},
  {"preview_op_start", T, "projectId:uuid; title:text", "state", body_preview_op_start},
  {"preview_op_update", T, "id:uuid; progress:f32?; description:text?", "state", body_preview_op_update},
  {"request_thumbnails", T, "projectId:uuid; requests:recs(ThumbnailRequest); resolution:text; caller:text; priority:u8; readOnly:bool; channel:channel", "state", body_request_thumbnails},
  {"resolve_metadata", T, "projectId:uuid; folderPath:path?; entries:recs(ResolveMetadataEntry)?; recursive:bool; changesOnly:bool; readOnly:bool", "state", body_resolve_metadata},
  {"set_custom_thumbnail", T, "key:text; imageData:bytes", "state", body_set_custom_thumbnail},
  {"spine_prepare", T, "projectId:uuid; relPath:path; force:bool", "state", body_spine_prepare},
  {"spine_seed_preview", T, "projectId:uuid; relPath:path; srcDir:path", "state", body_spine_seed_preview},
  {"start_region_capture", T, "key:text; projectId:uuid; relPath:path", "session", body_start_region_capture},
  {"take_screenshot", T, "", "", body_take_screenshot},
  {"three_d_cancel", T, "requestId:uuid", "state", body_three_d_cancel},
  {"three_d_convert_anim", T, "projectId:uuid; relPath:path; animation:text; requestId:uuid; absPath:path?", "state", body_three_d_convert_anim},
  {"three_d_prepare", T, "projectId:uuid; relPath:path; requestId:uuid; absPath:path?", "state", body_three_d_prepare},
  {"unpin_thumbnail", T, "projectId:uuid; relPath:path; key:text?", "state", body_unpin_thumbnail},
};
// clang-format on

std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto cut = text.find(sep);
    out.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + sep.size());
  }
  return out;
}

ArgSpec parse_arg(std::string_view entry) {
  ArgSpec arg;
  auto colon = entry.find(':');
  arg.key = std::string(entry.substr(0, colon));
  std::string_view type = entry.substr(colon + 1);
  if (!type.empty() && type.back() == '?') {
    arg.optional = true;
    type.remove_suffix(1);
  }
  auto inner = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (type.substr(0, prefix.size()) != prefix) return std::nullopt;
    return type.substr(prefix.size(), type.size() - prefix.size() - 1);
  };
  static const std::unordered_map<std::string_view, ArgType> kPlain{
      {"text", ArgType::Text},
      {"path", ArgType::Path},
      {"uuid", ArgType::Uuid},
      {"bool", ArgType::Bool},
      {"u8", ArgType::U8},
      {"u16", ArgType::U16},
      {"u32", ArgType::U32},
      {"u64", ArgType::U64},
      {"f32", ArgType::F32},
      {"f64", ArgType::F64},
      {"texts", ArgType::TextList},
      {"paths", ArgType::PathList},
      {"bytes", ArgType::Bytes},
      {"channel", ArgType::Channel},
      {"any", ArgType::Any},
      {"selection", ArgType::CommitSelection},
      {"highlight", ArgType::HighlightSelection}};
  if (auto it = kPlain.find(type); it != kPlain.end()) {
    arg.type = it->second;
  } else if (auto words = inner("one(")) {
    arg.type = ArgType::OneOf;
    for (auto w : split(*words, "|")) arg.words.emplace_back(w);
  } else if (auto rec = inner("recmap(")) {
    arg.type = ArgType::RecordMap;
    arg.record = *rec;
  } else if (auto recs = inner("recs(")) {
    arg.type = ArgType::RecordList;
    arg.record = *recs;
  } else if (auto one = inner("rec(")) {
    arg.type = ArgType::Record;
    arg.record = *one;
  }
  return arg;
}

// The bodies that wait for the project's changes, a conversion permit or another call's
// conversion of the same content.
constexpr std::string_view kWaitingCommands[] = {
    "extract_media_at_rev", "request_thumbnails", "spine_prepare",
    "three_d_convert_anim", "three_d_prepare",
};

// The bodies that convert under a request id the page may cancel while they still queue.
constexpr std::string_view kConversionCommands[] = {"three_d_convert_anim", "three_d_prepare"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> out;
  for (const Row& row : kRows) {
    CommandSpec spec;
    spec.name = row.name;
    spec.synchronous = row.sync;
    spec.body = row.body;
    spec.waits = listed(kWaitingCommands, spec.name);
    spec.registers_conversion = listed(kConversionCommands, spec.name);
    for (auto entry : split(row.args, "; ")) spec.args.push_back(parse_arg(entry));
    for (auto word : split(row.managed, " ")) {
      if (word == "state") spec.managed.push_back(ManagedKey::State);
      if (word == "telemetry") spec.managed.push_back(ManagedKey::Telemetry);
      if (word == "vornAuth") spec.managed.push_back(ManagedKey::VornAuth);
      if (word == "session") spec.managed.push_back(ManagedKey::Session);
      if (word == "video") spec.managed.push_back(ManagedKey::VideoServer);
      if (word == "window") spec.calling_window = true;
    }
    out.push_back(std::move(spec));
  }
  return out;
}

const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec> t = build_table();
  return t;
}

// Names narrowed by length first, then compared within that length.
const std::unordered_map<std::size_t, std::vector<const CommandSpec*>>& by_length() {
  static const auto index = [] {
    std::unordered_map<std::size_t, std::vector<const CommandSpec*>> m;
    for (const auto& spec : table()) m[spec.name.size()].push_back(&spec);
    return m;
  }();
  return index;
}

}  // namespace

std::string_view managed_key_text(ManagedKey key) {
  switch (key) {
    case ManagedKey::State:
    case ManagedKey::VideoServer:
      return "state";
    case ManagedKey::Telemetry:
      return "telemetry";
    case ManagedKey::VornAuth:
      return "vornAuth";
    case ManagedKey::Session:
      return "session";
  }
  return "state";
}

std::span<const CommandSpec> command_table() { return table(); }

const CommandSpec* find_command(std::string_view name) {
  const auto& index = by_length();
  auto it = index.find(name.size());
  if (it == index.end()) return nullptr;
  for (const CommandSpec* spec : it->second)
    if (spec->name == name) return spec;
  return nullptr;
}

std::string command_unavailable_text(std::string_view name) {
  return "command " + std::string(name) + " is not available in this build yet";
}

}  // namespace desktop
