#include "desktop/feedback.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <qm2-telemetry/telemetry.hpp>
#include <testing/hook_server.hpp>
#include <testing/scoped_env.hpp>

#include "front_end.hpp"

namespace desktop::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::HookServer;
using testing_support::ScopedEnv;

// The entries of a ZIP archive as Python's zipfile reads them: name, time, mode, method.
std::vector<std::string> zip_entries(const std::string& bytes) {
  testing_support::TempDir dir;
  const fs::path file = dir.path() / "a.zip";
  { std::ofstream(file, std::ios::binary) << bytes; }
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys, zipfile\nfor i in "
      "zipfile.ZipFile(sys.argv[1]).infolist(): "
      "print(i.filename, i.date_time, oct(i.external_attr >> 16), i.compress_type, "
      "i.create_system)\" '" +
      file.string() + "'";
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  char line[512];
  while (p && fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    out.push_back(l);
  }
  if (p) pclose(p);
  return out;
}
std::vector<std::string> names_of(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.substr(0, e.find(' ')));
  return out;
}

void file_of_size(const testing_support::TempDir& dir, const std::string& rel, std::size_t n) {
  dir.write(rel, std::string(n, 'l'));
}

TEST(LogArchive, NamesOrderBudgetsAndEntryForm) {
  EXPECT_EQ(log_file_sort_key("base.log"), 0u);
  EXPECT_EQ(log_file_sort_key("Base.LOG"), 0u);
  EXPECT_EQ(log_file_sort_key("base.12.log"), 12u);
  EXPECT_EQ(log_file_sort_key("notes.TXT"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(log_file_sort_key("trace-7.log"));
  EXPECT_FALSE(log_file_sort_key("crash.dmp"));
  EXPECT_FALSE(log_file_sort_key("base.99999999999999999999.log"));

  testing_support::TempDir logs;
  for (const char* name : {"base.log", "base.2.log", "base.1.log", "notes.txt", "trace-7.log",
                           "crash.dmp", "old/base.log", "old/Base.LOG"})
    logs.write(name, std::string("x ") + name);
  logs.write("empty.log", "");
  fs::create_directory_symlink(logs.path() / "old", logs.path() / "linked");
  auto zip = zip_logs_folder(logs.path());
  ASSERT_TRUE(zip) << zip.error();
  auto entries = zip_entries(*zip);
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"old/Base.LOG", "old/base.log", "base.log",
                                                         "base.1.log", "base.2.log", "notes.txt"}));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].substr(entries[0].find(' ') + 1), "(1980, 1, 1, 0, 0, 0) 0o100644 8 3");

  // Budgets: the first file that does not fit ends its folder; subfolders have their own.
  testing_support::TempDir budget;
  file_of_size(budget, "base.log", 1536 * 1024);
  file_of_size(budget, "base.1.log", 1024 * 1024);
  file_of_size(budget, "notes.txt", 1024);
  file_of_size(budget, "big/base.log", 3 * 1024 * 1024);
  file_of_size(budget, "big/notes.txt", 10);
  file_of_size(budget, "big/small/base.log", 10);
  auto limited = zip_logs_folder(budget.path());
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_EQ(names_of(zip_entries(*limited)),
            (std::vector<std::string>{"big/small/base.log", "base.log"}));

  auto missing = zip_logs_folder(logs.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("read ")) << missing.error();
}

struct FeedbackCase {
  FrontEnd fe;
  std::shared_ptr<HookServer> server;
  std::unique_ptr<ScopedEnv> address;
  explicit FeedbackCase(int status, std::string body = "") {
    server = std::make_shared<HookServer>(status, std::move(body));
    address = std::make_unique<ScopedEnv>("QM2_DEFAULT_SERVER", (server->base() + "//").c_str());
    *fe.telemetry = *queued_analytics();
  }
  Outcome send(json args) {
    json base{{"subject", "Subj"},
              {"message", "Body\n"},
              {"email", "  me@example.com"},
              {"attachLogs", false},
              {"attachScreenshot", false}};
    for (auto& [k, v] : args.items()) base[k] = v;
    return fe.call("send_feedback", base);
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : fe.events->events()) out.push_back(e.name);
    return out;
  }
};

TEST(Feedback, EmailIsRequiredBeforeAnyOperation) {
  FeedbackCase c(204);
  for (json email : {json(nullptr), json(""), json("   ")}) {
    auto out = c.send({{"email", email}});
    EXPECT_EQ(out.value, "an email address is required");
  }
  EXPECT_TRUE(c.event_names().empty());
  EXPECT_EQ(c.server->requests(), 0u);
}

