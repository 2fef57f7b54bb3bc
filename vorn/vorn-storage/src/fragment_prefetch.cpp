/*
 * Reads fragments ahead of need on a blocking pool and hands each result to at most one take. An
 * entry goes from Queued to Fetching to Ready, or to Dropped when it is taken, forgotten or
 * closed. The fetch and byte limits cover finished results still waiting to be taken, so giving up
 * a result is what lets further reads begin. State is guarded by mu_: next_locked picks entries
 * under the lock, and start launches them once it is released.
 */
#include "vorn-storage/fragment_prefetch.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "facilities/runtime/sharded_map.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/thread_pool.hpp"

namespace vorn::storage {

namespace rt = facilities::runtime;

std::size_t FragmentPrefetch::KeyHash::operator()(const Key& key) const noexcept {
  return rt::ByteHash{}(key);
}

// The key is 32 bytes of hash, 16 of context and 16 of partition, so the same address in two
// partitions makes two entries.
FragmentPrefetch::Key FragmentPrefetch::key_of(const Partition& partition, const Address& address) {
  Key key{};
  std::memcpy(key.data(), address.hash.bytes.data(), 32);
  std::memcpy(key.data() + 32, address.context.bytes.data(), 16);
  std::memcpy(key.data() + 48, partition.bytes.data(), 16);
  return key;
}

// At least one fetch is allowed, because with a limit of zero next_locked would never start
// anything.
FragmentPrefetch::FragmentPrefetch(std::size_t most_fetches, std::uint64_t most_bytes,
                                   const rt::CancellationToken& parent)
    : most_fetches_(std::max<std::size_t>(1, most_fetches)),
      most_bytes_(most_bytes),
      cancel_(parent.child_token()) {}

FragmentPrefetch::~FragmentPrefetch() { close(); }

void FragmentPrefetch::queue(const ReadContext& context, const Address& address,
                             std::uint64_t bytes) {
  // An entry larger than the whole byte limit could never be admitted and would block those queued
  // behind it.
  if (bytes > most_bytes_ || is_zero_hash(address.hash)) return;
  std::vector<std::shared_ptr<Entry>> now;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const Key key = key_of(context.partition, address);
    auto [at, added] = entries_.try_emplace(key);
    // A key already queued, being read or ready is left as it is; the second request adds no work.
    if (!added) return;
    auto entry = std::make_shared<Entry>();
    entry->key = key;
    entry->address = address;
    entry->context = context;
    entry->context.prefetch.reset();  // the read itself goes to the store and the remote
    entry->bytes = bytes;
    at->second = entry;
    waiting_.push_back(std::move(entry));
    now = next_locked();
  }
  start(std::move(now));
}

// Admission is strictly first in, first out, and mu_ must be held. The caller passes the result to
// start after unlocking, since running_ already counts these tasks and close waits for them.
std::vector<std::shared_ptr<FragmentPrefetch::Entry>> FragmentPrefetch::next_locked() {
  std::vector<std::shared_ptr<Entry>> out;
  while (!closed_ && !waiting_.empty() && active_ < most_fetches_) {
    std::shared_ptr<Entry>& front = waiting_.front();
    // take and forget only mark a queued entry Dropped; it leaves the queue here, without having
    // used any room.
    if (front->state != State::Queued) {
      waiting_.pop_front();
      continue;
    }
    // A front entry that does not fit stops the loop even if a smaller one follows. With a limit
    // of 100 and 60 held, a front of 50 waits, and so does a 10 behind it.
    if (held_bytes_ + front->bytes > most_bytes_) break;
    front->state = State::Fetching;
    ++active_;
    held_bytes_ += front->bytes;
    ++running_;
    ++started_;
    out.push_back(std::move(front));
    waiting_.pop_front();
  }
  return out;
}

