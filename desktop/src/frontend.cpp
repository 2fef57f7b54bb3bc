/*
 * Builds the configuration the webview shell starts from: identifier and scheme, the asset table,
 * one main window, the updater settings and the plugin list. The asset table joins the embedded
 * frontend files with a commands.json generated from the command table, so the page can read which
 * commands exist. Both the JSON text and the joined table are made on the first call and reused by
 * later ones.
 */
#include "desktop/frontend.hpp"

#include <string>
#include <vector>

#include "desktop/builtin_commands.hpp"
#include "desktop/command_table.hpp"
#include "facilities/json/lossy_dump.hpp"

#ifndef QM_UPDATER_ENDPOINT
#define QM_UPDATER_ENDPOINT ""
#endif
#ifndef QM_UPDATER_PUBKEY
#define QM_UPDATER_PUBKEY ""
#endif

facilities::webview::AssetTable desktop_frontend_assets();

namespace desktop {

namespace {
// The embedded files plus the generated command list; built once, never freed.
facilities::webview::AssetTable all_assets() {
  // Static because the table entry below keeps only a pointer and a length into this text; a local
  // string would leave that entry dangling.
  static const std::string commands = [] {
    nlohmann::json names = nlohmann::json::array();
    // A command listed without a body still gets a row, with "available" false, so the page can
    // tell it from an unknown name.
    for (const auto& spec : command_table())
      names.push_back(
          {{"name", spec.name}, {"sync", spec.synchronous}, {"available", spec.body != nullptr}});
    return facilities::json::dump_lossy(names);
  }();
  static const std::vector<facilities::webview::Asset> table = [] {
    std::vector<facilities::webview::Asset> t(desktop_frontend_assets().begin(),
                                              desktop_frontend_assets().end());
    t.push_back({"commands.json",
                 "application/json",
                 {reinterpret_cast<const unsigned char*>(commands.data()), commands.size()}});
    return t;
  }();
  return table;
}
}  // namespace

facilities::webview::AppConfig shell_config() {
  facilities::webview::AppConfig config;
  config.identifier = "app.quillmarrow.desktop";
  config.scheme = "qm";
  config.assets = all_assets();
  config.windows.push_back({.label = "main",
                            .title = "Quillmarrow",
                            .url = "index.html",
                            .width = 1024,
                            .height = 768,
                            .min_width = 720,
                            .min_height = 480});
  // Build settings: empty endpoint or key leave updates off.
  config.updater.endpoint = QM_UPDATER_ENDPOINT;
  config.updater.public_key = QM_UPDATER_PUBKEY;
  config.updater.current_version = kProductVersion;
  config.plugins = {"clipboard-manager", "dialog",  "opener", "window-state",
                    "updater",           "process", "drag"};
  return config;
}

}  // namespace desktop
