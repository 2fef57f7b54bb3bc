/*
 * Carries settings between JSON and ini files: application.ini and user.ini in the data folder,
 * and .qm/project.ini inside a project's folder. A write first reads the `settings` argument into
 * a record of optional fields, then saves it inside the command log. Saving the application
 * settings also brings the running state, telemetry and the open Vorn projects up to date, and
 * that has to follow the save because the user name is read back from the file. Paths inside a
 * project pass a link check before the file is read, written or opened. An unset field is null in
 * the JSON going out, and null or absent coming in.
 */
#include "desktop/settings_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <facilities/text/utf8_lossy.hpp>
#include <facilities/text/uuid.hpp>
#include <facilities/text/white_space.hpp>
#include <facilities/webview/managed_values.hpp>
#include <facilities/webview/opener.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/cmd_log.hpp"
#include "desktop/git_commands.hpp"
#include "desktop/records.hpp"
#include "desktop/selection.hpp"
#include "qm2-vorn/environment/vorn_environment.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace st = qm2::settings;
using nlohmann::json;
using nlohmann::ordered_json;
using Result = std::expected<ordered_json, std::string>;

// Starting content for a project's settings file, used when a user opens the file before it
// exists. It goes through the ini parser, so it has to stay valid ini text.
const char* const kProjectIniTemplate =
    "[git]\n"
    "pull_merge_operation = rebase_if_possible ; merge | rebase | rebase_if_possible\n"
    "fsmonitor = true ; true | false \xE2\x80\x94 git builtin fsmonitor daemon for this project\n";

namespace {

// An unset value becomes JSON null rather than a left-out key, so the page finds the same set of
// keys each time.
ordered_json opt(const std::optional<bool>& v) { return v ? ordered_json(*v) : nullptr; }
ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : nullptr; }

// The reader of one optional field of a record argument: absent and null are unset.
struct FieldReader {
  // Only a reference: the object has to outlive the reader, which is why read_fields keeps its
  // converted copy in a local.
  const json& object;
  // Empty means no failure so far. The first failure stays here and turns the later field calls
  // into no-ops, so a caller can list its fields and check once at the end.
  std::string error;

