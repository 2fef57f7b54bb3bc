/*
 * Finds the folders of the outside tools that previews use: the f3d and USD programs and the
 * MediaInfo library. An environment variable comes first, then a bundle under the app's resource
 * folder; MediaInfo alone goes on to ask the dynamic loader. The overloads taking the app only
 * fetch its resource folder and hand it to those taking a path. Nothing is kept between calls, so
 * a later call reads the environment and the disk again.
 */
#include "desktop/tools_env.hpp"

#include <dlfcn.h>
#include <limits.h>

#include <cstdio>
#include <cstdlib>

#include <facilities/webview/app.hpp>

namespace desktop {

namespace fs = std::filesystem;

namespace {
// The error code overload keeps a failed lookup from throwing; it counts as absent.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> resource_of(facilities::webview::App& app) {
  auto dir = app.resource_dir();
  if (!dir) return std::nullopt;
  return *dir;
}
}  // namespace

bool has_mediainfo_library(const fs::path& dir) { return entry_exists(dir / kMediaInfoLibrary); }

ToolchainDirs resolve_toolchain(const std::optional<fs::path>& resource_dir) {
  std::optional<fs::path> bundle;
  if (resource_dir) {
    auto candidate = *resource_dir / "3d-tools";
    // The bundle counts only when it holds the f3d program, so one with usdcat alone supplies
    // neither folder.
    if (entry_exists(candidate / "f3d" / "bin" / kF3dExecutable)) bundle = candidate;
  }
  ToolchainDirs out;
  auto f3d_env = env_text("QM2_F3D_DIR");
  auto usd_env = env_text("QM2_USD_DIR");
  // An override is taken as given, without a look at the disk. The bundled f3d_dir is the bin
  // folder itself, the bundled usd_dir the folder above bin.
  if (f3d_env)
    out.f3d_dir = fs::path(*f3d_env);
  else if (bundle && entry_exists(*bundle / "f3d" / "bin" / kF3dExecutable))
    out.f3d_dir = *bundle / "f3d" / "bin";
  if (usd_env)
    out.usd_dir = fs::path(*usd_env);
  else if (bundle && entry_exists(*bundle / "usd" / "bin" / kUsdcatExecutable))
    out.usd_dir = *bundle / "usd";
  // The log is not open yet at this point of start-up; the record goes to the error stream.
  if (out.f3d_dir && out.usd_dir)
    std::fprintf(stderr, "INFO app: 3D toolchain resolved f3d=%s usd=%s\n", out.f3d_dir->c_str(),
                 out.usd_dir->c_str());
  else
    std::fprintf(stderr,
                 "WARN app: 3D toolchain incomplete; affected previews fall back to thumbnails "
                 "f3d=%s usd=%s\n",
                 out.f3d_dir ? "true" : "false", out.usd_dir ? "true" : "false");
  return out;
}

ToolchainDirs resolve_toolchain(facilities::webview::App& app) {
  return resolve_toolchain(resource_of(app));
}

std::optional<fs::path> resolve_mediainfo_dir(const std::optional<fs::path>& resource_dir) {
  if (auto env = env_text("QM2_MEDIAINFO_DIR")) {
    fs::path dir(*env);
    if (has_mediainfo_library(dir)) return dir;
    // A set variable decides alone: without the library in its folder, neither the bundle nor the
    // system copy is tried.
    return std::nullopt;
  }
  if (resource_dir && has_mediainfo_library(*resource_dir / "mediainfo"))
    return *resource_dir / "mediainfo";
  return system_mediainfo_dir();
}

std::optional<fs::path> system_mediainfo_dir() {
  void* module = ::dlopen(kMediaInfoLibrary, RTLD_LAZY | RTLD_LOCAL);
  if (!module) return std::nullopt;
  char origin[PATH_MAX] = {};
  // The handle must still be open for this query, so it comes before dlclose; the answer stays in
  // the local buffer.
  const bool known = ::dlinfo(module, RTLD_DI_ORIGIN, origin) == 0;
  ::dlclose(module);
  if (!known || !has_mediainfo_library(origin)) return std::nullopt;
  std::error_code ec;
  auto dir = fs::canonical(origin, ec);
  if (ec) return fs::path(origin);
  return dir;
}

std::optional<fs::path> resolve_mediainfo_dir(facilities::webview::App& app) {
  return resolve_mediainfo_dir(resource_of(app));
}

}  // namespace desktop
