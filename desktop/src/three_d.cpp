/*
 * Converts 3D models to GLB previews, reports progress to the app as throttled JSON events, and
 * patches existing GLB files. run_direct_conversion passes a PreviewProgress to the converter,
 * which reports stages through it and can ask it about cancellation. fix_usd_glb and
 * read_glb_animation_names both begin with read_glb, which checks the container's bounds before
 * its JSON is parsed. fix_usd_glb then edits that JSON and rebuilds the file around it, copying
 * the data after the JSON unchanged.
 */
#include "desktop/three_d.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "facilities/json/lossy_dump.hpp"
#include "qm2-convert3d/convert.hpp"
#include "qm2-convert3d/glb.hpp"
#include "qm2-logging/event.hpp"

namespace desktop::three_d {
namespace fs = std::filesystem;
namespace c3 = qm2::convert3d;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kStageNames[] = {"reading", "building", "writing"};

// NaN is handled first because clamping does not reliably remove it and lround has no useful
// result for it. Otherwise 0.496 gives 50, and 1.7 gives 100.
std::uint8_t whole_percent(float fraction) {
  if (std::isnan(fraction)) return 0;
  const float clamped = std::min(1.0f, std::max(0.0f, fraction));
  return static_cast<std::uint8_t>(std::lround(clamped * 100.0f));
}

// Shortest decimal that reads back as the same 32-bit float.
std::string float_text(float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, end);
}

// Truncates, so 1.9 ms counts as 1.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

struct GlbFile {
  std::vector<std::uint8_t> bytes;
  // Length of the JSON as read from the file, not of the edited root; it locates the data that
  // follows.
  std::uint32_t json_length = 0;
  Json root;
};

std::expected<GlbFile, std::string> read_glb(const std::string& path) {
  GlbFile f;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The first 20 bytes are the 12-byte file header plus the length and type of the first chunk, so
  // the JSON length sits at offset 12 and its text starts at 20.
  if (f.bytes.size() < 20 || std::memcmp(f.bytes.data(), "glTF", 4) != 0) {
    return std::unexpected(std::string("output is not a GLB"));
  }
  std::memcpy(&f.json_length, f.bytes.data() + 12, 4);
  // Widened to 64 bits because the sum could wrap: a length of 4294967295 plus 20 would be 19 in
  // 32 bits and pass the check.
  if (f.bytes.size() < 20 + std::uint64_t{f.json_length}) {
    return std::unexpected(std::string("GLB JSON chunk out of bounds"));
  }
  try {
    f.root = Json::parse(f.bytes.begin() + 20, f.bytes.begin() + 20 + f.json_length);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string("GLB JSON parse: ") + e.what());
  }
  return f;
}

// Least significant byte first, as GLB requires: 20 becomes 20, 0, 0, 0.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One mesh with a non-empty primitives array is enough. Members of an unexpected type are skipped,
// since the JSON comes straight from a file.
bool has_geometry(const Json& root) {
  if (!root.is_object()) return false;
  auto meshes = root.find("meshes");
  if (meshes == root.end() || !meshes->is_array()) return false;
  for (const auto& m : *meshes) {
    if (!m.is_object()) continue;
    auto p = m.find("primitives");
    if (p != m.end() && p->is_array() && !p->empty()) return true;
  }
  return false;
}

// The sign is tested before the unsigned read, where -1 would turn into a huge index. A float such
// as 3.0 does not match.
bool matches_index(const Json& v, std::uint64_t i) {
  return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::uint64_t>() == i;
}

}  // namespace

PreviewProgress::PreviewProgress(qm2::operations::AppHandle& app,
                                 std::shared_ptr<std::atomic<bool>> cancel,
                                 facilities::text::Uuid request_id,
                                 facilities::runtime::SleepClock& clock)
    : app_(app), cancel_(std::move(cancel)), request_id_(request_id), clock_(clock) {}

bool PreviewProgress::is_cancelled() const { return cancel_->load(std::memory_order_acquire); }

// Sends the first report, each change of stage, and otherwise only a changed whole percent at
// least 50 ms after the last event sent. After 10% at 0 ms, 11% at 30 ms is dropped and 12% at 60
// ms goes out.
void PreviewProgress::report(c3::ConvertStage stage, float fraction) {
  // Stage values past the end of the table are reported as the last name.
  const std::string name = kStageNames[std::min<std::size_t>(stage, 2)];
  const std::uint8_t percent = whole_percent(fraction);
  const auto now = clock_.now();
  {
    std::lock_guard lock(mutex_);
    if (last_emit_) {
      const bool new_stage = last_emit_->stage != name;
      // The first comparison covers a clock reading earlier than the stored one, which counts as
      // not having waited.
      const bool waited =
          now >= last_emit_->at && now - last_emit_->at >= std::chrono::milliseconds(50);
      if (!new_stage && !(waited && percent != last_emit_->percent)) return;
    }
    // Updated only for reports that are sent, so dropped ones do not restart the wait. The lock is
    // released before the emit.
    last_emit_ = LastEmit{name, percent, now};
  }
  (void)app_.emit("three_d:progress", progress_payload(request_id_, name, fraction));
}

std::string progress_payload(const facilities::text::Uuid& request_id, std::string_view stage,
                             float fraction) {
  // JSON has no NaN or infinity, so these become null. Formatting as a 32-bit float keeps 0.1 from
  // being printed with the extra digits of its double value.
  const std::string number = std::isfinite(fraction) ? float_text(fraction) : "null";
  return "{\"requestId\":\"" + facilities::text::uuid_to_string(request_id) +
         "\",\"stage\":" + facilities::json::dump_lossy(Json(std::string(stage))) +
         ",\"fraction\":" + number + "}";
}

