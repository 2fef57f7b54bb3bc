/*
 * Opens an absolute local path in the desktop's default application by handing GIO its file URI.
 */
#include "facilities/webview/opener.hpp"

#include <gio/gio.h>

namespace facilities::webview {

std::expected<void, std::string> open_path_with_default_app(const std::filesystem::path& path) {
  if (!path.is_absolute())
    return std::unexpected(std::string("opener: an absolute path is needed"));
  // Both the GFile reference and the URI string belong to this function, so they are released
  // before either return below.
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  g_object_unref(file);
  if (ok) return {};
  std::string message = error ? error->message : "cannot open";
  if (error) g_error_free(error);
  return std::unexpected(message);
}

}  // namespace facilities::webview
