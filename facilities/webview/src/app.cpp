/*
 * Shows web pages in GTK windows and lets the pages and native code call each other. App::create
 * claims the URI scheme, App::run opens the configured windows and enters the GTK loop, and
 * serve_scheme answers page loads from the asset table. A page's message passes through
 * on_script_message to handle_message, which sorts it into events, plugin calls and commands;
 * answers, channel messages and events go back as script evaluated in the page. Other threads
 * reach the main thread through MainQueue. Signal handlers look windows up by label, because an
 * entry can vanish during a callback.
 */
#include "facilities/webview/app.hpp"
#include "facilities/webview/opener.hpp"

#include <gtk/gtk.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include <facilities/text/base64.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/webview/window_state.hpp"

// POSIX leaves this declaration to the program; the restart command passes the environment on to
// the new process.
extern char** environ;

namespace facilities::webview {

std::string_view bridge_script();  // bridge.js, compiled in (bridge_js.cpp)

namespace {

using json = nlohmann::json;

// JSON is a subset of script syntax; ASCII escapes keep U+2028/9 and bad UTF-8 harmless.
std::string js_literal(const json& value) { return facilities::json::dump_lossy(value, true); }
// Command results come as ordered_json; this overload keeps their member order on the way to the
// page.
std::string js_literal(const nlohmann::ordered_json& value) {
  return facilities::json::dump_lossy(value, true);
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr cuts the length to what is there, so a string shorter than the prefix compares unequal
  // instead of throwing.
  return s.substr(0, prefix.size()) == prefix;
}

// The queue onto the main thread. Shared with replies and channels that may outlive the App;
// once the App is gone, posts are dropped.
struct MainQueue : std::enable_shared_from_this<MainQueue> {
  // Guards the three fields below.
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  // True from adding an idle source until drain finds nothing more to run, so at most one source
  // is pending.
  bool scheduled = false;
  // Turned off for good by close_queue. Items hold raw App or Impl pointers, so none may start
  // after that.
  bool alive = true;

  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex);
    if (!alive) return;
    items.push_back(std::move(fn));
    if (!scheduled) {
      scheduled = true;
      // The source keeps the queue alive, so an App destroyed with a drain pending is safe.
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain,
                      new std::shared_ptr<MainQueue>(shared_from_this()),
                      [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
    }
  }
  // Runs items until the queue is empty, including those posted meanwhile. The empty check and the
  // reset of `scheduled` share one lock, so a concurrent post is either seen by this loop or adds
  // a new source; no item is left without one.
  static gboolean drain(gpointer data) {
    auto* self = static_cast<std::shared_ptr<MainQueue>*>(data)->get();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(self->mutex);
        if (self->items.empty() || !self->alive) {
          self->scheduled = false;
          return G_SOURCE_REMOVE;
        }
        fn = std::move(self->items.front());
        self->items.pop_front();
      }
      // Called without the lock: an item may itself post, and std::mutex cannot be locked twice by
      // one thread.
      fn();
    }
  }
};

}  // namespace

struct ViewContext;

// GTK holds an entry's address as callback data for drags, so entries sit behind unique_ptr and
// cannot be copied. `ctx` is not freed by the destructor; on_destroy or ~App does that.
struct WindowEntry {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  ViewContext* ctx = nullptr;
  // Physical pixels, refreshed on configure events and before saving. A zero size means the window
  // has not been measured yet.
  WindowGeometry geometry;
  // The source of file drags out of this window (made on the first drag) and the URIs that
  // the drag in progress offers.
  GtkWidget* drag_source = nullptr;
  std::vector<std::string> drag_uris;
  WindowEntry() = default;
  WindowEntry(const WindowEntry&) = delete;
  WindowEntry& operator=(const WindowEntry&) = delete;
  // The source's "drag-data-get" handler points at this entry, so the widget must go with it.
  ~WindowEntry() {
    if (drag_source) gtk_widget_destroy(drag_source);
  }
};

// Callback data for a window's signals. It carries the label rather than the entry, so a handler
// that runs when the entry is not in the list finds nothing and returns.
struct ViewContext {
  App::Impl* impl;
  std::string label;
};

struct App::Impl {
  App* self = nullptr;
  AppConfig config;
  std::filesystem::path config_dir;
  InvokeHandler invoke;
  SetupHook setup;
  RunEventHandler run_handler;
  // The queue object lives as long as any reply that may post to it.
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  std::vector<std::unique_ptr<WindowEntry>> windows;  // creation order
  // Guards `listeners`, which App::listen fills from any thread while deliver_event reads it on
  // the main thread.
  std::mutex listeners_mutex;
  std::unordered_map<std::string, std::vector<EventListener>> listeners;
  WebKitWebContext* context = nullptr;
  // True only around gtk_main, so that request_exit knows whether there is a loop to quit.
  bool running = false;
  // Set when an exit is accepted and not cleared again; later exit requests are ignored.
  bool quitting = false;
  int exit_code = 0;
  bool window_state_enabled = false;
  bool crash_bridge_enabled = false;
  // Loaded in App::create. The whole map is written at each save, so the entries of windows not
  // opened in this run survive.
  std::map<std::string, WindowGeometry> saved_state;

  ~Impl();
  void close_queue() {
    std::lock_guard lock(queue->mutex);
    queue->alive = false;
    queue->items.clear();
  }

  WindowEntry* find(std::string_view label) {
    for (auto& w : windows)
      if (w->label == label) return w.get();
    return nullptr;
  }

  std::string origin() const { return config.scheme + "://localhost/"; }

