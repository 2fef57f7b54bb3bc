/*
 * Reads the files a glTF model refers to, merges them into one binary buffer and writes the result
 * as a GLB. pack_gltf drives this: it parses the JSON, fetches each buffer and image through
 * load_uri, shifts the buffer views to their new offsets, then passes JSON and bytes to write_glb
 * and write_file_whole. References that are not data URIs go through read_confined, which applies
 * the FileAccess root, whereas the model file itself is read without that check. The size limit is
 * process-wide state shared by the packer and the GLB writer.
 */
#include "qm2-convert3d/glb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "facilities/text/utf8_lossy.hpp"
#include "glb_limit.hpp"

namespace qm2::convert3d {

namespace {
// Atomic because conversions on several threads may read it; relaxed order is enough, since no
// other data depends on the value.
std::atomic<std::uint64_t> g_glb_limit{kGlbLimit};
}  // namespace

std::uint64_t glb_size_limit() { return g_glb_limit.load(std::memory_order_relaxed); }

// Swaps in a new limit and remembers the old one for the destructor. The change is seen by the
// whole process, and nested scopes must end in reverse order for the first limit to come back.
ScopedGlbSizeLimit::ScopedGlbSizeLimit(std::uint64_t limit)
    : previous_(g_glb_limit.exchange(limit, std::memory_order_relaxed)) {}

ScopedGlbSizeLimit::~ScopedGlbSizeLimit() {
  g_glb_limit.store(previous_, std::memory_order_relaxed);
}

namespace fs = std::filesystem;

namespace {

// Lowest byte first, as GLB requires on any host: 0x01020304 is stored as 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// Compares whole path components, not text, so "/a/bc" is not inside "/a/b"; a path equal to the
// root counts as inside. Both paths must already be canonical, or ".." and links would defeat the
// comparison.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Data-URI payloads are decoded leniently: whitespace anywhere, "=" ends only its own group.
std::expected<std::vector<std::uint8_t>, ConvertError> decode_data_payload(
    std::string_view payload) {
  std::string text;
  text.reserve(payload.size());
  for (char c : payload) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    text.push_back(c);
  }
  std::vector<std::uint8_t> out;
  // The extra 3 covers a last group without padding: 7 characters hold 5 bytes, and 7 / 4 * 3 + 3
  // reserves 6.
  out.reserve(text.size() / 4 * 3 + 3);
  // Works in groups of four characters, each worth 6 bits. Since "=" only leaves the inner loop,
  // decoding goes on with the next group: "TQ==TWFu" gives "M" followed by "Man".
  for (std::size_t g = 0; g < text.size(); g += 4) {
    std::uint32_t acc = 0;
    int n = 0;
    for (std::size_t i = g; i < g + 4 && i < text.size(); ++i) {
      if (text[i] == '=') break;
      const int v = base64_value(text[i]);
      if (v < 0) return std::unexpected(ConvertError::load_failed("invalid base64 in data URI"));
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      ++n;
    }
    if (n == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
    } else if (n == 3) {
      // Three characters carry 18 bits, so a shift by 6 lines them up as if the group were full:
      // "TWE=" gives the two bytes "Ma".
      acc <<= 6;
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
    } else if (n == 2) {
      // Two characters carry 12 bits, of which the top 8 form one byte: "TQ==" gives "M". A group
      // with fewer characters adds nothing.
      acc <<= 12;
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces each valid %XX by its byte, so "a%20b" becomes "a b". A percent sign without two hex
// digits after it is kept as it stands, as in "100%". The result may be invalid UTF-8, which
// load_uri repairs afterwards.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Goes by the text of the reference and never looks at the image bytes. "wood.JPG" gives
// "image/jpeg", and an extension not listed here is passed on in lower case, so "wood.webp" gives
// "image/webp".
std::string mime_for_uri(std::string_view uri) {
  if (uri.starts_with("data:image/png")) return "image/png";
  if (uri.starts_with("data:image/jpeg")) return "image/jpeg";
  const auto dot = uri.rfind('.');
  // A reference without any dot has no extension; PNG is the common case for such textures.
  if (dot == std::string_view::npos) return "image/png";
  const std::string ext = ascii_lower(uri.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  return "image/" + ext;
}

// Unsigned integer member or 0 (missing, negative, fractional or exponent forms).
std::uint64_t unsigned_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// Quotes text from the file for an error message. Quotes and backslashes are escaped and control
// bytes become hex, so byte 0x1b shows as \x1b and cannot disturb the output.
std::string quote_version(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static const char* digits = "0123456789abcdef";
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ConvertError> write_glb(std::string_view json,
                                                                 std::span<const std::uint8_t> bin,
                                                                 bool always_bin) {
  // Chunk lengths are rounded up to a multiple of four, as GLB demands. With 10 bytes of JSON and
  // 5 of binary, j is 12 and b is 8, so the total is 20 + 12 + 8 + 8 = 48.
  const std::uint64_t j = (json.size() + 3) / 4 * 4;
  const std::uint64_t b = (bin.size() + 3) / 4 * 4;
  const bool with_bin = always_bin || !bin.empty();
  // The 20 bytes are the 12-byte file header plus the 8-byte header of the JSON chunk; the binary
  // chunk has another 8-byte header.
  const std::uint64_t total = 20 + j + (with_bin ? 8 + b : 0);
  // Must come before the casts below, which would cut a larger total down to 32 bits.
  if (total >= glb_size_limit())
    return std::unexpected(ConvertError::load_failed("GLB would exceed 4 GiB"));
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), {'g', 'l', 'T', 'F'});
  put_u32(out, 2);
  put_u32(out, static_cast<std::uint32_t>(total));
  put_u32(out, static_cast<std::uint32_t>(j));
  out.insert(out.end(), {'J', 'S', 'O', 'N'});
  // JSON is padded with spaces, which a parser ignores, and the binary chunk with zeros.
  out.insert(out.end(), json.begin(), json.end());
  while (out.size() < 20 + j) out.push_back(' ');
  if (with_bin) {
    put_u32(out, static_cast<std::uint32_t>(b));
    out.insert(out.end(), {'B', 'I', 'N', 0});
    out.insert(out.end(), bin.begin(), bin.end());
    while (out.size() < total) out.push_back(0);
  }
  return out;
}

// Reads the file as named, with no root check; references found inside a model go through
// read_confined instead.
std::expected<std::vector<std::uint8_t>, ConvertError> read_file_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(ConvertError::io(errno_code(errno ? errno : ENOENT)));
  // The stream buffer throws when a read fails (a folder opens but cannot be read).
  try {
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(ConvertError::io(errno_code(EIO)));
    return bytes;
  } catch (const std::ios_base::failure&) {
    return std::unexpected(ConvertError::io(errno_code(errno ? errno : EIO)));
  }
}

std::optional<fs::path> resolve_confined(const fs::path& path, const FileAccess& access) {
  std::error_code ec;
  // Needs the path to exist, so a missing file gives nothing here, just like one outside the root.
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  if (access.root) {
    // The root is resolved too; otherwise a root reached through a link would never match the
    // resolved file.
    const fs::path root = fs::canonical(*access.root, ec);
    if (ec || !inside(resolved, root)) return std::nullopt;
  }
  return resolved;
}

fs::path model_folder(const fs::path& model) {
  std::error_code ec;
  // Made absolute first so that a bare "model.gltf" yields the current folder instead of an empty
  // parent.
  fs::path absolute = fs::absolute(model, ec);
  if (ec) absolute = model;
  return absolute.has_parent_path() ? absolute.parent_path() : fs::path(".");
}

std::expected<std::vector<std::uint8_t>, ConvertError> read_confined(const fs::path& path,
                                                                     const FileAccess& access) {
  std::error_code ec;
  // Tested separately so that a missing file is reported as such, while a file refused by the root
  // gives permission denied.
  if (!fs::exists(path, ec)) return std::unexpected(ConvertError::io(errno_code(ENOENT)));
  const auto confined = resolve_confined(path, access);
  if (!confined) return std::unexpected(ConvertError::io(errno_code(EACCES)));
  const fs::path& resolved = *confined;
  // Opened without blocking so a FIFO cannot hang us, then checked on the open descriptor.
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ConvertError::io(errno_code(errno)));
  struct stat st {};
  // The descriptor is checked rather than the path, so the answer concerns the very file that is
  // read below. It also ensures that st_size is meaningful.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ConvertError::io(errno_code(EACCES)));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // A read may return less than asked for, so the loop goes on until the buffer is full. An
  // interrupted call is repeated, and end of file before the expected size stops the loop.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(ConvertError::io(errno_code(e)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the unread tail if the file became shorter after its size was taken.
  bytes.resize(got);
  ::close(fd);
  return bytes;
}

std::expected<std::vector<std::uint8_t>, ConvertError> load_uri(const fs::path& base,
                                                                std::string_view uri,
                                                                const FileAccess& access) {
  // A data URI carries its own bytes and touches no file, so the access rule does not apply to it.
  if (uri.size() > 4 && uri.starts_with("data:")) {
    const auto marker = uri.find(";base64,", 5);
    if (marker == std::string_view::npos) {
      return std::unexpected(ConvertError::load_failed("unsupported non-base64 data URI"));
    }
    // The marker is 8 characters long, so the payload starts right after its comma.
    return decode_data_payload(uri.substr(marker + 8));
  }
  // Decoding comes before the path is built, so an encoded "..%2F" is already "../" when
  // read_confined resolves and checks it.
  const std::string name = facilities::text::utf8_lossy(percent_decode(uri));
  return read_confined(base / fs::path(name), access);
}

std::vector<std::string> animation_display_names(const Json& root) {
  std::vector<std::string> names;
  if (!root.is_object()) return names;
  auto it = root.find("animations");
  if (it == root.end() || !it->is_array()) return names;
  // Counts unnamed and named entries alike, so the number is the position in the list: an unnamed
  // second entry is "Animation 2" even if the first has a name.
  std::size_t n = 0;
  for (const auto& entry : *it) {
    ++n;
    if (entry.is_object()) {
      auto name = entry.find("name");
      if (name != entry.end() && name->is_string()) {
        names.push_back(name->get<std::string>());
        continue;
      }
    }
    names.push_back("Animation " + std::to_string(n));
  }
  return names;
}

std::expected<void, ConvertError> write_file_whole(const fs::path& path,
                                                   std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ConvertError::io(ec));
  }
  std::random_device rd;
  // The temporary file sits in the target's folder, so the rename stays on one file system and can
  // replace the target in one step. The random suffix makes it unlikely that two writers of the
  // same output share a temporary file.
  fs::path tmp = path;
  tmp += ".tmp" + std::to_string(rd());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(ConvertError::io(errno_code(errno ? errno : EACCES)));
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Flushed inside the block so that a late write error, such as a full disk, shows before the
    // rename. The block's end closes the stream, and until the rename an existing target keeps its
    // old content.
    out.flush();
    if (!out) {
      const int e = errno ? errno : EIO;
      fs::remove(tmp, ec);
      return std::unexpected(ConvertError::io(errno_code(e)));
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    return std::unexpected(ConvertError::io(ec));
  }
  return {};
}

