#include "vorn-storage/remote_storage.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "storage_test_support.hpp"
#include "vorn-base/log.hpp"

namespace vorn::storage {
namespace {

using storage_fakes::FakeStorageService;
using Op = FakeStorageService::Op;
using error_set::Kind;

TEST(SessionCell, ConcurrentCallersShareOneStart) {
  auto service = std::make_shared<FakeStorageService>();
  auto cell = storage_fakes::fake_remote(service, storage_test::partition(1));
  std::vector<std::thread> threads;
  std::vector<std::uint32_t> ids(10);
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] { ids[i] = (*cell->get_session())->session_id; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(service->calls(Op::SessionStart), 1u);
  for (auto id : ids) EXPECT_EQ(id, ids[0]);
}

std::vector<std::string> g_logged;

TEST(SessionCell, AFailedStartIsRememberedUntilReset) {
  g_logged.clear();
  base::set_log_callback(
      [](std::uint32_t, std::string_view, std::string_view m, void*) { g_logged.emplace_back(m); },
      nullptr);
  auto service = std::make_shared<FakeStorageService>();
  auto cell = storage_fakes::fake_remote(service, storage_test::partition(1));
  service->fail_next(Op::SessionStart, Kind::NotAuthenticated);
  for (int i = 0; i < 3; ++i) {
    auto s = cell->get_session();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), Kind::NotAuthenticated);
  }
  EXPECT_EQ(service->calls(Op::SessionStart), 1u);
  base::set_log_callback(nullptr, nullptr);
  // The remembered failure was said once, with its cause.
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_NE(g_logged[0].find("Not authenticated"), std::string::npos) << g_logged[0];
  cell->reset_session();
  EXPECT_TRUE(cell->get_session().has_value());
  EXPECT_EQ(service->calls(Op::SessionStart), 2u);
}

TEST(Connection, OneSessionPerClientAndNoneRegisteredWhenOneFails) {
  auto a = std::make_shared<FakeStorageService>();
  auto b = std::make_shared<FakeStorageService>();
  auto connection =
      std::make_shared<Connection>(std::vector<std::shared_ptr<StorageEndpoint>>{a, b});
  const SessionKey key{storage_test::partition(2), "storage"};
  auto session = connection->open_session(key);
  ASSERT_TRUE(session.has_value());
  ASSERT_EQ((*session)->endpoints().size(), 2u);
  EXPECT_EQ((*session)->endpoints()[0]->endpoint, a);
  EXPECT_EQ((*session)->endpoints()[1]->endpoint, b);
  // Picked in turn from the first.
  EXPECT_EQ((*session)->pick()->endpoint, a);
  EXPECT_EQ((*session)->pick()->endpoint, b);
  EXPECT_EQ((*session)->pick()->endpoint, a);
  // Still in use: the registered session is reused.
  auto again = connection->open_session(key);
  EXPECT_EQ(*again, *session);
  EXPECT_EQ(a->calls(Op::SessionStart), 1u);

  b->fail_next(Op::SessionStart, Kind::Maintenance);
  const SessionKey other{storage_test::partition(3), "storage"};
  auto failed = connection->open_session(other);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), Kind::Maintenance);
  EXPECT_EQ(connection->registered_sessions(), 1u);
  // The sibling that did start is ended rather than left open on the server.
  EXPECT_EQ(a->calls(Op::SessionEnd), 1u);
  EXPECT_EQ(a->open_sessions(), 1u);
}

