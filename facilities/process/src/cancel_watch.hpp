#pragma once

#include <cstdint>

#include "facilities/runtime/cancellation_token.hpp"

namespace facilities::process::detail {

// An eventfd that turns readable once a token is cancelled, so a poll loop wakes on
// cancellation. One shared watcher thread serves every registration.
class CancelWatch {
 public:
  explicit CancelWatch(const runtime::CancellationToken* token);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  // -1 when there is no token.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint64_t id_ = 0;
};

}  // namespace facilities::process::detail
