#include <gtest/gtest.h>

#include <cstdlib>

#include "vorn-transport/channel.hpp"

namespace vt = vorn::transport;

namespace {
struct EnvGuard {
  explicit EnvGuard(const char* name, const char* value) : name_(name) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() { unsetenv(name_); }
  const char* name_;
};
}  // namespace

TEST(Endpoint, SchemesPortsAndHosts) {
  struct Case {
    const char* address;
    const char* endpoint;
  } cases[] = {
      {"vorn://Host1", "http://host1:41337/"},
      {"grpc://h", "http://h:41337/"},
      {"vorns://host1", "https://host1/"},
      {"hvcs://h", "https://h/"},
      {"grpcs://h:8443", "https://h:8443/"},
      {"grpc://10.0.0.5:9000/x?y", "http://10.0.0.5:9000/"},
      {"vorn://user:secret@h:7/p#f", "http://h:7/"},
      {"VORN://H:80", "http://h/"},
      {"vorn://[::1]:5000", "http://[::1]:5000/"},
      {"vorns://[2001:db8::1]", "https://[2001:db8::1]/"},
  };
  for (const auto& c : cases) {
    auto got = vt::endpoint_of(c.address);
    ASSERT_TRUE(got) << c.address;
    EXPECT_EQ(*got, c.endpoint) << c.address;
  }
}

TEST(Endpoint, InvalidRemotesMaskTheirUserInfo) {
  for (const char* address : {"vorn://", "not a url", "vorn:opaque", "vorn://u:pw@h:99999"}) {
    auto got = vt::endpoint_of(address);
    ASSERT_FALSE(got) << address;
    EXPECT_EQ(got.error().kind(), vorn::error_set::Kind::Internal);
    EXPECT_EQ(got.error().to_string().find("pw"), std::string::npos);
    EXPECT_TRUE(got.error().to_string().starts_with("remote ")) << got.error().to_string();
  }
  EXPECT_EQ(vt::endpoint_of("vorn://u:pw@h:99999").error().to_string(),
            "remote vorn://***@h:99999 is invalid");
}

TEST(Endpoint, PortVariableReplacesEveryPortUnparsed) {
  {
    EnvGuard port("VORN_GRPC_PORT", "9000");
    EXPECT_EQ(vt::endpoint_of("vorn://h:5/").value(), "http://h:9000/");
    EXPECT_EQ(vt::endpoint_of("vorns://h").value(), "https://h:9000/");
  }
  {
    EnvGuard port("VORN_GRPC_PORT", "abc");
    auto got = vt::endpoint_of("vorn://h");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "remote vorn://h is invalid");
  }
  {
    EnvGuard port("VORN_GRPC_PORT", "");
    EXPECT_EQ(vt::endpoint_of("vorn://h:5").value(), "http://h/");
    EXPECT_EQ(vt::endpoint_of("vorns://h:5").value(), "https://h/");
  }
}

TEST(Endpoint, KeepAliveValues) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"45", 45},
      {"+45", 45},
      {"-5", std::nullopt},
      {"4.5", std::nullopt},
      {" 45", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vt::parse_keep_alive_seconds(c.text), c.want) << c.text;
}
