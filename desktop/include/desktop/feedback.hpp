#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace facilities::webview {
class App;
}

namespace desktop {

class Call;

// Sends the user's message (and, on request, the log archive and an image of the main
// window) as a multipart form to the feedback web hook, as the operation "Sending message";
// records "feedback_sent" once the service accepted it.
std::expected<nlohmann::ordered_json, std::string> body_send_feedback(Call& call);
// Sends the onboarding answers as JSON to the onboarding web hook; records
// "onboarding_completed" once accepted.
std::expected<nlohmann::ordered_json, std::string> body_send_onboarding(Call& call);

// An image of the main window as PNG bytes, or the failure's text. The shell's capture is
// installed here when it exists; without one the feedback goes out without an image.
using MainWindowCapture =
    std::function<std::expected<std::string, std::string>(facilities::webview::App* app)>;
void set_main_window_capture(MainWindowCapture capture);

// The ZIP archive (in memory) of the log files below `logs`: per folder, subfolders first, then
// its ".log" files (plain first, then numbered by their number) and ".txt" files, within a
// budget of 2 MiB per folder (the first file that does not fit ends that folder); deflate 6,
// time 1980-01-01 00:00, mode 0100644, no folder entries. A file is read no further than the
// size it had when measured. The error: "read <folder>: ..." and the like.
std::expected<std::string, std::string> zip_logs_folder(const std::filesystem::path& logs);

// The sort key of a log file's name, or none when the name is not archived.
std::optional<std::uint64_t> log_file_sort_key(const std::string& file_name);

}  // namespace desktop