  const json* find(const char* key) const {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void boolean(const char* key, std::optional<bool>& out) {
    const json* v = find(key);
    if (!v || !error.empty()) return;
    if (!v->is_boolean()) {
      error = "invalid type: " + describe_unexpected(*v) + ", expected a boolean";
      return;
    }
    out = v->get<bool>();
  }
  void text(const char* key, std::optional<std::string>& out) {
    const json* v = find(key);
    if (!v || !error.empty()) return;
    if (!v->is_string()) {
      error = "invalid type: " + describe_unexpected(*v) + ", expected a string";
      return;
    }
    out = v->get<std::string>();
  }
  template <class E>
  void word(const char* key, const std::vector<std::string>& words, std::optional<E>& out) {
    // The position of the word in `words` is cast straight to E, so the list has to keep the same
    // order as the enumerators. Inserting a word in the middle without the matching enumerator
    // would shift the meaning of those after it.
    const json* v = find(key);
    if (!v || !error.empty()) return;
    auto index = read_word(*v, words);
    if (!index) {
      error = index.error();
      return;
    }
    out = static_cast<E>(*index);
  }
};

// A record given as an array names its fields by position.
json as_object(const json& value, const std::vector<const char*>& keys) {
  // Pairs each array element with the key at the same position. With the project keys, ["merge",
  // true] becomes {"pull_merge_operation": "merge", "fsmonitor": true}. A short array leaves the
  // later fields unset, and elements beyond the last key are dropped.
  if (value.is_object()) return value;
  json out = json::object();
  for (std::size_t i = 0; i < value.size() && i < keys.size(); ++i) out[keys[i]] = value[i];
  return out;
}

// The order is part of the argument format, because an array argument is matched to these keys by
// position. Add a new key at the end, and add it to the reader and the JSON writer below as well.
const std::vector<const char*> kApplicationKeys{"auto_clear_cache",
                                                "performance_optimizations",
                                                "enable_single_click_navigation",
                                                "show_changed_files_page",
                                                "show_hidden_files",
                                                "crash_reports",
                                                "questionnaire_shown",
                                                "telemetry",
                                                "install_id",
                                                "last_run_version",
                                                "vorn_user_name",
                                                "vorn_server_merge_on_push",
                                                "vorn_sync_after_submit"};
const std::vector<const char*> kProjectKeys{"pull_merge_operation", "fsmonitor", "default_branch",
                                            "vorn_default_branch"};

std::string settings_arg_error(const Call& call, const std::string& reason) {
  return "invalid args `settings` for command `" + call.name() + "`: " + reason;
}

std::string io_text(const st::IniError& e) { return e.message; }

// What a path of a project's folder is before anything opens it: nothing, or exactly the
// kind wanted; a link or anything else is refused.
enum class Entry { Missing, Wanted, Refused };
// Uses lstat, which looks at the entry itself and does not follow a link, so a link to a folder is
// neither S_ISDIR nor S_ISREG and is refused.
Entry entry_kind(const fs::path& p, bool want_dir) {
  struct stat s {};
  // Only ENOENT counts as missing. Other failures, such as a denied permission, are refused, since
  // the kind of the entry is then unknown.
  if (::lstat(p.c_str(), &s) != 0) return errno == ENOENT ? Entry::Missing : Entry::Refused;
  if (want_dir ? S_ISDIR(s.st_mode) : S_ISREG(s.st_mode)) return Entry::Wanted;
  return Entry::Refused;
}

// The project's settings file, once its folder chain below the project is free of links.
// Error: the refusal text.
std::expected<fs::path, std::string> safe_project_ini(const fs::path& folder) {
  const fs::path dir = folder / ".qm";
  const fs::path file = dir / "project.ini";
  // The folder is checked before the file because lstat on the file would follow a link in the
  // folder part of its path. A missing folder or file passes, so the returned path may name
  // something that does not exist yet.
  if (entry_kind(dir, true) == Entry::Refused)
    return std::unexpected(dir.string() +
                           " is not a folder of the project (a link or another kind of entry)");
  if (entry_kind(file, false) == Entry::Refused)
    return std::unexpected(file.string() +
                           " is not a regular file (a link or another kind of entry)");
  return file;
}

// Needs a `projectId` that is already known to be a well-formed UUID string; the parsed value is
// used without another check. A closed projects database is reported as an error.
std::expected<fs::path, std::string> project_dir(const Call& call) {
  if (!call.state->projects_db)
    return std::unexpected(std::string("projects database is not open"));
  auto id = *facilities::text::parse_uuid(call.args.at("projectId").get<std::string>());
  return qm2::desktop::project_folder(*call.state->projects_db, id);
}

// The Vorn sign-in's cached account, when the shell holds the cache.
std::optional<std::string> cached_account(const Call& call) {
  // The state handed over with the call wins, and the shell's managed values are asked only when
  // the call has none. With neither, no account is known.
  std::shared_ptr<VornAuthState> state = call.vorn_auth;
  if (!state && call.managed) state = call.managed->get<VornAuthState>();
  if (!state) return std::nullopt;
  return state->cached_vorn_account_name();
}

}  // namespace

// ordered_json keeps the insertion order, so the keys go out in the same order as
// kApplicationKeys.
ordered_json application_settings_json(const st::ApplicationSettings& s) {
  ordered_json j;
  j["auto_clear_cache"] = s.auto_clear_cache
                              ? ordered_json(st::auto_clear_cache_text(*s.auto_clear_cache))
                              : ordered_json(nullptr);
  j["performance_optimizations"] = opt(s.performance_optimizations);
  j["enable_single_click_navigation"] = opt(s.enable_single_click_navigation);
  j["show_changed_files_page"] = opt(s.show_changed_files_page);
  j["show_hidden_files"] = opt(s.show_hidden_files);
  j["crash_reports"] = opt(s.crash_reports);
  j["questionnaire_shown"] = opt(s.questionnaire_shown);
  j["telemetry"] = opt(s.telemetry);
  j["install_id"] = opt(s.install_id);
  j["last_run_version"] = opt(s.last_run_version);
  j["vorn_user_name"] = opt(s.vorn_user_name);
  j["vorn_server_merge_on_push"] = opt(s.vorn_server_merge_on_push);
  j["vorn_sync_after_submit"] = opt(s.vorn_sync_after_submit);
  return j;
}

