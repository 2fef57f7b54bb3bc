#pragma once

#include <string>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/repository.hpp"

// The push's log lines and the text forms of its revisions and ids.
namespace vorn::revision::push_text {

inline constexpr const char* kPushTarget = "vorn_revision::branch::push";

// An information line; `message` is formatted only when such lines are admitted.
template <class F>
void info(F&& message) {
  if (base::log_level_enabled(base::kLogInfo))
    base::vorn_log(base::kLogInfo, kPushTarget, message());
}

inline std::string hex(const error_set::Hash& hash) {
  std::string out;
  error_set::write_hash_hex(hash, out);
  return out;
}
inline std::string hex(const RepositoryId& id) { return facilities::text::hex_encode(id); }

}  // namespace vorn::revision::push_text
