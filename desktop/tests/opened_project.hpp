#pragma once

// A real repository opened as the desktop opens a Git project, its events recorded, and its
// commands called through the command table.

#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <facilities/webview/managed_values.hpp>
#include <testing/recording_app_handle.hpp>
#include <testing/temp_dir.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/command_table.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/git_service_access.hpp"
#include "desktop/managed.hpp"
#include "queued_analytics.hpp"

namespace {

using namespace desktop;
using nlohmann::json;

const facilities::text::Uuid kId =
    *facilities::text::parse_uuid("5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d");
const std::string kIdText = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A command's arguments on the test's project: `extra` with its "projectId".
inline json project_args(json extra = json::object()) {
  extra["projectId"] = kIdText;
  return extra;
}

inline std::vector<std::string> event_names(
    const std::vector<testing_support::EmittedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// Hands one call from the "main" window to the invoke handler of `context` (channels go
// nowhere); its reply arrives in the future. None when no command has the name.
using InvokeReply = std::pair<bool, nlohmann::ordered_json>;
inline std::optional<std::future<InvokeReply>> invoke_later(const DispatchContext& context,
                                                            const std::string& name, json args) {
  auto promise = std::make_shared<std::promise<InvokeReply>>();
  auto future = promise->get_future();
  facilities::webview::InvokeRequest request;
  request.name = name;
  request.payload = std::move(args);
  request.window_label = "main";
  request.reply = facilities::webview::Reply([promise](bool ok, nlohmann::ordered_json v) {
    promise->set_value({ok, std::move(v)});
  });
  request.open_channel = [](std::uint64_t id) { return facilities::webview::Channel(id, nullptr); };
  if (!run_invoke_handler(context, request)) return std::nullopt;
  return future;
}

// The opening refresh has been seen to its end before a test calls anything.
struct OpenedProject {
  testing_support::TempDir data{"data"};
  std::shared_ptr<testing_support::RecordingAppHandle> events =
      std::make_shared<testing_support::RecordingAppHandle>();
  std::shared_ptr<AppState> state = [this] {
    auto s = std::make_shared<AppState>();
    s->data_dir = data.path();
    return s;
  }();
  std::size_t opening_events = 0;
  // An analytics client that keeps what it is given queued (its flush task has ended).
  std::shared_ptr<Telemetry> telemetry = desktop::test::make_queued_analytics();
  // The usage events queued since the start, by name.
  std::vector<qm2::telemetry::TelemetryEvent> usage() const {
    return qm2::telemetry::telemetry_queued_events(*telemetry);
  }
  // Answers for the project's questions, taken in order ("abort" once they run out); the
  // questions are kept as the front end receives them.
  std::vector<std::string> answers;
  std::vector<json> questions;
  std::mutex questions_mu;

  // `dirty`: the working copy has changes, so the opening refresh announces all five sections.
  void open(const qm2::git::GitRepoHandles& handles, bool dirty = true) {
    PromptSink sink;
    sink.to_window = [this](const std::string&, const std::string& payload) {
      answer(payload);
      return true;
    };
    sink.to_all = [this](const std::string& payload) { answer(payload); };
    auto project = open_git_project(
        handles, kId, data.path() / "vcs-cache" / (kIdText + "-git.snap"), events, sink);
    state->open_projects.write()->insert_or_assign(kId, project);
    if (dirty) events->wait_for_events(5);
    opening_events = events->events().size();
  }
  void answer(const std::string& payload) {
    const json question = json::parse(payload);
    std::string reply = "abort";
    {
      std::lock_guard lock(questions_mu);
      questions.push_back(question);
      if (!answers.empty()) {
        reply = answers.front();
        answers.erase(answers.begin());
      }
    }
    auto project = *lookup_project(*state, kId);
    project->git->prompts()->respond(question["id"].get<std::uint64_t>(),
                                     *qm2::vcs::prompt_response_from_text(reply));
  }
  // Another project kind (a Vorn project) under the same id.
  void open_as(std::shared_ptr<ProjectService> project) {
    state->open_projects.write()->insert_or_assign(kId, std::move(project));
  }

  std::expected<nlohmann::ordered_json, std::string> call(const std::string& name, json args) {
    Call c(*find_command(name));
    c.args = std::move(args);
    c.state = state;
    c.handle = events;
    c.window = "main";
    return c.spec().body(c);
  }
  std::expected<nlohmann::ordered_json, std::string> call_with(const std::string& name, json args,
                                                               HighlightSelection selection) {
    Call c(*find_command(name));
    c.args = std::move(args);
    c.state = state;
    c.handle = events;
    c.highlight = std::move(selection);
    return c.spec().body(c);
  }

  // Through the dispatcher: the arguments decoded as the front end's call, the reply awaited.
  // The value is the JSON the front end receives, the error its failure text.
  std::expected<json, std::string> dispatch(const std::string& name, json args) {
    facilities::webview::ManagedValues managed;
    managed.manage(state);
    managed.manage(telemetry);
    DispatchContext context;
    context.managed = &managed;
    context.handle = events;
    std::vector<std::thread> threads;
    context.spawn = [&](std::function<void()> task) { threads.emplace_back(std::move(task)); };
    auto future = invoke_later(context, name, std::move(args));
    if (!future) return std::unexpected("no command " + name);
    auto [ok, value] = future->get();
    for (auto& t : threads) t.join();
    if (!ok) return std::unexpected(value.is_string() ? value.get<std::string>() : value.dump());
    last_reply = value;
    return json::parse(value.dump());
  }
  // The last successful reply with its keys in the order the front end reads them.
  nlohmann::ordered_json last_reply;

  // The events after the opening's, progress left out.
  std::vector<testing_support::EmittedEvent> since_opening() const {
    auto all = events->events();
    std::vector<testing_support::EmittedEvent> out;
    for (std::size_t i = opening_events; i < all.size(); ++i)
      if (all[i].name != "op:progress") out.push_back(all[i]);
    return out;
  }
  void mark() { opening_events = events->events().size(); }
};

}  // namespace
