#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "facilities/runtime/cancellation_token.hpp"
#include "vorn-storage/fragment.hpp"
#include "vorn-storage/read.hpp"

namespace vorn::storage {

// Fragments asked for ahead of the reads that need them. A caller that knows which fragments
// it reads next (a clone's small files, in the order its writers take them) queues them here;
// up to `most_fetches` of them, holding at most `most_bytes`, are read at once with
// read_fragment on the blocking pool, so their round trips to the remote overlap instead of
// one after the other. A read whose context names this prefetch takes the fragment from here
// (read_fragment asks `take` first).
//
// What is held is bounded: a queued fragment is started only while fewer than `most_fetches`
// are fetched or fetched and not taken, and their sizes (as queued) stay within `most_bytes`;
// a fragment larger than `most_bytes` is never started. A fragment that is taken, forgotten or
// dropped by `close` frees its room, and the next queued ones start.
//
// Safe for concurrent use. The reads run inside the queueing thread's call context, with a
// child of the token given at construction reaching their waits (a cancel of the parent stops
// them); `close` (and the destructor) cancels that child alone and waits for every read still
// running.
class FragmentPrefetch {
 public:
  FragmentPrefetch(std::size_t most_fetches, std::uint64_t most_bytes,
                   const facilities::runtime::CancellationToken& parent);
  ~FragmentPrefetch();
  FragmentPrefetch(const FragmentPrefetch&) = delete;
  FragmentPrefetch& operator=(const FragmentPrefetch&) = delete;

  // Queues `address` of `context`'s partition, read with `context` (its `prefetch` is not
  // looked at). `bytes` is what the fragment is charged against the byte bound. An address
  // queued already, or any after close, is left as it is.
  void queue(const ReadContext& context, const Address& address, std::uint64_t bytes);

  // The outcome of the read of `address` in `reader`'s partition when it was started here,
  // waiting for it while it runs; the fragment leaves the prefetch. Nothing when it was never
  // queued, was not started yet (it is then dropped: the caller reads it itself), or was read
  // with other decoding or checks than `reader` asks for.
  std::optional<std::expected<LoadedFragment, StorageError>> take(const ReadContext& reader,
                                                                  const Address& address);

  // The caller will not read `address` (its file was kept, or failed before): whatever is
  // queued, running or held for it goes.
  void forget(const Partition& partition, const Address& address);

  // Starts nothing more, drops what is queued and held, cancels the reads and waits for them.
  void close();

  // For tests: reads started so far, and reads running or fetched and not yet taken.
  std::uint64_t started() const;
  std::size_t active() const;

 private:
  using Key = std::array<std::uint8_t, 64>;
  enum class State : std::uint8_t { Queued, Fetching, Ready, Dropped };
  struct Entry {
    Key key{};
    Address address;
    ReadContext context;
    std::uint64_t bytes = 0;
    State state = State::Queued;
    std::optional<std::expected<LoadedFragment, StorageError>> outcome;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };

  static Key key_of(const Partition& partition, const Address& address);
  // Under mu_: the entries to start next (marked Fetching and counted).
  std::vector<std::shared_ptr<Entry>> next_locked();
  void start(std::vector<std::shared_ptr<Entry>> entries);
  void fetch(const std::shared_ptr<Entry>& entry);
  // Under mu_: `entry` no longer counts against the bounds.
  void release_locked(Entry& entry);

  const std::size_t most_fetches_;
  const std::uint64_t most_bytes_;
  const facilities::runtime::CancellationToken cancel_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<Key, std::shared_ptr<Entry>, KeyHash> entries_;
  std::deque<std::shared_ptr<Entry>> waiting_;  // queued, in order (dropped ones skipped)
  std::size_t active_ = 0;                      // Fetching or Ready
  std::uint64_t held_bytes_ = 0;                // of the active ones
  std::size_t running_ = 0;                     // fetch tasks not yet ended
  std::uint64_t started_ = 0;
  bool closed_ = false;
};

}  // namespace vorn::storage
