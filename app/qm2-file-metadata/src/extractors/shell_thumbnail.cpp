/*
 * Makes a thumbnail by running one of the desktop's own thumbnailers, found through the
 * .thumbnailer files in the XDG data folders. The content type guessed from the input picks the
 * first tool that lists it; its Exec line becomes an argument vector, and the PNG it writes into a
 * temporary folder is decoded and encoded again. Input that comes only as bytes is written to that
 * folder first, because the tools read files.
 */
#include "qm2-file-metadata/extractors/shell_thumbnail.hpp"

#include <gio/gio.h>
#include <stdlib.h>

#include <cstring>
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

// What the system's thumbnailers may use at most (address space): a small file can declare an
// image of gigabytes, which the tool would decode whole. Our own decode limit and room for the
// tool's libraries.
constexpr std::uint64_t kThumbnailerMemoryLimit = img::kMaxDecodedBytes + (256ull << 20);

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

// The largest image (width x height) that an ISO media file (HEIF, AVIF) declares in the image
// spatial extents of its item properties, or nothing for another kind of file. The boxes are
// walked with an explicit stack, each one inside its parent.
std::optional<std::uint64_t> largest_declared_heif_image(std::span<const std::uint8_t> b) {
  // The name of the first box follows its 4-byte size, hence the offset of 4. Another kind of file
  // gives nothing, one without "ispe" boxes gives 0, and both pass the caller's check.
  if (b.size() < 16 || std::memcmp(b.data() + 4, "ftyp", 4) != 0) return std::nullopt;
  std::uint64_t largest = 0;
  struct Range {
    std::size_t at, end;
  };
  std::vector<Range> stack{{0, b.size()}};
  while (!stack.empty()) {
    Range r = stack.back();
    stack.pop_back();
    while (r.end - r.at >= 8) {
      std::uint64_t size = be32(b, r.at);
      std::size_t header = 8;
      // A size of 1 means the real size follows the type as 64 bits, making the header 16 bytes
      // long; 0 means the box runs to the end of its parent. A 1 with fewer than 16 bytes left
      // stays 1 and is rejected below.
      if (size == 1 && r.end - r.at >= 16) {
        size = static_cast<std::uint64_t>(be32(b, r.at + 8)) << 32 | be32(b, r.at + 12);
        header = 16;
      } else if (size == 0) {
        size = r.end - r.at;
      }
      // Ends only this range; those on the stack are still walked. A box that passes is at least 8
      // bytes long and ends inside its parent, so the walk always moves forward and reads within
      // the span.
      if (size < header || size > r.end - r.at) break;
      const std::string_view type(reinterpret_cast<const char*>(b.data() + r.at + 4), 4);
      const std::size_t body = r.at + header, end = r.at + static_cast<std::size_t>(size);
      if (type == "meta" && end - body >= 4) {
        stack.push_back({body + 4, end});  // a full box: version and flags first
      } else if (type == "iprp" || type == "ipco") {
        stack.push_back({body, end});
      } else if (type == "ispe" && end - body >= 12) {
        // Version and flags take 4 bytes, then width and height 4 each. 4000 x 3000 gives
        // 12000000, and the product of two 32-bit numbers can't overflow 64 bits.
        largest = std::max(largest, static_cast<std::uint64_t>(be32(b, body + 4)) *
                                        static_cast<std::uint64_t>(be32(b, body + 8)));
      }
      r.at = end;
    }
  }
  return largest;
}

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
  // The <= lets a trailing colon end in an empty part, which is skipped. "/a::b:/c" gives /a and
  // /c, as the relative "b" is dropped too.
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

// Yields a result only when the entry group has both an Exec line and at least one MIME type. A
// later Exec replaces an earlier one, while the types of several MimeType lines add up.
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

// GLib escapes special characters, so a space becomes %20. It returns null for a path that is not
// absolute, and then the path is appended unescaped. The returned string must be freed here.
std::string file_uri(const fs::path& p) {
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "file://" + p.string();
  g_free(uri);
  return out;
}

}  // namespace

// The caller takes the first match, so order matters: the user's folder comes before the system's,
// and sorting the names makes the choice repeatable. Files with one name in two folders are both
// kept.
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

// Splits the Exec line and fills in its field codes in one pass. Inserted text is not split again,
// so a path with spaces stays one argument. With size 256, "tool -s %s %i" gives tool, -s, 256 and
// the input path. Codes are expanded inside quotes too.
std::vector<std::string> thumbnailer_argv(std::string_view exec, const fs::path& input,
                                          const fs::path& output, std::uint32_t size) {
  std::vector<std::string> argv;
  std::string current;
  // in_word tells an empty argument from none: a pair of quotes sets it without adding text and so
  // yields an empty argument, while repeated spaces yield nothing.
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
    // file_uri needs an absolute path to build a proper URI for %u.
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

  // Thumbnailers given in the options replace the search. The list must outlive the loop, because
  // chosen points into it until the end.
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
  // The bound assumes 4 bytes per pixel, as in RGBA. It is checked before any process starts;
  // files of other kinds give no count here and have only the tool's memory limit.
  if (auto pixels = largest_declared_heif_image(bytes);
      pixels && *pixels > img::kMaxDecodedBytes / 4) {
    return std::unexpected(ExtractError::failed("shell thumbnail: the image declares " +
                                                std::to_string(*pixels) +
                                                " pixels, more than can be decoded"));
  }
  const fs::path output = temp.path / "thumbnail.png";
  auto argv = thumbnailer_argv(chosen->exec, input, output, size);
  if (argv.empty())
    return std::unexpected(
        ExtractError::failed("shell thumbnail: empty Exec line in " + chosen->source.string()));
  // The tool runs under its memory limit: the shell sets it, then becomes the tool with the
  // argument vector as given (no text of it is read by the shell).
  proc::Command cmd("/bin/sh");
  // ulimit -v counts in KiB, hence the division. The last string becomes $0 and the arguments
  // added below become "$@", so spaces and quotes in a path reach the tool unchanged. Because of
  // the &&, the tool does not start if the limit can't be set.
  cmd.args = {"-c",
              "ulimit -v " + std::to_string(kThumbnailerMemoryLimit / 1024) + " && exec \"$@\"",
              "qm-thumbnailer"};
  cmd.args.insert(cmd.args.end(), argv.begin(), argv.end());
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
        // Keeps the first 4096 bytes for the error message; later chunks are taken but dropped.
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
  // Exit code 0 doesn't prove that a file was written. Without one, png stays empty and goes to
  // the decoder like that.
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
