/*
 * Builds the extractor registry from two optional tool folders and logs what became available. The
 * 3D folder brings a worker pool with it, and the media folder a library path. A missing folder or
 * file leaves its option unset, and the registry is built all the same.
 */
#include "desktop/extractor_registration.hpp"

#include <qm2-file-metadata/extractor_set.hpp>
#include <qm2-file-metadata/worker_pool.hpp>
#include <qm2-logging/event.hpp>

#include "desktop/tools_env.hpp"

namespace desktop {

namespace fs = std::filesystem;

namespace {

// The log used when the caller gives none. Strings and booleans keep their type; other values are
// written as JSON text, so 3 becomes "3".
void app_log(const std::string& message, const nlohmann::json& fields) {
  std::vector<qm2::logging::Field> out{{"message", message}};
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it->is_boolean())
      out.push_back({it.key(), it->get<bool>()});
    else
      out.push_back({it.key(), it->is_string() ? it->get<std::string>() : it->dump()});
  }
  qm2::logging::emit("app", qm2::logging::Level::Info, std::span<const qm2::logging::Field>(out));
}

// Compared as a whole with the builder's log lines, so the two texts must stay identical or the
// message is dropped.
constexpr std::string_view k3dEnabled =
    "3D + Cineware thumbnail extractors enabled (shared warm worker pool)";

}  // namespace

std::shared_ptr<const qm2::core::ExtractorRegistry> register_extractors(
    const std::optional<fs::path>& f3d_dir, const std::optional<fs::path>& mediainfo_dir,
    RegistrationLog log) {
  if (!log) log = app_log;
  qm2::file_metadata::ExtractorSetOptions options;
  options.tool_dir = f3d_dir;
  if (f3d_dir) {
    qm2::file_metadata::WorkerPoolOptions pool;
    pool.executable = *f3d_dir / "qm-thumb-worker";
    pool.max_workers = 2;
    pool.first_request_id = 1;
    // None when the executable is missing: the extractors then run without a pool.
    options.pool = qm2::file_metadata::ThumbWorkerPool::create(std::move(pool));
  }
  if (mediainfo_dir) {
    std::error_code ec;
    auto library = *mediainfo_dir / kMediaInfoLibrary;
    // The error_code overload keeps a failed lookup from throwing; it then counts as absent.
    if (fs::exists(library, ec)) options.mediainfo_library = library.string();
  }
  // The media-information lines are told here, with the folder and the outcome.
  options.log = [&](std::string_view line) {
    if (line == k3dEnabled) log(std::string(line), {{"dir", f3d_dir->string()}});
  };
  // The log callback refers to this function's locals, so it must not be called after the return.
  auto registry = qm2::file_metadata::build_extractor_registry(options);
  if (mediainfo_dir) {
    // The outcome is read from the registry itself: having an extractor for "mp4" counts as
    // loaded.
    bool loaded = registry->metadata_extractor_for("mp4") != nullptr;
    log("MediaInfo metadata extractor registered",
        {{"dir", mediainfo_dir->string()}, {"loaded", loaded}});
  } else {
    log("MediaInfo library not staged; media file properties limited", nlohmann::json::object());
  }
  return registry;
}

}  // namespace desktop
