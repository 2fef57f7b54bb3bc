#include "desktop/three_d_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>

#include <facilities/text/utf8_lossy.hpp>
#include <qm2-convert3d/glb.hpp>
#include <qm2-logging/event.hpp>
#include <qm2-vcs/vcs_error.hpp>

#include "desktop/app_state.hpp"
#include "desktop/blocking_task.hpp"
#include "desktop/call.hpp"
#include "desktop/file_content.hpp"
#include "desktop/media_cache.hpp"
#include "desktop/three_d.hpp"

namespace desktop {

namespace {

namespace fs = std::filesystem;
namespace qlog = qm2::logging;
using Json = nlohmann::ordered_json;
using facilities::text::path_to_utf8_lossy;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kManifestLimit = 1u << 20;

std::string io_text(int err) {
  return qm2::vcs::IoFailure{std::error_code(err, std::system_category()), {}}.display();
}

void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove(p, ignored);
}

std::uint64_t file_size_or_zero(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A cached preview is served for as long as it exists, so its bytes must be on disk before its
// name is: a preview renamed into place and then lost to a crash would be served cut short.
std::expected<void, std::string> sync_path(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_text(errno));
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(io_text(err));
  return {};
}

std::expected<void, std::string> publish(const fs::path& temp, const fs::path& target) {
  if (auto s = sync_path(temp); !s) return s;
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(io_text(errno));
  return sync_path(target.parent_path());
}

// The names as a compact JSON array, replacing the whole file; `temp` holds ".tmp.".
std::expected<void, std::string> write_manifest(const fs::path& manifest, const fs::path& temp,
                                                const std::vector<std::string>& names) {
  const std::string text = Json(names).dump();
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      const int err = errno ? errno : EIO;
      remove_quietly(temp);
      return std::unexpected(io_text(err));
    }
  }
  auto published = publish(temp, manifest);
  if (!published) remove_quietly(temp);
  return published;
}

// One kind of preview in the cache: where it lives, how a cached one is answered, and what
// follows a fresh conversion.
struct PreviewSlot {
  const char* kind;  // "static" or "anim", also the lock's suffix and the log's kind
  fs::path output;
  std::function<std::optional<Json>()> cached;
  // Runs after the output is in place (the still preview's manifest).
  std::function<std::expected<void, std::string>(const std::vector<std::string>&)> finish;
  std::function<Json(const std::vector<std::string>&, std::uint64_t)> answer;
};

struct PreviewRequest {
  std::string rel_path;
  std::optional<std::string> animation;
  facilities::text::Uuid request_id;
  fs::path source;
  // Referenced files (textures, material libraries) are read only inside it; none: the model's
  // own folder.
  std::optional<fs::path> root;
};

// The source file: `absPath` as given, else the project's file, refused when it leads out of the
// project's folder.
std::expected<PreviewRequest, std::string> preview_request(Call& call) {
  PreviewRequest r;
  r.rel_path = text_arg(call, "relPath");
  r.animation = optional_text_arg(call, "animation");
  r.request_id = uuid_arg(call, "requestId");
  if (auto abs = optional_text_arg(call, "absPath")) {
    r.source = *abs;
    return r;
  }
  auto project = lookup_project(*call.state, uuid_arg(call, "projectId"));
  if (!project) return std::unexpected(project.error());
  auto file = project_file((*project)->root, r.rel_path);
  if (!file) return std::unexpected(file.error());
  r.source = std::move(*file);
  r.root = fs::weakly_canonical((*project)->root);
  return r;
}

std::vector<qlog::Field> log_fields(const PreviewRequest& r, const char* message) {
  std::vector<qlog::Field> fields{{"message", message}, {"file", r.rel_path}};
  if (r.animation) fields.push_back({"animation", *r.animation});
  return fields;
}

using qm2::operations::ConversionCancelGuard;

// The call's cancel registration: the one the dispatcher made as the call arrived, else (a
// body called without it) one made now.
std::optional<ConversionCancelGuard> take_conversion(Call& call) {
  if (!call.conversion)
    return qm2::operations::register_conversion(call.state->conversion_cancels,
                                                uuid_arg(call, "requestId"));
  std::optional<ConversionCancelGuard> guard(std::move(*call.conversion));
  call.conversion.reset();
  return guard;
}

