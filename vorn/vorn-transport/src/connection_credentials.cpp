/*
 * Holds a connection's token pair and tells users of an older pair when it is replaced. lock_
 * guards the pair, while signal_lock_ guards the version and the waiting cancellation tokens. A
 * snapshot joins the pair to a watcher, and adopt raises the version and cancels the tokens
 * registered through such watchers.
 */
#include "vorn-transport/connection_credentials.hpp"

#include "transport_log.hpp"

namespace vorn::transport {

CredentialsWatcher::CredentialsWatcher(std::shared_ptr<ConnectionCredentials> holder,
                                       std::uint64_t seen)
    : holder_(std::move(holder)), seen_(seen) {}

// Reports a change once, however many took place: with seen_ at 3 and the version at 5 it returns
// true, then false until the next adopt.
bool CredentialsWatcher::changed() {
  if (!holder_) return false;
  std::lock_guard lock(holder_->signal_lock_);
  bool changed = holder_->version_ != seen_;
  seen_ = holder_->version_;
  return changed;
}

void CredentialsWatcher::cancel_on_change(
    const facilities::runtime::CancellationToken& token) const {
  if (!holder_) return;
  std::lock_guard lock(holder_->signal_lock_);
  // A change made before registration cancels at once; otherwise the token would wait for a later
  // one. seen_ is left as it is, so changed() still reports it.
  if (holder_->version_ != seen_) {
    token.cancel();
    return;
  }
  auto& tokens = holder_->change_tokens_;
  // Drops tokens that were cancelled elsewhere, so the list does not keep them until the next
  // adopt.
  std::erase_if(tokens, [](const auto& t) { return t.is_cancelled(); });
  tokens.push_back(token);
}

// Creation goes through a shared_ptr because snapshot calls shared_from_this.
std::shared_ptr<ConnectionCredentials> ConnectionCredentials::create(std::string first,
                                                                     std::string second) {
  return std::shared_ptr<ConnectionCredentials>(
      new ConnectionCredentials(std::move(first), std::move(second)));
}

// Because adopt writes the pair before it raises the version, a snapshot taken in between has new
// tokens with the old version. Its watcher then reports one change too many, but cannot miss one.
CredentialsSnapshot ConnectionCredentials::snapshot() {
  std::shared_lock lock(lock_);
  std::uint64_t version;
  {
    std::lock_guard signal(signal_lock_);
    version = version_;
  }
  return {first_, second_, CredentialsWatcher(shared_from_this(), version)};
}

std::pair<std::string, std::string> ConnectionCredentials::read_credentials() const {
  std::shared_lock lock(lock_);
  return {first_, second_};
}

bool ConnectionCredentials::supplied() const {
  std::shared_lock lock(lock_);
  return !first_.empty() || !second_.empty();
}

// An empty pair is ignored, so a call without tokens does not wipe the held ones. Otherwise both
// values are replaced together: adopting ("c", "") over ("a", "b") leaves ("c", "").
void ConnectionCredentials::adopt(std::string_view first, std::string_view second) {
  if (first.empty() && second.empty()) return;
  {
    std::unique_lock lock(lock_);
    // An equal pair returns before the version is raised, so work that uses these tokens is not
    // cancelled for nothing.
    if (first == first_ && second == second_) return;
    log_at(vorn::base::kLogInfo, kConnectionTarget,
           [] { return std::string("Adopting the credentials supplied for this call"); });
    first_ = std::string(first);
    second_ = std::string(second);
  }
  std::vector<facilities::runtime::CancellationToken> waiting;
  {
    std::lock_guard signal(signal_lock_);
    ++version_;
    waiting.swap(change_tokens_);
  }
  // Cancelled after both locks are released, so whatever a cancellation sets off can use this
  // object again.
  for (const auto& token : waiting) token.cancel();
}

}  // namespace vorn::transport