  void fire(RunEvent& event) {
    if (run_handler) run_handler(*self, event);
  }

  // There is no completion callback, so the script's result and its errors are dropped.
  void eval_in(WindowEntry* entry, const std::string& script) {
    webkit_web_view_evaluate_javascript(entry->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // Evaluates the event in every window, or just in `only_label`. Event "tick" with payload 3 runs
  // __event("tick",3); the leading `window.__QM__&&` makes the script do nothing in a page without
  // the bridge.
  void deliver_event(const std::string& event, const json& payload,
                     const std::string& source_window, const std::string* only_label) {
    std::string script = "window.__QM__&&window.__QM__.__event(" + js_literal(json(event)) + "," +
                         js_literal(payload) + ")";
    for (auto& w : windows) {
      if (only_label && w->label != *only_label) continue;
      eval_in(w.get(), script);
    }
    // A targeted event stops here. Native listeners get the events that pages emit and also those
    // from App::emit, the latter with an empty window name.
    if (only_label) return;
    // Listeners run from a copy, without the mutex: one that calls App::listen would otherwise
    // block on its own lock.
    std::vector<EventListener> copy;
    {
      std::lock_guard lock(listeners_mutex);
      auto it = listeners.find(event);
      if (it != listeners.end()) copy = it->second;
    }
    for (auto& l : copy) l(payload, source_window);
  }

  // Fires ExitRequested and, unless that was prevented, Exit. A prevented request changes no
  // state, so the next one asks again. No code means the last window went away, and the exit code
  // is then 0.
  void request_exit(std::optional<int> code) {
    if (quitting) return;
    RunEvent ev(RunEvent::Kind::ExitRequested, {}, code);
    fire(ev);
    if (ev.prevented()) return;
    // Set before Exit is fired: a handler that destroys the last window comes back here through
    // on_destroy and must not start a second round.
    quitting = true;
    exit_code = code.value_or(0);
    RunEvent exit_ev(RunEvent::Kind::Exit, {}, code);
    fire(exit_ev);
    // Without a running loop the flags are enough: run() checks `quitting` before it enters
    // gtk_main.
    if (running) gtk_main_quit();
  }

  // GTK measures in logical pixels, while the stored geometry is physical: a window 800 wide at
  // scale 2 is kept as 1600. An unrealized window keeps its last values.
  void remember_geometry(WindowEntry* w) {
    if (!w->window || !gtk_widget_get_realized(w->window)) return;
    int scale = gtk_widget_get_scale_factor(w->window);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    w->geometry.x = x * scale;
    w->geometry.y = y * scale;
    w->geometry.width = static_cast<std::uint32_t>(width * scale);
    w->geometry.height = static_cast<std::uint32_t>(height * scale);
    w->geometry.maximized = gtk_window_is_maximized(GTK_WINDOW(w->window));
    w->geometry.visible = gtk_widget_get_visible(w->window);
    w->geometry.decorated = gtk_window_get_decorated(GTK_WINDOW(w->window));
  }

  void save_state(WindowEntry* w) {
    if (!window_state_enabled) return;
    remember_geometry(w);
    // A window that was never measured would overwrite its remembered entry with zeros.
    if (w->geometry.width == 0 || w->geometry.height == 0) return;
    saved_state[w->label] = w->geometry;
    auto saved = save_window_state(config_dir / kWindowStateFileName, saved_state);
    // A failed write is only printed; closing or destroying the window goes on.
    if (!saved) std::fprintf(stderr, "%s\n", saved.error().c_str());
  }

  void handle_message(ViewContext* ctx, const std::string& text);
  // Settles the page's call `id` in window `label`, on the main thread.
  Reply make_reply(const std::string& label, std::uint64_t id);
  void handle_plugin(InvokeRequest& request);
};

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  auto* impl = ctx->impl;
  // Copied because the event handler may destroy the window, and on_destroy then frees `ctx`.
  std::string label = ctx->label;
  RunEvent ev(RunEvent::Kind::CloseRequested, label, std::nullopt);
  impl->fire(ev);
  // TRUE stops GTK from destroying the window. FALSE at the end lets it go on, and on_destroy
  // follows.
  if (ev.prevented()) return TRUE;
  // Looked up after the handler ran, since the entry may be gone by now.
  if (auto* w = impl->find(label)) impl->save_state(w);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  if (auto* w = ctx->impl->find(ctx->label)) ctx->impl->remember_geometry(w);
  // FALSE lets GTK go on with its own handling of the move or resize.
  return FALSE;
}

// Takes the entry out of the list before it reports Destroyed, so the handler no longer sees the
// window and may open another with the same label. If it opens one, the list is not empty and no
// exit is requested.
void on_destroy(GtkWidget*, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  auto* impl = ctx->impl;
  std::string label = ctx->label;
  auto it = std::find_if(impl->windows.begin(), impl->windows.end(),
                         [&](auto& w) { return w->label == label; });
  if (it == impl->windows.end()) return;
  std::unique_ptr<WindowEntry> gone = std::move(*it);
  impl->windows.erase(it);
  RunEvent ev(RunEvent::Kind::Destroyed, label, std::nullopt);
  impl->fire(ev);
  if (impl->windows.empty()) impl->request_exit(std::nullopt);
  // Freed last, after the events. The entry itself goes at the end of this scope, together with
  // its drag source.
  delete gone->ctx;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Messages that are not strings are ignored; the text is the JSON that handle_message parses.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  ctx->impl->handle_message(ctx, message);
}

// WebKit keeps a scheme handler for the life of the process, so the handler is registered
// once per scheme and serves whichever App holds the scheme now.
std::mutex g_scheme_mutex;
// The App that serves each scheme now. App::create replaces the owner, and ~Impl removes it if it
// is still its own.
std::map<std::string, App::Impl*> g_scheme_owner;
// Only grows, because a registration with WebKit is made once and stays. The address of each
// stored string is the handler's callback data.
std::set<std::string> g_schemes_registered;

// Answers one page request: the asset's bytes with their type, or a "not found" error when no App
// owns the scheme, the host is wrong or the table lacks the path.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const std::string& scheme = *static_cast<std::string*>(data);
  App::Impl* impl = nullptr;
  {
    std::lock_guard lock(g_scheme_mutex);
    auto it = g_scheme_owner.find(scheme);
    if (it != g_scheme_owner.end()) impl = it->second;
  }
  if (!impl) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no front end");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const Asset* asset = nullptr;
  if (starts_with(uri, impl->origin())) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    asset = find_asset(impl->config.assets, path);
  }
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads the bytes in place, without a copy or a free function, so the asset table's
  // storage must outlive the request.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->bytes.data(), asset->bytes.size(), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  std::string mime(asset->mime);
  // Passes on the bare type: "text/html; charset=utf-8" becomes "text/html". Without a semicolon
  // `semi` is npos and substr keeps the whole string.
  auto semi = mime.find(';');
  webkit_uri_scheme_response_set_content_type(response, mime.substr(0, semi).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

bool external_scheme_allowed(std::string_view uri) {
  return starts_with(uri, "http://") || starts_with(uri, "https://") ||
         starts_with(uri, "mailto:") || starts_with(uri, "tel:");
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                      gpointer user) {
  auto* w = static_cast<WindowEntry*>(user);
  // GTK takes a null-terminated array of pointers. They borrow the strings in drag_uris, which
  // must stay unchanged during the call.
  std::vector<gchar*> uris;
  for (auto& u : w->drag_uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

// Offers the files as a copy drag out of the window, from a hidden source widget of its own
// (the web view's own drag handling would answer for the page's drags instead).
std::expected<void, std::string> start_file_drag(WindowEntry* w, std::vector<std::string> uris) {
  if (!w->drag_source) {
    w->drag_source = gtk_invisible_new();
    gtk_widget_show(w->drag_source);
    g_signal_connect(w->drag_source, "drag-data-get", G_CALLBACK(on_drag_data_get), w);
  }
  // Stored before the drag begins, because GTK asks for the data later, through on_drag_data_get.
  w->drag_uris = std::move(uris);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  // There is no GDK event to pass, so button 1 is given by hand, and -1, -1 makes GTK take the
  // pointer's current position.
  GdkDragContext* drag =
      gtk_drag_begin_with_coordinates(w->drag_source, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (!drag) return std::unexpected("drag: the drag could not start");
  return {};
}

void open_external(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    if (error) g_error_free(error);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // FALSE leaves other decisions, such as those on responses, to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  // Only plain navigation may load the front end's pages. A new-window request for one of them
  // fails this test and the next, and is then ignored.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with(uri, impl->origin())) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Navigation never leaves the front end: outside links go to the system's handler, only
  // when the user asked for them.
  if (external_scheme_allowed(uri) && webkit_navigation_action_is_user_gesture(action))
    open_external(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

struct DialogState {
  WebKitScriptDialog* dialog;
};

// Any response but OK, such as closing the box, counts as "cancel". The answer has to be set
// before the close, which lets the page's script continue. The unref releases the reference taken
// in on_script_dialog.
void on_dialog_response(GtkDialog* gtk_dialog, gint response, gpointer data) {
  auto* state = static_cast<DialogState*>(data);
  if (webkit_script_dialog_get_dialog_type(state->dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(state->dialog, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(state->dialog);
  webkit_script_dialog_unref(state->dialog);
  delete state;
  gtk_widget_destroy(GTK_WIDGET(gtk_dialog));
}

// alert() and confirm() become native message dialogs, answered asynchronously.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  // FALSE leaves the other dialog types, such as prompt(), to WebKit.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWidget* box = gtk_message_dialog_new(
      GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  // Holding a reference is how WebKit is told that the dialog will be answered later. The script
  // that called alert() or confirm() waits until on_dialog_response closes it.
  auto* state = new DialogState{webkit_script_dialog_ref(dialog)};
  g_signal_connect(box, "response", G_CALLBACK(on_dialog_response), state);
  gtk_widget_show(box);
  return TRUE;
}

// A command's arguments may nest at most this many arrays and objects, the limit of the
// service frame too: every later copy and walk of them recurses, and a page can send
// thousands of levels. The message's own object is one level more.
constexpr int kMaxArgumentDepth = 127;

// The tree of one message, built as it is read. Nesting past the limit ends the read. The
// top-level "kind" and "id" are kept as they go by, so a message that fails to read further
// on can still be answered (the bridge writes them before the arguments).
class MessageReader : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  // `false` turns off the base parser's exceptions, so bad input ends in parse_error below.
  // json::sax_parse is a template on the handler's type, so it calls the methods of this class
  // although they hide those of the base rather than override them.
  explicit MessageReader(json& root) : Base(root, false) {}

  bool null() { return seen_top(), Base::null(); }
  bool boolean(bool v) { return seen_top(), Base::boolean(v); }
  bool number_integer(json::number_integer_t v) { return seen_top(), Base::number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) {
    // Depth 1 is directly inside the message's own object, so an "id" among the arguments is not
    // taken. Negative and fractional numbers come through other callbacks and leave `id` empty.
    if (depth_ == 1 && key_ == "id") id = v;
    return seen_top(), Base::number_unsigned(v);
  }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return seen_top(), Base::number_float(v, s);
  }
  bool string(json::string_t& v) {
    if (depth_ == 1 && key_ == "kind") kind = v;
    return seen_top(), Base::string(v);
  }
  bool binary(json::binary_t& v) { return seen_top(), Base::binary(v); }
  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_object() { return --depth_, Base::end_object(); }
  bool end_array() { return --depth_, Base::end_array(); }
  bool key(json::string_t& k) {
    // Deeper keys are not recorded: only "kind" and "id" of the message itself matter here.
    if (depth_ == 1) key_ = k;
    return Base::key(k);
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracketed tag means nothing
    // to the page.
    if (auto close = what.find("] "); what.starts_with("[") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    error = std::string(what);
    return false;
  }

  std::optional<std::string> kind;
  std::optional<std::uint64_t> id;
  std::string error;

 private:
  // Called for each value, before it is added to the tree. At depth 1 the value uses up the
  // remembered key.
  void seen_top() {
    if (depth_ == 1) key_.clear();
  }
  // Counts open arrays and objects. The message's object is depth 1, so arguments of n levels
  // reach depth n + 1: 127 levels give 128 and pass, 128 levels give 129 and end the read.
  bool enter() {
    seen_top();
    if (++depth_ > kMaxArgumentDepth + 1) {
      // Set here because stopping from a start callback does not make the parser call parse_error.
      error = "arguments nested deeper than " + std::to_string(kMaxArgumentDepth) + " levels";
      return false;
    }
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

// A relative or empty XDG_CONFIG_HOME is ignored. With "/tmp/c" and the identifier "org.demo" the
// result is "/tmp/c/org.demo"; with neither variable set it is "/.config/org.demo".
std::filesystem::path default_config_dir(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".config" / identifier;
}

}  // namespace

App::Impl::~Impl() {
  // Comes first, so that no queued item can run against an Impl that is being destroyed.
  close_queue();
  std::lock_guard lock(g_scheme_mutex);
  auto it = g_scheme_owner.find(config.scheme);
  // A newer App may have taken the scheme over; its entry must stay.
  if (it != g_scheme_owner.end() && it->second == this) g_scheme_owner.erase(it);
}

Reply App::Impl::make_reply(const std::string& label, std::uint64_t id) {
  // Weak, so a reply held by a long task does not keep the queue alive. Once the App is gone,
  // either lock() fails or post() drops the item. `this` is used only inside the posted item,
  // which runs only while the queue is open.
  std::weak_ptr<MainQueue> weak_queue = queue;
  return Reply([weak_queue, label, id, this](bool ok, nlohmann::ordered_json value) {
    auto q = weak_queue.lock();
    if (!q) return;
    q->post([this, label, id, ok, value = std::move(value)] {
      // The window may have closed since the call; the answer is then dropped. For call 7 and the
      // value {"a":1} the script ends in __settle(7,true,{"a":1}).
      if (auto* w = find(label))
        eval_in(w, "window.__QM__&&window.__QM__.__settle(" + std::to_string(id) + "," +
                       (ok ? "true" : "false") + "," + js_literal(value) + ")");
    });
  });
}

void App::Impl::handle_message(ViewContext* ctx, const std::string& text) {
  WindowEntry* entry = find(ctx->label);
  if (!entry) return;
  // IPC is accepted only from the front end's own pages.
  const char* current = webkit_web_view_get_uri(entry->view);
  if (!current || !starts_with(current, origin())) return;
  json msg;
  MessageReader reader(msg);
  // After a failed read `msg` may be half built and is not used; just the kind and id that the
  // reader kept are.
  if (!json::sax_parse(text, &reader)) {
    // An invoke gets its answer, whatever follows its id: its promise must settle.
    if (reader.kind == "invoke" && reader.id)
      make_reply(ctx->label, *reader.id).reject("unreadable message: " + reader.error);
    return;
  }
  if (!msg.is_object()) return;
  auto kind = msg.value("kind", std::string());
  if (kind == "emit") {
    auto event = msg.value("event", std::string());
    if (!is_valid_event_name(event)) return;
    // A missing payload is sent as null. The event goes to every window, the emitting one
    // included.
    deliver_event(event, msg.contains("payload") ? msg["payload"] : json(), ctx->label, nullptr);
    return;
  }
  if (kind != "invoke") return;
  auto id_it = msg.find("id");
  // Without an unsigned id there is no promise to settle, so the message is dropped without an
  // answer.
  if (id_it == msg.end() || !id_it->is_number_unsigned()) return;
  std::uint64_t id = id_it->get<std::uint64_t>();
  InvokeRequest request;
  request.name = msg.value("cmd", std::string());
  request.window_label = ctx->label;
  // A "bytes" string takes precedence over "args". Without either, the command gets an empty
  // object.
  if (auto b = msg.find("bytes"); b != msg.end() && b->is_string()) {
    auto bytes = facilities::text::base64_decode(b->get<std::string>());
    request.payload = bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
  } else {
    request.payload = msg.contains("args") ? msg["args"] : json::object();
  }
  std::weak_ptr<MainQueue> weak_queue = queue;
  std::string label = ctx->label;
  request.reply = make_reply(label, id);
  request.open_channel = [weak_queue, label, this](std::uint64_t channel_id) {
    return Channel(channel_id, [weak_queue, label, this](std::uint64_t cid, std::string text) {
      auto q = weak_queue.lock();
      if (!q) return false;
      // `text` goes into the script as it stands, which is why a Channel must be given one
      // complete JSON value. The FIFO queue keeps the messages in the order sent.
      q->post([this, label, cid, text = std::move(text)] {
        if (auto* w = find(label))
          eval_in(w, "window.__QM__&&window.__QM__.__channel(" + std::to_string(cid) + "," + text +
                         ")");
      });
      return true;
    });
  };
  // The "plugin:" prefix is reserved: such a call does not reach the invoke handler, even when no
  // plugin command matches.
  if (starts_with(request.name, "plugin:")) {
    handle_plugin(request);
    return;
  }
  // No handler at all and a handler that answers false end alike, in the rejection below.
  bool taken = invoke && invoke(request);
  if (!taken) request.reply.reject("Command " + request.name + " not found");
}

void App::Impl::handle_plugin(InvokeRequest& request) {
  // Null when the call carried raw bytes.
  const json* args = std::get_if<json>(&request.payload);
  // A string argument by name. Arguments that are no object, a missing key and a value of another
  // type all give nullopt, so each command needs a single check.
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args || !args->is_object()) return std::nullopt;
    auto it = args->find(key);
    if (it == args->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string& name = request.name;
  if (name == "plugin:clipboard-manager|write_text") {
    auto text = text_arg("text");
    if (!text) return (void)request.reply.reject("missing text");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->c_str(),
                           static_cast<gint>(text->size()));
    // Asks the desktop's clipboard manager to keep the text after this process has ended.
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    request.reply.resolve(nullptr);
    return;
  }
  if (name == "plugin:clipboard-manager|read_text") {
    // GTK delivers the text later. The heap copy of the Reply keeps the call open until the
    // callback, which settles and frees it.
    auto* reply = new Reply(request.reply);
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          auto* r = static_cast<Reply*>(data);
          // A clipboard without text resolves to null; it is not an error.
          r->resolve(text ? json(std::string(text)) : json(nullptr));
          delete r;
        },
        reply);
    return;
  }
  if (name == "plugin:opener|open_url") {
    auto url = text_arg("url");
    if (!url || !external_scheme_allowed(*url))
      return (void)request.reply.reject("opener: only http, https, mailto and tel URLs open");
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
      std::string msg = error ? error->message : "cannot open";
      if (error) g_error_free(error);
      return (void)request.reply.reject(msg);
    }
    request.reply.resolve(nullptr);
    return;
  }
  if (name == "plugin:opener|open_path") {
    auto path = text_arg("path");
    if (!path || path->empty() || (*path)[0] != '/')
      return (void)request.reply.reject("opener: an absolute path is needed");
    if (auto opened = open_path_with_default_app(*path); !opened)
      return (void)request.reply.reject(opened.error());
    request.reply.resolve(nullptr);
    return;
  }
  if (name == "plugin:process|exit") {
    int code = 0;
    if (args && args->is_object() && args->contains("code") && (*args)["code"].is_number_integer())
      code = (*args)["code"].get<int>();
    // Both calls only queue work, and the queue is first in, first out, so the page's answer is
    // evaluated before the exit request is handled.
    request.reply.resolve(nullptr);
    self->request_exit(code);
    return;
  }
  if (name == "plugin:process|restart") {
    // A new copy of this executable with the same arguments, started directly (no shell).
    std::vector<std::string> argv_store;
    if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
      std::string arg;
      // The kernel ends each argument with a zero byte: "app", zero, "-v", zero gives the two
      // entries "app" and "-v".
      for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c == 0) {
          argv_store.push_back(arg);
          arg.clear();
        } else {
          arg.push_back(static_cast<char>(c));
        }
      }
      std::fclose(f);
    }
    // Filled only when argv_store is complete, since growing that vector could move the strings
    // and leave these pointers dangling. posix_spawn needs the null at the end.
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (argv_store.empty() ||
        posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
      return (void)request.reply.reject("restart: cannot start a new process");
    request.reply.resolve(nullptr);
    self->request_exit(2147483647);
    return;
  }
  if (name == "plugin:updater|check" || name == "plugin:updater|download_and_install") {
    // Network and file work off the main thread; the reply hops back through the queue.
    UpdaterConfig cfg = config.updater;
    bool install = name == "plugin:updater|download_and_install";
    Reply reply = request.reply;
    std::thread([cfg, install, reply] {
      auto update = check_for_update(cfg);
      // Two layers: an error here means the check failed, while an empty optional on the next line
      // means that there is no newer version, answered with null.
      if (!update) return (void)reply.reject(update.error());
      if (!*update) return (void)reply.resolve(nullptr);
      const auto& u = **update;
      if (!install) {
        reply.resolve(json{{"version", u.version}, {"notes", u.notes}});
        return;
      }
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return (void)reply.reject("updater: " + ec.message());
      auto done = download_and_install(cfg, u, exe);
      if (!done) return (void)reply.reject(done.error());
      reply.resolve(json{{"version", u.version}});
    }).detach();
    return;
  }
  if (name == "plugin:sentry|event" || name == "plugin:sentry|breadcrumb") {
    if (!crash_bridge_enabled || !config.front_end_reports)
      return (void)request.reply.reject("sentry: crash reporting is off");
    if (!args || !args->is_object())
      return (void)request.reply.reject("sentry: an object of fields is needed");
    json report = *args;
    // Written after the copy, so fields named "kind" or "window" that the page sent are replaced
    // by the real ones.
    report["kind"] = name == "plugin:sentry|event" ? "event" : "breadcrumb";
    if (request.window_label) report["window"] = *request.window_label;
    config.front_end_reports(report);
    request.reply.resolve(nullptr);
    return;
  }
  if (name == "plugin:drag|start_drag") {
    auto uris = drag_file_uris(args);
    if (!uris) return (void)request.reply.reject(uris.error());
    // The drag source belongs to a window entry, so a call without a live window cannot start one.
    WindowEntry* w = request.window_label ? find(*request.window_label) : nullptr;
    if (!w) return (void)request.reply.reject("drag: the call came from no window");
    auto started = start_file_drag(w, std::move(*uris));
    if (!started) return (void)request.reply.reject(started.error());
    request.reply.resolve(nullptr);
    return;
  }
  if (name == "plugin:window-state|save_window_state") {
    for (auto& w : windows) save_state(w.get());
    request.reply.resolve(nullptr);
    return;
  }
  if (name == "plugin:window-state|filename") {
    request.reply.resolve(kWindowStateFileName);
    return;
  }
  request.reply.reject("Command " + name + " not found");
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

App::~App() {
  for (auto& w : impl_->windows) {
    // Without this, destroying the window would run on_destroy, which erases from the vector this
    // loop walks, fires Destroyed and exit events, and frees `ctx` before the delete below.
    g_signal_handlers_disconnect_by_data(w->window, w->ctx);
    gtk_widget_destroy(w->window);
    delete w->ctx;
  }
  impl_->windows.clear();
}

std::expected<std::unique_ptr<App>, std::string> App::create(AppConfig config) {
  // gtk_init_check returns false when there is no display, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected("cannot open the display (is DISPLAY set to a running X server?)");
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->config_dir = impl->config.config_dir.empty() ? default_config_dir(impl->config.identifier)
                                                     : impl->config.config_dir;
  for (auto& p : impl->config.plugins) {
    if (p == "window-state") impl->window_state_enabled = true;
    if (p == "sentry") impl->crash_bridge_enabled = true;
  }
  if (impl->window_state_enabled)
    impl->saved_state = load_window_state(impl->config_dir / kWindowStateFileName);
  impl->context = webkit_web_context_get_default();
  {
    std::lock_guard lock(g_scheme_mutex);
    // `first` is true only for a scheme new to this process. A later App with the same scheme
    // skips the registration and just becomes the owner that serve_scheme looks up.
    auto [registered, first] = g_schemes_registered.insert(impl->config.scheme);
    g_scheme_owner[impl->config.scheme] = impl.get();
    if (first) {
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
      webkit_security_manager_register_uri_scheme_as_secure(security, impl->config.scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                  impl->config.scheme.c_str());
      webkit_web_context_register_uri_scheme(impl->context, impl->config.scheme.c_str(),
                                             serve_scheme,
                                             // The set's nodes live as long as the process,
                                             // as the handler does (no heap copy to leak).
                                             const_cast<std::string*>(&*registered), nullptr);
    }
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<App>(new App(std::move(impl)));
}

void App::set_invoke_handler(InvokeHandler handler) { impl_->invoke = std::move(handler); }
void App::set_setup_hook(SetupHook hook) { impl_->setup = std::move(hook); }
const AppConfig& App::config() const { return impl_->config; }
const std::filesystem::path& App::config_dir() const { return impl_->config_dir; }

// Opens the windows, runs the hook if there is one, then blocks in the GTK loop until request_exit
// ends it. A window that cannot be made returns 101 as a failing hook does. With no window at all,
// the loop runs until an exit is asked for.
int App::run(RunEventHandler handler) {
  impl_->run_handler = std::move(handler);
  if (impl_->setup) {
    // Windows of the configuration exist when the hook runs, as the hook places them.
    for (auto& wc : impl_->config.windows) {
      auto made = create_window(wc);
      if (!made) {
        std::fprintf(stderr, "%s\n", made.error().c_str());
        return 101;
      }
    }
    auto ok = impl_->setup(*this);
    if (!ok) {
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      return 101;
    }
  } else {
    for (auto& wc : impl_->config.windows) {
      auto made = create_window(wc);
      if (!made) {
        std::fprintf(stderr, "%s\n", made.error().c_str());
        return 101;
      }
    }
  }
  // The hook may have destroyed the last window, which accepts the exit before any loop runs.
  // gtk_main entered now would have nothing left to end it.
  if (impl_->quitting) return impl_->exit_code;
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  return impl_->exit_code;
}

void App::post(std::function<void()> fn) { impl_->queue->post(std::move(fn)); }

void App::emit(std::string event, nlohmann::json payload) {
  // Posting fixes the order among events and lets any thread call this. The payload is moved into
  // the item, so the caller keeps no share in it.
  post([this, event = std::move(event), payload = std::move(payload)] {
    impl_->deliver_event(event, payload, {}, nullptr);
  });
}

void App::emit_to(std::string label, std::string event, nlohmann::json payload) {
  post([this, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
    impl_->deliver_event(event, payload, {}, &label);
  });
}

void App::listen(std::string event, EventListener listener) {
  std::lock_guard lock(impl_->listeners_mutex);
  // Takes effect at once, not through the queue: an event already posted but not yet delivered
  // will reach this listener too.
  impl_->listeners[std::move(event)].push_back(std::move(listener));
}

void App::request_exit(int code) {
  // Posted, so the caller returns before ExitRequested is fired.
  post([this, code] { impl_->request_exit(code); });
}

// Builds the web view with the bridge script, then the window around it, and enters it in the
// list. Labels must be unique and not empty, because messages, replies and events are all routed
// by label.
std::expected<Window, std::string> App::create_window(const WindowConfig& wc) {
  if (wc.label.empty()) return std::unexpected("a window needs a label");
  if (impl_->find(wc.label)) return std::unexpected("a window labelled " + wc.label + " exists");
  auto entry = std::make_unique<WindowEntry>();
  entry->label = wc.label;
  // A raw pointer, since signal handlers hold it until the window is destroyed; on_destroy or ~App
  // frees it.
  entry->ctx = new ViewContext{impl_.get(), wc.label};

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string allow = impl_->origin() + "*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  std::string script(bridge_script());
  if (impl_->crash_bridge_enabled) {
    constexpr std::string_view off = "const CRASH_BRIDGE = false;";
    // The text must match the line in the bridge script exactly. If it is not found, the script is
    // injected unchanged.
    if (auto at = script.find(off); at != std::string::npos)
      script.replace(at, off.size(), "const CRASH_BRIDGE = true;");
  }
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // The detail after "::" must equal the handler name registered below. Connecting first means no
  // early message goes unheard.
  g_signal_connect(content, "script-message-received::qm", G_CALLBACK(on_script_message),
                   entry->ctx);
  webkit_user_content_manager_register_script_message_handler(content, "qm");

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                            "user-content-manager", content, nullptr));
  // The view holds its own reference by now.
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl_.get());
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
  if (wc.always_on_top) {
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  }
  int scale = gtk_widget_get_scale_factor(window);
  if (scale < 1) scale = 1;
  if (wc.min_width || wc.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(wc.min_width);
    hints.min_height = static_cast<gint>(wc.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // The configured size is handed to GTK undivided, as logical pixels. A remembered size replaces
  // it below; that one is physical and is divided by the scale: 1600 stored at scale 2 gives 800.
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(wc.width),
                              static_cast<gint>(wc.height));
  if (impl_->window_state_enabled) {
    if (auto it = impl_->saved_state.find(wc.label); it != impl_->saved_state.end()) {
      const auto& g = it->second;
      gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(g.width) / scale,
                                  static_cast<gint>(g.height) / scale);
      // Undoes the multiplication in remember_geometry. Size, position and the maximized state are
      // restored; visibility and decorations follow the configuration.
      gtk_window_move(GTK_WINDOW(window), g.x / scale, g.y / scale);
      if (g.maximized) gtk_window_maximize(GTK_WINDOW(window));
    }
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  entry->window = window;
  entry->view = view;
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), entry->ctx);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), entry->ctx);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), entry->ctx);

  std::string url = impl_->origin() + (wc.url.empty() ? std::string("index.html") : wc.url);
  webkit_web_view_load_uri(view, url.c_str());
  // Showing everything marks the web view as visible too, so a window hidden on the next line
  // needs only its top level shown later, as Window::show does.
  gtk_widget_show_all(window);
  if (!wc.visible) gtk_widget_hide(window);
  // Until this line find() does not know the label, so signals raised while the window is being
  // shown are ignored by the handlers.
  impl_->windows.push_back(std::move(entry));
  return Window(this, wc.label);
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> out;
  for (auto& w : impl_->windows) out.push_back(w->label);
  return out;
}

