#include "qm2-file-metadata/extractors/shell_thumbnail.hpp"

#include <gio/gio.h>
#include <stdlib.h>

#include <fstream>

#include "../temp_folder.hpp"
#include "facilities/image/image.hpp"
#include "facilities/process/run.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

namespace qm2::file_metadata {

namespace fs = std::filesystem;
namespace img = facilities::image;
namespace proc = facilities::process;
using core::ExtractError;

namespace {

std::vector<fs::path> data_dirs() {
  std::vector<fs::path> dirs;
  const char* home = std::getenv("XDG_DATA_HOME");
  if (home && *home == '/') {
    dirs.emplace_back(home);
  } else if (const char* h = std::getenv("HOME"); h && *h == '/') {
    dirs.push_back(fs::path(h) / ".local/share");
  }
  std::string list = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "";
  if (list.empty()) list = "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto colon = list.find(':', start);
    const std::string part =
        list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!part.empty() && part[0] == '/') dirs.emplace_back(part);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return dirs;
}

std::optional<Thumbnailer> read_thumbnailer(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Thumbnailer t;
  t.source = file;
  bool in_entry = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      in_entry = line == "[Thumbnailer Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Exec") t.exec = value;
    if (key == "MimeType") {
      std::size_t s = 0;
      while (s < value.size()) {
        const auto semi = value.find(';', s);
        const std::string m =
            value.substr(s, semi == std::string::npos ? std::string::npos : semi - s);
        if (!m.empty()) t.mime_types.push_back(m);
        if (semi == std::string::npos) break;
        s = semi + 1;
      }
    }
  }
  if (t.exec.empty() || t.mime_types.empty()) return std::nullopt;
  return t;
}

std::string file_uri(const fs::path& p) {
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "file://" + p.string();
  g_free(uri);
  return out;
}

}  // namespace

std::vector<Thumbnailer> find_thumbnailers() {
  std::vector<Thumbnailer> out;
  for (const auto& dir : data_dirs()) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir / "thumbnailers", ec)) {
      if (e.path().extension() == ".thumbnailer") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      if (auto t = read_thumbnailer(f)) out.push_back(std::move(*t));
    }
  }
  return out;
}

std::vector<std::string> thumbnailer_argv(std::string_view exec, const fs::path& input,
                                          const fs::path& output, std::uint32_t size) {
  std::vector<std::string> argv;
  std::string current;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == '\\' && i + 1 < exec.size()) {
      current += exec[++i];
      in_word = true;
    } else if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in_word) argv.push_back(std::move(current));
      current.clear();
      in_word = false;
    } else if (c == '%' && i + 1 < exec.size()) {
      const char f = exec[++i];
      switch (f) {
        case 'i':
          current += input.string();
          break;
        case 'u':
          current += file_uri(input);
          break;
        case 'o':
          current += output.string();
          break;
        case 's':
          current += std::to_string(size);
          break;
        case '%':
          current += '%';
          break;
        default:
          break;  // unknown field codes are dropped
      }
      in_word = true;
    } else {
      current += c;
      in_word = true;
    }
  }
  if (in_word) argv.push_back(std::move(current));
  return argv;
}

core::ExtractResult<core::Extraction> shell_thumbnail(std::span<const std::uint8_t> bytes,
                                                      std::uint32_t size,
                                                      std::string_view extension,
                                                      std::string_view path,
                                                      const ShellThumbnailOptions& options) {
  const std::string ext = extension.empty() ? "dat" : core::ascii_lower(extension);
  TempFolder temp;
  if (auto made = make_temp_folder(temp, "qm-shell-thumb-"); !made)
    return std::unexpected(made.error());
  fs::path input;
  if (!path.empty()) {
    std::error_code ec;
    input = fs::absolute(fs::path(std::string(path)), ec);
    if (ec) input = fs::path(std::string(path));
  } else {
    input = temp.path / ("input." + ext);
    std::ofstream out(input, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) return std::unexpected(ExtractError::io(std::make_error_code(std::errc::io_error)));
  }
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(input.c_str(), bytes.data(),
                                     std::min<std::size_t>(bytes.size(), 64 * 1024), &uncertain);
  gchar* mime_c = type ? g_content_type_get_mime_type(type) : nullptr;
  const std::string mime = mime_c ? mime_c : (type ? type : "application/octet-stream");
  g_free(mime_c);
  g_free(type);

  const auto all = options.thumbnailers ? *options.thumbnailers : find_thumbnailers();
  const Thumbnailer* chosen = nullptr;
  for (const auto& t : all) {
    if (std::find(t.mime_types.begin(), t.mime_types.end(), mime) != t.mime_types.end()) {
      chosen = &t;
      break;
    }
  }
  if (!chosen)
    return std::unexpected(ExtractError::failed("shell thumbnail: no thumbnailer for " + mime));
  const fs::path output = temp.path / "thumbnail.png";
  auto argv = thumbnailer_argv(chosen->exec, input, output, size);
  if (argv.empty())
    return std::unexpected(
        ExtractError::failed("shell thumbnail: empty Exec line in " + chosen->source.string()));
  proc::Command cmd(argv.front());
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.stdin_mode = proc::Stdio::Null;
  cmd.stdout_mode = proc::Stdio::Null;
  cmd.stderr_mode = proc::Stdio::Pipe;
  auto child = proc::spawn(cmd);
  if (!child)
    return std::unexpected(ExtractError::failed("shell thumbnail: " + child.error().message));
  std::string err;
  proc::Limits limits;
  limits.deadline = facilities::runtime::Clock::now() + options.timeout;
  const auto result = proc::drive(
      *child, {},
      [&](proc::StreamId, std::string_view chunk) {
        if (err.size() < 4096) err.append(chunk.substr(0, 4096 - err.size()));
      },
      limits);
  if (result.end == proc::DriveEnd::TimedOut) {
    return std::unexpected(
        ExtractError::failed("shell thumbnail timed out (handler did not return)"));
  }
  if (result.end != proc::DriveEnd::Finished || !result.status || !result.status->success()) {
    std::string text = facilities::text::utf8_lossy(err);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return std::unexpected(ExtractError::failed("shell thumbnail: " + argv.front() + " failed" +
                                                (text.empty() ? std::string() : ": " + text)));
  }
  std::ifstream in(output, std::ios::binary);
  std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), {});
  auto decoded = img::decode(png);
  if (!decoded)
    return std::unexpected(ExtractError::failed("shell thumbnail: " + decoded.error().message));
  img::Image image = std::move(*decoded);
  if (img::bytes_per_sample(image.layout) != 1) image = img::to_rgba8(image);
  auto thumb = encode_thumbnail(std::move(image), size);
  if (!thumb) return std::unexpected(thumb.error());
  return core::Extraction{std::move(*thumb), std::nullopt};
}

}  // namespace qm2::file_metadata
