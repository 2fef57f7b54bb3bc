// The fragment stage of a push against the loopback remote over gRPC: batches, back-off,
// failures of query and upload tasks, and the events around the upload.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "facilities/runtime/clock.hpp"
#include "log_records.hpp"
#include "quic_test_server/server.hpp"
#include "state_repository.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-revision/branch/push/fragment_stage.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/merge/fragment_batch_query.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-transport/connection.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace rt = facilities::runtime;
namespace tr = vorn::transport;
using vorn::testing::LoopbackRemote;

// The method name under which the gRPC server records query calls; batches are counted by the
// growth of that record.
const std::string kQuery = LoopbackRemote::kStorage + "Query";

// Puts i into the first four bytes of the hash and a fixed value in the last, so i = 0 doesn't
// give the zero hash, which an upload skips. The same i with another context has the same hash but
// is a different address, which is what makes a fragment copyable.
Address address_of(std::uint32_t i, std::uint8_t context = 0) {
  Address a;
  std::memcpy(a.hash.bytes.data(), &i, 4);
  a.hash.bytes[31] = 0x77;
  a.context.bytes.fill(context);
  return a;
}

// Gives each test a loopback server, a memory repository connected to it, storage sessions for the
// push and a manual clock. Subclasses change the transport through before_connect, remote_address
// and queries, so the same test bodies can run over another one.
class FragmentStage : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)tr::take_registered_connections();
    // Has to run before the connect below, because a subclass changes here which storage address
    // the remote gives out.
    before_connect();
    repository_ = test::memory_repository(0x42);
    tr::ConnectOptions options;
    options.repository = repository_->repository_id;
    options.storage_clients = 2;
    auto connected = tr::connect(remote_address(), options);
    ASSERT_TRUE(connected) << connected.error().to_string();
    auto connection = std::make_shared<TransportConnection>(*connected);
    repository_->connection = ConnectionSlot::established(connection);
    auto sessions =
        start_connection_storage_sessions(*connection, "push", repository_->repository_id);
    ASSERT_TRUE(sessions) << sessions.error().to_string();
    sessions_ = *sessions;
    FragmentStageSeams seams;
    // Back-off waits go to the manual clock, which records them without sleeping; with the jitter
    // at zero the recorded waits are exact and can be compared.
    seams.clock = &clock_;
    seams.jitter = [] { return 0u; };
    set_fragment_stage_seams(seams);
  }
  // The seams hold a pointer to clock_, a member of this fixture, and tests add hooks that refer
  // to their own variables, so they are cleared first. Sessions and connection are then let go
  // while the server still exists.
  void TearDown() override {
    set_fragment_stage_seams({});
    sessions_.reset();
    repository_->connection = ConnectionSlot::none();
    (void)tr::take_registered_connections();
  }
  // Called before the client connects (a transport set-up of its own, for one).
  virtual void before_connect() {}
  virtual std::string remote_address() { return remote_.address(); }
  // Query calls the server took so far.
  virtual std::size_t queries() { return remote_.server().calls(kQuery).size(); }
  storage::Partition partition() const { return repository_->partition(); }
  // Puts a fragment on the server under `a` (no payload check: fixtures only).
  void hold(const Address& a) {
    remote_.store().insert(partition(), a, storage::Fragment{0, 1, 1},
                           storage::IoBytes::copy_of("x"));
  }
  // A fragment stored locally; its address.
  Address local(std::string_view text, const es::Context& context = {}) {
    // The hash comes from the text, so different texts give different addresses, and the same text
    // under another context shares the hash.
    auto a = write_immutable_content(
        *repository_,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size()),
        0, context);
    EXPECT_TRUE(a) << a.error().to_string();
    return *a;
  }

  // 2,500 addresses: 1,000 held, 1,000 held under another context, 500 missing; the batch is
  // the server's setting (1000 when it gives none or zero) within the transport's `limit`, so
  // a setting of 100,000 takes `queries_of_100000` queries.
  void run_batch_table(std::size_t queries_of_100000, std::uint64_t limit) {
    std::vector<Address> all;
    for (std::uint32_t i = 0; i < 2500; ++i) all.push_back(address_of(i));
    for (std::uint32_t i = 0; i < 1000; ++i) hold(all[i]);
    for (std::uint32_t i = 1000; i < 2000; ++i) hold(address_of(i, 9));  // another context
    struct Case {
      std::optional<std::uint64_t> batch;
      std::size_t queries;
    };
    // The 2,500 addresses are split into rounded-up batches: 1000 gives 3 queries, 7 gives 358
    // (357 full ones and one address left over). For 100,000 the transport's limit decides, so the
    // caller passes the count.
    for (const Case& c :
         {Case{std::nullopt, 3}, Case{0, 3}, Case{7, 358}, Case{100000, queries_of_100000}}) {
      const std::size_t before = queries();
      auto result = query_existing_fragments(c.batch, all, sessions_);
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(queries() - before, c.queries);
      // The 1,000 addresses held under the very same context appear in neither list, as nothing is
      // left to do for them.
      ASSERT_EQ(result->copyable.size(), 1000u);
      ASSERT_EQ(result->to_upload.size(), 500u);
      // Batches may be answered in any order, so the sorted result shows that the order doesn't
      // depend on which query ended first.
      EXPECT_TRUE(std::is_sorted(result->to_upload.begin(), result->to_upload.end(),
                                 storage::address_less));
    }
    // Asked directly, because 2,500 addresses can't tell a limit of 65,536 from any other above
    // 2,500.
    EXPECT_EQ(query_batch_size(100000, *sessions_->pick()->endpoint), limit);
  }

  // Declared first and so destroyed last, after the repository and the sessions that talk to it.
  LoopbackRemote remote_;
  std::shared_ptr<Repository> repository_;
  std::shared_ptr<const storage::StorageSession> sessions_;
  rt::ManualClock clock_;
};

