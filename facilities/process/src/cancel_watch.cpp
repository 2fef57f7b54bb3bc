/*
 * Turns a token's cancellation into a readable eventfd. A CancelWatch registers its descriptor
 * with one process-wide Watcher, whose detached thread waits on the registered tokens together and
 * writes to the descriptors of the cancelled ones. The entry table is shared under mu_, and
 * changed_ interrupts the wait when the table changes.
 */
#include "cancel_watch.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace facilities::process::detail {
namespace {

namespace rt = facilities::runtime;

class Flag final : public rt::detail::WaitState {
 public:
  bool ready() const override { return set_.load(std::memory_order_acquire); }
  void set() {
    set_.store(true, std::memory_order_release);
    notify_waiters();
  }
  void reset() { set_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> set_{false};
};

void signal_fd(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

class Watcher {
 public:
  static Watcher& instance() {
    // Never destroyed: the thread may still wait while the program exits.
    static Watcher* w = new Watcher;
    return *w;
  }

  std::uint64_t add(const rt::CancellationToken& token, int fd) {
    std::lock_guard lock(mu_);
    // Counting starts at 1, which leaves 0 to mean "not registered" in CancelWatch.
    const auto id = ++next_id_;
    entries_.emplace(id, Entry{token, fd});
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    changed_->set();
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
    changed_->set();
  }

 private:
  struct Entry {
    rt::CancellationToken token;
    int fd;
  };

  void loop() {
    for (;;) {
      std::vector<rt::WaitSource> sources;
      {
        std::lock_guard lock(mu_);
        // Reset under the same lock that copies the entries: an add or remove after this block
        // sets the flag again and ends the wait, so no change is missed.
        changed_->reset();
        sources.emplace_back(changed_);
        for (auto& [id, e] : entries_) sources.push_back(e.token.wait_source());
      }
      std::vector<const rt::detail::WaitState*> states;
      for (auto& s : sources) states.push_back(s.state().get());
      const auto index = rt::detail::wait_states(states, std::nullopt);
      // Index 0 is changed_, put first above; the list of sources is then rebuilt.
      if (!index || *index == 0) continue;
      std::lock_guard lock(mu_);
      // Entries may have changed during the unlocked wait, so the index is not trusted and every
      // token is asked.
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.token.is_cancelled()) {
          signal_fd(it->second.fd);
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 0;
  bool started_ = false;
  std::shared_ptr<Flag> changed_ = std::make_shared<Flag>();
};

}  // namespace

CancelWatch::CancelWatch(const rt::CancellationToken* token) {
  if (token == nullptr) return;
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) return;
  if (token->is_cancelled()) {
    // No registration is needed here, and id_ stays 0 so the destructor skips remove().
    signal_fd(fd_);
    return;
  }
  id_ = Watcher::instance().add(*token, fd_);
}

CancelWatch::~CancelWatch() {
  // Removing under the watcher's lock guarantees it no longer writes to the descriptor.
  if (id_ != 0) Watcher::instance().remove(id_);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace facilities::process::detail
