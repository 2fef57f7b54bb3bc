#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace facilities::webview {

// Opens an absolute path with the application the desktop associates with its type (GIO's
// default handler for the file's content type, as mimeapps.list chooses it). Never runs a
// shell. Returns once the application was started; the error is GIO's message. Thread-safe.
std::expected<void, std::string> open_path_with_default_app(const std::filesystem::path& path);

}  // namespace facilities::webview
