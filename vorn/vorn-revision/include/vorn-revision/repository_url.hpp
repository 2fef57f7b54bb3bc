#pragma once

#include <string>
#include <string_view>

#include "vorn-revision/repository.hpp"

namespace vorn::revision {

struct ParsedRepositoryUrl {
  std::string remote;  // scheme "://" host [":" port]; empty for a bare name
  std::string name;    // never starts or ends with "/"
  friend bool operator==(const ParsedRepositoryUrl&, const ParsedRepositoryUrl&) = default;
};

// Splits a repository URL as a user gives it: a text with "://" is a URL (WHATWG rules);
// without, a bare name when allowed and the text has no "/"; else "vorns://" + text. The
// name is the serialized path without leading and trailing "/"; user info, query and fragment
// are dropped. A parse failure, a URL without a host and an empty name fail with "Invalid URL".
RepositoryResult<ParsedRepositoryUrl> parse_repository_url(std::string_view url,
                                                           bool allow_bare_name);

// 1 to 1000 bytes of ASCII letters, digits, "_", ".", "-" and "/"; every "/"-separated
// component non-empty and not starting with ".".
bool is_valid_repository_name(std::string_view name);

// The URL with its user name and password removed (for logs); the text unchanged when it
// does not parse as a URL.
std::string url_without_user_info(std::string_view url);

}  // namespace vorn::revision