// The same stage with the remote's store served over QUIC (the environment names the QUIC
// server as storage).
class QuicFragmentStage : public FragmentStage {
 protected:
  // Both servers share one store, so fragments put in place by hold() are seen by queries over
  // QUIC. The storage URL is set before the client connects and learns it.
  void before_connect() override {
    quic_ = quic_test_server::serve_store(remote_.shared_store());
    remote_.set_storage_url(quic_->url());
  }
  // The base class drops the client's sessions first; only then does the QUIC server they use go
  // away. The certificate variable is removed so that it doesn't carry over into later tests.
  void TearDown() override {
    FragmentStage::TearDown();
    quic_.reset();
    ::unsetenv("SSL_CERT_FILE");
  }
  // The scheme whose storage goes over QUIC; revisions stay on gRPC.
  std::string remote_address() override {
    // Keeps everything from "://" on and swaps only the scheme, so host and port stay those of the
    // gRPC server.
    const std::string grpc = remote_.address();
    return "vorn" + grpc.substr(grpc.find("://"));
  }
  std::size_t queries() override {
    std::size_t n = 0;
    // Adds 1 for each received request with command 3 and 0 for the others, the counterpart of the
    // gRPC call count in the base class.
    for (const auto& c : quic_->received()) n += c.header.cmd == 3;
    return n;
  }

  std::unique_ptr<quic_test_server::QuicTestServer> quic_;
};

