/*
 * Drives push_fragment against an in-memory repository and a fake storage service, then checks the
 * service's call counts, the progress counters and the remote mark on the local fragment. The
 * setup helper writes one fragment, connects the fake and opens the session to push through.
 * Failures are scripted with fail_next before the push, and a ManualClock records the waits
 * between tries so that the backoff can be read back.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "facilities/runtime/clock.hpp"
#include "log_records.hpp"
#include "state_remote.hpp"
#include "state_repository.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/branch/push/push_fragment.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/immutable/remote_session.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace rt = facilities::runtime;
using Op = storage_fakes::FakeStorageService::Op;
using namespace std::chrono_literals;

struct Pushed {
  std::shared_ptr<Repository> repository;
  std::shared_ptr<storage_fakes::FakeStorageService> service;
  Address address;
  std::size_t payload_size = 0;
  std::shared_ptr<const storage::EndpointSession> session;
};

// Order matters here: the session is opened from the repository, so the fake remote must be
// connected first. Writing the content puts nothing on the service, which is why a plain upload
// later counts exactly one put.
Pushed setup() {
  Pushed p;
  p.repository = test::memory_repository();
  p.service = test::connect_fake_remote(*p.repository);
  std::string content(5000, 'q');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  auto address = write_immutable_content(
      *p.repository,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()),
                                    content.size()),
      0x100);
  EXPECT_TRUE(address.has_value());
  p.address = *address;
  auto stored = p.repository->immutable_store->get(p.repository->partition(), p.address);
  // The size comes from the stored payload, not from the 5000 bytes of content, because the
  // progress counters are compared with what is stored.
  p.payload_size = stored->payload->size();
  auto session = open_immutable_remote_session("push", *p.repository);
  EXPECT_TRUE(session.has_value());
  p.session = *session;
  return p;
}

// Reads the flag from the local store, not from the service. Metadata that can't be read also
// gives false.
bool marked_remote(const Pushed& p) {
  auto m = p.repository->immutable_store->metadata(p.repository->partition(), p.address);
  return m && (m->data.flags & storage::kFlagRemote) != 0;
}

TEST(PushFragment, UploadTable) {
  struct Case {
    const char* name;
    bool try_copy;
    Op fail_op;
    es::Kind fail_kind;
    std::uint64_t fail_count;
    bool ok;
    std::uint64_t puts;
    std::uint64_t waits;
    const char* error;  // contained in the error's debug text
  };
  // Of these kinds only SlowDown is retried, with one wait before each new try: 2 failures make 3
  // puts and 2 waits. With 61 failures the first try and 60 retries are used up; a 62nd put would
  // succeed, so that row also pins the limit. A fail_count of 0 leaves fail_op and fail_kind
  // unused.
  const Case cases[] = {
      {"plain upload", false, Op::Copy, es::Kind::NotFound, 0, true, 1, 0, nullptr},
      {"copy refused", true, Op::Copy, es::Kind::NotSupported, 1, true, 1, 0, nullptr},
      {"slow down twice", false, Op::Put, es::Kind::SlowDown, 2, true, 3, 2, nullptr},
      {"slow down always", false, Op::Put, es::Kind::SlowDown, 61, false, 61, 60,
       "Failed to store fragments, remote error"},
      {"maintenance", false, Op::Put, es::Kind::Maintenance, 1, false, 1, 0,
       "Server is in maintenance mode"},
      {"not authorized", false, Op::Put, es::Kind::NotAuthorized, 1, false, 1, 0,
       "Failed to store fragments, remote error"},
  };
  for (const auto& c : cases) {
    test::LogRecords logs;
    // A fresh repository and service for each case, so call counts and the remote mark don't carry
    // over.
    Pushed p = setup();
    if (c.fail_count > 0) p.service->fail_next(c.fail_op, c.fail_kind, c.fail_count);
    rt::ManualClock clock;
    PushProgressCounters progress;
    auto pushed = push_fragment(*p.repository, p.session, p.address, c.try_copy, progress, clock);
    EXPECT_EQ(pushed.has_value(), c.ok) << c.name;
    EXPECT_EQ(p.service->calls(Op::Put), c.puts) << c.name;
    EXPECT_EQ(clock.sleep_count(), c.waits) << c.name;
    // The total is raised once, however many tries follow, and stays raised when the push fails.
    EXPECT_EQ(progress.bytes_total.load(), p.payload_size) << c.name;
    if (c.ok) {
      EXPECT_EQ(progress.completed.load(), 1u) << c.name;
      EXPECT_EQ(progress.bytes_transferred.load(), p.payload_size) << c.name;
      EXPECT_TRUE(p.service->entry(p.repository->partition(), p.address).has_value()) << c.name;
      EXPECT_TRUE(marked_remote(p)) << c.name;
      // The mark rewrites the header only: the payload is still served.
      auto still = p.repository->immutable_store->get(p.repository->partition(), p.address);
      ASSERT_TRUE(still.has_value() && still->payload) << c.name;
      EXPECT_EQ(still->payload->size(), p.payload_size);
    } else {
      EXPECT_EQ(progress.completed.load(), 0u) << c.name;
      EXPECT_FALSE(marked_remote(p)) << c.name;
      const std::string text = pushed.error().to_string() + " | " + pushed.error().debug_string();
      EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
      // Maintenance must come back under its own kind, while the other failures are checked for
      // the context added around the put.
      if (c.fail_kind != es::Kind::Maintenance) {
        EXPECT_NE(text.find("putting fragment to remote"), std::string::npos) << text;
      } else {
        EXPECT_EQ(pushed.error().kind(), es::Kind::Maintenance);
      }
    }
    // A refused copy is not an error to the caller, so a single log record is what tells of it.
    // Without a copy attempt there must be none.
    const auto refused = logs.with("refused (");
    if (c.try_copy) {
      ASSERT_EQ(refused.size(), 1u) << c.name;
      EXPECT_TRUE(refused[0].message.starts_with("Copy of " + es::address_to_text(p.address) +
                                                 " refused ("));
      EXPECT_TRUE(refused[0].message.ends_with("), uploading instead"));
    } else {
      EXPECT_TRUE(refused.empty()) << c.name;
    }
  }
}

TEST(PushFragment, BackoffWaitsDoubleFromFiftyToTenSeconds) {
  Pushed p = setup();
  p.service->fail_next(Op::Put, es::Kind::SlowDown, 61);
  rt::ManualClock clock;
  PushProgressCounters progress;
  ASSERT_FALSE(push_fragment(*p.repository, p.session, p.address, false, progress, clock));
  const auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size(), 60u);
  // The lower bound runs 50, 100, 200 and so on to 6400 ms, then stays at 10000 because 12800
  // exceeds the cap. Each wait may exceed its bound by up to 100 ms, hence a range instead of an
  // exact value.
  auto base = std::chrono::milliseconds(50);
  std::chrono::milliseconds floor_total{0};
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_GE(sleeps[i], base) << i;
    EXPECT_LE(sleeps[i], base + 100ms) << i;
    floor_total += base;
    base = std::min(base * 2, std::chrono::milliseconds(10000));
  }
  // Eight doubling waits sum to 12750 ms and the other 52 at the cap to 520000 ms.
  EXPECT_EQ(floor_total, 532750ms);
}

TEST(PushFragment, AcceptedCopySendsNothing) {
  Pushed p = setup();
  auto stored = p.repository->immutable_store->get(p.repository->partition(), p.address);
  // Places the fragment on the service beforehand, so that the copy is accepted.
  p.service->insert(p.repository->partition(), p.address, stored->header, *stored->payload);
  PushProgressCounters progress;
  rt::ManualClock clock;
  ASSERT_TRUE(push_fragment(*p.repository, p.session, p.address, true, progress, clock));
  EXPECT_EQ(p.service->calls(Op::Copy), 1u);
  EXPECT_EQ(p.service->calls(Op::Put), 0u);
  EXPECT_EQ(progress.completed.load(), 1u);
  // No payload travels, so both byte counters stay at zero, yet the fragment counts as completed
  // and gets the remote mark.
  EXPECT_EQ(progress.bytes_total.load(), 0u);
  EXPECT_EQ(progress.bytes_transferred.load(), 0u);
  EXPECT_TRUE(marked_remote(p));
}

TEST(PushFragment, MissingLocalFragmentSendsNothing) {
  Pushed p = setup();
  // This hash was never written to the store, so loading fails before a put is made. Both layers
  // of load context must show in the debug text.
  Address unknown;
  unknown.hash.bytes.fill(0x31);
  PushProgressCounters progress;
  auto pushed = push_fragment(*p.repository, p.session, unknown, false, progress);
  ASSERT_FALSE(pushed.has_value());
  const std::string text = pushed.error().debug_string();
  EXPECT_NE(text.find("loading raw fragment from store"), std::string::npos) << text;
  EXPECT_NE(text.find("loading fragment payload"), std::string::npos) << text;
  EXPECT_EQ(p.service->calls(Op::Put), 0u);
}

}  // namespace
}  // namespace vorn::revision
