/*
 * Fills the local immutable store from the remote, one level of addresses at a time. Addresses are
 * looked up in batches, missing ones are fetched, and what hashes correctly is stored; with
 * recursive set, the entries of fetched fragment lists form the next level. Lookups, fetches and
 * stores run as tasks, but their results are joined in the calling function, so its counters and
 * child list need no lock. Once the session is open, a failure costs only the batch or address
 * concerned.
 */
#include "vorn-revision/immutable/cache_fill.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "facilities/runtime/task_set.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/fragment_addresses.hpp"
#include "vorn-revision/immutable/remote_session.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision {
namespace es = error_set;
namespace rt = facilities::runtime;

namespace {

constexpr std::size_t kLookupBatch = 100;
// This limit and the next are tested after a spawn: the 1001st outstanding task makes the loop
// wait until one finishes, which bounds the payloads held in memory.
constexpr std::size_t kMaxFetches = 1000;
constexpr std::size_t kMaxStores = 1000;
constexpr const char* kTarget = "vorn_revision::immutable";

// Orders by hash bytes and, for equal hashes, by context bytes, so a zero hash comes before all
// others.
bool address_before(const Address& a, const Address& b) {
  const int h = std::memcmp(a.hash.bytes.data(), b.hash.bytes.data(), 32);
  if (h != 0) return h < 0;
  return std::memcmp(a.context.bytes.data(), b.context.bytes.data(), 16) < 0;
}

struct Lookup {
  std::vector<Address> batch;
  std::vector<storage::FragmentState> states;
};

struct Fetched {
  Address address;
  storage::RemoteFragment fragment;
};

// A partial match, or a full match whose bytes are not present here, counts as missing and is
// fetched.
bool held_locally(const storage::FragmentState& s) {
  return s.kind == storage::MatchFull && s.locally_present;
}

}  // namespace

// Sorting puts equal addresses side by side, which std::unique needs, and brings a zero hash to
// the front, where one test finds it.
void normalize_addresses(std::vector<Address>& addresses) {
  std::sort(addresses.begin(), addresses.end(), address_before);
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  if (!addresses.empty() && storage::is_zero_hash(addresses.front().hash)) {
    addresses.erase(addresses.begin());
  }
}

// False means either that no fragment is held or that the lookup itself failed; callers cannot
// tell the two apart.
bool immutable_exists(const Repository& repository, const Address& address) {
  storage::FragmentState state;
  auto done = repository.immutable_store->query_state(repository.partition(),
                                                      std::span<const Address>(&address, 1),
                                                      std::span<storage::FragmentState>(&state, 1));
  return done && state.holds_fragment();
}

std::expected<std::uint64_t, es::TracedInternal> cache_immutable_fragments(
    const SharedRepository& repository, std::vector<Address> addresses, bool recursive) {
  // Connecting comes first, so a repository without a remote gets an error even for an empty
  // address list.
  auto connection = es::with_context<es::TracedInternal>(repository_storage_connection(*repository),
                                                         "connecting to remote for cache");
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto session = es::with_context<es::TracedInternal>(
      start_storage_session(*connection, {repository->partition(), call_session_key()}),
      "connecting to remote storage for cache");
  if (!session) return std::unexpected(std::move(session.error()));
  std::shared_ptr<storage::StorageSession> shared_session = std::move(*session);

  normalize_addresses(addresses);
  const auto started = std::chrono::steady_clock::now();
  const storage::Partition partition = repository->partition();
  std::uint64_t total = 0;
  std::uint64_t missing = 0;

  // The depth limit ends the descent however deeply lists nest; children still waiting at that
  // point are not fetched.
  for (unsigned depth = 0; !addresses.empty() && depth < kMaxFragmentListDepth; ++depth) {
    total += addresses.size();
    rt::TaskSet<std::optional<Lookup>> lookups;
    while (!addresses.empty()) {
      const std::size_t n = std::min(kLookupBatch, addresses.size());
      // Batches are cut from the tail so that shrinking the vector moves no elements: 250
      // addresses give batches of 100, 100 and 50.
      std::vector<Address> batch(addresses.end() - static_cast<std::ptrdiff_t>(n), addresses.end());
      addresses.resize(addresses.size() - n);
      lookups.spawn([repository, partition, batch = std::move(batch)]() -> std::optional<Lookup> {
        Lookup out{batch, std::vector<storage::FragmentState>(batch.size())};
        auto done = repository->immutable_store->query_state(partition, out.batch, out.states);
        if (!done) return std::nullopt;
        return out;
      });
    }
    rt::TaskSet<std::optional<Fetched>> fetches;
    rt::TaskSet<bool> stores;
    std::vector<Address> children;
    // Three things can be absent here: a joined task, its result if the task failed, and the
    // fragment if the fetch failed. Each is dropped without ending the run.
    auto process = [&](std::optional<rt::TaskSet<std::optional<Fetched>>::Result> r) {
      if (!r || !r->has_value() || !**r) return;
      Fetched fetched = std::move(***r);
      // A remote copy that does not hash to its address is never stored.
      auto hash = storage::hash_fragment(fetched.fragment.header, fetched.fragment.payload.span());
      if (!hash || *hash != fetched.address.hash) return;
      // The payload must be read before the store task below takes it by move. Children inherit
      // the list's context, because list entries supply only hashes.
      if (recursive && fetched.fragment.header.fragmented()) {
        auto listed =
            fragment_list_children(fetched.fragment.payload.span(), fetched.address.context);
        children.insert(children.end(), listed.begin(), listed.end());
      }
      stores.spawn([repository, partition, fetched = std::move(fetched)]() {
        return repository->immutable_store
            ->put(partition, fetched.address, fetched.fragment.header, fetched.fragment.payload,
                  false)
            .has_value();
      });
    };
    while (auto r = lookups.join_next()) {
      if (!r->has_value() || !**r) continue;
      const Lookup& lookup = ***r;
      if (lookup.states.size() != lookup.batch.size()) continue;
      for (std::size_t i = 0; i < lookup.batch.size(); ++i) {
        if (held_locally(lookup.states[i])) continue;
        // Counted before the fetch, so the returned number includes fragments that could not be
        // fetched or stored.
        ++missing;
        fetches.spawn([shared_session, address = lookup.batch[i]]() -> std::optional<Fetched> {
          auto client = shared_session->pick();
          auto got = client->endpoint->get(client->session_id, address);
          if (!got) return std::nullopt;
          return Fetched{address, std::move(*got)};
        });
        while (auto done = fetches.try_join_next()) process(std::move(done));
        while (fetches.size() > kMaxFetches) process(fetches.join_next());
        while (stores.size() > kMaxStores) stores.join_next();
      }
    }
    // Fetches are drained before stores because process spawns the stores and appends the
    // children; the other order could leave stores running.
    while (!fetches.empty()) {
      process(fetches.join_next());
      while (stores.size() > kMaxStores) stores.join_next();
    }
    // Waiting here lets the next level's lookups see what this level stored. Whether a store
    // succeeded is not examined.
    while (stores.join_next()) {
    }
    // Lists may share children, so duplicates are removed again before the next level is counted
    // and looked up.
    normalize_addresses(children);
    addresses = std::move(children);
  }

  if (base::log_level_enabled(base::kLogInfo)) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.3f", seconds);
    base::vorn_log(base::kLogInfo, kTarget,
                   "Cached " + std::to_string(missing) + " / " + std::to_string(total) +
                       " immutable fragments from remote in " + elapsed + "s");
  }
  return missing;
}

}  // namespace vorn::revision
