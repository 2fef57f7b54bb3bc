#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qm2-settings/settings.hpp>

namespace desktop {

class Call;

// The application ("application.ini"), user ("user.ini") and project (".qm/project.ini")
// settings. Reads never fail (an unreadable file reads as empty); saves change only the
// record's keys, through a temporary file renamed over the old one, and write nothing when
// the result is empty and no file exists.

std::expected<nlohmann::ordered_json, std::string> body_get_application_settings(Call& call);
// Saves, then applies the performance switch, the analytics consent and the Vorn identity of
// the open Vorn projects.
std::expected<nlohmann::ordered_json, std::string> body_set_application_settings(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_get_user_settings(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_set_user_settings(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_get_vorn_user_name(Call& call);
// The project's folder may come from a repository: a ".qm" or "project.ini" that is a link
// (or anything but a folder and a regular file) is neither read, written nor opened.
std::expected<nlohmann::ordered_json, std::string> body_get_project_settings(Call& call);
std::expected<nlohmann::ordered_json, std::string> body_set_project_settings(Call& call);
// Writes the commented template when the file is missing, then opens it with the desktop's
// default application for it.
std::expected<nlohmann::ordered_json, std::string> body_open_project_config_file(Call& call);

// The argument readers of the two records (the command table's check): the record, or the
// reader's reason ("invalid type: ..., expected a boolean", "unknown variant ...").
std::expected<qm2::settings::ApplicationSettings, std::string> read_application_settings(
    const nlohmann::json& value);
std::expected<qm2::settings::ProjectSettings, std::string> read_project_settings(
    const nlohmann::json& value);

// The record as the front end reads it: every key present, null when unset, in order.
nlohmann::ordered_json application_settings_json(const qm2::settings::ApplicationSettings& s);
nlohmann::ordered_json project_settings_json(const qm2::settings::ProjectSettings& s);

// The `vorn_user_name` of "application.ini" in `data_dir`, trimmed; none when unset, blank
// or the file is unreadable.
std::optional<std::string> configured_vorn_user_name(const std::filesystem::path& data_dir);

// The three lines "open_project_config_file" writes into a missing "project.ini".
extern const char* const kProjectIniTemplate;

}  // namespace desktop
