#include "desktop/spine_preview.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <facilities/text/utf8_lossy.hpp>
#include <qm2-file-metadata/extractors/spine_export.hpp>
#include <qm2-vcs/vcs_error.hpp>

#include "desktop/app_state.hpp"
#include "desktop/blocking_task.hpp"
#include "desktop/call.hpp"
#include "desktop/media_cache.hpp"

namespace desktop {

namespace {

namespace fs = std::filesystem;
namespace fm = qm2::file_metadata;
using facilities::text::path_to_utf8_lossy;
using Outcome = fm::SpineExportOutcome;

bool has_extension(const fs::path& p, std::string_view ext) {
  return p.has_extension() && p.extension().native().substr(1) == ext;
}

// The file stem as UTF-8, empty when its bytes are not.
std::string utf8_stem(const fs::path& p) {
  const std::string stem = p.stem().native();
  return facilities::text::is_valid_utf8(stem) ? stem : std::string();
}

std::vector<fs::path> listing(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path());
  return out;
}

std::string io_text(const std::error_code& ec) { return qm2::vcs::IoFailure{ec, {}}.display(); }

// Names of export folders in progress, unique within the run.
std::atomic<std::uint64_t> next_export_number{0};

// Exports into a fresh "<key>.tmp.<n>" and renames it to `folder` only on success; a failed
// export leaves nothing behind. Runs on the blocking pool while the key's lock is held.
std::expected<void, Outcome> export_preview(const fs::path& source, const fs::path& folder,
                                            const fm::SpineExportOptions& options) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  const fs::path base = folder.parent_path();
  const std::string key = folder.filename().native();
  // Left over by a run that ended mid-export: with the key's lock held, nobody is writing them.
  for (const fs::path& entry : listing(base))
    if (entry.filename().native().starts_with(key + ".tmp.")) fs::remove_all(entry, ignored);
  fs::path temp;
  for (;;) {
    temp = base / (key + ".tmp." + std::to_string(next_export_number.fetch_add(1)));
    std::error_code ec;
    fs::create_directories(base, ec);
    if (!ec && fs::create_directory(temp, ec)) break;
    if (ec) return std::unexpected(Outcome{Outcome::Kind::Failed, "mkdir: " + io_text(ec)});
  }
  auto exported = fm::run_spine_export(source, temp, options);
  if (exported) {
    std::error_code ec;
    fs::rename(temp, folder, ec);
    if (ec) exported = std::unexpected(Outcome{Outcome::Kind::Failed, "rename: " + io_text(ec)});
  }
  if (!exported) fs::remove_all(temp, ignored);
  return exported;
}

SpinePreparation not_installed() { return {{}, fm::kSpineExportVersion, false}; }

}  // namespace

bool spine_preview_has_skeleton(const fs::path& folder) {
  const auto entries = listing(folder);
  return std::any_of(entries.begin(), entries.end(),
                     [](const fs::path& p) { return has_extension(p, "skel"); });
}

SpinePreparation read_spine_preview(const fs::path& folder) {
  const auto entries = listing(folder);
  std::vector<fs::path> pngs;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(pngs),
               [](const fs::path& p) { return has_extension(p, "png"); });
  SpinePreparation out{{}, fm::kSpineExportVersion, true};
  for (const fs::path& entry : entries) {
    if (!has_extension(entry, "skel")) continue;
    const std::string stem = utf8_stem(entry);
    const fs::path atlas = fs::path(entry).replace_extension("atlas");
    struct stat st {};
    if (::stat(atlas.c_str(), &st) != 0) continue;
    SpineSkeleton skeleton{path_to_utf8_lossy(entry), path_to_utf8_lossy(atlas), {}};
    for (const fs::path& png : pngs) {
      const std::string png_stem = png.stem().native();
      if (facilities::text::is_valid_utf8(png_stem) && png_stem.starts_with(stem))
        skeleton.page_paths.push_back(path_to_utf8_lossy(png));
    }
    out.skeletons.push_back(std::move(skeleton));
  }
  std::stable_sort(
      out.skeletons.begin(), out.skeletons.end(),
      [](const SpineSkeleton& a, const SpineSkeleton& b) { return a.skel_path < b.skel_path; });
  return out;
}

std::expected<SpinePreparation, std::string> spine_prepare(AppState& state,
                                                           const facilities::text::Uuid& project,
                                                           std::string_view rel_path, bool force) {
  auto source = resolve_project_file(state, project, rel_path);
  if (!source) return std::unexpected(source.error());
  auto key = spine_cache_key(*source);
  if (!key) return std::unexpected(key.error());
  auto base = open_preview_cache(spine_preview_folder(state.data_dir));
  if (!base) return std::unexpected(base.error());
  const fs::path folder = base->folder / *key;
  if (!force && spine_preview_has_skeleton(folder)) return read_spine_preview(folder);

  auto held = state.media_locks->get_keyed_lock("spine-" + *key)->acquire();
  if (!held) return std::unexpected(std::string("spine lock closed"));
  // The call before this one may have exported it while this one waited.
  if (!force && spine_preview_has_skeleton(folder)) return read_spine_preview(folder);
  auto job = run_blocking([&] { return export_preview(*source, folder, state.spine_export); });
  if (!job) return std::unexpected(job.error());
  if (!*job) {
    if (job->error().kind == Outcome::Kind::NotInstalled) return not_installed();
    return std::unexpected("spine export failed: " + job->error().debug());
  }
  evict_preview_folders(*base);
  return read_spine_preview(folder);
}

std::expected<nlohmann::ordered_json, std::string> body_spine_prepare(Call& call) {
  auto prepared = spine_prepare(*call.state, uuid_arg(call, "projectId"), text_arg(call, "relPath"),
                                call.args.at("force").get<bool>());
  if (!prepared) return std::unexpected(prepared.error());
  std::string out;
  write_spine_preparation(out, *prepared);
  return nlohmann::ordered_json::parse(out);
}

std::expected<nlohmann::ordered_json, std::string> body_spine_seed_preview(Call&) {
  return std::unexpected(std::string("spine_seed_preview is test-only"));
}

}  // namespace desktop