// Users wait for the start-up's decision; a failed start-up closes the connection (its
// sessions dropped, the builder's teardown run once) and every later wait gets the error.
TEST(Connection, AwaitReadyWaitsForTheDecisionAndClosesOnFailure) {
  struct Case {
    std::optional<Kind> failure;  // none: the start-up succeeds
    std::string text;
  };
  const std::vector<Case> cases = {{std::nullopt, ""},
                                   {Kind::NotAuthenticated, ""},
                                   {Kind::Internal, "storage client start failed"}};
  for (const auto& c : cases) {
    auto service = std::make_shared<FakeStorageService>();
    auto readiness = std::make_shared<ConnectionReadiness>();
    auto connection = std::make_shared<Connection>(
        std::vector<std::shared_ptr<StorageEndpoint>>{service}, readiness);
    int teardowns = 0;
    connection->set_close_hook([&] { ++teardowns; });
    ASSERT_TRUE(connection->open_session({storage_test::partition(3), "storage"}).has_value());
    std::expected<void, TransportError> seen;
    std::thread waiter([&] { seen = await_connection_ready(*connection); });
    if (c.failure) {
      EXPECT_TRUE(readiness->set_failed(make_transport_error(*c.failure, c.text)));
    } else {
      EXPECT_TRUE(readiness->set_ready());
    }
    waiter.join();
    EXPECT_FALSE(readiness->set_ready());  // the first decision holds
    if (!c.failure) {
      EXPECT_TRUE(seen.has_value());
      EXPECT_FALSE(connection->closed());
      EXPECT_EQ(connection->registered_sessions(), 1u);
      continue;
    }
    ASSERT_FALSE(seen.has_value());
    EXPECT_EQ(seen.error().kind(), *c.failure);
    if (!c.text.empty()) {
      EXPECT_NE(seen.error().to_string().find(c.text), std::string::npos);
    }
    EXPECT_TRUE(connection->closed());
    EXPECT_EQ(connection->registered_sessions(), 0u);
    auto again = await_connection_ready(*connection);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), *c.failure);
    EXPECT_EQ(teardowns, 1);
  }
}

TEST(SessionCell, ResetOfAnOpenCellClearsTheTableAndKeepsTheSession) {
  auto service = std::make_shared<FakeStorageService>();
  auto connection =
      std::make_shared<Connection>(std::vector<std::shared_ptr<StorageEndpoint>>{service});
  auto session = connection->open_session({storage_test::partition(4), "storage"});
  auto cell = SessionCell::open((*session)->pick());
  const auto id = (*cell->get_session())->session_id;
  cell->reset_session();
  EXPECT_EQ(connection->registered_sessions(), 0u);
  EXPECT_EQ((*cell->get_session())->session_id, id);
}

}  // namespace
}  // namespace vorn::storage

