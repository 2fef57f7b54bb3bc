#include "front_end.hpp"

#include "queued_analytics.hpp"

#include <chrono>

#include <qm2-core/projects.hpp>
#include <qm2-logging/pipeline.hpp>

namespace desktop::test {

namespace fw = facilities::webview;
namespace lg = qm2::logging;

void route_logs_to_bus() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto pipeline = std::make_shared<lg::Pipeline>();
    pipeline->add(lg::TargetFilter{{{"", lg::Level::Trace}}}, std::make_shared<lg::LogBusLayer>());
    lg::install_pipeline(pipeline);
  });
}

std::vector<lg::LogRecord> records_since(std::uint64_t first_id, const std::string& target) {
  std::vector<lg::LogRecord> out;
  for (auto& r : lg::LogBus::instance().snapshot())
    if (r.id >= first_id && (target.empty() || r.target == target)) out.push_back(std::move(r));
  return out;
}

std::uint64_t next_record_id() {
  // A marker record numbers the present; the ones after it are the test's.
  lg::emit("test", lg::Level::Info, {{"message", "mark"}});
  auto all = lg::LogBus::instance().snapshot();
  return all.empty() ? 1 : all.back().id + 1;
}

std::vector<std::string> command_log(std::uint64_t mark, const std::string& cmd) {
  std::vector<std::string> out;
  for (const auto& r : records_since(mark, "app")) {
    if (!r.fields.contains("cmd") || r.fields.at("cmd") != cmd) continue;
    std::string e = r.fields.at("ev");
    if (r.fields.contains("outcome")) e += ":" + r.fields.at("outcome");
    out.push_back(e);
  }
  return out;
}

std::shared_ptr<Telemetry> queued_analytics() { return make_queued_analytics(); }

void use_data_folder(FrontEnd& fe, const std::filesystem::path& data) {
  fe.state->data_dir = data;
  auto store = qm2::core::open_project_store(data);
  ASSERT_TRUE(store) << store.error();
  fe.state->projects_db = *store;
  fe.state->start_vorn_project = start_vorn_project;
}

std::shared_ptr<qm2::vorn_service::VornProjectService> open_vorn_project(
    FrontEnd& fe, VornProjectOpening opening) {
  if (!opening.app) opening.app = fe.events;
  auto project = std::make_shared<ProjectService>();
  project->kind = ProjectKind::Vorn;
  project->vorn = open_vorn_service_for(opening);
  project->root = opening.root;
  fe.state->open_projects.write()->insert_or_assign(opening.project, project);
  return project->vorn->vorn_service();
}

bool ChannelLog::deliver(const std::string& text) {
  std::unique_lock lock(mu_);
  ++waiting_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !held_; });
  --waiting_;
  if (closed_) return false;
  messages_.push_back(nlohmann::ordered_json::parse(text));
  cv_.notify_all();
  return true;
}

std::vector<nlohmann::ordered_json> ChannelLog::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

bool ChannelLog::wait_until(
    const std::function<bool(const std::vector<nlohmann::ordered_json>&)>& pred,
    int seconds) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return pred(messages_); });
}

bool ChannelLog::wait_for_held_delivery(int seconds) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return held_ && waiting_ > 0; });
}

FrontEnd::FrontEnd() : FrontEnd(VornAuthSeams{}) {}

FrontEnd::FrontEnd(VornAuthSeams auth_seams)
    : vorn_auth(std::make_shared<VornAuthState>(nullptr, std::move(auth_seams))) {
  route_logs_to_bus();
  state->data_dir = data.path();
  auto store = qm2::core::open_project_store(data.path());
  if (store) state->projects_db = *store;
  state->contributions = builtin_contributions();
  managed_.manage(state);
  managed_.manage(telemetry);
  managed_.manage(vorn_auth);
  managed_.manage(std::make_shared<RegionCaptureSlot>());
  managed_.manage(std::make_shared<VideoServerSlot>());
  context_.managed = &managed_;
  context_.handle = events;
  context_.spawn = [this](std::function<void()> task) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(task));
  };
}

FrontEnd::~FrontEnd() {
  state->terminals.close_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::shared_ptr<ChannelLog> FrontEnd::channel(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto& slot = channels_[id];
  if (!slot) slot = std::make_shared<ChannelLog>();
  return slot;
}

Outcome FrontEnd::call(const std::string& name, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  fw::InvokeRequest request;
  request.name = name;
  request.payload = std::move(args);
  request.window_label = "main";
  request.reply = fw::Reply([promise](bool ok, nlohmann::ordered_json v) {
    promise->set_value({ok, std::move(v)});
  });
  request.open_channel = [this](std::uint64_t id) {
    auto log = channel(id);
    return fw::Channel(id, [log](std::uint64_t, std::string text) { return log->deliver(text); });
  };
  if (!run_invoke_handler(context_, request)) return {false, "no such command"};
  return future.get();
}

}  // namespace desktop::test