// Serves both user.ini and a project's own file, as the two share one record type.
ordered_json project_settings_json(const st::ProjectSettings& s) {
  ordered_json j;
  j["pull_merge_operation"] =
      s.pull_merge_operation ? ordered_json(st::pull_merge_operation_text(*s.pull_merge_operation))
                             : ordered_json(nullptr);
  j["fsmonitor"] = opt(s.fsmonitor);
  j["default_branch"] = opt(s.default_branch);
  j["vorn_default_branch"] = opt(s.vorn_default_branch);
  return j;
}

namespace {
// Shared frame of the two record readers: bring the value to object form, let `fill` read the
// fields, then look at the error. It is all or nothing, because a record filled in part is dropped
// once one field fails.
template <class Record, class Fill>
std::expected<Record, std::string> read_fields(const json& value, const char* name,
                                               const std::vector<const char*>& keys, Fill fill) {
  if (!value.is_object() && !value.is_array())
    return std::unexpected("invalid type: " + describe_unexpected(value) + ", expected struct " +
                           name);
  const json object = as_object(value, keys);
  FieldReader r{object, {}};
  Record record;
  fill(r, record);
  if (!r.error.empty()) return std::unexpected(r.error);
  return record;
}
}  // namespace

std::expected<st::ApplicationSettings, std::string> read_application_settings(const json& value) {
  // Keys that are not listed here are ignored without an error, so a misspelled key simply leaves
  // its field unset.
  return read_fields<st::ApplicationSettings>(
      value, "ApplicationSettings", kApplicationKeys, [](FieldReader& r, auto& s) {
        r.word("auto_clear_cache", kAutoClearCacheWords, s.auto_clear_cache);
        r.boolean("performance_optimizations", s.performance_optimizations);
        r.boolean("enable_single_click_navigation", s.enable_single_click_navigation);
        r.boolean("show_changed_files_page", s.show_changed_files_page);
        r.boolean("show_hidden_files", s.show_hidden_files);
        r.boolean("crash_reports", s.crash_reports);
        r.boolean("questionnaire_shown", s.questionnaire_shown);
        r.boolean("telemetry", s.telemetry);
        r.text("install_id", s.install_id);
        r.text("last_run_version", s.last_run_version);
        r.text("vorn_user_name", s.vorn_user_name);
        r.boolean("vorn_server_merge_on_push", s.vorn_server_merge_on_push);
        r.boolean("vorn_sync_after_submit", s.vorn_sync_after_submit);
      });
}

std::expected<st::ProjectSettings, std::string> read_project_settings(const json& value) {
  return read_fields<st::ProjectSettings>(
      value, "ProjectSettings", kProjectKeys, [](FieldReader& r, auto& s) {
        // {"fsmonitor": null, "default_branch": "main"} sets only the default branch; the other
        // three fields stay unset.
        r.word("pull_merge_operation", kPullMergeOperationWords, s.pull_merge_operation);
        r.boolean("fsmonitor", s.fsmonitor);
        r.text("default_branch", s.default_branch);
        r.text("vorn_default_branch", s.vorn_default_branch);
      });
}

