#include "vorn-transport/remote_address.hpp"

#include <gtest/gtest.h>

#include "vorn-transport/service_factory.hpp"

namespace vt = vorn::transport;

TEST(ParseRemote, SchemesHostsAndPorts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    std::optional<std::uint16_t> port;
    bool grpc_factory;
  } cases[] = {
      {"example.com", "vorns", "example.com", std::nullopt, false},
      {"example.com:8080", "vorns", "example.com", 8080, false},
      {"VORN://Host:9000", "vorn", "Host", 9000, false},  // a non-special host keeps its case
      {"grpc://10.1.2.3:7000", "grpc", "10.1.2.3", 7000, true},
      {"grpcs://[::1]:7000/x", "grpcs", "[::1]", 7000, true},
      {"hvc://h", "hvc", "h", std::nullopt, false},
      {"vorns://user:pw@h", "vorns", "h", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = vt::parse_remote(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(got->url.scheme(), c.scheme) << c.text;
    EXPECT_EQ(got->url.host(), c.host) << c.text;
    EXPECT_EQ(got->url.port(), c.port) << c.text;
    EXPECT_EQ(dynamic_cast<vt::GrpcServiceFactory*>(got->protocol.get()) != nullptr, c.grpc_factory)
        << c.text;
    EXPECT_EQ(dynamic_cast<vt::VornServiceFactory*>(got->protocol.get()) != nullptr,
              !c.grpc_factory)
        << c.text;
  }
  EXPECT_EQ(vt::parse_remote("vorn://a")->protocol, vt::parse_remote("vorn://b")->protocol);
  EXPECT_EQ(vt::lookup_protocol("https"), nullptr);
}

TEST(ParseRemote, Refusals) {
  struct Case {
    const char* text;
    const char* display;
  } cases[] = {
      {"", "no remote URL"},
      {"https://h/x", "remote https://h/x is invalid: protocol https was not recognized"},
      {"ftp://h", "remote ftp://h is invalid: protocol ftp was not recognized"},
      {"vorn://a b", "remote vorn://a b is invalid: invalid host character"},
      {"https://user:secret@h",
       "remote https://***@h/ is invalid: protocol https was not recognized"},
  };
  for (const auto& c : cases) {
    auto got = vt::parse_remote(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind(), vorn::error_set::Kind::Internal);
    EXPECT_EQ(got.error().to_string(), c.display);
  }
}

TEST(ProtocolRegistry, RegisteringAgainReplaces) {
  auto original = vt::lookup_protocol("grpc");
  auto replacement = std::make_shared<vt::VornServiceFactory>();
  vt::register_protocol("grpc", replacement);
  EXPECT_EQ(vt::lookup_protocol("grpc"), replacement);
  EXPECT_EQ(vt::parse_remote("grpc://h")->protocol, replacement);
  vt::register_protocol("grpc", original);
  EXPECT_EQ(vt::lookup_protocol("grpc"), original);
}
