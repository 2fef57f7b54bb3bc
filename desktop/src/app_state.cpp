#include "desktop/app_state.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_set>

#include <facilities/runtime/thread_pool.hpp>
#include <facilities/text/utf8_lossy.hpp>
#include <facilities/webview/app.hpp>
#include <qm2-logging/event.hpp>
#include <qm2-settings/settings.hpp>
#include <vorn-alloc/thread_cache.hpp>

#include "desktop/call.hpp"
#include "desktop/extractor_registration.hpp"
#include "desktop/vorn_service_access.hpp"

namespace desktop {

namespace fs = std::filesystem;

nlohmann::ordered_json contribution_json(const Contribution& c) {
  nlohmann::ordered_json j;
  j["slot"] = c.slot;
  j["id"] = c.id;
  j["label"] = c.label;
  j["component"] = c.component;
  j["order"] = c.order;
  j["path"] = c.path ? nlohmann::ordered_json(*c.path) : nlohmann::ordered_json(nullptr);
  return j;
}

std::vector<Contribution> builtin_contributions() {
  return {
      {"sidebar", "core.timeline", "Timeline", "Timeline", 0, "/timeline"},
      {"sidebar", "core.locked_files", "Locked Files", "LockedFiles", 10, "/locked-files"},
      {"sidebar", "core.settings", "Project Settings", "ProjectSettings", 100, "/settings"},
  };
}

std::expected<std::shared_ptr<AppState>, std::string> init_app_state(
    ToolchainDirs toolchain, std::optional<fs::path> mediainfo_dir) {
  auto state = std::make_shared<AppState>();
  state->data_dir = qm2::core::data_dir();
  auto guards =
      qm2::logging::init_logging(qm2::logging::log_config_from_env(state->data_dir / "logs"));
  if (guards)
    state->log_guards = std::move(*guards);
  else
    std::fprintf(stderr, "qm2-logging init failed: %s\n", guards.error().display().c_str());
  unsigned threads = std::thread::hardware_concurrency();
  qm2::logging::emit("app", qm2::logging::Level::Info,
                     {{"message", "qm2 started"},
                      {"version", "1.0.0"},
                      {"os", "linux"},
                      {"arch", "x86_64"},
                      {"threads", threads}});
  auto store = qm2::core::open_project_store(state->data_dir);
  if (!store) return std::unexpected(store.error());
  state->projects_db = std::move(*store);
  state->contributions = builtin_contributions();
  state->start_vorn_project = start_vorn_project;
  // Absent, or neither "true" nor "false", means on.
  auto settings = qm2::settings::application_settings_from_ini(state->data_dir / "application.ini");
  state->performance_optimizations->store(settings.performance_optimizations.value_or(true));
  state->extractors = register_extractors(toolchain.f3d_dir, mediainfo_dir);
  // A cache that SQLite reports corrupt is rebuilt once; a busy or locked one is kept.
  auto cache = qm2::file_metadata::open_thumbnail_cache_at_startup(
      state->data_dir, [](std::string_view line) {
        std::fprintf(stderr, "%.*s", static_cast<int>(line.size()), line.data());
      });
  if (!cache) return std::unexpected(cache.error().error.display());
  state->metadata_provider = std::make_shared<qm2::file_metadata::MetadataProvider>(
      state->data_dir / "thumbnails" / "files", std::move(*cache), state->extractors);
  // A thread that runs out of work gives back what its allocator heap keeps for later, from the
  // start and not only once a Vorn call started the library: the thumbnail workers each keep a
  // heap of a page's pictures otherwise.
  facilities::runtime::set_worker_rest_hook(&vorn::alloc::thread_collect);
  // The C library heap serves the codecs (a decoded TGA, a JPEG's coefficients). Left to raise
  // its mapping threshold after the first large free, it served later large blocks from each
  // thread's arena and kept them there (14 MiB in each of the thumbnail workers' arenas after a
  // pass); blocks of 2 MiB and more are mapped on their own and unmapped when freed.
  ::mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
  // An extraction's freed buffers go back to the system at its end: the allocator's cache of
  // freed large mappings, there for blocks that are taken again in rounds, and the worker's
  // heap kept a pass's file buffers and reductions beside the extractions running (90 MiB at
  // the game project's peak).
  qm2::file_metadata::SchedulerOptions thumbnails;
  thumbnails.give_back_memory = [] { vorn::alloc::process_rest(); };
  state->thumbnail_scheduler = std::make_shared<qm2::file_metadata::ExtractionScheduler>(
      state->metadata_provider, std::move(thumbnails));
  state->usd_dir = std::move(toolchain.usd_dir);
  if (toolchain.conversions) state->conversion_cancels = std::move(toolchain.conversions);
  return state;
}

std::string default_server_url() {
  if (const char* v = std::getenv("QM2_DEFAULT_SERVER")) return v;
  // A build setting: the product's development cloud host.
  return "https://dev.quillmarrow.app";
}

std::string short_id_for(std::uint64_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out(6, 'a');
  for (int i = 0; i < 6; ++i) out[i] = kAlphabet[(n >> (5 * i)) & 31];
  return out;
}

std::string new_short_id() {
  static std::atomic<std::uint64_t> counter{0};
  return short_id_for(counter.fetch_add(1, std::memory_order_relaxed));
}

std::expected<void, std::string> emit_app_event(facilities::webview::App& app,
                                                const std::string& event,
                                                const nlohmann::json& payload) {
  if (!facilities::webview::is_valid_event_name(event))
    return std::unexpected("only alphanumeric, '-', '/', ':', '_' permitted for event names");
  app.emit(event, payload);
  return {};
}

std::expected<void, std::string> ShellHandle::emit(std::string_view name, std::string payload) {
  auto value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded()) return std::unexpected("event payload is not JSON");
  return emit_app_event(app_, std::string(name), value);
}