void FragmentPrefetch::start(std::vector<std::shared_ptr<Entry>> entries) {
  for (auto& entry : entries) {
    // However the task ends (a pool that drops it unstarted included), the entry gets an
    // outcome or its room back, and the task no longer counts: neither a take nor the close
    // waits for a read that will not come.
    struct Run {
      FragmentPrefetch* self;
      std::shared_ptr<Entry> entry;
      bool ran = false;
      Run(FragmentPrefetch* s, std::shared_ptr<Entry> e) : self(s), entry(std::move(e)) {}
      Run(const Run&) = delete;
      ~Run() {
        // The destructor locks mu_, which is why start must be called without it: a task dropped
        // at once would otherwise deadlock.
        std::lock_guard lock(self->mu_);
        if (!ran && entry->state == State::Fetching) {
          entry->outcome.emplace(
              std::unexpected(StorageError::from_message("prefetch read did not run")));
          entry->state = State::Ready;
        } else if (!ran) {
          self->release_locked(*entry);
        }
        --self->running_;
        // Notifying under the lock keeps close from returning, and the condition variable from
        // being destroyed, before the notification is done.
        self->changed_.notify_all();
      }
    };
    auto run = std::make_shared<Run>(this, std::move(entry));
    rt::spawn(rt::blocking_pool(), [run] {
      run->self->fetch(run->entry);
      // Reached only if fetch returns; after an exception the destructor still sees false and
      // settles the entry.
      run->ran = true;
    }).detach();
  }
}

void FragmentPrefetch::fetch(const std::shared_ptr<Entry>& entry) {
  // The reads wait on the network: the owner's cancel reaches those waits.
  rt::TaskTokenScope cancel(cancel_);
  auto read = read_fragment(entry->context, entry->address);
  std::vector<std::shared_ptr<Entry>> now;
  {
    std::lock_guard lock(mu_);
    // The entry was forgotten or closed during the read, so the result is discarded and its room
    // goes to the next in line.
    if (entry->state == State::Dropped) {
      release_locked(*entry);
      now = next_locked();
    } else {
      entry->outcome.emplace(std::move(read));
      entry->state = State::Ready;
    }
    changed_.notify_all();
  }
  start(std::move(now));
}

// Call this with mu_ held, once for each entry that next_locked admitted; a second call would take
// the counters below what is really held.
void FragmentPrefetch::release_locked(Entry& entry) {
  --active_;
  held_bytes_ -= entry.bytes;
  entry.outcome.reset();
}

std::optional<std::expected<LoadedFragment, StorageError>> FragmentPrefetch::take(
    const ReadContext& reader, const Address& address) {
  std::optional<std::expected<LoadedFragment, StorageError>> out;
  std::vector<std::shared_ptr<Entry>> now;
  {
    std::unique_lock lock(mu_);
    auto at = entries_.find(key_of(reader.partition, address));
    if (at == entries_.end()) return std::nullopt;
    std::shared_ptr<Entry> entry = at->second;
    // The reader must want the same decompress setting, and a verified read serves a reader that
    // does not ask for verification but not the reverse. On a mismatch the entry stays for another
    // reader.
    if (entry->context.decompress != reader.decompress ||
        (reader.verify && !entry->context.verify)) {
      return std::nullopt;
    }
    // Erasing before the wait makes this caller the sole owner: a second take finds nothing, and
    // neither forget nor close can drop the entry meanwhile.
    entries_.erase(at);
    // Waiting for a read that has not begun would gain nothing, so the caller is told to read for
    // itself.
    if (entry->state == State::Queued) {
      entry->state = State::Dropped;
      return std::nullopt;
    }
    changed_.wait(lock, [&] { return entry->state != State::Fetching; });
    out = std::move(entry->outcome);
    entry->state = State::Dropped;
    release_locked(*entry);
    now = next_locked();
  }
  start(std::move(now));
  return out;
}

void FragmentPrefetch::forget(const Partition& partition, const Address& address) {
  std::vector<std::shared_ptr<Entry>> now;
  {
    std::lock_guard lock(mu_);
    auto at = entries_.find(key_of(partition, address));
    if (at == entries_.end()) return;
    std::shared_ptr<Entry> entry = at->second;
    entries_.erase(at);
    const State was = std::exchange(entry->state, State::Dropped);
    // A read still running frees its room when it ends.
    if (was != State::Ready) return;
    release_locked(*entry);
    now = next_locked();
  }
  start(std::move(now));
}

// May be called again, as the destructor does. Ready entries free their room here, running reads
// free theirs in fetch, and the final wait keeps the object alive until no task can still use it.
void FragmentPrefetch::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cancel_.cancel();
  for (auto& [key, entry] : entries_) {
    const State was = std::exchange(entry->state, State::Dropped);
    if (was == State::Ready) release_locked(*entry);
  }
  entries_.clear();
  waiting_.clear();
  changed_.wait(lock, [&] { return running_ == 0; });
}

std::uint64_t FragmentPrefetch::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

// Counts entries that hold room, so reads finished but not yet taken are included.
std::size_t FragmentPrefetch::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

}  // namespace vorn::storage
