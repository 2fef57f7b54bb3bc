#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <set>

#include <facilities/image/image.hpp>
#include <facilities/runtime/clock.hpp>
#include <qm2-file-metadata/cache_db.hpp>
#include <qm2-file-metadata/extractor_set.hpp>
#include <qm2-file-metadata/extractors/media_info.hpp>
#include <qm2-vorn/ops/file_content.hpp>

#include "desktop/command_pool.hpp"
#include "desktop/thumbnail_commands.hpp"
#include "fake_service.hpp"
#include "opened_project.hpp"
#include "provider_fixture.hpp"
#include "vorn_repo.hpp"

namespace {

namespace fs = std::filesystem;
namespace fm = qm2::file_metadata;
using nlohmann::json;
using qm2::git::test::git;
using qm2::git::test::trimmed;

// Renders a text file: a 2 x 2 picture, and its text and the side asked for as metadata. A
// file whose text is "wait" waits until the gate opens.
struct TextExtractor final : qm2::core::Extractor {
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(true);
  // Extractions begun so far, and how many of them are held at the gate.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> held = std::make_shared<std::atomic<int>>(0);
  std::vector<std::string> extensions() const override { return {"txt"}; }
  qm2::core::ExtractResult<qm2::core::Extraction> extract(std::span<const std::uint8_t> bytes,
                                                          std::uint32_t max_size, std::string_view,
                                                          std::string_view) const override {
    const std::string text(bytes.begin(), bytes.end());
    ++*runs;
    if (text == "wait\n" && !gate->load()) ++*held;
    while (text == "wait\n" && !gate->load())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    facilities::image::Image im{2, 2, facilities::image::Layout::Rgb8,
                                std::vector<std::uint8_t>(12, 200)};
    qm2::core::Thumbnail t{*facilities::image::encode_png(im), "png", 2, 2};
    return qm2::core::Extraction{std::move(t), qm2::core::Json{{"text", text}, {"max", max_size}}};
  }
};

class Messages {
 public:
  void add(std::string text) {
    std::lock_guard l(mu_);
    list_.push_back(json::parse(text));
    cv_.notify_all();
  }
  // Waits (at most 20 s) until `n` messages came.
  std::vector<json> wait_for(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return list_.size() >= n; });
    return list_;
  }
  std::vector<json> now() {
    std::lock_guard l(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> list_;
};

json req(std::string key, std::string rel, json fetch = nullptr, json external = nullptr) {
  json r{{"key", key}, {"rel_path", rel}};
  if (!fetch.is_null()) r["fetch_rev"] = fetch;
  if (!external.is_null()) r["external_path"] = external;
  return r;
}

json empty_reply(const std::string& key) {
  return json{{"key", key},
              {"path", nullptr},
              {"metadata", nullptr},
              {"cancelled", false},
              {"unsupported", false}};
}

// The reply to a key that no longer describes the working-tree file at `path`.
json stale_reply(const std::string& key, const std::string& path) {
  json r = empty_reply(key);
  r["error"] = "thumbnail key no longer describes the working-tree file: " + path;
  return r;
}

struct ThumbnailRequests : ::testing::Test {
  qm2::git::test::ProviderRepo repo;
  OpenedProject front;
  std::shared_ptr<TextExtractor> extractor = std::make_shared<TextExtractor>();
  fs::path db = front.data.path() / "thumbnails" / "file-metadata.db";

  ThumbnailRequests() {
    auto registry = std::make_shared<qm2::core::ExtractorRegistry>();
    registry->add_thumbnail(extractor);
    registry->add_metadata(extractor);
    front.state->extractors = registry;
    fs::create_directories(db.parent_path());
    front.state->metadata_provider = std::make_shared<fm::MetadataProvider>(
        front.data.path() / "thumbnails" / "files",
        *fm::open_thumbnail_cache(db, front.data.path() / "thumbnails" / "files"), registry);
    front.state->thumbnail_scheduler =
        std::make_shared<fm::ExtractionScheduler>(front.state->metadata_provider);
  }

  std::string blob(const std::string& path) { return repo.rev("HEAD:" + path); }

  // Opens the cache file anew with `registry`, as the next start of the program does.
  void reopen_cache(std::shared_ptr<const qm2::core::ExtractorRegistry> registry) {
    front.state->thumbnail_scheduler.reset();
    front.state->metadata_provider.reset();
    const fs::path files = front.data.path() / "thumbnails" / "files";
    front.state->extractors = registry;
    front.state->metadata_provider = std::make_shared<fm::MetadataProvider>(
        files, *fm::open_thumbnail_cache(db, files), registry);
    front.state->thumbnail_scheduler =
        std::make_shared<fm::ExtractionScheduler>(front.state->metadata_provider);
  }

  // Opens a Git project whose changes never load.
  void open_never_loading() {
    auto project = std::make_shared<ProjectService>();
    project->kind = ProjectKind::Git;
    project->git = std::make_shared<desktop_testing::FakeGit>();
    project->root = repo.path();
    front.open_as(project);
  }

  // Opens the repository with its tree and changes loaded, so committed files count as
  // current.
  bool open_loaded() {
    front.open(repo.handles, false);
    auto* service = front.state->open_projects.read()->at(kId)->service();
    return service->load_changes().has_value() && service->load_tree().has_value();
  }

  // Dispatches request_thumbnails with its channel going to `into`.
  std::expected<json, std::string> request(std::shared_ptr<Messages> into, json requests,
                                           std::string caller = "grid", bool read_only = false,
                                           std::string resolution = "",
                                           std::string project = kIdText,
                                           std::uint64_t priority = 1) {
    facilities::webview::ManagedValues managed;
    managed.manage(front.state);
    DispatchContext context;
    context.managed = &managed;
    context.handle = front.events;
    std::vector<std::thread> threads;
    context.spawn = [&](std::function<void()> task) { threads.emplace_back(std::move(task)); };
    std::promise<std::pair<bool, nlohmann::ordered_json>> promise;
    auto future = promise.get_future();
    facilities::webview::InvokeRequest call;
    call.name = "request_thumbnails";
    call.payload =
        json{{"projectId", project},      {"requests", requests}, {"resolution", resolution},
             {"caller", caller},          {"priority", priority}, {"readOnly", read_only},
             {"channel", "__CHANNEL__:7"}};
    call.reply = facilities::webview::Reply([&](bool ok, nlohmann::ordered_json v) {
      promise.set_value({ok, std::move(v)});
    });
    call.open_channel = [into](std::uint64_t id) {
      return facilities::webview::Channel(id, [into](std::uint64_t, std::string text) {
        into->add(std::move(text));
        return true;
      });
    };
    EXPECT_TRUE(run_invoke_handler(context, call));
    auto [ok, value] = future.get();
    for (auto& t : threads) t.join();
    if (!ok) return std::unexpected(value.get<std::string>());
    return json::parse(value.dump());
  }
};

TEST_F(ThumbnailRequests, AnswersAtOnceWhatNeedsNoRenderingAndRendersTheRest) {
  repo.commit_file("b.txt", "bee\n", "b");
  repo.commit_file("notes.xyz", "x", "x");
  repo.commit_file("old.txt", "old\n", "old");
  const std::string b = blob("b.txt");
  const std::string old_blob = blob("old.txt");
  repo.dir.write("old.txt", "changed\n");
  repo.dir.write("outside.txt", "from outside\n");
  front.open(repo.handles);
  auto messages = std::make_shared<Messages>();
  auto r = request(
      messages,
      json::array({req("zip:1|b.txt", "b.txt"),                     // no key: an error
                   req("blob:" + b + "0", "b.txt"),                 // stale address
                   req("ver:" + old_blob + "|old.txt", "old.txt"),  // changed
                   req("blob:x", "notes.xyz"),                      // no extractor
                   req("blob:" + b, "b.txt"),                       // current: job
                   req("wc:1_1:old.txt", "old.txt"),                // working copy: job
                   req("blob:ext", "b.txt", "HEAD~1", (repo.path() / "outside.txt").string())}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  auto got = messages->wait_for(7);
  ASSERT_EQ(got.size(), 7u);
  // The immediate answers first, in request order.
  auto invalid = empty_reply("zip:1|b.txt");
  invalid["error"] = "invalid thumbnail key: zip:1|b.txt";
  EXPECT_EQ(got[0], invalid);
  EXPECT_EQ(got[1], stale_reply("blob:" + b + "0", "b.txt"));
  EXPECT_EQ(got[2], stale_reply("ver:" + old_blob + "|old.txt", "old.txt"));
  auto unsupported = empty_reply("blob:x");
  unsupported["unsupported"] = true;
  EXPECT_EQ(got[3], unsupported);
  std::map<std::string, json> rendered;
  for (std::size_t i = 4; i < got.size(); ++i) rendered[got[i]["key"]] = got[i];
  ASSERT_EQ(rendered.size(), 3u);
  EXPECT_EQ(rendered["blob:" + b]["metadata"]["text"], "bee\n");
  EXPECT_EQ(rendered["wc:1_1:old.txt"]["metadata"]["text"], "changed\n");
  EXPECT_EQ(rendered["blob:ext"]["metadata"]["text"], "from outside\n");
  for (auto& [key, reply] : rendered) {
    EXPECT_TRUE(reply["path"].is_string()) << key;
    EXPECT_TRUE(fs::exists(reply["path"].get<std::string>())) << key;
    EXPECT_EQ(reply["metadata"]["max"], 256) << key;
    EXPECT_FALSE(reply.contains("error")) << key;
  }
  // Asked again: the cache answers at once.
  auto again = std::make_shared<Messages>();
  ASSERT_TRUE(request(again, json::array({req("blob:" + b, "b.txt")})));
  ASSERT_EQ(again->now().size(), 1u);
  EXPECT_EQ(again->now()[0]["path"], rendered["blob:" + b]["path"]);
}

TEST_F(ThumbnailRequests, RevisionsAndSparseFilesAreReadFromGitWithoutWritingThem) {
  repo.dir.write(".gitattributes", "*.txt filter=shout\n");
  git(repo.path(), {"config", "filter.shout.smudge", "tr a-z A-Z"});
  git(repo.path(), {"config", "filter.shout.clean", "cat"});
  repo.commit_file("s.txt", "sparse one\n", "s");
  repo.commit_file("s.txt", "sparse two\n", "s2");
  const std::string s = blob("s.txt");
  // Out of the working tree without being a change.
  git(repo.path(), {"update-index", "--skip-worktree", "s.txt"});
  fs::remove(repo.path() / "s.txt");
  ASSERT_TRUE(open_loaded());
  auto messages = std::make_shared<Messages>();
  ASSERT_TRUE(request(
      messages, json::array({req("blob:" + s, "s.txt"), req("ver:rev|s.txt", "s.txt", "HEAD~1")}),
      "grid", false, "full"));
  auto got = messages->wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  std::map<std::string, json> by_key;
  for (auto& m : got) by_key[m["key"]] = m;
  EXPECT_EQ(by_key["blob:" + s]["metadata"]["text"], "SPARSE TWO\n");
  EXPECT_EQ(by_key["ver:rev|s.txt"]["metadata"]["text"], "SPARSE ONE\n");
  EXPECT_EQ(by_key["ver:rev|s.txt"]["metadata"]["max"], 16383);
  EXPECT_FALSE(fs::exists(repo.path() / "s.txt"));
}

TEST_F(ThumbnailRequests, GroupsWithdrawJoinAndAnswerEveryWaiter) {
  repo.commit_file("w.txt", "wait\n", "w");
  repo.commit_file("v.txt", "vee\n", "v");
  const std::string w = blob("w.txt");
  ASSERT_TRUE(open_loaded());
  extractor->gate->store(false);
  // One key twice in one call: one job, two replies.
  auto first = std::make_shared<Messages>();
  ASSERT_TRUE(request(first, json::array({req("blob:" + w, "w.txt"), req("blob:" + w, "w.txt")})));
  // A read-only call of another group joins the running job.
  auto reader = std::make_shared<Messages>();
  ASSERT_TRUE(request(reader, json::array({req("blob:" + w, "w.txt")}), "list", true));
  // A read-only request that causes a job gets no picture.
  auto alone = std::make_shared<Messages>();
  ASSERT_TRUE(request(alone, json::array({req("blob:" + blob("v.txt"), "v.txt")}), "side", true));
  auto lonely = alone->wait_for(1);
  ASSERT_EQ(lonely.size(), 1u);
  EXPECT_TRUE(lonely[0]["path"].is_null());
  EXPECT_FALSE(lonely[0]["cancelled"]);
  // An empty call of the first group withdraws its two waiters, not the other group's.
  auto second = std::make_shared<Messages>();
  ASSERT_TRUE(request(second, json::array()));
  EXPECT_TRUE(second->now().empty());
  auto withdrawn = first->wait_for(2);
  ASSERT_EQ(withdrawn.size(), 2u);
  for (auto& m : withdrawn) {
    EXPECT_EQ(m["cancelled"], true);
    EXPECT_EQ(m["key"], "blob:" + w);
  }
  extractor->gate->store(true);
  auto joined = reader->wait_for(1);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0]["metadata"]["text"], "wait\n");
  EXPECT_TRUE(joined[0]["path"].is_string());
  EXPECT_EQ(first->now().size(), 2u);
}

TEST_F(ThumbnailRequests, ChangesThatNeverLoadAreWaitedForFifteenSeconds) {
  facilities::runtime::ManualClock clock;
  front.state->clock = &clock;
  open_never_loading();
  auto messages = std::make_shared<Messages>();
  ASSERT_TRUE(request(messages, json::array({req("blob:" + blob("a.txt"), "a.txt")})));
  EXPECT_EQ(clock.total_slept(), std::chrono::seconds(15));
  // Nothing counts as current, nor as changed: with no reader for the revision, no job and the
  // empty reply.
  ASSERT_EQ(messages->now().size(), 1u);
  EXPECT_EQ(messages->now()[0], empty_reply("blob:" + blob("a.txt")));
}

TEST_F(ThumbnailRequests, AProjectThatIsNotOpenAndRequestsOfTheWrongShape) {
  auto messages = std::make_shared<Messages>();
  auto r = request(messages, json::array({req("blob:a", "a.txt")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "project " + kIdText + " is not open");
  EXPECT_TRUE(messages->now().empty());
  front.open(repo.handles, false);
  EXPECT_FALSE(request(messages, json::array({json{{"rel_path", "a.txt"}}})));
  EXPECT_FALSE(request(messages, json::array({json::array({"blob:a"})})));
  EXPECT_FALSE(request(messages, json::array({json{{"key", 5}, {"rel_path", "a.txt"}}})));
  // The array form, with its trailing members absent or null.
  EXPECT_TRUE(request(messages, json::array({json::array({"blob:zz", "a.txt", nullptr})})));
  EXPECT_EQ(messages->wait_for(1).size(), 1u);
}

}  // namespace

namespace {

TEST_F(ThumbnailRequests, AVornFileMissingFromTheWorkingTreeIsReadByItsAddress) {
  qm2::vorn_backend::test::VornRepo vorn;
  vorn.write("Maps/m.txt", "vorn text\n");
  vorn.stage({"Maps/m.txt"});
  vorn.commit("m");
  auto entry = qm2::vorn_backend::file_entry_at_rev(vorn.root(), "", "HEAD", "Maps/m.txt",
                                                    qm2::vorn_backend::fresh_op_context());
  ASSERT_TRUE(entry && *entry && (*entry)->hash);
  const std::string address = *(*entry)->hash;
  fs::remove(vorn.root() / "Maps" / "m.txt");
  auto fake = std::make_shared<desktop_testing::FakeVorn>();
  qm2::vcs::TreeEntry listed;
  listed.path = "Maps/m.txt";
  listed.name = "m.txt";
  listed.blob_id = address;
  fake->arena = qm2::vcs::from_entries({listed});
  fake->changes = qm2::vcs::empty_changes_record();
  auto project = std::make_shared<ProjectService>();
  project->kind = ProjectKind::Vorn;
  project->vorn = fake;
  project->root = vorn.root();
  front.open_as(project);
  auto messages = std::make_shared<Messages>();
  ASSERT_TRUE(request(messages, json::array({req("blob:" + address, "Maps\\m.txt")})));
  auto got = messages->wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["metadata"]["text"], "vorn text\n") << got[0].dump();
  EXPECT_FALSE(fs::exists(vorn.root() / "Maps" / "m.txt"));
  // The content went through a private temporary file that is gone again.
  const auto folder = qm2::vorn_backend::private_blob_folder();
  ASSERT_TRUE(folder);
  for (const auto& e : fs::directory_iterator(*folder))
    EXPECT_FALSE(e.path().filename().string().starts_with("qm2-vorn-blob-")) << e.path();
}

}  // namespace

namespace {

// Polls `cond` for at most 20 s.
template <class F>
bool within_20s(F cond) {
  for (int i = 0; i < 2000 && !cond(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

TEST_F(ThumbnailRequests, OneKeyTwiceInACallIsRenderedOnceAndAnsweredTwice) {
  repo.commit_file("d.txt", "dup\n", "d");
  repo.commit_file("e.txt", "one\n", "e");
  const std::string d = blob("d.txt");
  ASSERT_TRUE(open_loaded());
  auto messages = std::make_shared<Messages>();
  ASSERT_TRUE(
      request(messages, json::array({req("blob:" + d, "d.txt"), req("blob:" + d, "d.txt")})));
  auto got = messages->wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& m : got) {
    EXPECT_EQ(m["key"], "blob:" + d);
    EXPECT_EQ(m["metadata"]["text"], "dup\n");
    EXPECT_FALSE(m["cancelled"]);
  }
  EXPECT_EQ(got[0]["path"], got[1]["path"]);
  EXPECT_TRUE(got[0]["path"].is_string());
  // The extractions of one job: as many as a single request of another file costs.
  const int twice = extractor->runs->load();
  ASSERT_GT(twice, 0);
  auto single = std::make_shared<Messages>();
  ASSERT_TRUE(request(single, json::array({req("blob:" + blob("e.txt"), "e.txt")})));
  ASSERT_EQ(single->wait_for(1).size(), 1u);
  EXPECT_EQ(extractor->runs->load() - twice, twice);
}

// What a call answers itself goes out before the cancelled replies of its group's earlier
// requests, which come from the submission after planning.
TEST_F(ThumbnailRequests, ANewCallsOwnAnswersComeBeforeItsGroupsWithdrawnRequests) {
  repo.commit_file("w.txt", "wait\n", "w");
  repo.commit_file("notes.xyz", "x", "x");
  const std::string w = blob("w.txt");
  ASSERT_TRUE(open_loaded());
  extractor->gate->store(false);
  auto messages = std::make_shared<Messages>();  // both calls' channels write here
  ASSERT_TRUE(request(messages, json::array({req("blob:" + w, "w.txt")})));
  ASSERT_TRUE(within_20s([&] { return extractor->held->load() == 1; }));
  ASSERT_TRUE(request(messages, json::array({req("blob:x", "notes.xyz")})));
  auto got = messages->wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["key"], "blob:x");
  EXPECT_EQ(got[0]["unsupported"], true);
  EXPECT_EQ(got[1]["key"], "blob:" + w);
  EXPECT_EQ(got[1]["cancelled"], true);
  extractor->gate->store(true);
  // The job that nobody waits for any more sends nothing when it ends.
  front.state->thumbnail_scheduler.reset();
  EXPECT_EQ(messages->now().size(), 2u);
}

// Priorities 1 and 2 are levels 2 and 3; 0 and any other value are level 1. One worker, held
// by a first job, then takes the queued jobs by level.
TEST_F(ThumbnailRequests, PrioritiesAreLevelsAndResolutionsRenditions) {
  front.state->thumbnail_scheduler = std::make_shared<fm::ExtractionScheduler>(
      front.state->metadata_provider, fm::SchedulerOptions{.workers = 1, .actor_thumbnail = {}});
  for (const char* name : {"p0", "p1", "p2", "p7"})
    repo.dir.write(std::string(name) + ".txt", name);
  repo.dir.write("w.txt", "wait\n");
  front.open(repo.handles, false);
  extractor->gate->store(false);
  auto held = std::make_shared<Messages>();
  ASSERT_TRUE(request(held, json::array({req("wc:1_1:w.txt", "w.txt")}), "held"));
  ASSERT_TRUE(within_20s([&] { return extractor->held->load() == 1; }));
  auto order = std::make_shared<Messages>();
  for (std::uint64_t p : {0, 7, 1, 2}) {
    const std::string name = "p" + std::to_string(p);
    ASSERT_TRUE(request(order, json::array({req("wc:1_1:" + name + ".txt", name + ".txt")}), name,
                        false, "", kIdText, p));
  }
  EXPECT_TRUE(order->now().empty());
  extractor->gate->store(true);
  auto got = order->wait_for(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["key"], "wc:1_1:p2.txt");
  EXPECT_EQ(got[1]["key"], "wc:1_1:p1.txt");
  EXPECT_EQ((std::set<std::string>{got[2]["key"], got[3]["key"]}),
            (std::set<std::string>{"wc:1_1:p0.txt", "wc:1_1:p7.txt"}));

  // Only the exact text "full" asks for the high rendition.
  const struct {
    const char* resolution;
    int side;
  } renditions[] = {{"full", 16383}, {"Full", 256}, {"high", 256}, {"", 256}};
  int n = 10;
  for (const auto& c : renditions) {
    auto messages = std::make_shared<Messages>();
    const std::string key = "wc:1_" + std::to_string(++n) + ":p0.txt";
    ASSERT_TRUE(request(messages, json::array({req(key, "p0.txt")}), "r", false, c.resolution));
    auto reply = messages->wait_for(1);
    ASSERT_EQ(reply.size(), 1u) << c.resolution;
    EXPECT_EQ(reply[0]["metadata"]["max"], c.side) << c.resolution;
  }
}

// A Git project whose cells came from its snapshot and whose first refresh has not ended: a
// committed file is planned once the refresh is done, and read from "HEAD" when it is not done
// within the wait, never answered as a key that no longer describes it.
TEST_F(ThumbnailRequests, AGitProjectSeededFromItsSnapshotIsPlannedOnceItsRefreshEnds) {
  repo.commit_file("b.txt", "bee\n", "b");
  repo.commit_file("c.txt", "sea\n", "c");
  ASSERT_TRUE(open_loaded());
  auto& seeded =
      front.state->open_projects.read()->at(kId)->git->git_service()->state()->loading_from_cache;
  facilities::runtime::ManualClock clock(
      facilities::runtime::ManualClock::SleepMode::UntilAdvanced);
  front.state->clock = &clock;
  const struct {
    std::string path, text;
    bool refreshed;  // the refresh ends while the command waits
  } cases[] = {{"b.txt", "bee\n", true}, {"c.txt", "sea\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A refresh of the project's own (its watcher's, late under load) can end the seeded state
    // before the command reads it: such a try shows nothing and is made again.
    for (int attempt = 1;; ++attempt) {
      seeded = true;
      auto messages = std::make_shared<Messages>();
      std::expected<json, std::string> answer;
      std::atomic<bool> done{false};
      std::thread command([&] {
        answer = request(messages, json::array({req("blob:" + blob(c.path), c.path)}));
        done = true;
      });
      const bool waited =
          within_20s([&] { return clock.sleepers() > 0 || done.load(); }) && clock.sleepers() > 0;
      if (!waited && !seeded.load() && attempt < 5) {
        command.join();
        continue;
      }
      // Not an assertion: the command is joined whatever it did.
      EXPECT_TRUE(waited) << "the command did not wait";
      if (c.refreshed) {
        seeded = false;
        clock.advance(clock.next_wake().value_or(clock.now()) - clock.now());
      } else {
        clock.advance(kThumbnailFactsWait);
      }
      command.join();
      ASSERT_TRUE(answer) << answer.error();
      auto got = messages->wait_for(1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0]["path"].is_string()) << got[0].dump();
      EXPECT_EQ(got[0]["metadata"]["text"], c.text) << got[0].dump();
      EXPECT_FALSE(got[0].contains("error")) << got[0].dump();
      break;
    }
  }
  seeded = false;
}

// The project table is read for the look-up only: while the command waits up to 15 s for the
// project's changes, opening another project (a writer of the table) goes through.
TEST_F(ThumbnailRequests, TheProjectTableIsFreeWhileTheCommandWaitsForChanges) {
  facilities::runtime::ManualClock clock(
      facilities::runtime::ManualClock::SleepMode::UntilAdvanced);
  front.state->clock = &clock;
  open_never_loading();
  auto messages = std::make_shared<Messages>();
  std::expected<json, std::string> answer;
  std::thread command([&] { answer = request(messages, json::array({req("blob:ab", "a.txt")})); });
  ASSERT_TRUE(within_20s([&] { return clock.sleepers() > 0; }));
  auto opening = std::async(std::launch::async, [&] {
    auto table = front.state->open_projects.write();
    table->insert_or_assign(*facilities::text::parse_uuid("00000000-0000-4000-8000-00000000000b"),
                            std::make_shared<ProjectService>());
  });
  const bool went_through = opening.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(went_through) << "an opening waited for the command's wait";
  EXPECT_GT(clock.sleepers(), 0u);
  // The wait then runs out; nothing counts as current, so the empty reply.
  clock.advance(std::chrono::seconds(15));
  command.join();
  opening.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(messages->now()[0], empty_reply("blob:ab"));
}

// 300 thumbnail requests waiting for changes and 300 conversions waiting for a permit (more
// than either pool of command bodies has threads), all in flight at once through the program's
// own spawns: other commands still answer at once.
TEST_F(ThumbnailRequests, WaitingCommandsHoldUpNoOtherCommand) {
  facilities::runtime::ManualClock clock(
      facilities::runtime::ManualClock::SleepMode::UntilAdvanced);
  front.state->clock = &clock;
  open_never_loading();
  {
    std::ofstream(repo.path() / "part.stl")
        << "solid s\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\n"
           "endsolid s\n";
  }
  // The application's conversion permits are taken: every conversion waits for one.
  auto permits = front.state->conversion_permits.acquire(2);
  ASSERT_TRUE(permits);

  facilities::webview::ManagedValues managed;
  managed.manage(front.state);
  const DispatchContext context{&managed, nullptr, spawn_command, front.events,
                                spawn_waiting_command};
  auto invoke = [&](const std::string& name, json payload) {
    auto answered = invoke_later(context, name, std::move(payload));
    EXPECT_TRUE(answered) << name;
    return std::move(*answered);
  };
  const std::size_t n = 300;
  std::vector<std::future<InvokeReply>> waiting;
  for (std::size_t i = 0; i < n; ++i) {
    waiting.push_back(
        invoke("request_thumbnails",
               json{{"projectId", kIdText},
                    {"requests", json::array({req("blob:" + std::to_string(i), "a.txt")})},
                    {"resolution", ""},
                    {"caller", "grid"},
                    {"priority", 1},
                    {"readOnly", false},
                    {"channel", "__CHANNEL__:7"}}));
    waiting.push_back(
        invoke("three_d_prepare", project_args({{"relPath", "part.stl"},
                                                {"requestId", facilities::text::uuid_to_string(
                                                                  facilities::text::uuid_v4())}})));
  }
  ASSERT_TRUE(within_20s([&] { return clock.sleepers() > 0; }));
  for (const char* name : {"app_version", "list_projects", "working_copy_status"}) {
    const auto asked = std::chrono::steady_clock::now();
    auto other = invoke(name, project_args());
    EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << name << " waited behind the waiting commands";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - asked)
                        .count();
    RecordProperty(std::string(name) + "_answer_ms", std::to_string(ms));
    std::cout << name << " answered after " << ms << " ms behind " << waiting.size()
              << " waiting bodies\n";
  }
  // Then the waits end: the changes never come and the permits go back.
  permits->release();
  for (auto& w : waiting) {
    for (int i = 0;
         i < 2000 && w.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i)
      clock.advance(std::chrono::seconds(15));
    ASSERT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(w.get().first);
  }
}

}  // namespace

namespace {

// The program's own extractors, with the system's media library or without it.
std::shared_ptr<const qm2::core::ExtractorRegistry> program_extractors(bool media_library) {
  fm::ExtractorSetOptions options;
  if (media_library) options.mediainfo_library = fm::kSystemMediaInfoLibrary;
  return fm::build_extractor_registry(options);
}

std::string png_text(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7919);
  auto png = facilities::image::encode_png(
      facilities::image::Image{width, height, facilities::image::Layout::Rgb8, std::move(pixels)});
  return std::string(png->begin(), png->end());
}

json single(const std::shared_ptr<Messages>& messages) {
  auto got = messages->wait_for(1);
  EXPECT_EQ(got.size(), 1u);
  return got.empty() ? json() : got[0];
}

// A committed file's render cached without its facts (made while the media library was not
// found: an earlier run, or a process set up without it) gets them at the first request that
// has the library, and keeps them.
TEST_F(ThumbnailRequests, ACommittedFileRenderedWithoutItsFactsGetsThemOnceTheLibraryIsFound) {
  auto with_library = program_extractors(true);
  if (!with_library->metadata_extractor_for("png")) GTEST_SKIP() << "libmediainfo0v5";
  repo.commit_file("tiny.png", png_text(5, 3), "tiny");
  const std::string key = "blob:" + blob("tiny.png");
  reopen_cache(program_extractors(false));
  ASSERT_TRUE(open_loaded());
  auto without = std::make_shared<Messages>();
  ASSERT_TRUE(request(without, json::array({req(key, "tiny.png")})));
  const json bare = single(without);
  ASSERT_TRUE(bare["path"].is_string()) << bare.dump();
  ASSERT_TRUE(bare["metadata"].is_null()) << bare.dump();

  reopen_cache(with_library);
  for (int pass = 1; pass <= 2; ++pass) {
    auto messages = std::make_shared<Messages>();
    ASSERT_TRUE(request(messages, json::array({req(key, "tiny.png")})));
    const json reply = single(messages);
    EXPECT_EQ(reply["path"], bare["path"]) << pass;
    EXPECT_EQ(reply["metadata"]["width"], 5) << pass << ": " << reply.dump();
    EXPECT_EQ(reply["metadata"]["height"], 3) << pass << ": " << reply.dump();
    EXPECT_FALSE(reply.contains("error")) << reply.dump();
  }
}

// A picture the decoder refuses keeps its refusal with its cached facts: the second request
// and the next start of the program answer it as the first did.
TEST_F(ThumbnailRequests, ADecodeErrorIsAnsweredAgainFromTheCache) {
  auto with_library = program_extractors(true);
  if (!with_library->metadata_extractor_for("png")) GTEST_SKIP() << "libmediainfo0v5";
  // Its header whole, its pixels cut off.
  repo.dir.write("broken.png", png_text(600, 400).substr(0, 300));
  const std::string key = "wc:300_1:broken.png";
  reopen_cache(with_library);
  ASSERT_TRUE(open_loaded());
  auto first = std::make_shared<Messages>();
  ASSERT_TRUE(request(first, json::array({req(key, "broken.png")})));
  const json refused = single(first);
  ASSERT_TRUE(refused["path"].is_null()) << refused.dump();
  ASSERT_EQ(refused["metadata"]["width"], 600) << refused.dump();
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_TRUE(
      refused["error"].get<std::string>().starts_with("extraction failed: image decode error: "))
      << refused.dump();
  for (const bool new_start : {false, true}) {
    if (new_start) reopen_cache(with_library);
    auto again = std::make_shared<Messages>();
    ASSERT_TRUE(request(again, json::array({req(key, "broken.png")})));
    EXPECT_EQ(single(again), refused) << (new_start ? "after a new start" : "asked again");
  }
}

}  // namespace
