#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "facilities/process/run.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-credential/encryption_key.hpp"

namespace vorn::credential::test {

// Runs /usr/bin/python3 -c `script` with `args`; its standard output.
inline std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
  facilities::process::Command cmd("/usr/bin/python3");
  cmd.arg("-c").arg(script);
  for (const auto& a : args) cmd.arg(a);
  auto out = facilities::process::run(cmd);
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error().message);
  return out ? out->out : std::string();
}

// Each test gets a token-store folder of its own, the fallback key file in place of the
// secure store, and the process-wide state of a fresh process.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<testing_support::TempDir>("store");
    base_ = dir_->path() / "auth";
    ::setenv("VORN_AUTH_PATH", base_.c_str(), 1);
    ::setenv("VORN_AUTH_STORE", "fallback", 1);
    reset_credential_state_for_tests();
  }
  void TearDown() override {
    ::unsetenv("VORN_AUTH_PATH");
    ::unsetenv("VORN_AUTH_STORE");
    reset_credential_state_for_tests();
  }
  std::filesystem::path map_file() const { return base_ / "tokenstore.toml"; }

  std::unique_ptr<testing_support::TempDir> dir_;
  std::filesystem::path base_;
};

}  // namespace vorn::credential::test
