/*
 * Reads metadata from audio, video and picture bytes through a shared library loaded at run time,
 * and adds EXIF data for JPEG and TIFF. A loaded library has a single handle, so an extraction
 * takes the lock, feeds the bytes, turns the parsed values into JSON and closes the file before
 * the next caller gets in. An exception in that stretch poisons the library, and later extractions
 * fail at once. EXIF is read from the bytes themselves once the lock is released, and its values
 * replace the library's under the same key.
 */
#include "qm2-file-metadata/extractors/media_info.hpp"

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "facilities/text/white_space.hpp"
#include "qm2-file-metadata/exif.hpp"

namespace qm2::file_metadata {

using core::ExtractError;
using core::Json;

// The library's C entry points (ANSI text forms), resolved at load time.
class MediaInfoLibrary {
 public:
  using New = void* (*)();
  using Delete = void (*)(void*);
  using Option = const char* (*)(void*, const char*, const char*);
  using OpenBufferInit = std::size_t (*)(void*, std::uint64_t, std::uint64_t);
  using OpenBufferContinue = std::size_t (*)(void*, const std::uint8_t*, std::size_t);
  using OpenBufferGoToGet = std::uint64_t (*)(void*);
  using OpenBufferFinalize = std::size_t (*)(void*);
  using Get = const char* (*)(void*, int, std::size_t, const char*, int, int);
  using Close = void (*)(void*);

  // Returns null when the module cannot be opened, an entry point is missing or no handle can be
  // made. Once lib exists it owns the module, so the later early returns unload it through the
  // destructor.
  static std::shared_ptr<MediaInfoLibrary> load(const std::string& path) {
    // RTLD_NOW makes unresolved functions fail here and not at some later call; RTLD_LOCAL keeps
    // the module's symbols out of the lookup for other libraries.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return nullptr;
    auto lib = std::shared_ptr<MediaInfoLibrary>(new MediaInfoLibrary(module));
    auto sym = [&](const char* name) { return ::dlsym(module, name); };
    auto make = reinterpret_cast<New>(sym("MediaInfoA_New"));
    if (!make || !(lib->handle_ = make())) return nullptr;
    lib->delete_ = reinterpret_cast<Delete>(sym("MediaInfoA_Delete"));
    auto option = reinterpret_cast<Option>(sym("MediaInfoA_Option"));
    lib->init_ = reinterpret_cast<OpenBufferInit>(sym("MediaInfoA_Open_Buffer_Init"));
    lib->continue_ = reinterpret_cast<OpenBufferContinue>(sym("MediaInfoA_Open_Buffer_Continue"));
    lib->goto_get_ =
        reinterpret_cast<OpenBufferGoToGet>(sym("MediaInfoA_Open_Buffer_Continue_GoTo_Get"));
    lib->finalize_ = reinterpret_cast<OpenBufferFinalize>(sym("MediaInfoA_Open_Buffer_Finalize"));
    lib->get_ = reinterpret_cast<Get>(sym("MediaInfoA_Get"));
    lib->close_ = reinterpret_cast<Close>(sym("MediaInfoA_Close"));
    if (!lib->delete_ || !option || !lib->init_ || !lib->continue_ || !lib->goto_get_ ||
        !lib->finalize_ || !lib->get_ || !lib->close_) {
      return nullptr;
    }
    // Never look anything up on the network.
    option(lib->handle_, "Internet", "No");
    return lib;
  }

  // The function pointers point into the module, so the handle must be closed and deleted before
  // dlclose. Either pointer can still be null when load gave up half way.
  ~MediaInfoLibrary() {
    if (handle_) {
      if (close_) close_(handle_);
      if (delete_) delete_(handle_);
    }
    ::dlclose(module_);
  }

  // Callers hold this across feed, get and close: all three work on the one handle, and get
  // answers for the file fed last.
  std::mutex lock;
  bool poisoned = false;