std::optional<Window> App::get_window(std::string_view label) {
  // Checks the label at this moment only; each operation on the Window looks it up again.
  if (!impl_->find(label)) return std::nullopt;
  return Window(this, std::string(label));
}

namespace {
Monitor monitor_of(GdkMonitor* m) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  int scale = gdk_monitor_get_scale_factor(m);
  Monitor out;
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  out.scale = scale;
  // GDK gives logical pixels. A monitor of 1920 by 1080 at scale 2 is reported as 3840 by 2160,
  // and its position is scaled the same way.
  out.position = {r.x * scale, r.y * scale};
  out.size = {static_cast<std::uint32_t>(r.width * scale),
              static_cast<std::uint32_t>(r.height * scale)};
  return out;
}
}  // namespace

std::optional<Monitor> App::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // X servers without a marked primary output report none; the first monitor stands in.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  return monitor_of(m);
}

std::vector<Monitor> App::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  // No display gives an empty list, not an error.
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
  return out;
}

std::expected<std::filesystem::path, std::string> App::resource_dir() const {
  if (!impl_->config.resource_dir.empty()) return impl_->config.resource_dir;
  std::error_code ec;
  // The link names the running executable, so the result does not depend on the working directory.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("resource folder: " + ec.message());
  return exe.parent_path();
}