TEST_F(FragmentStage, ABatchQueryIsSortedWithoutRepeatsKeepingContextsApart) {
  const Address a = address_of(2), b = address_of(1), b2 = address_of(1, 3);
  hold(b2);
  auto out = query_fragment_batch({a, b2, b, a, b}, sessions_->pick());
  // The answer is aligned with the returned batch, not with the input: five addresses become
  // three, sorted, and b and b2 stay apart because their contexts differ.
  EXPECT_EQ(out.batch, (std::vector<Address>{b, b2, a}));
  ASSERT_TRUE(out.answer) << out.answer.error().to_string();
  // Per address, 0 means held, 1 means the hash is held under another context and 2 means missing.
  // Only b2 was put on the server, so b, with the same hash, gets 1, b2 gets 0 and a gets 2.
  EXPECT_EQ(*out.answer, (std::vector<std::uint8_t>{1, 0, 2}));
  auto one = query_fragment_batch({a}, sessions_->pick());
  EXPECT_EQ(one.batch, std::vector<Address>{a});
  EXPECT_TRUE(query_fragment_batch({}, sessions_->pick()).batch.empty());
}

// Callers that ask one connection for the storage session of one key at the same time all
// get the one session, and each query goes through it.
TEST_F(FragmentStage, CallersAtOnceShareOneStorageSession) {
  auto connection = repository_->connection->connection();
  ASSERT_TRUE(connection);
  const Address a = address_of(5);
  hold(a);
  constexpr int kCallers = 8;
  // One slot per thread, sized beforehand, so the threads write without a lock; the slots are read
  // only after all threads are joined. A caller that fails leaves its slot null, which the checks
  // below report.
  std::vector<std::shared_ptr<storage::StorageSession>> got(kCallers);
  std::vector<std::vector<std::uint8_t>> answers(kCallers);
  {
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      // The index is captured by value, since the loop moves on while the thread runs.
      callers.emplace_back([&, i] {
        auto group =
            start_connection_storage_sessions(**connection, "query", repository_->repository_id);
        if (!group) return;
        got[i] = *group;
        auto answer = query_storage_addresses(*(*group)->pick(), std::span<const Address>(&a, 1));
        if (answer) answers[i] = *answer;
      });
    }
    for (auto& t : callers) t.join();
  }
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_NE(got[i], nullptr) << i;
    EXPECT_EQ(got[i], got[0]) << i;
    EXPECT_EQ(answers[i], std::vector<std::uint8_t>{0}) << i;
  }
  EXPECT_NE(got[0], sessions_);  // another key, another session
}

TEST_F(FragmentStage, BatchesFollowTheServersSettingWithinTheTransportsLimit) {
  // All 2,500 addresses fit under the limit of 65,536, so the setting of 100,000 takes a single
  // query.
  run_batch_table(1, 65536);
}

TEST_F(QuicFragmentStage, BatchesFollowTheServersSettingWithinTheTransportsLimit) {
  // With 1,365 addresses per query, 2,500 take two: one full batch and one of 1,135.
  run_batch_table(2, 1365);
  EXPECT_TRUE(remote_.server().calls(kQuery).empty());  // nothing went over gRPC
}

TEST_F(FragmentStage, SlowDownPutsTheBatchBackAndRetriesAfterTheBackOff) {
  std::vector<Address> all;
  for (std::uint32_t i = 0; i < 10; ++i) all.push_back(address_of(i));
  // UNAVAILABLE is taken as a request to slow down, not as a failure: the batch is queried again
  // after the first wait, and the caller sees only the good answer.
  remote_.fail_next("Query", grpc::StatusCode::UNAVAILABLE, "busy");
  auto once = query_existing_fragments(std::nullopt, all, sessions_);
  ASSERT_TRUE(once) << once.error().to_string();
  EXPECT_EQ(once->to_upload.size(), 10u);
  ASSERT_EQ(clock_.sleeps().size(), 1u);
  EXPECT_EQ(clock_.sleeps()[0], std::chrono::milliseconds(100));

  // Every round answered SlowDown: 11 rounds, 10 waits, then the stage gives up.
  const std::size_t before = remote_.server().calls(kQuery).size();
  // Eleven failures cover every round the stage makes. One fewer would let the last round succeed.
  remote_.fail_next("Query", grpc::StatusCode::UNAVAILABLE, "busy", 11);
  auto never = query_existing_fragments(std::nullopt, all, sessions_);
  ASSERT_FALSE(never);
  EXPECT_NE(never.error().to_string().find("Failed to query server for existing fragments"),
            std::string::npos);
  EXPECT_EQ(remote_.server().calls(kQuery).size() - before, 11u);
  const auto sleeps = clock_.sleeps();
  // One wait from the first call and ten from the second, as no wait follows the last round. The
  // back-off starts again at 100 ms for a new call, and doubling gives 800 at its fourth wait; the
  // tenth would be 51,200 uncapped, but is held at 10,000.
  ASSERT_EQ(sleeps.size(), 11u);
  EXPECT_EQ(sleeps[1], std::chrono::milliseconds(100));
  EXPECT_EQ(sleeps[4], std::chrono::milliseconds(800));
  EXPECT_EQ(sleeps[10], std::chrono::milliseconds(10000));
}

