/*
 * Sends commands through run_invoke_handler the way the web view would and checks the replies:
 * that valid arguments reach a body, that bad ones give the exact error text, and that tasks run
 * side by side. Harness owns the managed values, the dispatch context and the threads that the
 * context's spawn function starts. Its call() builds a request, hands it over and blocks on a
 * future that the reply callback fills, so a command may answer from the calling thread or from a
 * spawned one. valid_value() supplies arguments from the command table's own types, which lets the
 * tests follow the table as it grows.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <testing/scoped_env.hpp>
#include <testing/temp_dir.hpp>

#include "desktop/app_state.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/managed.hpp"

namespace {

namespace fw = facilities::webview;
using desktop::ArgType;
using nlohmann::json;

// What a command replied: its result when ok is true, otherwise its error, which is usually a
// string but can be an object.
struct Outcome {
  bool ok = false;
  json value;
};

// Every managed value registered, as set-up leaves them; tasks run on their own threads.
struct Harness {
  fw::ManagedValues managed;
  desktop::DispatchContext context;
  std::vector<std::thread> threads;
  testing_support::TempDir data{"data"};
  // Without state the AppState is left out while the other values stay registered, which is how
  // the missing-state error is provoked.
  Harness(bool with_state = true) {
    if (with_state) {
      auto state = std::make_shared<desktop::AppState>();
      state->data_dir = data.path();
      state->projects_db = *qm2::core::open_project_store(data.path());
      state->extractors = std::make_shared<qm2::core::ExtractorRegistry>();
      state->metadata_provider = std::make_shared<qm2::file_metadata::MetadataProvider>(
          data.path() / "files",
          *qm2::file_metadata::open_thumbnail_cache(data.path() / "file-metadata.db",
                                                    data.path() / "files"),
          state->extractors);
      state->thumbnail_scheduler =
          std::make_shared<qm2::file_metadata::ExtractionScheduler>(state->metadata_provider);
      managed.manage(state);
    }
    managed.manage(std::make_shared<desktop::Telemetry>());
    managed.manage(std::make_shared<desktop::VornAuthState>(nullptr));
    managed.manage(std::make_shared<desktop::RegionCaptureSlot>());
    managed.manage(std::make_shared<desktop::VideoServerSlot>());
    // The context holds a plain pointer to the member, so a Harness must stay where it was built;
    // a copy or move would leave it pointing at the old one.
    context.managed = &managed;
    // Keeps each thread instead of detaching it, so that the destructor can wait for it.
    context.spawn = [this](std::function<void()> task) { threads.emplace_back(std::move(task)); };
  }
  ~Harness() {
    // Tasks can still be using the context and the managed values after their reply was sent.
    // Joining in the destructor's body ends them before the members are destroyed, and a
    // std::thread destroyed while joinable would end the program.
    for (auto& t : threads) t.join();
  }
  // Dispatches and waits for the reply. nullopt: the name did not match.
  std::optional<Outcome> call(const std::string& name, fw::Payload payload,
                              std::optional<std::string> window = "main") {
    // The reply callback shares ownership of the promise, so it remains valid for as long as a
    // copy of the reply exists, even when call() has already returned because the name did not
    // match.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    fw::InvokeRequest request;
    request.name = name;
    request.payload = std::move(payload);
    request.window_label = std::move(window);
    request.reply = fw::Reply([promise](bool ok, json v) {
      promise->set_value({ok, std::move(v)});
    });
    request.open_channel = [](std::uint64_t id) { return fw::Channel(id, nullptr); };
    // Must come before the wait: for a name that is not taken nobody fills the promise, and get()
    // would not return.
    if (!desktop::run_invoke_handler(context, request)) return std::nullopt;
    // There is no time limit here, so a command that takes the request but does not reply hangs
    // the test instead of failing it.
    return future.get();
  }
};

// A value of the argument's type that decodes.
json valid_value(const desktop::ArgSpec& arg) {
  switch (arg.type) {
    case ArgType::Text:
    case ArgType::Path:
      return "t";
    case ArgType::Uuid:
      // The hyphenated form of 36 characters, which the decoder asks for; a shorter text is
      // refused by its length.
      return "67e55044-10b1-426f-9247-bb680e5fe0c8";
    case ArgType::Bool:
      return true;
    case ArgType::U8:
    case ArgType::U16:
    case ArgType::U32:
    case ArgType::U64:
      // Small enough for each of the four widths, from u8 to u64.
      return 3;
    case ArgType::F32:
    case ArgType::F64:
      return 1.5;
    case ArgType::TextList:
    case ArgType::PathList:
      return json::array({"a"});
    case ArgType::Bytes:
      // Both ends of the byte range; 256 would be refused as not being a u8.
      return json::array({0, 255});
    case ArgType::Channel:
      // The prefix and a number are both needed: "chan:4" and "__CHANNEL__:" are refused as
      // channel values.
      return "__CHANNEL__:12";
    case ArgType::Any:
      return json{{"x", 1}};
    case ArgType::OneOf:
      // The allowed words come from the table, so the list must not be empty for this type.
      return arg.words.front();
    case ArgType::Record:
      // The records the table decodes itself need their required members.
      if (arg.record == "SparseAction") return json{{"kind", "disable_all"}};
      if (arg.record == "MakeSparseOptions") return json{{"proceed_non_cone", false}};
      if (arg.record == "Selection") return json::array({0, 0, 1, 1, 1, 1});
      return json::object();
    case ArgType::RecordList:
      if (arg.record == "DiffContentSideArg") return json::array({json{{"rel_path", "a"}}});
      return json::array({json::object()});
    case ArgType::RecordMap:
      return json{{"a.png", json::object()}};
    case ArgType::CommitSelection:
      return json{{"mode", "all"}, {"excluded", json::array()}};
    case ArgType::HighlightSelection:
      return json{{"mode", "paths"}, {"paths", {"a"}}};
  }
  // The switch has no default, so a compiler can warn when a new ArgType lacks a case. A type that
  // falls through gets null.
  return nullptr;
}

TEST(Dispatch, EveryCommandDecodesValidArgumentsAndReachesItsOwnBody) {
  // The web hooks go to a port where nobody listens.
  testing_support::ScopedEnv hooks("QM2_DEFAULT_SERVER", "http://127.0.0.1:1");
  Harness h;
  for (const auto& spec : desktop::command_table()) {
    json args = json::object();
    // Fills in optional arguments too, so that the decoder of each one is run and not skipped as
    // absent.
    for (const auto& a : spec.args) args[a.key] = valid_value(a);
    auto out = h.call(spec.name, args);
    ASSERT_TRUE(out) << spec.name;
    // A command without a body is still in the table and is answered by a stub, which the other
    // branch checks.
    if (spec.body) {
      // A project command finds no project (open, registered, or with a terminal) here: its
      // own refusal, not the stub's text.
      // abort_in_progress answers its errors as {type, message}.
      const json& error = out->value.is_object() && out->value.contains("message")
                              ? out->value["message"]
                              : out->value;
      // An error that is not a string becomes an empty text. That matches none of the refusals
      // below, so the command is reported as failing.
      const std::string text = error.is_string() ? error.get<std::string>() : "";
      // These texts come from the bodies, so seeing one proves that the arguments were decoded and
      // the managed values found. An error about decoding, such as "invalid args", is not among
      // them and fails the test. A new command whose body refuses these sample values in other
      // words needs its text added here.
      const bool not_open =
          !out->ok &&
          (text.ends_with(" is not open") || text.ends_with(" not found") ||
           text == "no terminal session for project" || text.starts_with("failed to send ") ||
           text == "Sign in to Quillmarrow to create a Vorn project on the server." ||
           // the outside-file commands, on a file "t" that is not there
           text == "No such file or directory (os error 2)" ||
           text == "cannot read t: No such file or directory (os error 2)" ||
           // the clone command, with no server behind the address
           text.starts_with("command failed (exit ") ||
           text == "open t: No such file or directory (os error 2)" ||
           // the 3D previews of an absolute path "t" that is not there
           text == "stat t: No such file or directory (os error 2)" ||
           // the one command that refuses every call in this build
           text == "spine_seed_preview is test-only" ||
           // a thumbnail key "t" that is no key
           text == "invalid key: t" || text == "invalid thumbnail key: t" ||
           // the region capture's finish, with no capture started
           text == "no thumbnail capture in progress" ||
           // the project folder commands, on a relative path "t"
           text == "invalid path: t" ||
           // a record whose members the body reads, given empty
           text.ends_with(": missing field `key`"));
      // Success counts as well, since some commands need no open project.
      EXPECT_TRUE(out->ok || not_open) << spec.name << ": " << out->value.dump();
    } else {
      EXPECT_FALSE(out->ok);
      // The stub's text names the command, so a reply meant for another command would not match.
      EXPECT_EQ(out->value, desktop::command_unavailable_text(spec.name));
    }
  }
}

TEST(Dispatch, BuiltInBodies) {
  Harness h;
  // The command takes no arguments, so neither an unknown key nor a payload of raw bytes, as in
  // the next check, disturbs it.
  EXPECT_EQ(h.call("app_capabilities", json{{"cloud", true}})->value.dump(),
            R"({"cloud":false,"git":false})");
  EXPECT_EQ(h.call("app_capabilities", std::vector<std::uint8_t>{1, 2})->value.dump(),
            R"({"cloud":false,"git":false})");
  EXPECT_EQ(h.call("app_version", json::object())->value, "1.0.0");
  auto video = h.call("get_video_server", json::object());
  // The slot registered by Harness holds no server yet. That is a valid answer of null, not an
  // error.
  EXPECT_TRUE(video->ok);
  EXPECT_TRUE(video->value.is_null());
}

TEST(Dispatch, UnknownNamesAreNotTaken) {
  Harness h;
  // Names are matched exactly: the empty name, another case, a trailing space, a longer word and a
  // plugin's command all miss. A miss gives no reply at all, which call() turns into nullopt.
  for (const char* name : {"", "Commit", "commit ", "commits", "plugin:dialog|message"})
    EXPECT_FALSE(h.call(name, json::object())) << name;
}

TEST(Dispatch, FailureTexts) {
  const std::string uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Case {
    std::string name;
    fw::Payload payload;
    std::string error;
  };
  // Each row is one command, one payload and the text it must give. Decoding stops at the first
  // bad argument in the table's order: {"projectId": 5} also lacks path, yet only projectId is
  // named. A payload that is an array counts as having no keys, while raw bytes get a text of
  // their own. The number 4294967296 is 2^32, one more than a u32 holds. A malformed channel
  // string gives a text without the "invalid args" prefix, but a channel of the wrong JSON type
  // has it.
  const std::vector<Case> cases = {
      {"path_exists", json::object(),
       "invalid args `projectId` for command `path_exists`: command path_exists missing "
       "required key projectId"},
      {"path_exists", json::array({1}),
       "invalid args `projectId` for command `path_exists`: command path_exists missing "
       "required key projectId"},
      {"path_exists", std::vector<std::uint8_t>{1},
       "invalid args `projectId` for command `path_exists`: command path_exists expected a "
       "value for key projectId but the IPC call used a bytes payload"},
      {"path_exists", json{{"projectId", uuid}, {"path", nullptr}},
       "invalid args `path` for command `path_exists`: invalid type: null, expected a string"},
      {"path_exists", json{{"projectId", 5}},
       "invalid args `projectId` for command `path_exists`: invalid type: integer `5`, "
       "expected a formatted UUID string"},
      {"path_exists", json{{"projectId", "nope"}},
       "invalid args `projectId` for command `path_exists`: UUID parsing failed: invalid "
       "length: expected 36 characters in hyphenated form, found 4"},
      {"path_exists", json{{"projectId", "67e55044-10b1-426f-9247-bb680e5fe0cX"}},
       "invalid args `projectId` for command `path_exists`: UUID parsing failed: "},
      {"get_timeline_commits", json{{"projectId", uuid}, {"skip", -1}},
       "invalid args `skip` for command `get_timeline_commits`: invalid value: integer `-1`, "
       "expected u32"},
      {"get_timeline_commits", json{{"projectId", uuid}, {"skip", 2.5}},
       "invalid args `skip` for command `get_timeline_commits`: invalid type: floating point "
       "`2.5`, expected u32"},
      {"get_timeline_commits", json{{"projectId", uuid}, {"skip", 4294967296ull}},
       "invalid args `skip` for command `get_timeline_commits`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"stash_pop", json{{"projectId", uuid}, {"index", 1.5}},
       "invalid args `index` for command `stash_pop`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"create_project", json{{"name", "n"}, {"path", "/p"}, {"vcs", "Git"}},
       "invalid args `vcs` for command `create_project`: unknown variant `Git`, expected `git` "
       "or `vorn`"},
      {"take_side", json{{"projectId", uuid}, {"paths", json::array()}, {"side", "current"}},
       "invalid args `side` for command `take_side`: unknown variant `current`, expected "
       "`Current` or `Incoming`"},
      {"make_sparse", json{{"projectId", uuid}, {"paths", json::array()}, {"options", "x"}},
       "invalid args `options` for command `make_sparse`: invalid type: string \"x\", expected "
       "struct MakeSparseOptions"},
      {"set_custom_thumbnail", json{{"key", "k"}, {"imageData", {1, 256}}},
       "invalid args `imageData` for command `set_custom_thumbnail`: invalid value: integer "
       "`256`, expected u8"},
      {"log_subscribe", json{{"channel", "chan:4"}},
       "invalid channel value `chan:4`, expected a string in the `__CHANNEL__:ID` format"},
      {"log_subscribe", json{{"channel", "__CHANNEL__:"}},
       "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
      {"log_subscribe", json{{"channel", 4}},
       "invalid args `channel` for command `log_subscribe`: invalid type: integer `4`, expected "
       "a string"},
      {"commit", json{{"projectId", uuid}, {"message", "m"}, {"selection", {{"mode", "all"}}}},
       "invalid args `selection` for command `commit`: missing field `excluded`"},
      {"revert_files", json{{"projectId", uuid}},
       "invalid args `selection` for command `revert_files`: command revert_files missing "
       "required key selection"},
  };
  Harness h;
  for (const auto& c : cases) {
    auto out = h.call(c.name, c.payload);
    ASSERT_TRUE(out) << c.name;
    EXPECT_FALSE(out->ok) << c.name;
    // Checked first because get<std::string>() throws on another type, which would end the whole
    // test instead of naming the row.
    ASSERT_TRUE(out->value.is_string()) << c.name;
    auto text = out->value.get<std::string>();
    // The UUID parser's own reason follows its fixed prefix.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(text.starts_with(c.error)) << text;
    else
      EXPECT_EQ(text, c.error) << c.name;
  }
}

TEST(Dispatch, OptionalArgumentsAcceptAbsentAndNull) {
  Harness h;
  const std::string uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Absent, null and an explicit 0 must all get past decoding. The proof is the body's own
  // refusal, which cannot appear when an argument is rejected.
  for (json args : {json{{"projectId", uuid}}, json{{"projectId", uuid}, {"skip", nullptr}},
                    json{{"projectId", uuid}, {"skip", 0}}}) {
    auto out = h.call("get_timeline_commits", args);
    EXPECT_EQ(out->value, "project " + uuid + " is not open") << args;
  }
  // Decoded without a selection, the body runs and finds no project.
  auto stash = h.call("stash_save", json{{"projectId", uuid}, {"selection", nullptr}});
  EXPECT_EQ(stash->value, "project " + uuid + " is not open");
}

TEST(Dispatch, ManagedValueAndCallingWindowFailures) {
  Harness without_state(false);
  const std::string uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The arguments are valid here, so the missing AppState is the one thing left to report, and the
  // text names both the field and the command.
  EXPECT_EQ(without_state.call("list_projects", json::object())->value,
            "state not managed for field `state` on command `list_projects`. You must call "
            "`.manage()` before using this command");
  Harness h;
  // Passing nullopt replaces the default label "main", so the request comes from no window while
  // its arguments are good.
  EXPECT_EQ(h.call("fetch", json{{"projectId", uuid}}, std::nullopt)->value,
            "current webview is not a WebviewWindow");
  // The window is taken last: a bad argument is reported first.
  EXPECT_EQ(h.call("fetch", json::object(), std::nullopt)->value,
            "invalid args `projectId` for command `fetch`: command fetch missing required key "
            "projectId");
}

TEST(Dispatch, TaskCommandsRunConcurrently) {
  // Two task calls whose tasks both must be running at once to finish: dispatch never waits.
  fw::ManagedValues managed;
  // A bare AppState, with no data folder or stores, since the command used here does not read
  // them.
  managed.manage(std::make_shared<desktop::AppState>());
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::vector<std::thread> threads;
  desktop::DispatchContext ctx{&managed, nullptr,
                               [&](std::function<void()> task) {
                                 // The task is copied because the parameter ends when spawn
                                 // returns, whereas the thread runs on. The mutex, the counter and
                                 // the condition variable are taken by reference and live until
                                 // the joins at the end.
                                 threads.emplace_back([&, task] {
                                   {
                                     std::unique_lock lock(m);
                                     ++started;
                                     cv.notify_all();
                                     // The first thread sleeps until the second has raised started
                                     // to 2; the second finds the condition true and goes straight
                                     // on. If dispatch waited for its task, the second call would
                                     // not be made and the test would hang here.
                                     cv.wait(lock, [&] { return started == 2; });
                                   }
                                   // Runs after the inner block has released the lock, so the two
                                   // tasks do not hold each other up.
                                   task();
                                 });
                               },
                               nullptr, nullptr};
  // A task command that needs no managed value: without a shell its answer needs nothing but
  // the dispatch.
  const desktop::CommandSpec* unbuilt = desktop::find_command("take_screenshot");
  ASSERT_NE(unbuilt, nullptr);
  json args = json::object();
  for (const auto& a : unbuilt->args) args[a.key] = valid_value(a);
  std::vector<std::future<json>> replies;
  for (int i = 0; i < 2; ++i) {
    auto p = std::make_shared<std::promise<json>>();
    replies.push_back(p->get_future());
    fw::InvokeRequest r;
    r.name = unbuilt->name;
    r.payload = args;
    r.reply = fw::Reply([p](bool, json v) { p->set_value(v); });
    // Both calls are made before a reply is read; reading the first one inside this loop would
    // wait for a second task that had not been started.
    EXPECT_TRUE(desktop::run_invoke_handler(ctx, r));
  }
  for (auto& f : replies) EXPECT_EQ(f.get(), "main window not found");
  // The replies can arrive before the threads have ended, and the threads use locals of this test,
  // so they are joined before it returns.
  for (auto& t : threads) t.join();
}

}  // namespace
