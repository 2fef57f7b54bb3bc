/*
 * Runs the telemetry client against an HTTP server on the loopback interface: events go in through
 * telemetry_track, leave through telemetry_flush, and the JSON that arrives is compared. The
 * client reports trouble through the log, so failures are checked as captured warnings, which the
 * fixture clears before each test. Most tests hand over a token that is already cancelled, so the
 * background flush task cannot send by itself and request counts are exact. The server's handler
 * runs on other threads, and its records, script and hang flag share one mutex.
 */
#include "qm2-telemetry/telemetry.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "qm2-settings/settings.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace qm2::telemetry;
using json = nlohmann::json;
using testing_support::TempDir;
namespace rt = facilities::runtime;

// A loopback stand-in for the analytics service's batch endpoint: answers with scripted
// statuses (202 when the script is empty) and can hold a request until released.
class BatchServer {
 public:
  // Returns only once the server is listening. The port is bound before the thread starts, so
  // url() is valid at once, and the loop on is_running keeps a very short test from calling stop()
  // before there is a running server to stop, which would leave join() waiting.
  BatchServer() {
    server_.Post("/batch/", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      bodies_.push_back(req.body);
      content_types_.push_back(req.get_header_value("Content-Type"));
      cv_.notify_all();
      // The request is already recorded and announced here, so wait_for_requests returns while the
      // reply is held back. Waiting gives up the mutex, which lets release() and bodies() in.
      if (hang_) cv_.wait(lock, [&] { return !hang_; });
      int status = 202;
      std::string body = "{\"status\":\"Ok\"}";
      if (!script_.empty()) {
        // Each request uses up one scripted reply, in the order script() added them.
        std::tie(status, body) = script_.front();
        script_.pop_front();
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~BatchServer() {
    // A handler still held by hang() would never finish, and the join below would block for good.
    release();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void script(int status, std::string body) {
    std::lock_guard lock(mu_);
    script_.emplace_back(status, std::move(body));
  }
  void hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    hang_ = false;
    cv_.notify_all();
  }
  void wait_for_requests(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return bodies_.size() >= n; });
  }
  // A copy made under the lock, so a test can index it while the handler goes on appending.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> content_types() {
    std::lock_guard lock(mu_);
    return content_types_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // These two grow together, one element per request, so the same index in both belongs to the
  // same request.
  std::vector<std::string> bodies_, content_types_;
  std::deque<std::pair<int, std::string>> script_;
  bool hang_ = false;
};

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::install_log_capture();
    // Drops what an earlier test logged, since the tests compare the complete list of warnings.
    testing_support::take_captured_events();
  }
  // Runs after a failed ASSERT too, so a flush task started with stop_ is told to end in that case
  // as well.
  void TearDown() override { stop_.cancel(); }
  TelemetryConfig config(std::string host) {
    TelemetryConfig c;
    c.api_key = "phc_" + std::string(44, 'k');
    c.host = std::move(host);
    c.app_version = "1.0.0";
    c.os = "linux";
    c.distinct_id = "anon-1";
    // One hour, so the periodic flush does not come due during a test.
    c.flush_interval_ms = 3'600'000;
    return c;
  }
  // A client whose flush task has ended, so only explicit flushes send.
  Telemetry quiet_client(std::string host, bool enabled = true) {
    rt::CancellationToken stopped;
    stopped.cancel();
    auto c = config(std::move(host));
    c.enabled = enabled;
    return telemetry_new(c, TelemetryOptions{nullptr, stopped});
  }
  // Takes the captured events, so each call gives only the warnings since the previous one, and
  // events of other levels are discarded with them. An "error" field is appended after " | ", as
  // in "telemetry flush failed | Rate limited".
  static std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& e : testing_support::take_captured_events()) {
      if (e.level == qm2::logging::Level::Warn) {
        std::string w = e.text("message");
        if (e.find("error")) w += " | " + e.text("error");
        out.push_back(w);
      }
    }
    return out;
  }
  rt::CancellationToken stop_;
};