  // Feeds the bytes in pieces of kFeedPiece, following at most 64 jumps the library asks
  // for; true when the library accepted the file. Handed all the rest of a large file at
  // once, the library copies what it has not parsed yet on each step: a 34 MB picture took
  // seconds under the lock and a copy of itself in memory. In pieces it reads the headers it
  // needs and jumps over the rest, with the same values.
  bool feed(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kFeedPiece = 64 * 1024;
    constexpr std::uint64_t kNoJump = ~std::uint64_t{0};
    const std::uint64_t size = bytes.size();
    std::size_t status = 0;
    std::uint64_t pos = 0;
    init_(handle_, size, 0);
    // Without jumps, 150000 bytes go in as 65536, 65536 and 18928. Empty input skips the loop and
    // leaves status 0, so it counts as not accepted.
    for (int jumps = 0; pos < size;) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kFeedPiece, size - pos));
      const std::size_t s = continue_(handle_, bytes.data() + pos, piece);
      status |= s;
      // Bit 3 means the library has finished and wants no more data; bit 0, tested at the end,
      // means it recognised the format.
      if (s & 0x08) break;
      const std::uint64_t next = goto_get_(handle_);
      if (next == kNoJump) {
        pos += piece;
        continue;
      }
      // A jump to or past the end leaves nothing to read. The jump limit ends the loop even if the
      // library keeps asking for earlier offsets.
      if (next >= size || ++jumps > 64) break;
      pos = next;
      // The library has to be told the new offset before it gets bytes that do not follow the
      // previous piece.
      init_(handle_, size, pos);
    }
    finalize_(handle_);
    return status & 0x01;
  }
  // Asks for the first stream of the kind. Missing and empty values both come back as nullopt, and
  // the text is copied so that it does not depend on the library's buffer.
  std::optional<std::string> get(int kind, const char* parameter) {
    const char* v = get_(handle_, kind, 0, parameter, 1, 0);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  }
  void close() { close_(handle_); }

 private:
  explicit MediaInfoLibrary(void* module) : module_(module) {}
  void* module_;
  void* handle_ = nullptr;
  Delete delete_ = nullptr;
  OpenBufferInit init_ = nullptr;
  OpenBufferContinue continue_ = nullptr;
  OpenBufferGoToGet goto_get_ = nullptr;
  OpenBufferFinalize finalize_ = nullptr;
  Get get_ = nullptr;
  Close close_ = nullptr;
};

