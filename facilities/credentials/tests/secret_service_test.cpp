#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include <filesystem>

#include "facilities/credentials/secret_store.hpp"
#include "facilities/process/run.hpp"
#include "testing/temp_dir.hpp"

namespace facilities::credentials {
namespace {

namespace fp = facilities::process;

TEST(SecretServiceChild, RoundTripThroughTheKeyring) {
  if (!std::getenv("QM_SECRET_CHILD")) GTEST_SKIP() << "runs inside a session of its own";
  auto store = secret_service_store();
  auto entry = store->entry({"qm-test-key", "org.vorn", "identity"});
  ASSERT_TRUE(entry) << entry.error();
  auto missing = (*entry)->read();
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
  std::vector<std::uint8_t> secret = {'k', 0, 'e', 0xff, 'y'};
  ASSERT_TRUE((*entry)->write(secret));
  auto back = (*entry)->read();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, secret);
  // The keyring's own tool finds it under the same attributes; a second write replaces it.
  ASSERT_TRUE((*entry)->write({'a', 'b', 'c'}));
  fp::Command lookup("secret-tool");
  lookup.arg("lookup").arg("target").arg("qm-test-key").arg("service").arg("org.vorn");
  lookup.arg("user").arg("identity");
  auto out = fp::run(lookup);
  ASSERT_TRUE(out && out->status.success());
  EXPECT_EQ(out->out, "abc");
}

TEST(SecretService, RoundTripInAGnomeKeyringOfItsOwn) {
  for (const char* tool :
       {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  // The keyring daemon keeps its keyrings below XDG_DATA_HOME: a folder of each run's own, so
  // a run never finds the entry an earlier run of this process wrote.
  testing_support::TempDir data("keyring-data");
  fp::Command cmd("/usr/bin/dbus-run-session");
  cmd.arg("--").arg("sh").arg("-c").arg(
      "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 && exec "
      "\"$0\" --gtest_filter=SecretServiceChild.RoundTripThroughTheKeyring");
  cmd.arg(std::filesystem::read_symlink("/proc/self/exe").string());  // not sh's own
  cmd.set_env("QM_SECRET_CHILD", "1");
  cmd.set_env("XDG_DATA_HOME", data.path().string());
  auto out = fp::run(cmd);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->status.success()) << out->out << out->err;
  EXPECT_NE(out->out.find("[  PASSED  ] 1 test"), std::string::npos) << out->out;
}

TEST(SecretService, WithoutASessionBusNoEntryIsMade) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  auto entry = secret_service_store()->entry({"t", "org.vorn", "identity"});
  ASSERT_FALSE(entry);
  EXPECT_FALSE(entry.error().empty());
}

}  // namespace
}  // namespace facilities::credentials
