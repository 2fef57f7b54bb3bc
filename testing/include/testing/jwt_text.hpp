#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "facilities/text/base64.hpp"

// For tests of the sign-in code; the test links facilities_text.
namespace testing_support {

// The whole file as text (empty when it cannot be read).
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A JSON Web Token of these header and claims objects with a dummy signature: the library
// reads claims without checking signatures.
inline std::string unsigned_jwt(std::string_view claims_json,
                                std::string_view header_json = R"({"alg":"HS256","typ":"JWT"})") {
  auto b64 = [](std::string_view s) {
    return facilities::text::base64url_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  return b64(header_json) + "." + b64(claims_json) + ".c2ln";
}

}  // namespace testing_support
