#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "facilities/text/hex.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn/branch_push.hpp"
#include "vorn/revision_queries.hpp"
#include "working_copy_calls.hpp"

// How a call that only reads ends: what it fetched from the server into the local stores is
// flushed in the background, so it is there for the calls after it.
namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;
using vorn::testing::LoopbackRemote;

constexpr const char* kRepositoryId = "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c";

class ReadCallCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    test::install_remote_call_bodies();
    url_ = remote_.address() + "/team/project";
    test::create_repository(a_.path(), url_, kRepositoryId);
    test::create_repository(b_.path(), url_, kRepositoryId);
  }
  void TearDown() override {
    rev::wait_background_store_flushes();
    (void)transport::take_registered_connections();
  }

  // `offline`: the server is not asked at all.
  CallStatus info(const fs::path& tree, const std::string& revision, bool offline) {
    return test::in_call(
        tree, offline,
        [&] {
          VornRevisionInfoArgs args;
          args.revision = revision;
          return revision::info(std::move(args));
        },
        [offline](rev::ExecutionContext& ctx) { ctx.globals.offline = offline ? 1 : 0; });
  }

  LoopbackRemote remote_;
  std::string url_;
  testing_support::TempDir a_{"read-end-a"};
  testing_support::TempDir b_{"read-end-b"};
};

TEST_F(ReadCallCompletion, WhatAReadFetchedIsInTheLocalStoreAfterTheCall) {
  std::ofstream(a_.path() / "f.txt") << "pushed from a";
  test::stage_and_commit(a_.path(), "from a", {"f.txt"});
  const CallStatus pushed = test::in_call(a_.path(), false, [&] {
    return branch::push(VornBranchPushArgs{"", 0});
  });
  ASSERT_EQ(pushed.code, 0u) << pushed.message.value_or("");
  const std::string revision =
      facilities::text::hex_encode(test::current_head(a_.path()).revision.bytes);

  // The other working copy holds none of it: offline the revision is not there.
  ASSERT_NE(info(b_.path(), revision, true).code, 0u);
  // Read through the server once...
  const CallStatus fetched = info(b_.path(), revision, false);
  ASSERT_EQ(fetched.code, 0u) << fetched.message.value_or("");
  rev::wait_background_store_flushes();
  (void)transport::take_registered_connections();
  // ...and the stores, opened again from disk, have it without the server.
  const CallStatus offline = info(b_.path(), revision, true);
  EXPECT_EQ(offline.code, 0u) << offline.message.value_or("");
}

// Every call that opened its repository only to read ends with one background flush.
TEST_F(ReadCallCompletion, EachReadCallStartsOneBackgroundFlush) {
  std::ofstream(a_.path() / "f.txt") << "one";
  test::stage_and_commit(a_.path(), "one", {"f.txt"});
  const std::uint64_t before = rev::background_store_flushes_started();
  const CallStatus read = info(a_.path(), "", true);
  ASSERT_EQ(read.code, 0u) << read.message.value_or("");
  EXPECT_EQ(rev::background_store_flushes_started(), before + 1);
  // A read that fails after the repository opened ends the same way.
  EXPECT_NE(info(a_.path(), std::string(64, 'e'), true).code, 0u);
  EXPECT_EQ(rev::background_store_flushes_started(), before + 2);
}

}  // namespace
}  // namespace vorn
