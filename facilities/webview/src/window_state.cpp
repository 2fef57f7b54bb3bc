/*
 * Stores window geometry as a JSON object keyed by window label and reads it back. Loading is
 * lenient: an unusable file gives an empty map, and a bad entry is skipped without losing the
 * others. Saving is strict: it writes a temporary file, flushes it and renames it over the old
 * one, so an error before the rename leaves the previous state in place.
 */
#include "facilities/webview/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"

namespace facilities::webview {

namespace {
// Leaves out untouched and returns false when the key is missing, not an integer or outside T's
// range; -3 is refused for an unsigned T. T's limits must themselves fit in std::int64_t for the
// range test to hold.
template <class T>
bool read_int(const nlohmann::json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return false;
  auto v = it->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
    return false;
  out = static_cast<T>(v);
  return true;
}
void read_bool(const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_boolean()) out = it->get<bool>();
}
}  // namespace

std::map<std::string, WindowGeometry> load_window_state(const std::filesystem::path& file) {
  std::map<std::string, WindowGeometry> out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!doc.is_object()) return out;
  for (auto& [label, entry] : doc.items()) {
    if (!entry.is_object()) continue;
    WindowGeometry g;
    // Position and size are required, and a zero width or height drops the entry.
    if (!read_int(entry, "x", g.x) || !read_int(entry, "y", g.y) ||
        !read_int(entry, "width", g.width) || !read_int(entry, "height", g.height) ||
        g.width == 0 || g.height == 0)
      continue;
    // The flags are optional; a missing or non-boolean one keeps the default from WindowGeometry.
    read_bool(entry, "maximized", g.maximized);
    read_bool(entry, "fullscreen", g.fullscreen);
    read_bool(entry, "visible", g.visible);
    read_bool(entry, "decorated", g.decorated);
    out.emplace(label, g);
  }
  return out;
}

std::expected<void, std::string> save_window_state(
    const std::filesystem::path& file, const std::map<std::string, WindowGeometry>& states) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [label, g] : states) {
    doc[label] = {{"x", g.x},
                  {"y", g.y},
                  {"width", g.width},
                  {"height", g.height},
                  {"maximized", g.maximized},
                  {"fullscreen", g.fullscreen},
                  {"visible", g.visible},
                  {"decorated", g.decorated}};
  }
  std::string text = facilities::json::dump_lossy(doc);
  std::error_code ec;
  // A bare file name has no parent, and there is then no folder to create.
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected("window state: create folder: " + ec.message());
  }
  auto tmp = file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string("window state: open: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close and unlink may change errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(std::string("window state: write: ") + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  bool synced = ::fsync(fd) == 0;
  // Kept apart because close may overwrite errno; the message reports the fsync error first if
  // both fail.
  int sync_err = errno;
  bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::string("window state: flush: ") +
                           std::strerror(synced ? errno : sync_err));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(std::string("window state: rename: ") + std::strerror(err));
  }
  return {};
}

}  // namespace facilities::webview
