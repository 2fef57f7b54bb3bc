#include "vorn-transport/credentials_holder.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace vt = vorn::transport;

TEST(CredentialsHolder, AdoptReplacesOnlyRealChanges) {
  vt::test::LogCapture logs;
  auto holder = vt::CredentialsHolder::create("a", "b");
  auto before = holder->snapshot();
  holder->adopt("", "");
  holder->adopt("a", "b");
  EXPECT_FALSE(before.watcher.changed());
  EXPECT_EQ(logs.count("Adopting the credentials supplied for this call"), 0u);
  holder->adopt("a", "c");
  EXPECT_EQ(logs.count("Adopting the credentials supplied for this call"), 1u);
  EXPECT_TRUE(before.watcher.changed());
  EXPECT_FALSE(before.watcher.changed());
  auto after = holder->snapshot();
  EXPECT_EQ(after.first, "a");
  EXPECT_EQ(after.second, "c");
  EXPECT_FALSE(after.watcher.changed());
}

TEST(CredentialsHolder, SuppliedWhenEitherTextIsSet) {
  EXPECT_FALSE(vt::CredentialsHolder::create()->supplied());
  EXPECT_TRUE(vt::CredentialsHolder::create("", "x")->supplied());
  EXPECT_TRUE(vt::CredentialsHolder::create("x", "")->supplied());
}