// Works in a fixed order: buffers are merged first, then existing views are shifted, and images
// are appended last with views of their own. Progress is used only to ask for cancellation, before
// each buffer and image; no stage is reported. Nothing is written until the complete GLB exists in
// memory.
std::expected<std::vector<std::string>, ConvertError> pack_gltf(const fs::path& input,
                                                                const fs::path& output,
                                                                ConvertProgress* progress,
                                                                const FileAccess& access) {
  auto content = read_file_whole(input);
  if (!content) return std::unexpected(content.error());
  Json root;
  try {
    root = Json::parse(content->begin(), content->end());
  } catch (const Json::exception& e) {
    return std::unexpected(ConvertError::load_failed(std::string("glTF JSON parse: ") + e.what()));
  }
  {
    // Stays empty when the asset or its version is missing or has the wrong type, so the same
    // message covers those cases. Past this check the root is known to be an object.
    std::string version;
    bool ok = false;
    if (root.is_object()) {
      auto asset = root.find("asset");
      if (asset != root.end() && asset->is_object()) {
        auto v = asset->find("version");
        if (v != asset->end() && v->is_string()) {
          version = v->get<std::string>();
          ok = !version.empty() && version[0] == '2';
        }
      }
    }
    if (!ok) {
      return std::unexpected(ConvertError::load_failed(
          "glTF asset version " + quote_version(version) + " is not supported (2.x required)"));
    }
  }
  const fs::path base = input.has_parent_path() ? input.parent_path() : fs::path(".");

  std::vector<std::uint8_t> bin;
  std::vector<std::uint64_t> bases;
  if (auto buffers = root.find("buffers"); buffers != root.end() && buffers->is_array()) {
    for (const auto& entry : *buffers) {
      if (progress && progress->is_cancelled()) return std::unexpected(ConvertError::cancelled());
      // Keeps each buffer's start aligned for the views inside it. Buffers of 5 and 8 bytes start
      // at 0 and 8.
      pad_to_four(bin);
      // Recorded even for an entry without a URI, so that positions in `bases` match the buffer
      // indices in the file.
      bases.push_back(bin.size());
      if (entry.is_object()) {
        auto uri = entry.find("uri");
        if (uri != entry.end() && uri->is_string()) {
          auto bytes = load_uri(base, uri->get_ref<const std::string&>(), access);
          if (!bytes) return std::unexpected(bytes.error());
          // Stops early, before the merged bytes grow past the limit; write_glb makes the exact
          // check with headers and JSON included.
          if (bin.size() + bytes->size() >= glb_size_limit()) {
            return std::unexpected(ConvertError::load_failed("GLB would exceed 4 GiB"));
          }
          bin.insert(bin.end(), bytes->begin(), bytes->end());
        }
      }
    }
  }
  std::size_t view_count = 0;
  if (auto views = root.find("bufferViews"); views != root.end() && views->is_array()) {
    for (auto& view : *views) {
      // Views that are not objects cannot be rebased; they are left for the viewer to refuse.
      if (!view.is_object()) continue;
      const std::uint64_t buffer = unsigned_member(view, "buffer");
      const std::uint64_t offset = unsigned_member(view, "byteOffset");
      // If buffer 1 starts at 8, a view into it at offset 4 becomes buffer 0, offset 12. An index
      // beyond the list counts from 0.
      const std::uint64_t start = buffer < bases.size() ? bases[buffer] : 0;
      view["buffer"] = 0;
      view["byteOffset"] = start + offset;
    }
    // Includes the skipped entries, because the indices of the new views depend on the array's
    // full length.
    view_count = views->size();
  }
  // Collected apart and appended after the loop; their final indices can be worked out beforehand
  // from `view_count`.
  std::vector<Json> new_views;
  if (auto images = root.find("images"); images != root.end() && images->is_array()) {
    for (auto& image : *images) {
      if (progress && progress->is_cancelled()) return std::unexpected(ConvertError::cancelled());
      if (!image.is_object()) continue;
      auto uri = image.find("uri");
      if (uri == image.end() || !uri->is_string()) continue;
      // A copy, because the image object that holds the string is replaced further down.
      const std::string text = uri->get<std::string>();
      auto bytes = load_uri(base, text, access);
      if (!bytes) return std::unexpected(bytes.error());
      const std::string mime = mime_for_uri(text);
      // Padding comes before the offset is taken, so the new view starts on a multiple of four.
      pad_to_four(bin);
      if (bin.size() + bytes->size() >= glb_size_limit()) {
        return std::unexpected(ConvertError::load_failed("GLB would exceed 4 GiB"));
      }
      new_views.push_back(Json{{"buffer", 0},
                               {"byteOffset", static_cast<std::uint64_t>(bin.size())},
                               {"byteLength", static_cast<std::uint64_t>(bytes->size())}});
      bin.insert(bin.end(), bytes->begin(), bytes->end());
      // The object's last member takes the place of "uri".
      Json rebuilt = Json::object();
      std::string last_key;
      // Finds the last key in file order, which this JSON type preserves. {"uri", "name",
      // "extras"} is rebuilt as {"extras", "name"}, and if "uri" is last it is simply dropped.
      for (auto it = image.begin(); it != image.end(); ++it) last_key = it.key();
      for (auto it = image.begin(); it != image.end(); ++it) {
        if (it.key() == "uri") {
          if (last_key != "uri") rebuilt[last_key] = image[last_key];
        } else if (it.key() != last_key || last_key == "uri") {
          rebuilt[it.key()] = it.value();
        }
      }
      // With 3 existing views, the second embedded image gets index 3 + 2 - 1 = 4.
      rebuilt["bufferView"] = static_cast<std::uint64_t>(view_count + new_views.size() - 1);
      rebuilt["mimeType"] = mime;
      image = std::move(rebuilt);
    }
  }
  if (!new_views.empty()) {
    auto views = root.find("bufferViews");
    if (views == root.end()) {
      root["bufferViews"] = Json::array();
      // Looked up again because adding a member may move the others and invalidate the iterator.
      views = root.find("bufferViews");
    }
    if (!views->is_array())
      return std::unexpected(ConvertError::load_failed("glTF bufferViews is not an array"));
    for (auto& v : new_views) views->push_back(std::move(v));
  }
  // Brings the buffer to a full multiple of four, so the declared byteLength equals the length of
  // the binary chunk.
  pad_to_four(bin);
  // Replaces the whole list: the merged buffer has no URI, which in a GLB means the binary chunk.
  root["buffers"] = Json::array({Json{{"byteLength", static_cast<std::uint64_t>(bin.size())}}});
  auto names = animation_display_names(root);
  std::string json;
  try {
    // Strict mode throws on invalid UTF-8 instead of replacing it, and the catch turns that into a
    // load failure.
    json = root.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return std::unexpected(ConvertError::load_failed(e.what()));
  }
  // The binary chunk is forced even when empty, since the JSON above declares a buffer in any
  // case.
  auto glb = write_glb(json, bin, true);
  if (!glb) return std::unexpected(glb.error());
  if (auto written = write_file_whole(output, *glb); !written)
    return std::unexpected(written.error());
  return names;
}

}  // namespace qm2::convert3d