TEST_F(FragmentStage, AShortAnswerOrAFailedTaskFailsTheQuery) {
  std::vector<Address> all;
  for (std::uint32_t i = 0; i < 500; ++i) all.push_back(address_of(i));
  // Drops one byte of the answer. The 500 addresses go in one batch, so the stage must notice 499
  // results for 500 questions instead of matching them up wrongly.
  remote_.set_query_rewrite([](std::vector<std::uint8_t> v) {
    v.pop_back();
    return v;
  });
  auto short_answer = query_existing_fragments(std::nullopt, all, sessions_);
  ASSERT_FALSE(short_answer);
  EXPECT_NE(short_answer.error().to_string().find(
                "query: Server returned query payload of wrong size, expected 500 got 499"),
            std::string::npos)
      << short_answer.error().to_string();
  remote_.set_query_rewrite({});

  // Starts from the seams already in place, so the manual clock and zero jitter stay while the
  // hook is added.
  auto seams = fragment_stage_seams();
  // An exception thrown inside a task must come back as an error of the query, not escape on the
  // pool's thread.
  seams.task_hook = [] { throw std::runtime_error("boom"); };
  set_fragment_stage_seams(seams);
  auto thrown = query_existing_fragments(std::nullopt, all, sessions_);
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().to_string().find("query task panicked"), std::string::npos)
      << thrown.error().to_string();

  // Only one call is set to fail, so a retry would succeed; the failed result shows that a denied
  // query isn't tried again.
  remote_.fail_next("Query", grpc::StatusCode::PERMISSION_DENIED, "no");
  seams.task_hook = {};
  set_fragment_stage_seams(seams);
  auto denied = query_existing_fragments(std::nullopt, all, sessions_);
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().to_string().find("querying server for existing fragments"),
            std::string::npos)
      << denied.error().to_string();
}

TEST_F(FragmentStage, UploadSendsCopiesFirstSkipsZeroHashesAndReportsTheFirstFailure) {
  std::vector<Address> upload;
  for (int i = 0; i < 20; ++i) upload.push_back(local("fragment number " + std::to_string(i)));
  es::Context other;
  other.bytes.fill(5);
  const Address copied = local("copied fragment", other);
  // The server holds the same hash under the empty context, which gives it a source to copy from
  // when the fragment is wanted under the other context.
  hold(Address{copied.hash, {}});
  auto counters = std::make_shared<PushProgressCounters>();
  upload.push_back(Address{});  // zero hash: counted, never sent
  test::LogRecords logs;
  ASSERT_TRUE(upload_fragments(upload, {copied}, repository_, sessions_, counters));
  // The total is 20 fragments, one zero hash and one copy, 22 in all. Completed and the server's
  // writes stop at 21, since the zero hash is never sent.
  EXPECT_EQ(counters->total.load(), 22u);
  EXPECT_EQ(counters->completed.load(), 21u);
  EXPECT_EQ(logs.with("Pushed 22 fragments").size(), 1u);
  const auto writes = remote_.writes();
  ASSERT_EQ(writes.size(), 21u);
  EXPECT_EQ(std::count_if(writes.begin(), writes.end(),
                          [](const auto& w) { return w.kind == LoopbackRemote::Write::Copy; }),
            1);
  EXPECT_TRUE(remote_.holds(partition(), copied));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(remote_.holds(partition(), upload[i]));

  remote_.clear_writes();
  // Two of the ten puts are refused, yet the upload returns a single error that names the failed
  // step.
  remote_.fail_next("Put", grpc::StatusCode::DATA_LOSS, "refused", 2);
  std::vector<Address> more;
  for (int i = 0; i < 10; ++i) more.push_back(local("second round " + std::to_string(i)));
  auto failed =
      upload_fragments(more, {}, repository_, sessions_, std::make_shared<PushProgressCounters>());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("putting fragment to remote"), std::string::npos)
      << failed.error().to_string();
}