std::expected<std::vector<std::string>, std::string> run_direct_conversion(
    const std::string& input_path, const std::string& output_path,
    const std::optional<std::string>& animation, PreviewProgress& progress,
    const std::optional<fs::path>& root) {
  c3::ConvertOptions options;
  options.animation = animation;
  options.all_animations = false;
  options.with_materials = true;
  const fs::path input(input_path);
  // Without a given root, referenced files are tied to the model's own folder: models/car.obj
  // gives models, and a bare car.obj gives the current directory.
  options.root = root ? *root : input.has_parent_path() ? input.parent_path() : fs::path(".");
  auto out = c3::convert_to_glb(input, output_path, options, &progress);
  if (!out) return std::unexpected(out.error().display());
  qm2::logging::emit("app", qm2::logging::Level::Info,
                     {{"message", "3d preview conversion stages"},
                      {"src", input_path},
                      {"load_ms", whole_ms(out->load_time)},
                      {"build_ms", whole_ms(out->build_time)},
                      {"write_ms", whole_ms(out->write_time)}});
  return out->animations;
}

// Works in memory and writes back to the same path at the end, so an error before that leaves the
// file as it was.
std::expected<void, std::string> fix_usd_glb(const std::string& path) {
  auto glb = read_glb(path);
  if (!glb) return std::unexpected(glb.error());
  Json& root = glb->root;
  if (!has_geometry(root)) {
    return std::unexpected(
        std::string("the USD stage flattened to no geometry - referenced layers or textures are "
                    "probably not available locally"));
  }
  if (auto samplers = root.find("samplers"); samplers != root.end() && samplers->is_array()) {
    for (auto& s : *samplers) {
      if (!s.is_object()) continue;
      auto f = s.find("minFilter");
      if (f != s.end() && f->is_number_integer() && f->get<std::int64_t>() == 9729) *f = 9987;
    }
  }
  // glTF ignores a skinned node's own transform, as its joints place the mesh. These nodes are
  // therefore moved to the scene's top level: if node 0 has children [1, 2] and node 2 is skinned,
  // the children become [1] and scene nodes [0] become [0, 2]. Nodes are not removed or reordered,
  // so the indices stay valid.
  std::vector<std::uint64_t> skinned;
  auto nodes = root.find("nodes");
  if (nodes != root.end() && nodes->is_array()) {
    for (std::size_t i = 0; i < nodes->size(); ++i) {
      if ((*nodes)[i].is_object() && (*nodes)[i].contains("skin")) skinned.push_back(i);
    }
  }
  if (!skinned.empty()) {
    for (auto& n : *nodes) {
      if (!n.is_object()) continue;
      auto children = n.find("children");
      if (children == n.end() || !children->is_array()) continue;
      Json kept = Json::array();
      for (const auto& c : *children) {
        if (std::none_of(skinned.begin(), skinned.end(),
                         [&](auto i) { return matches_index(c, i); }))
          kept.push_back(c);
      }
      // glTF does not allow an empty children array, so the key goes instead.
      if (kept.empty()) {
        n.erase("children");
      } else {
        *children = std::move(kept);
      }
    }
    for (auto i : skinned) {
      for (const char* k : {"translation", "rotation", "scale", "matrix"}) (*nodes)[i].erase(k);
    }
    if (auto scenes = root.find("scenes"); scenes != root.end() && scenes->is_array()) {
      for (auto& s : *scenes) {
        if (!s.is_object()) continue;
        auto list = s.find("nodes");
        if (list == s.end() || !list->is_array()) continue;
        for (auto i : skinned) {
          // A node already listed as a root is not added again, since scene roots must be unique.
          if (std::none_of(list->begin(), list->end(),
                           [&](const Json& v) { return matches_index(v, i); })) {
            list->push_back(i);
          }
        }
      }
    }
  }
  std::string json;
  try {
    json = facilities::json::dump_lossy(root);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  while (json.size() % 4 != 0) json.push_back(' ');
  // Cannot underflow, because read_glb has checked that the file holds at least 20 bytes plus the
  // JSON.
  const std::size_t rest = glb->bytes.size() - glb->json_length - 20;
  std::vector<std::uint8_t> out;
  out.reserve(20 + json.size() + rest);
  out.insert(out.end(), {'g', 'l', 'T', 'F'});
  put_u32(out, 2);
  // Total file length, counting the padded JSON: 101 bytes of text pad to 104, and with 1000 bytes
  // after them the total is 1124.
  put_u32(out, static_cast<std::uint32_t>(20 + json.size() + rest));
  put_u32(out, static_cast<std::uint32_t>(json.size()));
  out.insert(out.end(), {'J', 'S', 'O', 'N'});
  out.insert(out.end(), json.begin(), json.end());
  out.insert(out.end(), glb->bytes.begin() + 20 + glb->json_length, glb->bytes.end());
  if (auto w = c3::write_file_whole(path, out); !w) return std::unexpected(w.error().display());
  return {};
}

std::expected<std::vector<std::string>, std::string> read_glb_animation_names(
    const std::string& path) {
  auto glb = read_glb(path);
  if (!glb) return std::unexpected(glb.error());
  return c3::animation_display_names(glb->root);
}

}  // namespace desktop::three_d
