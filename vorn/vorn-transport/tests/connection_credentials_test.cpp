/*
 * Checks through a snapshot's watcher when adopting credentials counts as a change, and when a
 * holder counts as supplied.
 */
#include "vorn-transport/connection_credentials.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace vt = vorn::transport;

TEST(ConnectionCredentials, AdoptReplacesOnlyRealChanges) {
  vt::test::LogCapture logs;
  auto holder = vt::ConnectionCredentials::create("a", "b");
  auto before = holder->snapshot();
  // Neither empty texts nor the pair already held may disturb a watcher or write the log line.
  holder->adopt("", "");
  holder->adopt("a", "b");
  EXPECT_FALSE(before.watcher.changed());
  EXPECT_EQ(logs.count("Adopting the credentials supplied for this call"), 0u);
  holder->adopt("a", "c");
  EXPECT_EQ(logs.count("Adopting the credentials supplied for this call"), 1u);
  EXPECT_TRUE(before.watcher.changed());
  // The check above used up the change, so the same watcher reports none now.
  EXPECT_FALSE(before.watcher.changed());
  auto after = holder->snapshot();
  EXPECT_EQ(after.identity_token, "a");
  EXPECT_EQ(after.access_token, "c");
  EXPECT_FALSE(after.watcher.changed());
}

TEST(ConnectionCredentials, SuppliedWhenEitherTextIsSet) {
  EXPECT_FALSE(vt::ConnectionCredentials::create()->supplied());
  // One text is enough, whichever of the two it is.
  EXPECT_TRUE(vt::ConnectionCredentials::create("", "x")->supplied());
  EXPECT_TRUE(vt::ConnectionCredentials::create("x", "")->supplied());
}