// The upload's task set holds at most 10,000 tasks: with every task held at its start, the
// hand-out stops at the bound (the tasks waiting for or on the upload's pool). Released, the
// tasks fail, which fails the upload with nothing sent.
TEST_F(FragmentStage, UploadHoldsAtMostTenThousandTasks) {
  std::vector<Address> upload;
  // These addresses have no content in the local store. That doesn't matter here, because the hook
  // throws before a task gets as far as loading one.
  for (std::uint32_t i = 0; i < 10050; ++i) upload.push_back(address_of(i));
  const rt::PoolHandle pool = fragment_upload_pool();
  // Held tasks count as running and those still without a thread as queued, so the sum is the
  // number handed out and not finished, whatever the pool's thread count.
  auto in_pool = [&] {
    const rt::PoolCounters c = pool.counters();
    return c.tasks_queued + c.tasks_running;
  };
  // Differences from this value are compared, so tasks already in the pool don't disturb the
  // count.
  const std::size_t before = in_pool();
  std::atomic<bool> open{false};
  FragmentStageSeams seams = fragment_stage_seams();
  seams.task_hook = [&] {
    // Blocks while the flag is false. A task that starts after the release sees true and goes
    // straight on to the throw.
    open.wait(false);
    throw std::runtime_error("released");
  };
  set_fragment_stage_seams(seams);
  PushResult<void> sent;
  // The upload blocks once the bound is reached, so it runs on a thread of its own while this one
  // watches the pool. Its result is read only after the join.
  std::thread caller([&] {
    sent = upload_fragments(upload, {}, repository_, sessions_,
                            std::make_shared<PushProgressCounters>());
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline turns a hand-out that stalls early into a wrong count below instead of an endless
  // wait.
  while (in_pool() - before < 10000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a spawn past the bound shows
  // A plain expectation, so that the test goes on to the release and the join: returning here
  // would destroy a joinable thread, which ends the process, with tasks still waiting on open.
  EXPECT_EQ(in_pool() - before, 10000u);
  open = true;
  open.notify_all();
  caller.join();
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().to_string().find("fragment task panicked"), std::string::npos)
      << sent.error().to_string();
  EXPECT_TRUE(remote_.writes().empty());
}

// Loaded payloads stay within the upload's budget: with room for one fragment and not two, no
// two tasks hold a payload at once though the pool has threads for all eight; with room for
// two, two do (the share is the fragment's stored size, not the whole budget). All are sent.
TEST_F(FragmentStage, UploadKeepsLoadedPayloadsWithinTheBudget) {
  std::atomic<int> live{0};
  std::atomic<int> most{0};
  FragmentStageSeams seams = fragment_stage_seams();
  seams.task_hook = [&] {
    const int now = ++live;
    // Raises the maximum to now unless another task has already stored a higher value; a failed
    // exchange reloads seen, and the loop ends as soon as seen is at least now.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Keeps the payload held long enough for other tasks to overlap if the budget lets them.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --live;
  };
  for (const bool room_for_two : {false, true}) {
    SCOPED_TRACE(room_for_two ? "room for two" : "room for one");
    std::vector<Address> upload;
    std::size_t smallest = SIZE_MAX;
    std::size_t largest = 0;
    for (int i = 0; i < 8; ++i) {
      // The round's word is part of the text, so the second round has new addresses and doesn't
      // reuse fragments sent in the first.
      upload.push_back(local(std::string("a fragment of the budget round ") +
                             (room_for_two ? "two" : "one") + ", number " + std::to_string(i)));
      auto entry = repository_->immutable_store->metadata(partition(), upload.back());
      ASSERT_TRUE(entry) << entry.error().to_string();
      smallest = std::min<std::size_t>(smallest, entry->data.size_payload);
      largest = std::max<std::size_t>(largest, entry->data.size_payload);
    }
    // Needed for the smaller budget to admit every single fragment. With a smallest size of 40
    // that budget is 79: one fragment of up to 79 fits, two need at least 80.
    ASSERT_LT(largest, 2 * smallest);
    most = 0;
    remote_.clear_writes();
    // Twice the largest size admits any pair. If all are 40, a budget of 80 takes two at once, and
    // a third has to wait until one is released.
    seams.payload_budget = room_for_two ? 2 * largest : 2 * smallest - 1;
    set_fragment_stage_seams(seams);
    auto sent = upload_fragments(upload, {}, repository_, sessions_,
                                 std::make_shared<PushProgressCounters>());
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_EQ(most.load(), room_for_two ? 2 : 1);
    EXPECT_EQ(remote_.writes().size(), upload.size());
  }
}

TEST_F(FragmentStage, ADryRunQueriesAndReportsButSendsNothing) {
  std::vector<Address> addresses;
  for (int i = 0; i < 5; ++i) addresses.push_back(local("dry " + std::to_string(i)));
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  auto context = std::make_shared<ExecutionContext>();
  // Takes a lock because events may come from the upload's tasks as well as from the calling
  // thread.
  context->emit = [&](std::string_view name, std::string_view payload) {
    std::lock_guard g(mu);
    events.emplace_back(name, payload);
  };
  auto done = with_execution_context(context, [&] {
    // The last argument makes it a dry run: the server is still queried, but the upload is left
    // out.
    return push_revision_fragments(std::nullopt, addresses, repository_, sessions_, true);
  });
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(remote_.writes().empty());
  // Must hold before the access to the last but one event, whose index would otherwise wrap around
  // on an empty list.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (std::pair<std::string, std::string>{
                                "branchPushFragmentBegin", R"({"fragments":5,"bytesTotal":0})"}));
  // The begin event names the 5 fragments to send, while progress and end report zeros, since a
  // dry run completes none.
  EXPECT_EQ(events[events.size() - 2],
            (std::pair<std::string, std::string>{
                "branchPushFragmentProgress",
                R"({"complete":0,"count":0,"bytesTransferred":0,"bytesTotal":0})"}));
  EXPECT_EQ(events.back(),
            (std::pair<std::string, std::string>{"branchPushFragmentEnd",
                                                 R"({"fragments":0,"bytesTransferred":0})"}));

  events.clear();
  done = with_execution_context(context, [&] {
    return push_revision_fragments(std::nullopt, addresses, repository_, sessions_, false);
  });
  ASSERT_TRUE(done) << done.error().to_string();
  // The dry run left the server unchanged, so the same five addresses are all still missing and
  // all are sent.
  EXPECT_EQ(remote_.writes().size(), 5u);
  EXPECT_EQ(events.back().first, "branchPushFragmentEnd");
  EXPECT_NE(events.back().second.find("\"fragments\":5"), std::string::npos);
}

}  // namespace
}  // namespace vorn::revision