// Window operations.

namespace {
// Returns a bare unexpected, which converts to the expected type of every Window method whatever
// its value type.
std::unexpected<std::string> gone(const std::string& label) {
  return std::unexpected("window " + label + " not found");
}
}  // namespace

// Declares `w` and `scale` in the calling method and returns from it when the window is gone, so
// it has to come before any use of them. The cast silences the warning in methods that do not
// scale. The last line has no semicolon; the caller writes it.
#define QM_WINDOW_OR_FAIL()                           \
  WindowEntry* w = app_->impl().find(label_);         \
  if (!w) return gone(label_);                        \
  int scale = gtk_widget_get_scale_factor(w->window); \
  if (scale < 1) scale = 1;                           \
  (void)scale

std::expected<void, std::string> Window::set_size(PhysicalSize size) const {
  QM_WINDOW_OR_FAIL();
  // The division drops the remainder: a width of 801 at scale 2 asks for 400, which reads back as
  // 800.
  gtk_window_resize(GTK_WINDOW(w->window), static_cast<gint>(size.width) / scale,
                    static_cast<gint>(size.height) / scale);
  return {};
}

std::expected<void, std::string> Window::set_position(PhysicalPosition pos) const {
  QM_WINDOW_OR_FAIL();
  // Division rounds toward zero, also for positions left of or above the origin: -101 at scale 2
  // gives -50.
  gtk_window_move(GTK_WINDOW(w->window), pos.x / scale, pos.y / scale);
  return {};
}

