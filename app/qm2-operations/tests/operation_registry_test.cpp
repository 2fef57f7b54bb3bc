#include "qm2-operations/operation_registry.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "qm2-operations/operation_error.hpp"
#include "qm2-operations/registered_operation.hpp"
#include "testing/recording_app_handle.hpp"

namespace {

using namespace qm2::operations;
using testing_support::RecordingAppHandle;
using json = nlohmann::ordered_json;
namespace text = facilities::text;

const Uuid kProject = *text::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");

std::chrono::system_clock::time_point at_nanos(std::int64_t ns) {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns));
}

OperationSpec commit_spec() {
  OperationSpec s =
      new_operation_spec("commit", "Commit", kProject, "Game", OperationIcon::builtin("upload"));
  s.cancelable = true;
  return s;
}

TEST(OperationRegistry, StartListsTheRecordBeforeItsEvent) {
  RecordingAppHandle app;
  OperationRegistry reg([] { return at_nanos(1714558830123456700); });
  auto [id, token] = reg.op_start(app, commit_spec());
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "op:started");
  EXPECT_EQ(
      events[0].payload,
      R"({"id":")" + id +
          R"(","projectId":"67e55044-10b1-426f-9247-bb680e5fe0c8","projectName":"Game","kind":"commit","icon":{"type":"builtin","name":"upload"},"title":"Commit","description":null,"progress":null,"cancelable":true,"autoOpen":true,"startedAt":"2024-05-01T10:20:30.123456700Z"})");
  auto list = reg.op_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, id);
  auto [id2, token2] = reg.op_start(app, commit_spec());
  EXPECT_NE(id, id2);
  EXPECT_EQ(reg.op_list().size(), 2u);
}

TEST(OperationRegistry, StartedAtFractionDigits) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {{1714558830000000000, "2024-05-01T10:20:30Z"},
               {1714558830120000000, "2024-05-01T10:20:30.120Z"},
               {1714558830123400000, "2024-05-01T10:20:30.123400Z"},
               {1714558830123456700, "2024-05-01T10:20:30.123456700Z"}};
  for (const Case& c : cases) {
    OperationRecord r{"x", kProject, "p",  "k",           OperationIcon::builtin("a"), "t", {},
                      {},  false,    true, at_nanos(c.ns)};
    EXPECT_EQ(operation_record_json(r)["startedAt"], c.text);
  }
}

TEST(OperationRegistry, ProgressUpdatesAndTheirEvents) {
  RecordingAppHandle app;
  OperationRegistry reg;
  auto [id, token] = reg.op_start(app, commit_spec());
  struct Case {
    OperationUpdate update;
    const char* payload_update;
  } cases[] = {
      {{std::optional<std::string>("Uploading"), std::optional<float>(0.1f), std::nullopt},
       R"({"description":"Uploading","progress":0.1})"},
      {{std::nullopt, std::nullopt, false}, R"({"cancelable":false})"},
      {{std::optional<std::string>(), std::optional<float>(1.0f), std::nullopt},
       R"({"description":null,"progress":1.0})"},
      {{std::nullopt, std::optional<float>(std::nanf("")), std::nullopt}, R"({"progress":null})"},
      {{}, "{}"},
  };
  for (const Case& c : cases) reg.op_progress(app, id, c.update);
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(events[i + 1].name, "op:progress");
    EXPECT_EQ(events[i + 1].payload,
              R"({"id":")" + id + R"(","update":)" + cases[i].payload_update + "}");
  }
  json rec = operation_record_json(reg.op_list()[0]);
  EXPECT_EQ(rec["description"], nullptr);
  EXPECT_EQ(rec["progress"], nullptr);  // NaN is stored as given and written as null
  EXPECT_EQ(rec["cancelable"], false);
}