namespace vorn::storage {
namespace {

// Starts of one key racing each other end up sharing one session; the losers' endpoint
// sessions are ended.
TEST(Connection, RacingStartsOfOneKeyShareOneSession) {
  auto service = std::make_shared<FakeStorageService>();
  auto connection =
      std::make_shared<Connection>(std::vector<std::shared_ptr<StorageEndpoint>>{service});
  const SessionKey key{storage_test::partition(5), "storage"};
  std::vector<std::shared_ptr<StorageSession>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { got[i] = *connection->open_session(key); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  const auto starts = service->calls(Op::SessionStart);
  EXPECT_EQ(service->calls(Op::SessionEnd), starts - 1);
  EXPECT_EQ(service->open_sessions(), 1u);
}

// The session table keeps sessions open: an insert replaces (releasing the old session),
// remove and clear drop entries.
TEST(Connection, SessionTablePutReplaceRemoveClear) {
  auto service = std::make_shared<FakeStorageService>();
  auto connection =
      std::make_shared<Connection>(std::vector<std::shared_ptr<StorageEndpoint>>{service});
  const SessionKey one{storage_test::partition(1), "main"};
  const SessionKey two{storage_test::partition(2), "main"};
  auto first = *connection->open_session(one);
  std::weak_ptr<StorageSession> watch = first;
  connection->session_table_insert(one, first);
  EXPECT_EQ(connection->registered_sessions(), 1u);
  first.reset();
  EXPECT_FALSE(watch.expired());  // the table holds it
  connection->session_table_insert(one, *connection->open_session(two));
  EXPECT_TRUE(watch.expired());
  // Dropped everywhere: the next start of the key starts anew.
  EXPECT_NE(*connection->open_session(one), connection->session(two));
  connection->session_table_remove(one);
  EXPECT_FALSE(connection->session(one));
  EXPECT_EQ(connection->registered_sessions(), 1u);
  connection->clear_sessions();
  EXPECT_EQ(connection->registered_sessions(), 0u);
}

}  // namespace
}  // namespace vorn::storage

namespace vorn::storage {
namespace {

void wait_for_open_sessions(const FakeStorageService& service, std::size_t n) {
  while (service.open_sessions() != n) std::this_thread::yield();
}

// An endpoint session ends on the server once its last holder lets it go, whoever that was
// (the session table, a cell, a caller); holding only its endpoint keeps nothing open, and a
// failing end changes nothing for anyone.
TEST(Connection, TheLastHolderOfAnEndpointSessionEndsIt) {
  auto service = std::make_shared<FakeStorageService>();
  auto connection =
      std::make_shared<Connection>(std::vector<std::shared_ptr<StorageEndpoint>>{service});
  const SessionKey key{storage_test::partition(6), "sync"};
  auto picked = (*connection->open_session(key))->pick();
  std::shared_ptr<StorageEndpoint> endpoint = picked->endpoint;
  EXPECT_EQ(picked->name, "sync");
  connection->clear_sessions();
  EXPECT_EQ(service->calls(Op::SessionEnd), 0u);  // still held here
  picked.reset();
  wait_for_open_sessions(*service, 0);
  EXPECT_EQ(service->calls(Op::SessionEnd), 1u);

  service->fail_next(Op::SessionEnd, Kind::Disconnected);
  auto cell = SessionCell::pending(connection_session_starter(connection, key));
  ASSERT_TRUE(cell->get_session());
  connection->clear_sessions();
  cell.reset();
  while (service->calls(Op::SessionEnd) != 2) std::this_thread::yield();
  // A later start of the key is unaffected.
  EXPECT_TRUE(connection->open_session(key));
  EXPECT_EQ(service->calls(Op::SessionStart), 3u);
}

// The access check answers for the remote's own repository at once, remembers accessible
// repositories and, after a disconnected or overloaded probe, unavailable ones (until a
// session for them opens); other refusals are probed again; a probe leaves no session.
TEST(Connection, RepositoryStorageAccessCheck) {
  auto service = std::make_shared<FakeStorageService>();
  auto connection =
      std::make_shared<Connection>(std::vector<std::shared_ptr<StorageEndpoint>>{service});
  const Partition own = storage_test::partition(1);
  auto remote = SessionCell::pending(connection_session_starter(connection, {own, "storage"}));
  ASSERT_TRUE(remote->get_session());
  const auto starts = [&] { return service->calls(Op::SessionStart); };
  EXPECT_TRUE(has_repository_storage_access(*remote, own));
  EXPECT_EQ(starts(), 1u);

  struct Case {
    std::uint8_t repository;
    std::optional<Kind> refusal;
    bool answer;
    std::uint64_t starts_after_second_check;  // 1: remembered, 2: probed again
  } cases[] = {{2, std::nullopt, true, 1},
               {3, Kind::SlowDown, false, 1},
               {4, Kind::Disconnected, false, 1},
               {5, Kind::NotAuthorized, false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.repository));
    const Partition id = storage_test::partition(c.repository);
    if (c.refusal) service->fail_next(Op::SessionStart, *c.refusal);
    const auto before = starts();
    EXPECT_EQ(has_repository_storage_access(*remote, id), c.answer);
    EXPECT_EQ(starts(), before + 1);
    EXPECT_FALSE(connection->session({id, "storage"}));
    if (c.starts_after_second_check == 2) service->fail_next(Op::SessionStart, *c.refusal);
    EXPECT_EQ(has_repository_storage_access(*remote, id), c.answer);
    EXPECT_EQ(starts(), before + c.starts_after_second_check);
  }
  // A session that opens for an unavailable repository makes it accessible again.
  const Partition slow = storage_test::partition(3);
  ASSERT_TRUE(connection->open_session({slow, "other"}));
  const auto before = starts();
  EXPECT_TRUE(has_repository_storage_access(*remote, slow));
  EXPECT_EQ(starts(), before);