std::expected<PhysicalSize, std::string> Window::outer_size() const {
  QM_WINDOW_OR_FAIL();
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  return PhysicalSize{static_cast<std::uint32_t>(width * scale),
                      static_cast<std::uint32_t>(height * scale)};
}

std::expected<PhysicalPosition, std::string> Window::outer_position() const {
  QM_WINDOW_OR_FAIL();
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  return PhysicalPosition{x * scale, y * scale};
}

std::expected<void, std::string> Window::set_decorations(bool on) const {
  QM_WINDOW_OR_FAIL();
  gtk_window_set_decorated(GTK_WINDOW(w->window), on);
  return {};
}

std::expected<bool, std::string> Window::is_decorated() const {
  QM_WINDOW_OR_FAIL();
  return static_cast<bool>(gtk_window_get_decorated(GTK_WINDOW(w->window)));
}

std::expected<void, std::string> Window::show() const {
  QM_WINDOW_OR_FAIL();
  gtk_widget_show(w->window);
  return {};
}

std::expected<void, std::string> Window::hide() const {
  QM_WINDOW_OR_FAIL();
  gtk_widget_hide(w->window);
  return {};
}

std::expected<void, std::string> Window::focus() const {
  QM_WINDOW_OR_FAIL();
  // Presenting also shows a hidden window and raises it.
  gtk_window_present(GTK_WINDOW(w->window));
  return {};
}