TEST_F(TelemetryTest, BatchBodyAndProperties) {
  BatchServer server;
  // The server has a route for "/batch/" only, so a recorded request proves that the extra slashes
  // were cut from the host.
  Telemetry t = quiet_client(server.url() + "///");
  telemetry_track(t, "changes_pushed", json{{"duration_bucket", "<1s"}, {"os", "override"}});
  telemetry_track(t, "app_started", json("not an object"));
  telemetry_track(t, "custom", json{{"$lib", "mine"}});
  telemetry_flush(t);
  ASSERT_EQ(server.bodies().size(), 1u);
  EXPECT_EQ(server.content_types()[0], "application/json");
  const std::string raw = server.bodies()[0];
  // Spacing and member order are checked on the raw text because parsing loses both: this json
  // type keeps its keys sorted. The spaces in "not an object" would also show up here if that
  // value were sent.
  EXPECT_EQ(raw.find(' '), std::string::npos);
  EXPECT_TRUE(raw.starts_with(R"({"api_key":"phc_)"));
  json body = json::parse(raw);
  EXPECT_EQ(body["historical_migration"], false);
  ASSERT_EQ(body["batch"].size(), 3u);
  const json& first = body["batch"][0];
  EXPECT_EQ(first["event"], "changes_pushed");
  EXPECT_EQ(first["$distinct_id"], "anon-1");
  EXPECT_EQ(first["timestamp"], nullptr);
  // A caller's property wins over the common one of the same name; "$lib" of the third event shows
  // the same for library properties.
  EXPECT_EQ(first["properties"]["os"], "override");
  EXPECT_EQ(first["properties"]["channel"], "stable");
  EXPECT_EQ(first["properties"]["$lib_version__major"], 1);
  // The second event's argument is no JSON object, so it adds nothing: the event is still sent,
  // with 3 + 5 = 8 properties.
  EXPECT_EQ(body["batch"][1]["properties"].size(), 3u + 5u);  // common + library properties
  EXPECT_EQ(body["batch"][1]["properties"]["os"], "linux");
  EXPECT_EQ(body["batch"][2]["properties"]["$lib"], "mine");
  EXPECT_NE(first["uuid"], body["batch"][1]["uuid"]);
  EXPECT_EQ(facilities::text::parse_uuid(first["uuid"].get<std::string>())->version(), 7);
  // Member order of each element.
  EXPECT_LT(raw.find("\"uuid\""), raw.find("\"event\""));
  EXPECT_LT(raw.find("\"$distinct_id\""), raw.find("\"properties\""));
  EXPECT_TRUE(warnings().empty());
  telemetry_flush(t);  // nothing queued: no request
  EXPECT_EQ(server.bodies().size(), 1u);
}

TEST_F(TelemetryTest, StatusesBecomeWarnings) {
  BatchServer server;
  Telemetry t = quiet_client(server.url());
  // Each case scripts one reply, sends one event and reads the warnings of that flush alone. A
  // null warning marks the status that must log nothing. A status without a category of its own,
  // here 404, is reported as a connection error that names the number.
  struct Case {
    int status;
    const char* body;
    const char* warning;
  } cases[] = {
      {202, "{}", nullptr},
      {400, "bad json", "telemetry flush failed | Bad Request: bad json"},
      {413, "too big", "telemetry flush failed | Bad Request: too big"},
      {429, "slow down", "telemetry flush failed | Rate limited"},
      {503, "down", "telemetry flush failed | Server Error (HTTP 503): down"},
      {404, "nope", "telemetry flush failed | Connection Error: Unexpected HTTP status 404: nope"},
  };
  for (const Case& c : cases) {
    server.script(c.status, c.body);
    telemetry_track(t, "e", json::object());
    telemetry_flush(t);
    auto w = warnings();
    if (c.warning) {
      EXPECT_EQ(w, std::vector<std::string>{c.warning}) << c.status;
    } else {
      EXPECT_TRUE(w.empty()) << c.status;
    }
    EXPECT_EQ(telemetry_queued(t), 0u);  // a failed batch is not put back
  }
}

TEST_F(TelemetryTest, UnreachableServiceIsAConnectionError) {
  int port;
  {
    // Opened and closed only to learn a port that nothing listens on any more. The last ':' of the
    // url precedes the port; the first one belongs to "http:".
    BatchServer gone;
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  Telemetry t = quiet_client("http://127.0.0.1:" + std::to_string(port));
  telemetry_track(t, "e", json::object());
  telemetry_flush(t);
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("telemetry flush failed | Connection Error: ")) << w[0];
}

TEST_F(TelemetryTest, QueueHoldsAThousand) {
  BatchServer server;
  Telemetry t = quiet_client(server.url());
  // Events 0 to 999 fill the queue; 1000 and 1001 are refused with one warning each. The newest
  // events are the ones lost, so the last element sent carries i = 999, and the whole queue goes
  // out in a single request.
  for (int i = 0; i < 1002; ++i) telemetry_track(t, "e", json{{"i", i}});
  EXPECT_EQ(warnings(), (std::vector<std::string>(2, "telemetry queue full, dropping event")));
  telemetry_flush(t);
  ASSERT_EQ(server.bodies().size(), 1u);
  json body = json::parse(server.bodies()[0]);
  EXPECT_EQ(body["batch"].size(), 1000u);
  EXPECT_EQ(body["batch"][999]["properties"]["i"], 999);
}

TEST_F(TelemetryTest, ConsentOffQueuesNothingAndDiscardsPending) {
  BatchServer server;
  Telemetry t = quiet_client(server.url());
  telemetry_track(t, "pending", json::object());
  telemetry_set_enabled(t, false);
  telemetry_track(t, "while off", json::object());
  telemetry_identify(t, "acct", std::nullopt, std::nullopt);
  // Turning consent off leaves the queue alone, so "pending" still counts, while the track and
  // identify calls made since then added nothing. The next flush empties the queue without a
  // request, and turning consent on again does not bring the event back.
  EXPECT_EQ(telemetry_queued(t), 1u);
  telemetry_flush(t);
  EXPECT_EQ(telemetry_queued(t), 0u);
  telemetry_set_enabled(t, true);
  telemetry_flush(t);
  EXPECT_TRUE(server.bodies().empty());
  telemetry_track(t, "after", json::object());
  telemetry_flush(t);
  ASSERT_EQ(server.bodies().size(), 1u);
  // The identify call made while consent was off did not change the id either, or this would be
  // "acct".
  EXPECT_EQ(json::parse(server.bodies()[0])["batch"][0]["$distinct_id"], "anon-1");
}

TEST_F(TelemetryTest, EmptyHandlesDoNothing) {
  Telemetry none;
  telemetry_track(none, "app_started", json::object());
  telemetry_flush(none);
  telemetry_shutdown(none);
  EXPECT_EQ(telemetry_queued(none), 0u);
  auto c = config("http://127.0.0.1:1");
  c.api_key = "";
  EXPECT_TRUE(telemetry_new(c).empty());
  // A configuration without a key gives an empty handle and logs nothing, while the unusable host
  // further down gives an empty handle and a warning.
  c.api_key.reset();
  EXPECT_TRUE(telemetry_new(c).empty());
  EXPECT_TRUE(warnings().empty());
  c = config("ftp://host");
  EXPECT_TRUE(telemetry_new(c).empty());
  // The expected prefix is 38 characters long; the detail after it is left open.
  EXPECT_EQ(warnings().at(0).substr(0, 38), "telemetry disabled: bad client options");
}

TEST_F(TelemetryTest, AliasThenIdentifyMovesTheDistinctId) {
  BatchServer server;
  Telemetry t = quiet_client(server.url());
  telemetry_track(t, "before", json::object());
  // Alias has to come before identify: its event goes out under the old id and names the new one,
  // and identify then switches the client over.
  telemetry_alias(t, "anon-1", "acct-9");
  telemetry_identify(t, "acct-9", std::string("a@b.c"), std::nullopt);
  telemetry_track(t, "after", json::object());
  telemetry_flush(t);
  json batch = json::parse(server.bodies().at(0))["batch"];
  ASSERT_EQ(batch.size(), 4u);
  // The id is fixed when an event is queued, not when it is flushed: "before" keeps anon-1
  // although identify ran ahead of the flush.
  EXPECT_EQ(batch[0]["$distinct_id"], "anon-1");
  EXPECT_EQ(batch[1]["event"], "$create_alias");
  EXPECT_EQ(batch[1]["$distinct_id"], "anon-1");
  EXPECT_EQ(batch[1]["properties"]["alias"], "acct-9");
  EXPECT_FALSE(batch[1]["properties"].contains("app_version"));
  EXPECT_EQ(batch[2]["event"], "$identify");
  EXPECT_EQ(batch[2]["$distinct_id"], "acct-9");
  // The argument passed as nullopt leaves no key behind, not even a null one.
  EXPECT_EQ(batch[2]["properties"]["$set"], (json{{"email", "a@b.c"}}));
  EXPECT_EQ(batch[3]["$distinct_id"], "acct-9");
}

TEST_F(TelemetryTest, FlushTaskFiresAtOnce) {
  BatchServer server;
  auto c = config(server.url());
  c.flush_interval_ms = 0;  // one millisecond
  Telemetry t = telemetry_new(c, TelemetryOptions{nullptr, stop_});
  telemetry_track(t, "e", json::object());
  // Nothing here flushes explicitly, so only the background task can send this request. If it
  // never fires, the test hangs instead of failing.
  server.wait_for_requests(1);
  stop_.cancel();
}

TEST_F(TelemetryTest, ShutdownFlushGivesUpAfterTwoSeconds) {
  BatchServer server;
  server.hang();
  rt::ManualClock clock;
  rt::CancellationToken stopped;
  stopped.cancel();
  Telemetry t = telemetry_new(config(server.url()), TelemetryOptions{&clock, stopped});
  telemetry_track(t, "e", json::object());
  telemetry_shutdown(t);
  // The limit is read from the sleeps the manual clock recorded, not measured in real time.
  EXPECT_EQ(clock.sleeps(), std::vector<rt::Clock::duration>{std::chrono::seconds(2)});
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "telemetry shutdown flush timed out, dropping buffered events"});
  // Shows that the abandoned flush did reach the server; the handler is then let go so that it can
  // answer.
  server.wait_for_requests(1);
  server.release();
}

