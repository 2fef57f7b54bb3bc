#include "vorn-revision/find/branch_point.hpp"

#include <unordered_map>

#include "facilities/runtime/spawn.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/find/visited_revisions.hpp"
#include "vorn-revision/history/history_fetch.hpp"
#include "vorn-revision/immutable/cache_fill.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {
namespace es = error_set;
namespace rt = facilities::runtime;

namespace {

constexpr unsigned kLocalSteps = 10;

struct Line {
  es::Hash cursor;
  std::vector<es::Hash> history;
  // Where each signature first occurs in the history.
  std::unordered_map<es::Hash, std::size_t, SignatureKey> first_at;
  std::size_t fresh = 0;  // appended this round
  bool local = true;

  bool seen(const es::Hash& h) const { return first_at.count(h) != 0; }
  void append(const es::Hash& h) {
    first_at.emplace(h, history.size());
    history.push_back(h);
    ++fresh;
  }
};

std::expected<void, es::TracedInternal> local_steps(const SharedRepository& repository,
                                                    Line& line) {
  for (unsigned steps = 0; steps < kLocalSteps && !storage::is_zero_hash(line.cursor); ++steps) {
    // A parent link back into the line's own history would feed it the same revisions for ever.
    if (line.seen(line.cursor)) {
      return std::unexpected(es::TracedInternal::from_string(history_loop_message(line.cursor)));
    }
    line.append(line.cursor);
    const Address address = state_content_address(line.cursor);
    if (!immutable_exists(*repository, address)) {
      line.local = false;
      return {};
    }
    auto state = read_state_data(address, *repository);
    if (!state) {
      return std::unexpected(error_with_context<es::TracedInternal>(
          std::move(state.error()),
          "failed to deserialize state " + es::hash_to_text(line.cursor)));
    }
    line.cursor = current_revision_signature(**state);
  }
  return {};
}

using Page = std::expected<transport::RevisionListPage, es::TransportError>;

void remote_pages(const SharedRepository& repository, Line& a, Line& b) {
  auto service = repository_revision_service(*repository);
  if (!service) {
    for (Line* line : {&a, &b}) {
      if (!line->local) line->cursor = {};
    }
    return;
  }
  auto ask = [&](Line& line) -> std::optional<rt::JoinHandle<Page>> {
    if (line.local) return std::nullopt;
    auto client = *service;
    const es::Hash from = line.cursor;
    return rt::spawn([client, from]() -> Page {
      return transport::await_call(client->revision_list(transport::BySignature{from}));
    });
  };
  auto ta = ask(a);
  auto tb = ask(b);
  std::optional<Page> pa, pb;
  if (ta) {
    if (auto joined = ta->join(); joined) pa = std::move(*joined);
  }
  if (tb) {
    if (auto joined = tb->join(); joined) pb = std::move(*joined);
  }
  for (auto [line, page] : {std::pair{&a, &pa}, std::pair{&b, &pb}}) {
    if (line->local) continue;
    line->cursor = {};
    if (!*page || !**page) continue;
    const auto& answer = ***page;
    store_remote_state_data(*repository, answer.items);
    bool added = false;
    for (std::size_t k = 0; k < answer.items.size(); ++k) {
      const auto& signature = answer.items[k].signature;
      // The page starts at the revision the local walk already appended before it switched
      // to the remote: listing it twice would count it twice.
      if (k == 0 && !line->history.empty() && line->history.back() == signature) continue;
      added = added || !line->seen(signature);
      line->append(signature);
    }
    // A page that brings nothing new would be asked for again and again.
    if (added) line->cursor = answer.signature_backward;
  }
}

// Among the pairs with at least one member appended this round, the equal pair nearest the
// first line's head: on two lines that share their older history that is the newest common
// revision (any other common revision lies behind it on the first line).
std::optional<std::pair<std::size_t, std::size_t>> compare(const Line& a, const Line& b) {
  const std::size_t a_old = a.history.size() - a.fresh;
  const std::size_t b_old = b.history.size() - b.fresh;
  std::optional<std::pair<std::size_t, std::size_t>> best;
  auto consider = [&](std::size_t i, std::size_t j) {
    if (!best || i < best->first || (i == best->first && j < best->second)) best = {i, j};
  };
  for (std::size_t j = b_old; j < b.history.size(); ++j) {
    if (auto it = a.first_at.find(b.history[j]); it != a.first_at.end()) consider(it->second, j);
  }
  for (std::size_t i = a_old; i < a.history.size(); ++i) {
    auto it = b.first_at.find(a.history[i]);
    if (it != b.first_at.end() && it->second < b_old) consider(i, it->second);
  }
  return best;
}

}  // namespace

std::expected<BranchPoint, es::TracedInternal> find_branch_point(const SharedRepository& repository,
                                                                 const es::Hash& first,
                                                                 const es::Hash& second) {
  if (storage::is_zero_hash(first) && storage::is_zero_hash(second)) {
    return std::unexpected(es::TracedInternal::from_message("failed to find a branch point"));
  }
  Line a, b;
  a.cursor = first;
  b.cursor = second;
  for (;;) {
    a.fresh = b.fresh = 0;
    for (Line* line : {&a, &b}) {
      if (!line->local) continue;
      if (auto done = local_steps(repository, *line); !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
    if (!a.local || !b.local) remote_pages(repository, a, b);
    if (auto match = compare(a, b)) {
      BranchPoint out;
      out.point = a.history[match->first];
      a.history.resize(match->first);
      b.history.resize(match->second);
      out.first = std::move(a.history);
      out.second = std::move(b.history);
      return out;
    }
    if (storage::is_zero_hash(a.cursor) && storage::is_zero_hash(b.cursor)) {
      return BranchPoint{std::move(a.history), {}, std::move(b.history)};
    }
  }
}

}  // namespace vorn::revision
