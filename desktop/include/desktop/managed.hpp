#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <memory>

#include <qm2-operations/sign_in_hooks.hpp>
#include <qm2-telemetry/telemetry.hpp>

namespace facilities::webview {
class App;
}

namespace desktop {

// The optional entry of the loopback video server. Registered empty; nothing fills it in this
// build, so get_video_server answers null.
struct VideoServerSlot {
  struct Entry {
    std::string token;
    std::uint16_t port = 0;
  };
  std::optional<Entry> entry;
};

// At most one open screen-region capture session; the media commands fill and clear it.
struct RegionCaptureSlot {
  std::mutex mutex;
  bool open = false;
};

// The cache of Vorn sign-in state: registered new and empty at set-up with the application
// handle; the sign-in commands fill it.
struct VornAuthCache {
  explicit VornAuthCache(facilities::webview::App* app) : app(app) {}
  facilities::webview::App* app;
  // The token minting and the interactive login, where the Vorn service provides them; while
  // absent, a token refresh fails with kNoTokenSourceText and a login with kNoLoginText.
  std::shared_ptr<qm2::operations::VornSignInState> sign_in;
  std::shared_ptr<qm2::operations::VornLoginOffer> login;
  std::mutex mutex;
  std::optional<std::string> account_name;
  std::map<std::string, std::string> tokens_by_remote;
  std::map<std::string, bool> needs_login_by_remote;
};

inline constexpr const char* kNoTokenSourceText =
    "this build has no Quillmarrow account to mint a Vorn token from";
inline constexpr const char* kNoLoginText =
    "Signing in was not completed. Start the operation again to get a fresh login page.";

// ensure_fresh of the cache's sign-in state for `remote` (minting unless `no_mint`).
std::expected<bool, std::string> vorn_ensure_fresh(const std::shared_ptr<VornAuthCache>& cache,
                                                   std::string_view remote, bool no_mint);
// The interactive login for `remote`: true when a sign-in was completed.
std::expected<bool, std::string> vorn_interactive_login(const std::shared_ptr<VornAuthCache>& cache,
                                                        std::string_view remote, bool retry);

// The usage-analytics handle as commands receive it (possibly empty: then every operation
// does nothing).
using Telemetry = qm2::telemetry::Telemetry;

}  // namespace desktop
