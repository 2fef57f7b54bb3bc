#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "facilities/text/hex.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn/branch_push.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/call_table.hpp"
#include "vorn/revision_queries.hpp"
#include "working_copy_calls.hpp"

// The storage sessions that read calls leave on their connection: each call's connect starts
// a set for the call, which must go with the call, not pile up one set a call on the shared
// connection (and on the server) for as long as it lives.
namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;
using vorn::testing::LoopbackRemote;

constexpr const char* kRepositoryId = "6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d";

class ReadCallSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    test::install_remote_call_bodies();
    url_ = remote_.address() + "/team/project";
    test::create_repository(tree_.path(), url_, kRepositoryId);
  }
  void TearDown() override {
    rev::wait_background_store_flushes();
    (void)transport::take_registered_connections();
  }

  // One read through the call layer the application uses: a call of its own, with a
  // correlation text of its own.
  std::uint32_t read(CallRequest request) {
    VornCallGlobals globals;
    globals.repository_path = tree_.path().string();
    globals.working_directory = tree_.path().string();
    return run_in_process({}, std::move(globals), std::move(request));
  }

  // The entries of the session tables of the connections the calls used (they leave the
  // registry); none when there is no connection.
  std::optional<std::size_t> registered_sessions() {
    auto taken = transport::take_registered_connections();
    if (!taken || taken->empty()) return std::nullopt;
    std::size_t n = 0;
    for (const auto& [key, connection] : *taken)
      if (auto storage = connection->storage_client()) n += storage->registered_sessions();
    return n;
  }

  LoopbackRemote remote_;
  std::string url_;
  testing_support::TempDir tree_{"read-sessions"};
};

TEST_F(ReadCallSessions, ManyReadCallsLeaveABoundedNumberOfSessions) {
  std::ofstream(tree_.path() / "f.txt") << "one";
  test::stage_and_commit(tree_.path(), "one", {"f.txt"});
  const CallStatus pushed = test::in_call(tree_.path(), false, [&] {
    return branch::push(VornBranchPushArgs{"", 0});
  });
  ASSERT_EQ(pushed.code, 0u) << pushed.message.value_or("");
  const std::string revision =
      facilities::text::hex_encode(test::current_head(tree_.path()).revision.bytes);

  VornRevisionHistoryArgs history;
  history.length = 50;
  VornRevisionInfoArgs info;
  info.revision = revision;
  VornRevisionDiffArgs diff;
  diff.revision_source = revision;
  const std::pair<const char*, CallRequest> reads[] = {
      {"history", history}, {"info", info}, {"diff", diff}};
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& [name, request] : reads) ASSERT_EQ(read(request), 0u) << name;
  }
  rev::wait_background_store_flushes();
  // At most the shared session of the repository's reads and a call's own set whose connect
  // task is still letting go of it: 60 calls once left 60 sets behind.
  const auto sessions = registered_sessions();
  ASSERT_TRUE(sessions.has_value());
  EXPECT_LE(*sessions, 3u);
}

}  // namespace
}  // namespace vorn
