#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/text/uuid.hpp"

namespace qm2::operations {

// Links a running 3D conversion to the front end's cancel by the request id it chose. One per
// application. Safe for concurrent use.
class ConversionCancelRegistry {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  // Sets the flag of a registered id and cancels its token; an unknown id is ignored.
  void cancel(const facilities::text::Uuid& id);
  std::size_t size() const;

 private:
  friend class ConversionCancelGuard;
  friend class ConversionCancelGuard register_conversion(
      const std::shared_ptr<ConversionCancelRegistry>& registry, const facilities::text::Uuid& id);
  struct Entry {
    Flag flag;
    facilities::runtime::CancellationToken token;
  };
  mutable std::mutex mutex_;
  std::map<facilities::text::Uuid, Entry> flags_;
};

// Held by a conversion while it runs; releasing it removes the id's entry (whichever
// registration made it).
class ConversionCancelGuard {
 public:
  ConversionCancelGuard(ConversionCancelGuard&& o) noexcept = default;
  ConversionCancelGuard& operator=(ConversionCancelGuard&&) = delete;
  ~ConversionCancelGuard();
  // True once the front end cancelled the conversion. Lock-free.
  bool cancelled() const { return flag_->load(std::memory_order_acquire); }
  const ConversionCancelRegistry::Flag& flag() const { return flag_; }
  // Cancelled together with the flag: for the conversion's waits.
  const facilities::runtime::CancellationToken& token() const { return token_; }

 private:
  friend ConversionCancelGuard register_conversion(const std::shared_ptr<ConversionCancelRegistry>&,
                                                   const facilities::text::Uuid&);
  ConversionCancelGuard(std::shared_ptr<ConversionCancelRegistry> r,
                        ConversionCancelRegistry::Flag f,
                        facilities::runtime::CancellationToken token, facilities::text::Uuid id)
      : registry_(std::move(r)), flag_(std::move(f)), token_(std::move(token)), id_(id) {}
  std::shared_ptr<ConversionCancelRegistry> registry_;
  ConversionCancelRegistry::Flag flag_;
  facilities::runtime::CancellationToken token_;
  facilities::text::Uuid id_;
};

// Registers `id` with a fresh flag, replacing an entry already there.
ConversionCancelGuard register_conversion(const std::shared_ptr<ConversionCancelRegistry>& registry,
                                          const facilities::text::Uuid& id);

}  // namespace qm2::operations