  // A remote whose own start fails answers false without probing.
  auto refused = std::make_shared<FakeStorageService>();
  auto cell = storage_fakes::fake_remote(refused, own);
  refused->fail_next(Op::SessionStart, Kind::NotAuthenticated);
  EXPECT_FALSE(has_repository_storage_access(*cell, storage_test::partition(2)));
  EXPECT_EQ(refused->calls(Op::SessionStart), 1u);
}

}  // namespace
}  // namespace vorn::storage

namespace vorn::storage {
namespace {

// Sessions started for one call leave the table when the last hold on their key goes: each
// endpoint session ends on the server once, a picked one only when its holder (a read in
// flight) lets it go, and the next start of the key starts anew. Another hold of the same key
// keeps them; a reset under a hold still makes the next use start a fresh session.
// Sessions started for one call leave the table when the last hold on their key goes: each
// endpoint session ends on the server once, a picked one only when its holder (a read in
// flight) lets it go, and the next start of the key starts anew. Another hold of the same key
// keeps them; a reset under a hold still makes the next use start a fresh session.
TEST(Connection, TheLastHoldOfAKeyTakesItsSessionsOutOfTheTable) {
  auto a = std::make_shared<FakeStorageService>();
  auto b = std::make_shared<FakeStorageService>();
  auto connection =
      std::make_shared<Connection>(std::vector<std::shared_ptr<StorageEndpoint>>{a, b});
  const auto open = [&] { return a->open_sessions() + b->open_sessions(); };
  const auto ends = [&] { return a->calls(Op::SessionEnd) + b->calls(Op::SessionEnd); };
  const auto starts = [&] { return a->calls(Op::SessionStart) + b->calls(Op::SessionStart); };
  const auto wait_for_open = [&](std::size_t n) {
    while (open() != n) std::this_thread::yield();
  };
  const SessionKey key{storage_test::partition(7), "call-1"};
  const SessionKey shared{storage_test::partition(7), ""};
  ASSERT_TRUE(connection->open_session(shared));  // never held: it stays

  auto first = connection->hold_sessions(key);
  auto second = connection->hold_sessions(key);
  ASSERT_TRUE(first && second);
  auto reading = (*connection->open_session(key))->pick();
  EXPECT_EQ(connection->registered_sessions(), 2u);
  first.reset();
  EXPECT_TRUE(connection->session(key));  // the other hold keeps them
  EXPECT_EQ(ends(), 0u);
  second.reset();
  ASSERT_FALSE(connection->session(key));
  EXPECT_EQ(connection->registered_sessions(), 1u);
  wait_for_open(3);  // the shared pair and the one being read
  EXPECT_EQ(ends(), 1u);
  EXPECT_EQ(a->open_sessions(), 2u);
  reading.reset();
  wait_for_open(2);
  EXPECT_EQ(ends(), 2u);
  // Nothing of the key is left: its next start starts anew.
  ASSERT_TRUE(connection->open_session(key));
  EXPECT_EQ(starts(), 6u);
  connection->session_table_remove(key);
  wait_for_open(2);

  // A reset while held: the next use starts fresh, and the hold's end still takes that out.
  auto held = connection->hold_sessions(key);
  const auto id = (*connection->open_session(key))->pick()->session_id;
  connection->clear_sessions();
  wait_for_open(0);
  EXPECT_NE((*connection->open_session(key))->pick()->session_id, id);
  EXPECT_EQ(connection->registered_sessions(), 1u);
  held.reset();
  EXPECT_EQ(connection->registered_sessions(), 0u);
  wait_for_open(0);
  // Every endpoint session started was ended exactly once.
  EXPECT_EQ(starts(), 10u);
  EXPECT_EQ(ends(), 10u);
}

}  // namespace
}  // namespace vorn::storage