// A name of nothing but white space counts as not configured, so callers need to test only for an
// empty optional. "  dev  " comes back as "dev".
std::optional<std::string> configured_vorn_user_name(const fs::path& data_dir) {
  const auto configured =
      st::application_settings_from_ini(data_dir / "application.ini").vorn_user_name;
  if (!configured) return std::nullopt;
  std::string trimmed(facilities::text::trim_white_space(*configured));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Result body_get_application_settings(Call& call) {
  return application_settings_json(
      st::application_settings_from_ini(call.state->data_dir / "application.ini"));
}

Result body_set_application_settings(Call& call) {
  // Argument errors return before the command log is entered; the log wraps just the save and what
  // follows it.
  auto settings = read_application_settings(call.args.at("settings"));
  if (!settings) return std::unexpected(settings_arg_error(call, settings.error()));
  return run_with_command_log(call.name(), [&]() -> Result {
    AppState& state = *call.state;
    // The save comes first, and a failure returns at once, so the running state does not take on
    // values that the file lacks.
    if (auto saved = st::application_settings_to_ini(*settings, state.data_dir / "application.ini");
        !saved)
      return std::unexpected(io_text(saved.error()));
    // Unset means on, here and for telemetry below.
    state.performance_optimizations->store(settings->performance_optimizations.value_or(true));
    if (call.telemetry)
      qm2::telemetry::telemetry_set_enabled(*call.telemetry, settings->telemetry.value_or(true));
    // Has to run after the save: configured_vorn_user_name reads application.ini again, and before
    // the save it would still find the old name.
    const qm2::vorn_backend::VornUser user = qm2::vorn_backend::effective_vorn_user_name(
        cached_account(call), configured_vorn_user_name(state.data_dir));
    auto open = state.open_projects.read();
    for (const auto& [id, project] : *open) {
      if (project->kind != ProjectKind::Vorn || !project->vorn_environment) continue;
      // Stays false when the database is closed, the lookup fails or the project has no row. In
      // the test below, `row` tells whether the lookup worked and `*row` whether a row was found.
      bool linked = false;
      if (state.projects_db) {
        if (auto row = state.projects_db->get_project_by_id(id); row && *row)
          linked = (*row)->server_project_id.has_value();
      }
      project->vorn_environment->set_vorn_environment_identity(user.user_name, user.account,
                                                               linked);
    }
    // A null result is the success answer of the commands that have no data to return.
    return nullptr;
  });
}

Result body_get_user_settings(Call& call) {
  return project_settings_json(st::project_settings_from_ini(call.state->data_dir / "user.ini"));
}

Result body_set_user_settings(Call& call) {
  // Reads the same record as the project command, but writes it to user.ini and touches no project
  // folder.
  auto settings = read_project_settings(call.args.at("settings"));
  if (!settings) return std::unexpected(settings_arg_error(call, settings.error()));
  return run_with_command_log(call.name(), [&]() -> Result {
    if (auto saved = st::project_settings_to_ini(*settings, call.state->data_dir / "user.ini");
        !saved)
      return std::unexpected(io_text(saved.error()));
    return nullptr;
  });
}

Result body_get_vorn_user_name(Call& call) {
  // The row takes no state; the shell's, when it holds one, names the data folder.
  std::shared_ptr<AppState> state = call.state;
  // Without any state the command still answers, using the default data folder in the last step.
  if (!state && call.managed) state = call.managed->get<AppState>();
  // The account is chosen too but only the name goes back.
  return qm2::vorn_backend::effective_vorn_user_name(
             cached_account(call),
             configured_vorn_user_name(state ? state->data_dir : qm2::core::data_dir()))
      .user_name;
}

Result body_get_project_settings(Call& call) {
  auto folder = project_dir(call);
  if (!folder) return std::unexpected(folder.error());
  auto file = safe_project_ini(*folder);
  // Reading is lenient: a refused path gives settings with every field null instead of an error.
  // The write command returns the refusal text for the same path.
  if (!file) return project_settings_json({});
  return project_settings_json(st::project_settings_from_ini(*file));
}

Result body_set_project_settings(Call& call) {
  auto settings = read_project_settings(call.args.at("settings"));
  if (!settings) return std::unexpected(settings_arg_error(call, settings.error()));
  return run_with_command_log(call.name(), [&]() -> Result {
    // The folder lookup and the link check sit inside the log, so their failures pass through it
    // like a failed save does.
    auto folder = project_dir(call);
    if (!folder) return std::unexpected(folder.error());
    auto file = safe_project_ini(*folder);
    if (!file) return std::unexpected(file.error());
    if (auto saved = st::project_settings_to_ini(*settings, *file); !saved)
      return std::unexpected(io_text(saved.error()));
    return nullptr;
  });
}

Result body_open_project_config_file(Call& call) {
  return run_with_command_log(call.name(), [&]() -> Result {
    auto folder = project_dir(call);
    if (!folder) return std::unexpected(folder.error());
    auto file = safe_project_ini(*folder);
    if (!file) return std::unexpected(file.error());
    // Writes the template only when nothing is there, so the program that opens the file has
    // something to show and an existing file keeps its content.
    if (entry_kind(*file, false) == Entry::Missing) {
      st::IniDocument doc = st::ini_parse(kProjectIniTemplate);
      if (auto written = st::ini_write(doc, *file); !written)
        return std::unexpected(io_text(written.error()));
    }
    if (auto opened = facilities::webview::open_path_with_default_app(fs::absolute(*file)); !opened)
      return std::unexpected(opened.error());
    return nullptr;
  });
}

}  // namespace desktop
