#pragma once

// The typed records of "application.ini", "user.ini" and ".qm/project.ini". Every field is
// optional: unset when the file lacks it or holds a text that is not accepted. Writing
// re-reads the file and changes only the record's own keys.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "qm2-settings/ini.hpp"

namespace qm2::settings {

enum class PullMergeOperation { Merge, Rebase, RebaseIfPossible };
enum class AutoClearCache { Always, OlderThanOneWeek, Never };

std::string_view pull_merge_operation_text(PullMergeOperation v);
std::optional<PullMergeOperation> parse_pull_merge_operation(std::string_view text);
std::string_view auto_clear_cache_text(AutoClearCache v);
std::optional<AutoClearCache> parse_auto_clear_cache(std::string_view text);

struct ProjectSettings {
  std::optional<PullMergeOperation> pull_merge_operation;
  std::optional<bool> fsmonitor;
  std::optional<std::string> default_branch;
  std::optional<std::string> vorn_default_branch;
  friend bool operator==(const ProjectSettings&, const ProjectSettings&) = default;
};

struct ApplicationSettings {
  std::optional<AutoClearCache> auto_clear_cache;
  std::optional<bool> performance_optimizations;
  std::optional<bool> enable_single_click_navigation;
  std::optional<bool> show_changed_files_page;
  std::optional<bool> show_hidden_files;
  std::optional<bool> crash_reports;
  std::optional<bool> questionnaire_shown;
  std::optional<bool> telemetry;
  std::optional<std::string> install_id;
  std::optional<std::string> last_run_version;
  std::optional<std::string> vorn_user_name;
  std::optional<bool> vorn_server_merge_on_push;
  std::optional<bool> vorn_sync_after_submit;
  friend bool operator==(const ApplicationSettings&, const ApplicationSettings&) = default;
};

// Never fail: an unreadable file counts as empty.
ProjectSettings project_settings_from_ini(const std::filesystem::path& path);
ApplicationSettings application_settings_from_ini(const std::filesystem::path& path);
// Errors: reading for the update (anything but a missing file), a line break in a text
// field (InvalidInput), creating the folders or writing the file. On error the file is
// left as it was.
std::expected<void, IniError> project_settings_to_ini(const ProjectSettings& s,
                                                      const std::filesystem::path& path);
std::expected<void, IniError> application_settings_to_ini(const ApplicationSettings& s,
                                                          const std::filesystem::path& path);

}  // namespace qm2::settings
