#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vorn {

// The close protocol of a handle that several calls may use at once (open stores, revision
// trees): a count of the calls working on it and a closing flag. A user counts itself before
// it reads the flag and the closer sets the flag before it reads the count, so every user
// either sees the flag and backs out or is seen and waited for. Safe for concurrent use.
struct HandleUsers {
  std::atomic<std::uint64_t> users{0};
  std::atomic<bool> closing{false};
  std::mutex mu;
  std::condition_variable idle;   // woken when the last user leaves a closing handle
  std::function<void()> on_idle;  // guarded by mu; see run_when_idle

  // Counts one more user; false (and nothing counted) when the handle is closing.
  bool enter();
  // Gives a use up; the release that leaves a closing handle idle wakes its closer and runs
  // what a closer handed over.
  void leave();
  // Waits until no user is left, or `until` passed (false).
  bool wait_idle(std::chrono::steady_clock::time_point until);
  // Runs `then` once no user is left: here when none is now, else in the last user's release.
  void run_when_idle(std::function<void()> then);
};

// A use of a handle by one operation: counted from `enter` until it is destroyed or reset.
template <class Handle>
class CountedUse {
 public:
  CountedUse() = default;
  // Takes over a use `handle` already counted with enter().
  explicit CountedUse(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  CountedUse(CountedUse&& o) noexcept = default;
  CountedUse& operator=(CountedUse&& o) noexcept {
    if (this != &o) {
      release();
      handle_ = std::move(o.handle_);
    }
    return *this;
  }
  ~CountedUse() { release(); }
  Handle* operator->() const { return handle_.get(); }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void release() {
    if (handle_) handle_->leave();
    handle_.reset();
  }
  std::shared_ptr<Handle> handle_;
};

}  // namespace vorn