TEST(OperationRegistry, EndsAndUnknownIds) {
  RecordingAppHandle app;
  OperationRegistry reg;
  auto [a, ta] = reg.op_start(app, commit_spec());
  auto [b, tb] = reg.op_start(app, commit_spec());
  reg.op_finish(app, a);
  reg.op_finish(app, a);
  EXPECT_FALSE(ta.is_cancelled());
  reg.op_cancel(app, b);
  EXPECT_TRUE(tb.is_cancelled());
  EXPECT_TRUE(reg.op_list().empty());
  reg.op_fail(app, b, "too late");
  reg.op_progress(app, "nope", OperationUpdate{});
  reg.op_cancel(app, "nope");
  auto ev = app.events();
  ASSERT_EQ(ev.size(), 8u);
  EXPECT_EQ(ev[2].name + ev[2].payload, "op:finished{\"id\":\"" + a + "\"}");
  EXPECT_EQ(ev[3].name, "op:finished");
  EXPECT_EQ(ev[4].name + ev[4].payload, "op:cancelled{\"id\":\"" + b + "\"}");
  EXPECT_EQ(ev[5].name + ev[5].payload, "op:failed{\"id\":\"" + b + "\",\"error\":\"too late\"}");
  EXPECT_EQ(ev[6].payload, R"({"id":"nope","update":{}})");
  EXPECT_EQ(ev[7].name, "op:cancelled");
}

TEST(OperationRegistry, BadUtf8IconPathDoesNotBreakTheList) {
  RecordingAppHandle app;
  OperationRegistry reg;
  OperationSpec s = new_operation_spec("prepare_preview", "Preview", kProject, "Game",
                                       OperationIcon::file(std::string("/models/\xff.glb")));
  auto [id, token] = reg.op_start(app, s);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_NE(app.events()[0].payload.find(R"("icon":{"type":"file","path":"/models/)"
                                         "\xEF\xBF\xBD"
                                         R"(.glb"})"),
            std::string::npos);
  EXPECT_EQ(list_operations_json(reg).size(), 1u);
}

TEST(OperationRegistry, EmissionFailureLeavesStateAlone) {
  RecordingAppHandle app;
  app.fail_emissions = true;
  OperationRegistry reg;
  auto [id, token] = reg.op_start(app, commit_spec());
  EXPECT_EQ(reg.op_list().size(), 1u);
  EXPECT_FALSE(emit_empty_event(app, "vcs://state/history"));
  app.fail_emissions = false;
  ASSERT_TRUE(emit_empty_event(app, "vcs://state/history"));
  EXPECT_EQ(app.events().back().payload, "null");
}

TEST(ForwardRelayProgress, TurnsUpdatesIntoProgressEventsInOrderUntilClosed) {
  auto app = std::make_shared<RecordingAppHandle>();
  auto reg = std::make_shared<OperationRegistry>();
  auto [id, token] = reg->op_start(*app, commit_spec());
  auto [tx, rx] = qm2::vcs::new_progress_relay();
  forward_relay_progress(app, std::move(rx), reg, id);
  std::optional<qm2::vcs::ProgressSender> sender = std::move(tx);
  qm2::vcs::progress_relay_send(sender, qm2::vcs::ProgressUpdate::percent(50));
  qm2::vcs::progress_relay_send(sender, qm2::vcs::ProgressUpdate::message("Downloading"));
  reg->op_finish(*app, id);
  qm2::vcs::progress_relay_send(sender, qm2::vcs::ProgressUpdate::percent(100));
  qm2::vcs::progress_relay_send(sender, qm2::vcs::ProgressUpdate::cancelable(false));
  qm2::vcs::progress_relay_send(sender, qm2::vcs::ProgressUpdate::percent(0));
  sender.reset();
  app->wait_for_events(7);
  std::vector<std::string> updates;
  for (const auto& e : app->events()) {
    if (e.name == "op:progress") updates.push_back(json::parse(e.payload)["update"].dump());
  }
  EXPECT_EQ(updates, (std::vector<std::string>{
                         R"({"progress":0.5})", R"({"description":"Downloading"})",
                         R"({"progress":1.0})", R"({"cancelable":false})", R"({"progress":0.0})"}));
}

class Classified final : public qm2::vcs::ErrorClassification {
 public:
  std::string category() const override { return "network"; }
  std::string user_message() const override { return "Network unreachable."; }
  bool retriable() const override { return true; }
  std::map<std::string, std::string> metadata() const override {
    return {{"host", "h"}, {"port", "443"}};
  }
  std::string debug_text() const override { return "Classified"; }
};

