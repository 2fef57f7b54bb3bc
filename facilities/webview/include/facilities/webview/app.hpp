#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "facilities/webview/assets.hpp"
#include "facilities/webview/invoke.hpp"
#include "facilities/webview/managed_values.hpp"
#include "facilities/webview/updater.hpp"

namespace facilities::webview {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale = 1.0;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url = "index.html";  // path below the front end's scheme
  std::uint32_t width = 800;
  std::uint32_t height = 600;
  std::uint32_t min_width = 0;
  std::uint32_t min_height = 0;
  bool decorations = true;
  bool visible = true;
  bool always_on_top = false;  // kept above other windows, and out of the task bar
};

// What the run loop reports to the run-event handler, on the main thread.
class RunEvent {
 public:
  enum class Kind {
    CloseRequested,  // a window is asked to close; prevent() keeps it open
    Destroyed,       // a window is gone
    ExitRequested,   // the last window is gone, or exit was asked with a code; prevent() stays
    Exit,            // the run loop ends; run() returns after the handler
  };
  RunEvent(Kind kind, std::string label, std::optional<int> code)
      : kind_(kind), label_(std::move(label)), code_(code) {}
  Kind kind() const { return kind_; }
  const std::string& label() const { return label_; }
  std::optional<int> exit_code() const { return code_; }
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  Kind kind_;
  std::string label_;
  std::optional<int> code_;
  bool prevented_ = false;
};

class App;

// A window by label. Every operation looks the label up; on a window that is gone it fails
// with "window {label} not found". Main thread only (from other threads use App::post).
class Window {
 public:
  Window(App* app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }

  std::expected<void, std::string> set_size(PhysicalSize size) const;
  std::expected<void, std::string> set_position(PhysicalPosition pos) const;
  std::expected<PhysicalSize, std::string> outer_size() const;
  std::expected<PhysicalPosition, std::string> outer_position() const;
  std::expected<void, std::string> set_decorations(bool on) const;
  std::expected<bool, std::string> is_decorated() const;
  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> focus() const;
  std::expected<bool, std::string> is_visible() const;
  // Whether the window holds the keyboard focus of the screen.
  std::expected<bool, std::string> is_focused() const;
  // Asks the window to close: the run-event handler sees CloseRequested and may prevent it.
  std::expected<void, std::string> close() const;
  // Destroys the window without a close request; Destroyed follows.
  std::expected<void, std::string> destroy() const;
  // The URI the web view shows now.
  std::expected<std::string, std::string> url() const;
  // Runs script in the page (fire and forget).
  std::expected<void, std::string> eval(std::string_view script) const;

 private:
  App* app_;
  std::string label_;
};

using SetupHook = std::function<std::expected<void, std::string>(App& app)>;
using RunEventHandler = std::function<void(App& app, RunEvent& event)>;
// A listener of an event the front end emits; gets the payload and the emitting window.
using EventListener = std::function<void(const nlohmann::json& payload, const std::string& window)>;

struct AppConfig {
  std::string identifier;     // reverse-domain id; names the configuration folder
  std::string scheme = "qm";  // the front end is served as {scheme}://localhost/{path}
  AssetTable assets;
  std::vector<WindowConfig> windows;  // created after the set-up hook, in order
  // Where shipped resources lie; empty means the executable's folder.
  std::filesystem::path resource_dir;
  // Holds ".window-state.json"; empty means $XDG_CONFIG_HOME (or ~/.config) / identifier.
  std::filesystem::path config_dir;
  // Plugin names, for the front end to see what it may call; "window-state" enables the
  // window-state file, the others are always served under "plugin:{name}|{command}".
  std::vector<std::string> plugins;
  // The "updater" plugin's endpoint, key and the running version (build settings).
  UpdaterConfig updater;
  // With the "sentry" plugin: the page's uncaught errors and rejected promises and its
  // breadcrumbs, each an object with "kind" ("event" or "breadcrumb"), the page's fields and
  // the calling "window". Runs on the main thread: it must not block.
  std::function<void(const nlohmann::json& report)> front_end_reports;
};

// The desktop shell: GTK main loop, WebKit web views by label, the embedded front end on a
// custom scheme, the invoke bridge, events both ways, managed values by type, and one FIFO
// queue onto the main thread. One per process; create and run it on the main thread.
class App {
 public:
  // Connects to the display. Fails with a text when there is none.
  static std::expected<std::unique_ptr<App>, std::string> create(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void set_invoke_handler(InvokeHandler handler);
  void set_setup_hook(SetupHook hook);

  // Runs the set-up hook, creates the configured windows and runs the loop until it exits.
  // Returns the exit code. A failing set-up hook ends the run with its text on stderr and 101.
  int run(RunEventHandler handler);

  // Thread-safe. Runs `fn` on the main thread, after everything posted before it. Never waits.
  void post(std::function<void()> fn);
  // Thread-safe. Sends an event to every window (in the order emitted from one thread).
  void emit(std::string event, nlohmann::json payload);
  // Thread-safe. Sends an event to one window.
  void emit_to(std::string label, std::string event, nlohmann::json payload);
  // Thread-safe. Listens to an event that pages emit; listeners run on the main thread.
  void listen(std::string event, EventListener listener);
  // Thread-safe. Asks the loop to exit with `code`; ExitRequested (with the code) may prevent.
  void request_exit(int code);

  // Managed values, one per type, registered once. Thread-safe.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return managed_.manage(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return managed_.get<T>();
  }
  ManagedValues& managed() { return managed_; }

  // Main thread only.
  std::expected<Window, std::string> create_window(const WindowConfig& config);
  std::vector<std::string> window_labels() const;
  std::optional<Window> get_window(std::string_view label);
  std::optional<Monitor> primary_monitor() const;
  std::vector<Monitor> monitors() const;
  std::expected<std::filesystem::path, std::string> resource_dir() const;
  const std::filesystem::path& config_dir() const;
  const AppConfig& config() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  ManagedValues managed_;
};

// The file URIs of a "plugin:drag|start_drag" call: `item` lists absolute paths of files that
// exist. The error names the offending entry.
std::expected<std::vector<std::string>, std::string> drag_file_uris(const nlohmann::json* args);

// Event names: letters, digits (Unicode), "-", "/", ":" and "_"; the empty name passes.
bool is_valid_event_name(std::string_view name);

}  // namespace facilities::webview
