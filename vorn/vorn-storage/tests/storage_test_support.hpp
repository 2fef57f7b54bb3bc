#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "facilities/runtime/clock.hpp"
#include "storage_fakes/fake_storage_service.hpp"
#include "storage_fakes/memory_store.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-storage/fragment_engine.hpp"
#include "vorn-storage/maintenance_trigger.hpp"
#include "vorn-storage/read.hpp"

namespace storage_test {

// Another process that holds the lock file `path` (created when missing, locked as the stores
// lock it) until release() or destruction kills it.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    if (pid_ > 0) (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    held_ = ok == '1';
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937_64 rng(seed);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(rng());
  return out;
}

// Text-like runs mixed with random runs: compresses, and still cuts at content-defined places.
inline std::vector<std::uint8_t> mixed_bytes(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out = random_bytes(n, seed);
  static constexpr std::string_view kWords = "fragment list entry window content offset hash ";
  for (std::size_t block = 0; block < n; block += 131072) {
    if ((block / 131072) % 2 == 1) continue;
    for (std::size_t i = block; i < std::min(n, block + 131072); ++i) {
      out[i] = static_cast<std::uint8_t>(kWords[(i * 7 + out[i] % 3) % kWords.size()]);
    }
  }
  return out;
}

inline std::filesystem::path write_file(const std::filesystem::path& path,
                                        const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A clock whose sleeps last until they are cancelled; `started` tells that one began.
class StoppedClock final : public facilities::runtime::SleepClock {
 public:
  facilities::runtime::Clock::time_point now() const override { return {}; }
  bool sleep_for(facilities::runtime::Clock::duration,
                 const facilities::runtime::CancellationToken& token) override {
    started.store(true);
    token.wait();
    return false;
  }
  std::atomic<bool> started{false};
};

// Creates the parent folders too.
inline void put_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, bytes);
}

// The file's bytes; empty when it cannot be read.
inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline vorn::io::IoFile open_read(const std::filesystem::path& path) {
  return std::move(*vorn::io::io_open_file(path, vorn::io::IoOpenOptions::read_only()));
}

inline vorn::storage::IoBytes bytes_of(const std::vector<std::uint8_t>& v) {
  return vorn::storage::IoBytes::copy_of(std::span<const std::uint8_t>(v));
}

inline vorn::storage::Partition partition(std::uint8_t b) {
  vorn::storage::Partition p;
  p.bytes.fill(b);
  return p;
}

inline vorn::storage::Context context(std::uint8_t b) {
  vorn::storage::Context c;
  c.bytes.fill(b);
  return c;
}

// A local store, an optional fake remote and a manual clock, wired into write requests and
// read contexts.
struct World {
  std::shared_ptr<storage_fakes::MemoryStore> store =
      std::make_shared<storage_fakes::MemoryStore>();
  std::shared_ptr<storage_fakes::FakeStorageService> service;
  std::shared_ptr<vorn::storage::SessionCell> remote;
  std::shared_ptr<facilities::runtime::ManualClock> clock =
      std::make_shared<facilities::runtime::ManualClock>();
  vorn::storage::Partition part = partition(7);

  World& with_remote() {
    service = std::make_shared<storage_fakes::FakeStorageService>();
    remote = storage_fakes::fake_remote(service, part);
    return *this;
  }

  vorn::storage::StoreTarget target() const {
    vorn::storage::StoreTarget t;
    t.local = store;
    t.remote = remote;
    t.partition = part;
    t.clock = clock;
    return t;
  }

  vorn::storage::WriteRequest request(std::uint64_t fixed = 0) const {
    vorn::storage::WriteRequest r;
    r.context = context(3);
    r.fixed_size_chunk = fixed;
    r.target = target();
    return r;
  }

  vorn::storage::ReadContext read_context() const {
    vorn::storage::ReadContext c;
    c.local = store;
    c.partition = part;
    c.remote = remote;
    c.clock = clock;
    return c;
  }
};

struct Tree {
  std::vector<std::uint8_t> raw;
  vorn::storage::Address address;
};

// A content written through the engine: with `fixed` 0 a plain fragment up to the chunk
// size, else a list of `fixed`-byte pieces (small makes a deep, many-entry tree).
inline Tree write_tree(World& w, std::size_t n, std::uint64_t fixed, std::uint64_t seed) {
  Tree t;
  t.raw = mixed_bytes(n, seed);
  auto r = vorn::storage::write_buffer_content(bytes_of(t.raw), w.request(fixed));
  EXPECT_TRUE(r.has_value());
  if (r) t.address = r->address;
  return t;
}

// Records what a maintenance run reports, in order.
struct RecordingReporter final : vorn::storage::MaintenanceReporter {
  std::mutex mu;
  std::vector<std::string> calls;
  void note(const char* what, std::uint64_t n) {
    std::lock_guard l(mu);
    calls.push_back(std::string(what) + " " + std::to_string(n));
  }
  void begin(std::uint64_t n) override { note("begin", n); }
  void advance(std::uint64_t n) override { note("advance", n); }
  void finish(std::uint64_t n) override { note("finish", n); }
  void compaction_start(std::uint64_t n) override { note("compaction_start", n); }
  void compaction_advance(std::uint64_t n) override { note("compaction_advance", n); }
  void compaction_end(std::uint64_t n) override { note("compaction_end", n); }
};

}  // namespace storage_test
