// Drops ThreadSanitizer reports that gRPC, Abseil or protobuf code takes part in (their shared
// objects, their headers inlined into our objects, protoc's generated code): they synchronise
// through code the tool cannot see, so an object handed to gRPC and touched on its threads, a
// stack slot reused for a call's state, or memory gRPC's header code copies or deletes looks
// racy even when gRPC orders it. A report is dropped when one access was made by that code, or
// when every access ran under it (a callback of theirs); a race between our own accesses made
// outside it (a waiter reading what a callback wrote, say) is reported as usual.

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

// How an access relates to the libraries' code: made by it (its first frame outside the C++
// library and the sanitizer is theirs), made under it (a frame of theirs further out), not, or
// not known (the tool could not restore its stack).
enum class Access { Made, Under, Outside, Unknown };

Access access_of(void* const* trace, int frames) {
  static char buffer[16384];
  bool first = true;
  bool any = false;
  for (int i = 0; i < frames; ++i) {
    if (trace[i] == nullptr) continue;
    any = true;
    buffer[0] = buffer[1] = 0;
    // One NUL-terminated entry per (inlined) frame, innermost first; a double NUL ends them.
    __sanitizer_symbolize_pc(trace[i], "%s|%m", buffer, sizeof buffer);
    for (const char* f = buffer; *f != 0; f += std::strlen(f) + 1) {
      const Owner owner = owner_of(f);
      if (owner == Owner::Skip) continue;
      if (owner == Owner::Library) return first ? Access::Made : Access::Under;
      first = false;
    }
  }
  return any ? Access::Outside : Access::Unknown;
}

void say_dropped() {
  const unsigned long n = dropped.load();
  if (n == 0) return;
  char line[160];
  const int len = std::snprintf(line, sizeof line,
                                "ThreadSanitizer: %lu reports on accesses by or under gRPC, "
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
  // Dropped: a race with an access the libraries' code made (it orders its own accesses and
  // hand-offs, unseen), or one whose every access ran under their code (a callback of theirs
  // against memory their code handed over). Kept: every other, such as our waiter reading what
  // our callback wrote without our own ordering. An access whose stack is lost decides nothing:
  // the others must show the libraries' part.
  bool made = false, all_under = true, any_under = false;
  for (int i = 0; i < mops; ++i) {
    int tid = 0, size = 0, write = 0, atomic = 0;
    void* addr = nullptr;
    void* trace[64] = {};
    if (!__tsan_get_report_mop(report, static_cast<std::size_t>(i), &tid, &addr, &size, &write,
                               &atomic, trace, 64)) {
      return false;
    }
    const Access access = access_of(trace, 64);
    made = made || access == Access::Made;
    any_under = any_under || access == Access::Under;
    all_under = all_under && access != Access::Outside;
  }
  if (!made && !(all_under && any_under)) return false;
  static const bool registered = [] {
    std::atexit(say_dropped);
    return true;
  }();
  (void)registered;
  dropped.fetch_add(1);
  return true;
}

}  // namespace __tsan