namespace {

// The library's own stream kind numbers, passed to get as they are.
constexpr int kGeneral = 0, kVideo = 1, kAudio = 2, kImage = 5;

// The whole trimmed text must parse: "23.976" gives a value, "23.976 fps" gives none.
std::optional<double> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string t(facilities::text::trim_white_space(*text));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

// Takes digits only, so a sign, a decimal point or a list such as "48000 / 24000" gives nothing.
std::optional<std::uint64_t> integer(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string t(facilities::text::trim_white_space(*text));
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // strtoull reports overflow only through errno and never clears it, so a stale ERANGE would
  // reject a good value.
  errno = 0;
  const auto v = std::strtoull(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

// strtod also accepts "nan" and "inf", which JSON cannot express; they become null.
Json json_number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

bool is_exif_extension(std::string_view ext) {
  const auto e = core::ascii_lower(ext);
  return e == "jpg" || e == "jpeg" || e == "tif" || e == "tiff";
}

// Picks one branch by the first stream that answers: video width, then image width, then audio
// duration. Values the library lacks leave their key out, and a file with none of the three gives
// an empty object, which extract treats as no metadata.
Json properties(MediaInfoLibrary& lib) {
  Json out = Json::object();
  auto put_number = [&](const char* key, std::optional<double> v, double scale = 1) {
    if (v) out[key] = json_number(*v / scale);
  };
  auto put_integer = [&](const char* key, std::optional<std::uint64_t> v) {
    if (v) out[key] = *v;
  };
  auto put_text = [&](const char* key, std::optional<std::string> v) {
    if (v) out[key] = *v;
  };
  if (auto width = integer(lib.get(kVideo, "Width"))) {
    const auto height = integer(lib.get(kVideo, "Height"));
    auto rotation = number(lib.get(kVideo, "Rotation"));
    // Brings a negative angle into the range tested below: -90 becomes 270 and counts as turned.
    if (rotation && *rotation < 0) *rotation += 360;
    const bool turned =
        rotation && (std::abs(*rotation - 90) <= 1 || std::abs(*rotation - 270) <= 1);
    // Reports the size as displayed: 1920 x 1080 with a rotation of 90 becomes 1080 x 1920.
    if (turned && height) {
      out["width"] = *height;
      out["height"] = *width;
    } else {
      out["width"] = *width;
      put_integer("height", height);
    }
    put_number("fps", number(lib.get(kVideo, "FrameRate")));
    put_integer("frame_count", integer(lib.get(kVideo, "FrameCount")));
    auto duration = number(lib.get(kVideo, "Duration"));
    if (!duration) duration = number(lib.get(kGeneral, "Duration"));
    // The library gives milliseconds: 12500 is stored as 12.5.
    put_number("duration_s", duration, 1000);
    put_text("codec", lib.get(kVideo, "Format"));
    put_integer("bit_depth", integer(lib.get(kVideo, "BitDepth")));
    put_text("color_profile", lib.get(kVideo, "colour_primaries"));
  } else if (auto image_width = integer(lib.get(kImage, "Width"))) {
    out["width"] = *image_width;
    put_integer("height", integer(lib.get(kImage, "Height")));
    put_integer("bit_depth", integer(lib.get(kImage, "BitDepth")));
    auto profile = lib.get(kImage, "colour_primaries");
    if (!profile) profile = lib.get(kImage, "ColorSpace");
    put_text("color_profile", profile);
  } else if (auto duration = number(lib.get(kAudio, "Duration"))) {
    put_number("duration_s", duration, 1000);
    put_text("codec", lib.get(kAudio, "Format"));
    put_integer("sample_rate", integer(lib.get(kAudio, "SamplingRate")));
    put_integer("channels", integer(lib.get(kAudio, "Channels")));
    put_integer("bit_rate", integer(lib.get(kAudio, "BitRate")));
    put_integer("bit_depth", integer(lib.get(kAudio, "BitDepth")));
  }
  return out;
}

}  // namespace

// Says how many leading bytes the library needs. For a JPEG it walks the marker segments up to the
// start of scan and cuts the compressed data after it; other formats, and a JPEG whose segments do
// not add up, are fed whole.
std::size_t media_feed_size(std::span<const std::uint8_t> b, std::string_view extension) {
  const auto ext = core::ascii_lower(extension);
  if ((ext != "jpg" && ext != "jpeg") || b.size() < 2 || b[0] != 0xFF || b[1] != 0xD8)
    return b.size();
  std::size_t pos = 2;
  while (pos < b.size()) {
    if (b[pos] != 0xFF) return b.size();
    while (pos < b.size() && b[pos] == 0xFF) ++pos;
    if (pos >= b.size()) return b.size();
    const std::uint8_t marker = b[pos++];
    // These markers stand alone, with no length field to skip.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    if (marker == 0xD9) return b.size();
    // pos is just past the two marker bytes, so pos - 2 is where the marker starts. With the scan
    // at offset 1000 at most 66537 bytes are fed.
    if (marker == 0xDA) return std::min(b.size(), pos - 2 + 65537);
    if (pos + 2 > b.size()) return b.size();
    const std::size_t len = b[pos] << 8 | b[pos + 1];
    // The length counts its own two bytes, so less than 2 is invalid, and pos has to stay within
    // the data.
    if (len < 2 || len > b.size() - pos) return b.size();
    pos += len;
  }
  return b.size();
}

std::shared_ptr<MediaInfoExtractor> MediaInfoExtractor::load(const std::string& library) {
  auto lib = MediaInfoLibrary::load(library);
  if (!lib) return nullptr;
  return std::make_shared<MediaInfoExtractor>(std::move(lib));
}

MediaInfoExtractor::MediaInfoExtractor(std::shared_ptr<MediaInfoLibrary> library)
    : library_(std::move(library)) {}
MediaInfoExtractor::~MediaInfoExtractor() = default;

std::vector<std::string> MediaInfoExtractor::extensions() const {
  return {"mp4", "mov", "webm", "avi",  "mkv",  "ogv", "m4v",  "3gp",  "mpg",  "mpeg", "wmv",
          "flv", "wav", "mp3",  "flac", "aac",  "m4a", "aiff", "aif",  "ogg",  "oga",  "caf",
          "png", "jpg", "jpeg", "gif",  "webp", "bmp", "avif", "heic", "heif", "tiff", "tif"};
}

core::ExtractResult<core::Extraction> MediaInfoExtractor::extract(
    std::span<const std::uint8_t> bytes, std::uint32_t, std::string_view extension,
    std::string_view) const {
  if (!library_) return std::unexpected(ExtractError::unsupported());
  std::optional<Json> metadata;
  {
    std::lock_guard guard(library_->lock);
    // Checked under the lock, since another thread may have set it while this one waited.
    if (library_->poisoned)
      return std::unexpected(
          ExtractError::failed("lock poisoned: an earlier call failed inside the library"));
    try {
      if (library_->feed(bytes.first(media_feed_size(bytes, extension)))) {
        Json found = properties(*library_);
        if (!found.empty()) metadata = std::move(found);
      }
      // Needed after a rejected file too, because the handle is used again for the next one.
      library_->close();
    } catch (...) {
      // The handle may be left in the middle of a file, so no later call may use it.
      library_->poisoned = true;
      throw;
    }
  }
  if (is_exif_extension(extension)) {
    // EXIF gets the complete bytes, not the shortened span fed to the library.
    if (auto exif = exif_metadata(bytes)) {
      if (!metadata) {
        metadata = std::move(*exif);
      } else {
        for (auto& [key, value] : exif->items()) (*metadata)[key] = value;
      }
    }
    // Orientation goes only into metadata that already exists, so it never makes a result on its
    // own. Without a tag it is 1, upright.
    if (metadata) {
      const std::uint32_t orientation = exif_orientation(bytes).value_or(1);
      (*metadata)["orientation"] = orientation;
      // Orientations 5 to 8 include a quarter turn, so a stored 4000 x 3000 is reported as 3000 x
      // 4000. Both values are copied first because each overwrites the other.
      if (orientation >= 5 && orientation <= 8) {
        auto& m = *metadata;
        const std::optional<Json> w =
            m.contains("width") ? std::optional(m["width"]) : std::nullopt;
        const std::optional<Json> h =
            m.contains("height") ? std::optional(m["height"]) : std::nullopt;
        if (h) m["width"] = *h;
        if (w) m["height"] = *w;
      }
    }
  }
  return core::Extraction{std::nullopt, std::move(metadata)};
}

}  // namespace qm2::file_metadata