TEST_F(TelemetryTest, ShutdownFlushInTime) {
  BatchServer server;
  Telemetry t = quiet_client(server.url());
  telemetry_track(t, "e", json::object());
  telemetry_shutdown(t);
  // No wait is needed: shutdown returns after its flush has been answered.
  EXPECT_EQ(server.bodies().size(), 1u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TelemetryTest, StartUpInstallIdVersionAndConsent) {
  BatchServer server;
  TempDir dir;
  rt::CancellationToken stopped;
  stopped.cancel();
  AnalyticsBuildConfig build{"phc_" + std::string(44, 'k'), server.url()};
  auto [t1, id1] = init_telemetry(dir.path(), "1.0.0", "linux", build, {nullptr, stopped});
  EXPECT_TRUE(facilities::text::parse_uuid(id1).has_value());
  auto s = qm2::settings::application_settings_from_ini(dir / "application.ini");
  EXPECT_EQ(s.install_id, id1);
  EXPECT_EQ(s.last_run_version, "1.0.0");
  // A first run has no earlier version to compare with, so it queues no update event.
  EXPECT_EQ(telemetry_queued(t1), 0u);

  auto [t2, id2] = init_telemetry(dir.path(), "1.0.0", "linux", build, {nullptr, stopped});
  EXPECT_EQ(id2, id1);
  EXPECT_EQ(telemetry_queued(t2), 0u);

  auto [t3, id3] = init_telemetry(dir.path(), "1.1.0", "linux", build, {nullptr, stopped});
  ASSERT_EQ(telemetry_queued(t3), 1u);
  telemetry_flush(t3);
  json ev = json::parse(server.bodies().at(0))["batch"][0];
  EXPECT_EQ(ev["event"], "app_updated");
  EXPECT_EQ(ev["properties"]["from_version"], "1.0.0");
  EXPECT_EQ(ev["properties"]["to_version"], "1.1.0");

  // s still holds the install id from the first run. Setting the version back to 0.9 makes the
  // next start an upgrade again, so only the missing consent can keep "app_updated" out of the
  // queue.
  s.telemetry = false;
  s.last_run_version = "0.9";
  ASSERT_TRUE(qm2::settings::application_settings_to_ini(s, dir / "application.ini"));
  auto [t4, id4] = init_telemetry(dir.path(), "1.1.0", "linux", build, {nullptr, stopped});
  EXPECT_FALSE(telemetry_enabled(t4));
  EXPECT_EQ(telemetry_queued(t4), 0u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TelemetryTest, StartUpWhenTheSettingsCannotBeSaved) {
  TempDir dir;
  // The byte 0xff cannot occur in UTF-8, so the stored id is no UUID and the one returned must be
  // new. Version 0.1 differs from 1.0.0 and would otherwise call for an update event.
  dir.write("application.ini", "[app]\nlast_run_version = 0.1\ninstall_id = \xff\n");
  rt::CancellationToken stopped;
  stopped.cancel();
  auto [t, id] =
      init_telemetry(dir.path(), "1.0.0", "linux",
                     {"phc_" + std::string(44, 'k'), "http://127.0.0.1:1"}, {nullptr, stopped});
  EXPECT_FALSE(t.empty());
  EXPECT_TRUE(facilities::text::parse_uuid(id).has_value());
  EXPECT_EQ(telemetry_queued(t), 0u);  // no "app_updated" without a saved version
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("telemetry: settings save failed | ")) << w[0];
}

TEST(TelemetryWords, ErrorCategoriesAndBuckets) {
  // The first message also mentions a connection that timed out, yet it counts as auth, so the
  // auth words must win over the network ones.
  struct Case {
    const char* message;
    const char* category;
  } cases[] = {{"Auth failed: connection timed out", "auth"},
               {"CONFLICT in file", "conflict"},
               {"lookup failed: DNS", "network"},
               {"HTTP 403", "auth"},
               {"request timeout", "network"},
               {"disk full", "other"}};
  for (const Case& c : cases)
    EXPECT_EQ(telemetry_error_category(c.message), c.category) << c.message;
  using std::chrono::milliseconds;
  // A duration equal to a limit falls in the upper bucket: 1000 ms is "1-5s" and 30000 ms is
  // "30s+".
  EXPECT_EQ(duration_bucket(milliseconds(999)), "<1s");
  EXPECT_EQ(duration_bucket(milliseconds(1000)), "1-5s");
  EXPECT_EQ(duration_bucket(milliseconds(29999)), "5-30s");
  EXPECT_EQ(duration_bucket(milliseconds(30000)), "30s+");
  // Counts work the other way: a limit belongs to the lower bucket, so 10 is "1-10" and 1000 is
  // "101-1000".
  EXPECT_EQ(file_count_bucket(0), "0");
  EXPECT_EQ(file_count_bucket(10), "1-10");
  EXPECT_EQ(file_count_bucket(11), "11-100");
  EXPECT_EQ(file_count_bucket(100), "11-100");
  EXPECT_EQ(file_count_bucket(101), "101-1000");
  EXPECT_EQ(file_count_bucket(1000), "101-1000");
  EXPECT_EQ(file_count_bucket(1001), "1000+");
}

}  // namespace