std::expected<bool, std::string> Window::is_visible() const {
  QM_WINDOW_OR_FAIL();
  return static_cast<bool>(gtk_widget_get_visible(w->window));
}

std::expected<bool, std::string> Window::is_focused() const {
  QM_WINDOW_OR_FAIL();
  return static_cast<bool>(gtk_window_has_toplevel_focus(GTK_WINDOW(w->window)));
}

std::expected<void, std::string> Window::close() const {
  QM_WINDOW_OR_FAIL();
  // Takes the same path as the user's close button: on_delete fires CloseRequested, which can keep
  // the window, and saves its geometry.
  gtk_window_close(GTK_WINDOW(w->window));
  return {};
}

std::expected<void, std::string> Window::destroy() const {
  QM_WINDOW_OR_FAIL();
  // Destroying raises no delete-event, so the geometry is saved here. It must come first:
  // gtk_widget_destroy runs on_destroy, which frees the entry behind `w`. For the last window that
  // also fires the exit events before this returns.
  app_->impl().save_state(w);
  gtk_widget_destroy(w->window);
  return {};
}

std::expected<std::string, std::string> Window::url() const {
  QM_WINDOW_OR_FAIL();
  const char* uri = webkit_web_view_get_uri(w->view);
  // The view has no URI until a load has begun; that reads as an empty string.
  return std::string(uri ? uri : "");
}