TEST(Feedback, TheFormAndItsOperation) {
  FeedbackCase c(204);
  c.fe.data.write("logs/base.log", "line\n");
  set_main_window_capture([](facilities::webview::App*) -> std::expected<std::string, std::string> {
    return std::string("\x89PNG\r\n\x1a\n", 8);
  });
  const auto queued = qm2::telemetry::telemetry_queued(*c.fe.telemetry);
  auto out = c.send({{"attachLogs", true}, {"attachScreenshot", true}});
  set_main_window_capture(nullptr);
  ASSERT_TRUE(out.ok) << out.value.dump();
  auto req = c.server->last();
  EXPECT_EQ(req.path, "/webhooks/feedback");
  const std::string& body = req.body;
  std::vector<std::size_t> at;
  for (const char* name :
       {"email", "subject", "message", "app_version", "os", "logs", "screenshot"})
    at.push_back(body.find(std::string("name=\"") + name + "\""));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << body.substr(0, 600);
  EXPECT_EQ(req.get_file_value("email").content, "  me@example.com");
  EXPECT_EQ(req.get_file_value("message").content, "Body\n");
  EXPECT_EQ(req.get_file_value("app_version").content, "1.0.0");
  EXPECT_EQ(req.get_file_value("os").content, "linux");
  EXPECT_EQ(req.get_file_value("logs").filename, "logs.zip");
  EXPECT_EQ(req.get_file_value("logs").content_type, "application/zip");
  EXPECT_EQ(names_of(zip_entries(req.get_file_value("logs").content)),
            (std::vector<std::string>{"base.log"}));
  EXPECT_EQ(req.get_file_value("screenshot").content, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(req.get_file_value("screenshot").content_type, "image/png");

  std::vector<std::string> steps;
  for (const auto& e : c.fe.events->events()) {
    auto payload = json::parse(e.payload);
    if (e.name == "op:started") {
      EXPECT_EQ(payload["kind"], "feedback");
      EXPECT_EQ(payload["title"], "Sending message");
      EXPECT_EQ(payload["icon"], (json{{"type", "builtin"}, {"name", "mail"}}));
      EXPECT_EQ(payload["projectId"], "00000000-0000-0000-0000-000000000000");
    }
    if (e.name == "op:progress") steps.push_back(payload["update"]["description"]);
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"Taking a screenshot", "Collecting logs", "Uploading"}));
  EXPECT_EQ(c.event_names().back(), "op:finished");
  EXPECT_EQ(qm2::telemetry::telemetry_queued(*c.fe.telemetry), queued + 1);

  // Without attachments: five text parts, one step; a missing log folder or a failed capture
  // only drops its part.
  FeedbackCase plain(204);
  ASSERT_TRUE(plain.send({}).ok);
  EXPECT_FALSE(plain.server->last().has_file("logs"));
  EXPECT_EQ(plain.server->last().files.size(), 5u);
  const auto mark = next_record_id();
  ASSERT_TRUE(plain.send({{"attachLogs", true}, {"attachScreenshot", true}}).ok);
  std::vector<std::string> warnings;
  for (const auto& r : records_since(mark, "qm2_desktop::commands::feedback"))
    warnings.push_back(r.message + " | " + r.fields.at("error").substr(0, 5));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "failed to capture screenshot for feedback, sending without | scree",
                          "failed to zip logs for feedback, sending without | read "}));
  EXPECT_EQ(plain.server->last().files.size(), 5u);
}

TEST(Feedback, RejectedUnreachableAndSilentHooks) {
  FeedbackCase c(500, std::string(100 * 1024, 'e'));
  const auto queued = qm2::telemetry::telemetry_queued(*c.fe.telemetry);
  const auto mark = next_record_id();
  auto out = c.send({});
  EXPECT_EQ(out.value, "feedback webhook returned 500 Internal Server Error");
  EXPECT_EQ(c.event_names().back(), "op:failed");
  EXPECT_EQ(json::parse(c.fe.events->events().back().payload)["error"], out.value);
  EXPECT_EQ(qm2::telemetry::telemetry_queued(*c.fe.telemetry), queued);
  bool warned = false;
  for (const auto& r : records_since(mark, "qm2_desktop::commands::feedback"))
    if (r.message == "feedback webhook rejected") {
      warned = true;
      EXPECT_EQ(r.fields.at("status"), "500");
      EXPECT_LE(r.fields.at("body").size(), 4096u + 3);
      EXPECT_TRUE(r.fields.at("body").starts_with("eeee"));
    }
  EXPECT_TRUE(warned);

  ScopedEnv closed("QM2_DEFAULT_SERVER", "http://127.0.0.1:1");
  EXPECT_EQ(c.send({}).value, "failed to send feedback: Connection");
  ScopedEnv empty("QM2_DEFAULT_SERVER", "");
  EXPECT_EQ(c.send({}).value, "failed to send feedback: relative URL without a base");
}

TEST(Onboarding, TheAnswersBytesAndTheRejection) {
  FeedbackCase c(200);
  const auto queued = qm2::telemetry::telemetry_queued(*c.fe.telemetry);
  auto out = c.fe.call("send_onboarding", {{"heardFrom", "friend"},
                                           {"heardFromOther", " other "},
                                           {"usage", ""},
                                           {"getUpdates", false},
                                           {"email", " a@b.c \t"}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(c.server->last().path, "/webhooks/onboarding");
  EXPECT_EQ(c.server->last().get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(
      c.server->last().body,
      R"({"email":"a@b.c","heard_from":"friend","heard_from_other":" other ","usage":"","get_updates":false,"app_version":"1.0.0","os":"linux"})");
  EXPECT_EQ(qm2::telemetry::telemetry_queued(*c.fe.telemetry), queued + 1);
  ASSERT_TRUE(
      c.fe.call("send_onboarding", {{"heardFrom", "x"}, {"usage", "u"}, {"getUpdates", true}}).ok);
  EXPECT_EQ(json::parse(c.server->last().body)["email"], "");
  EXPECT_EQ(json::parse(c.server->last().body)["heard_from_other"], "");

  FeedbackCase rejected(400, "no thanks");
  const auto mark = next_record_id();
  auto refused = rejected.fe.call("send_onboarding",
                                  {{"heardFrom", "x"}, {"usage", "u"}, {"getUpdates", true}});
  EXPECT_EQ(refused.value, "onboarding webhook returned 400 Bad Request");
  bool warned = false;
  for (const auto& r : records_since(mark, "qm2_desktop::commands::feedback"))
    warned = warned || (r.message == "onboarding webhook rejected" &&
                        r.fields.at("status") == "400" && r.fields.at("body") == "no thanks");
  EXPECT_TRUE(warned);
  EXPECT_EQ(qm2::telemetry::telemetry_queued(*rejected.fe.telemetry), 0u);
}

}  // namespace
}  // namespace desktop::test