// The cache look-ups, the per-key lock, the application's two conversion permits, the
// conversion on the blocking pool and the move into the cache. Null when cancelled. `guard`
// outlives the permit and the lock, which go back first.
CommandResult convert_into_cache(Call& call, const PreviewRequest& r, const std::string& key,
                                 const MediaCache& conv, const PreviewSlot& slot,
                                 std::optional<ConversionCancelGuard>& guard) {
  AppState& state = *call.state;
  if (auto hit = slot.cached()) {
    qlog::emit("app", qlog::Level::Debug, log_fields(r, "3d preview cache hit"));
    return *hit;
  }
  const auto start = Clock::now();
  const fs::path temp = conv.folder / three_d_temp_name(key, slot.kind, r.request_id);
  const std::shared_ptr<std::atomic<bool>> flag = guard->flag();
  // A cancel ends the wait for the key's lock, and for a permit below, at once.
  auto held = state.media_locks->get_keyed_lock(key + "-" + slot.kind)->acquire(1, guard->token());
  if (!held && held.error() == facilities::runtime::WaitError::Cancelled) return nullptr;
  if (!held) return std::unexpected(std::string("semaphore closed"));
  // Another request made it while this one waited for the lock.
  if (auto hit = slot.cached()) {
    qlog::emit("app", qlog::Level::Debug, log_fields(r, "3d preview conversion coalesced"));
    return *hit;
  }
  auto permit = state.conversion_permits.acquire(1, guard->token());
  if (!permit && permit.error() == facilities::runtime::WaitError::Cancelled) return nullptr;
  if (!permit) return std::unexpected(std::string("semaphore closed"));
  const auto queued = Clock::now() - start;
  if (flag->load()) return nullptr;

  auto handle = event_handle(call);
  const bool direct = is_direct_3d_format(r.rel_path);
  const std::string source = r.source.string(), out = temp.string();
  auto job = run_blocking([&]() -> std::expected<std::vector<std::string>, std::string> {
    three_d::PreviewProgress progress(*handle, flag, r.request_id);
    if (direct) return three_d::run_direct_conversion(source, out, r.animation, progress, r.root);
    return three_d::run_usd_conversion(source, out, state.usd_dir,
                                       [&] { return progress.is_cancelled(); });
  });
  if (!job) return std::unexpected(job.error());
  if (flag->load()) {
    remove_quietly(temp);
    return nullptr;
  }
  if (!*job) {
    remove_quietly(temp);
    return std::unexpected(job->error());
  }
  if (metadata_readable(slot.output)) {
    // Kept: readers may hold its path already.
    remove_quietly(temp);
  } else if (auto moved = publish(temp, slot.output); !moved) {
    // Nothing else would ever remove it: eviction leaves ".tmp." names alone.
    remove_quietly(temp);
    return std::unexpected(moved.error());
  }
  // Names are the model file's own bytes: ones that are not UTF-8 are kept and answered with
  // replacement characters.
  std::vector<std::string> names;
  for (const auto& n : **job) names.push_back(facilities::text::utf8_lossy(n));
  if (slot.finish) {
    if (auto finished = slot.finish(names); !finished) return std::unexpected(finished.error());
  }
  guard.reset();
  evict_media_cache(conv);
  const std::uint64_t glb_bytes = file_size_or_zero(slot.output);
  auto fields = log_fields(r, "3d preview converted");
  fields.insert(fields.begin() + 2, {"kind", slot.kind});
  fields.push_back({"queued_ms", whole_ms(queued)});
  fields.push_back({"total_ms", whole_ms(Clock::now() - start)});
  fields.push_back({"glb_bytes", glb_bytes});
  qlog::emit("app", qlog::Level::Info, fields);
  return slot.answer(names, glb_bytes);
}

Json still_answer(const fs::path& preview, const std::vector<std::string>& names,
                  std::uint64_t bytes) {
  Json out = Json::object();
  out["glb_path"] = path_to_utf8_lossy(preview);
  out["animations"] = names;
  out["glb_bytes"] = bytes;
  return out;
}

Json anim_answer(const fs::path& output, std::uint64_t bytes) {
  Json out = Json::object();
  out["glb_path"] = path_to_utf8_lossy(output);
  out["glb_bytes"] = bytes;
  return out;
}

}  // namespace