std::expected<void, std::string> Window::eval(std::string_view script) const {
  QM_WINDOW_OR_FAIL();
  app_->impl().eval_in(w, std::string(script));
  return {};
}

#undef QM_WINDOW_OR_FAIL

std::expected<std::vector<std::string>, std::string> drag_file_uris(const json* args) {
  const json* item = nullptr;
  if (args && args->is_object()) {
    auto it = args->find("item");
    if (it != args->end()) item = &*it;
  }
  if (!item || !item->is_array() || item->empty())
    return std::unexpected("drag: `item` must list the files to drag");
  std::vector<std::string> uris;
  // All or nothing: the first bad entry ends the call with an error, and no partial list is
  // returned.
  for (const auto& entry : *item) {
    if (!entry.is_string()) return std::unexpected("drag: every item must be a path");
    auto path = entry.get<std::string>();
    if (path.empty() || path[0] != '/')
      return std::unexpected("drag: " + path + " is not an absolute path");
    std::error_code ec;
    // The error_code form returns false instead of throwing, so a path that cannot be examined is
    // reported as missing too.
    if (!std::filesystem::exists(path, ec))
      return std::unexpected("drag: " + path + " does not exist");
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
      std::string msg = error ? error->message : "not a file name";
      if (error) g_error_free(error);
      return std::unexpected("drag: " + msg);
    }
    uris.emplace_back(uri);
    g_free(uri);
  }
  return uris;
}

bool is_valid_event_name(std::string_view name) {
  // Walk UTF-8; any non-ASCII letter or digit is accepted through GLib's Unicode tables.
  const char* p = name.data();
  const char* end = p + name.size();
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      // "sync:done/1" passes, while "a.b" and "a b" fail at the dot and the space.
      if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
      ++p;
      continue;
    }
    // GLib returns -1 for an invalid sequence and -2 for one cut off at the end of the name; both
    // make the name invalid. The remaining length keeps the read inside the view, which need not
    // end in a zero byte.
    gunichar u = g_utf8_get_char_validated(p, end - p);
    if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) return false;
    if (!g_unichar_isalnum(u)) return false;
    // Skips the whole character, so the next round starts at a lead byte again.
    p = g_utf8_next_char(p);
  }
  return true;
}

}  // namespace facilities::webview