std::optional<std::filesystem::path> ShellHandle::resource_dir() const {
  auto dir = app_.resource_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

std::expected<std::shared_ptr<ProjectService>, std::string> lookup_project(
    AppState& state, const facilities::text::Uuid& id) {
  auto guard = state.open_projects.read();
  auto it = guard->find(id);
  if (it == guard->end())
    return std::unexpected("project " + facilities::text::uuid_to_string(id) + " is not open");
  return it->second;
}

std::string project_display_name(const AppState& state, const facilities::text::Uuid& id,
                                 const ProjectService& project) {
  if (state.projects_db) {
    if (auto row = state.projects_db->get_project_by_id(id); row && *row) return (*row)->name;
  }
  return project.project_text;
}

namespace {
// A call dispatched without a shell has no window for its events.
class NoWindows final : public qm2::operations::AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
};
}  // namespace

facilities::text::Uuid uuid_arg(const Call& call, const char* key) {
  return *facilities::text::parse_uuid(call.args.at(key).get<std::string>());
}

std::string text_arg(const Call& call, const char* key) {
  return call.args.at(key).get<std::string>();
}

std::expected<void, std::string> check_path_text(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected("invalid path: " + std::string(path));
  return {};
}

std::expected<void, std::string> check_folder_path(const std::string& path, bool absolute) {
  if (auto checked = check_path_text(path); !checked) return checked;
  if (absolute && !std::filesystem::path(path).is_absolute())
    return std::unexpected("invalid path: " + path);
  return {};
}

std::expected<void, std::string> check_project_folder_path(const std::string& path) {
  if (auto checked = check_folder_path(path, true); !checked) return checked;
  if (!facilities::text::is_valid_utf8(path))
    return std::unexpected(std::string("A project folder's path must be valid UTF-8"));
  return {};
}

std::vector<std::string> distinct_texts_arg(const Call& call, const char* key) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& item : call.args.at(key))
    if (seen.insert(item.get_ref<const std::string&>()).second)
      out.push_back(item.get<std::string>());
  return out;
}

std::optional<std::string> optional_text_arg(const Call& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> optional_bool_arg(const Call& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::shared_ptr<qm2::operations::AppHandle> event_handle(const Call& call) {
  if (call.handle) return call.handle;
  return std::make_shared<NoWindows>();
}

void release_window_prompts(AppState& state, std::string_view label) {
  auto projects = state.open_projects.read();
  for (const auto& [id, project] : *projects) {
    const ServiceAccess* service = project->service();
    if (service == nullptr) continue;
    if (const PromptBroker* broker = service->prompts()) broker->abort_scope(label);
  }
}

std::size_t stop_project_tasks(AppState& state, std::chrono::milliseconds timeout) {
  std::vector<ProjectTask> tasks;
  {
    auto guard = state.project_tasks.write();
    for (auto& [id, task] : *guard) tasks.push_back(std::move(task));
    guard->clear();
  }
  return stop_tasks(std::move(tasks), timeout);
}

std::size_t stop_tasks(std::vector<ProjectTask> tasks, std::chrono::milliseconds timeout) {
  for (auto& t : tasks) t.token.cancel();
  auto deadline = facilities::runtime::Clock::now() + timeout;
  std::size_t still_running = 0;
  for (auto& t : tasks) {
    if (!t.handle.wait_until(deadline)) {
      ++still_running;
      t.handle.detach();
    }
  }
  return still_running;
}

}  // namespace desktop