bool is_direct_3d_format(std::string_view rel_path) {
  std::string lower(rel_path);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A binary glTF goes to our own converter too: the USD toolchain is not shipped on this
  // platform, and the file is already the viewer's format.
  for (std::string_view ext : {".fbx", ".obj", ".stl", ".ply", ".gltf", ".glb"})
    if (lower.ends_with(ext)) return true;
  return false;
}

std::string three_d_temp_name(std::string_view key, std::string_view kind,
                              const facilities::text::Uuid& request_id) {
  return std::string(key) + "-" + std::string(kind) + "." +
         facilities::text::uuid_to_string(request_id) + ".tmp.glb";
}

std::optional<ThreeDPreview> read_cached_three_d_preview(const fs::path& preview,
                                                         const fs::path& manifest) {
  if (!metadata_readable(preview) || !metadata_readable(manifest)) return std::nullopt;
  // A manifest is a few names; anything far larger is not one of ours.
  if (file_size_or_zero(manifest) > kManifestLimit) return std::nullopt;
  auto bytes = qm2::convert3d::read_file_whole(manifest);
  if (!bytes) return std::nullopt;
  const std::string text(bytes->begin(), bytes->end());
  if (!facilities::text::is_valid_utf8(text)) return std::nullopt;
  const Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  ThreeDPreview out{path_to_utf8_lossy(preview), {}, file_size_or_zero(preview)};
  for (const auto& name : parsed) {
    if (!name.is_string()) return std::nullopt;
    out.animations.push_back(name.get<std::string>());
  }
  return out;
}

CommandResult body_three_d_prepare(Call& call) {
  auto guard = take_conversion(call);
  // Cancelled while it queued: answered as cancelled before any of the conversion runs.
  if (guard->cancelled()) return nullptr;
  auto r = preview_request(call);
  if (!r) return std::unexpected(r.error());
  auto key = three_d_cache_key(r->source, std::nullopt);
  if (!key) return std::unexpected(key.error());
  auto conv = open_media_cache(call.state->data_dir / "conversions", kConversionsBudget);
  if (!conv) return std::unexpected(conv.error());
  const fs::path preview = conv->folder / (*key + "-static.glb");
  const fs::path manifest = conv->folder / (*key + "-manifest.json");
  PreviewSlot slot;
  slot.kind = "static";
  slot.output = preview;
  slot.cached = [&]() -> std::optional<Json> {
    auto hit = read_cached_three_d_preview(preview, manifest);
    if (!hit) return std::nullopt;
    return still_answer(preview, hit->animations, hit->glb_bytes);
  };
  slot.finish = [&](const std::vector<std::string>& names) {
    const fs::path temp =
        conv->folder /
        (*key + "-manifest." + facilities::text::uuid_to_string(r->request_id) + ".tmp.json");
    return write_manifest(manifest, temp, names);
  };
  slot.answer = [&](const std::vector<std::string>& names, std::uint64_t bytes) {
    return still_answer(preview, names, bytes);
  };
  return convert_into_cache(call, *r, *key, *conv, slot, guard);
}

CommandResult body_three_d_convert_anim(Call& call) {
  auto guard = take_conversion(call);
  // Cancelled while it queued: answered as cancelled before any of the conversion runs.
  if (guard->cancelled()) return nullptr;
  auto r = preview_request(call);
  if (!r) return std::unexpected(r.error());
  auto key = three_d_cache_key(r->source, *r->animation);
  if (!key) return std::unexpected(key.error());
  auto conv = open_media_cache(call.state->data_dir / "conversions", kConversionsBudget);
  if (!conv) return std::unexpected(conv.error());
  const fs::path output = conv->folder / (*key + "-anim.glb");
  PreviewSlot slot;
  slot.kind = "anim";
  slot.output = output;
  slot.cached = [&]() -> std::optional<Json> {
    if (!metadata_readable(output)) return std::nullopt;
    return anim_answer(output, file_size_or_zero(output));
  };
  slot.answer = [&](const std::vector<std::string>&, std::uint64_t bytes) {
    return anim_answer(output, bytes);
  };
  return convert_into_cache(call, *r, *key, *conv, slot, guard);
}

CommandResult body_three_d_cancel(Call& call) {
  call.state->conversion_cancels->cancel(uuid_arg(call, "requestId"));
  return nullptr;
}

}  // namespace desktop