TEST(OperationErrorText, StructuredAndPlainForms) {
  using E = qm2::vcs::VcsErrorKind;
  EXPECT_EQ(
      operation_error_text(E{E::Timeout{}}),
      R"({"message":"Operation timed out","category":"timeout","metadata":{},"retriable":true})");
  EXPECT_EQ(
      operation_error_text(E{E::Cancelled{}}),
      R"({"message":"Operation cancelled","category":"cancelled","metadata":{},"retriable":false})");
  json c = json::parse(
      operation_error_text(E{E::CommandFailed{128, "fatal", std::make_shared<Classified>()}}));
  EXPECT_EQ(c["retriable"], true);
  EXPECT_EQ(c["metadata"]["host"], "h");
  EXPECT_EQ(c["metadata"]["port"], "443");
  EXPECT_EQ(operation_error_text(E{E::CommandFailed{1, "fatal: x", nullptr}}),
            R"({"message":"fatal: x","category":"unknown","metadata":{},"retriable":false})");
  EXPECT_EQ(operation_error_text(std::string("HTTP 500 from server")), "HTTP 500 from server");

  RecordingAppHandle app;
  OperationRegistry reg;
  auto [id, token] = reg.op_start(app, commit_spec());
  reg.op_fail(app, id, operation_error_text(E{E::Timeout{}}));
  EXPECT_EQ(json::parse(app.events().back().payload)["error"].is_string(), true);
}

TEST(RunRegisteredOperation, EveryProgressItemIsReportedBeforeTheEnd) {
  using E = qm2::vcs::VcsErrorKind;
  struct Case {
    bool fail;
    const char* last_event;
  };
  for (const Case c : {Case{false, "op:finished"}, Case{true, "op:failed"}}) {
    auto app = std::make_shared<RecordingAppHandle>();
    auto reg = std::make_shared<OperationRegistry>();
    std::function<std::expected<int, E>(const qm2::vcs::OperationContext&)> body =
        [&](const qm2::vcs::OperationContext& control) -> std::expected<int, E> {
      EXPECT_EQ(reg->op_list().size(), 1u);
      // The body holds the registered operation's own token.
      reg->op_cancel(*app, reg->op_list().front().id);
      EXPECT_TRUE(control.token.is_cancelled());
      for (int i = 0; i < 40; ++i)
        qm2::vcs::progress_relay_send(control.progress,
                                      qm2::vcs::ProgressUpdate::message(std::to_string(i)));
      if (c.fail) return std::unexpected(E{E::Timeout{}});
      return 7;
    };
    auto r = run_registered_operation<int>(app, reg, commit_spec(), body);
    const auto events = app->events();
    ASSERT_EQ(events.size(), 43u);
    EXPECT_EQ(events.front().name, "op:started");
    EXPECT_EQ(events[1].name, "op:cancelled");
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(events[2 + i].name, "op:progress");
      EXPECT_EQ(json::parse(events[2 + i].payload)["update"]["description"], std::to_string(i));
    }
    EXPECT_EQ(events.back().name, c.last_event);
    if (c.fail) {
      EXPECT_EQ(r.error(), operation_error_text(E{E::Timeout{}}));
      EXPECT_EQ(json::parse(events.back().payload)["error"], r.error());
    } else {
      EXPECT_EQ(r.value(), 7);
    }
  }
}

// The calling window named in the descriptor reaches the body's context, which scopes the
// questions the body asks to that window; without one the context has no text.
TEST(RunRegisteredOperation, TheBodysContextCarriesTheDescriptorsContextText) {
  using E = qm2::vcs::VcsErrorKind;
  for (const std::optional<std::string>& window :
       {std::optional<std::string>("main"), std::optional<std::string>()}) {
    auto app = std::make_shared<RecordingAppHandle>();
    auto reg = std::make_shared<OperationRegistry>();
    OperationSpec spec = commit_spec();
    spec.context_text = window;
    std::optional<std::string> seen = "unset";
    std::function<std::expected<int, E>(const qm2::vcs::OperationContext&)> body =
        [&](const qm2::vcs::OperationContext& control) -> std::expected<int, E> {
      seen = control.text ? std::optional<std::string>(*control.text) : std::nullopt;
      return 1;
    };
    ASSERT_TRUE(run_registered_operation<int>(app, reg, spec, body));
    EXPECT_EQ(seen, window);
  }
}

}  // namespace
