// Drops ThreadSanitizer reports whose every memory access ran in or under gRPC, Abseil or
// protobuf code: an access whose stack holds a frame of those libraries (their shared objects,
// or their headers inlined into our objects). They synchronise through code the tool cannot
// see, so an object handed to gRPC and touched again on its threads, or one that gRPC's header
// code copies or deletes, looks racy even when gRPC orders it. A report with any access made
// wholly outside those libraries (our code on our own threads, say a waiter reading what a
// callback wrote) is reported as usual.

#include <unistd.h>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __tsan_get_current_report();
int __tsan_get_report_data(void* report, const char** description, int* count, int* stack_count,
                           int* mop_count, int* loc_count, int* mutex_count, int* thread_count,
                           int* unique_tid_count, void** sleep_trace, std::size_t trace_size);
int __tsan_get_report_mop(void* report, std::size_t idx, int* tid, void** addr, int* size,
                          int* write, int* atomic, void** trace, std::size_t trace_size);
void __sanitizer_symbolize_pc(void* pc, const char* fmt, char* out_buf, std::size_t out_buf_size);
}

namespace __tsan {
struct ReportDesc;
bool OnReport(const ReportDesc* rep, bool suppressed);
}  // namespace __tsan

namespace {

std::atomic<unsigned long> dropped{0};

bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

enum class Owner { Skip, Library, Ours };

// One symbolized frame, "file|module".
Owner owner_of(const char* frame) {
  const char* bar = std::strchr(frame, '|');
  if (bar == nullptr) return Owner::Ours;
  const char* module = bar + 1;
  if (contains(frame, "/usr/include/c++/") || contains(frame, "libsanitizer") ||
      contains(module, "libtsan") || contains(module, "libstdc++") || contains(module, "libc.so") ||
      contains(module, "libgcc_s")) {
    return Owner::Skip;
  }
  if (std::strncmp(frame, "/usr/include/grpc", 17) == 0 ||
      std::strncmp(frame, "/usr/include/google/protobuf/", 29) == 0 ||
      std::strncmp(frame, "/usr/include/absl/", 18) == 0) {
    return Owner::Library;
  }
  // Message code that protoc generated (built here, but protobuf's own code).
  const std::size_t file_len = static_cast<std::size_t>(bar - frame);
  if ((file_len > 6 && std::strncmp(bar - 6, ".pb.cc", 6) == 0) ||
      (file_len > 5 && std::strncmp(bar - 5, ".pb.h", 5) == 0)) {
    return Owner::Library;
  }
  if (contains(module, "libgrpc") || contains(module, "libgpr.") || contains(module, "libabsl_") ||
      contains(module, "libprotobuf") || contains(module, "libupb") ||
      contains(module, "libaddress_sorting") || contains(module, "libssl.") ||
      contains(module, "libcrypto.")) {
    return Owner::Library;
  }
  return Owner::Ours;
}

// Whether the access of this stack ran in or under the libraries' code: any frame of theirs.
bool ran_under_library(void* const* trace, int frames) {
  static char buffer[16384];
  for (int i = 0; i < frames; ++i) {
    if (trace[i] == nullptr) continue;
    buffer[0] = buffer[1] = 0;
    // One NUL-terminated entry per (inlined) frame, innermost first; a double NUL ends them.
    __sanitizer_symbolize_pc(trace[i], "%s|%m", buffer, sizeof buffer);
    for (const char* f = buffer; *f != 0; f += std::strlen(f) + 1)
      if (owner_of(f) == Owner::Library) return true;
  }
  return false;
}

void say_dropped() {
  const unsigned long n = dropped.load();
  if (n == 0) return;
  char line[160];
  const int len = std::snprintf(line, sizeof line,
                                "ThreadSanitizer: %lu reports whose every access ran under gRPC, "
                                "Abseil or protobuf code dropped\n",
                                n);
  if (len > 0) (void)!write(2, line, static_cast<std::size_t>(len));
}

}  // namespace

namespace __tsan {

bool OnReport(const ReportDesc*, bool suppressed) {
  if (suppressed) return true;
  void* report = __tsan_get_current_report();
  if (report == nullptr) return false;
  const char* description = nullptr;
  int count = 0, stacks = 0, mops = 0, locs = 0, mutexes = 0, threads = 0, tids = 0;
  void* sleep[1];
  if (!__tsan_get_report_data(report, &description, &count, &stacks, &mops, &locs, &mutexes,
                              &threads, &tids, sleep, 1)) {
    return false;
  }
  if (mops == 0) return false;
  for (int i = 0; i < mops; ++i) {
    int tid = 0, size = 0, write = 0, atomic = 0;
    void* addr = nullptr;
    void* trace[64] = {};
    if (!__tsan_get_report_mop(report, static_cast<std::size_t>(i), &tid, &addr, &size, &write,
                               &atomic, trace, 64)) {
      return false;
    }
    if (!ran_under_library(trace, 64)) return false;
  }
  static const bool registered = [] {
    std::atexit(say_dropped);
    return true;
  }();
  (void)registered;
  dropped.fetch_add(1);
  return true;
}

}  // namespace __tsan
