// Coverage feedback for libFuzzer from g++: the instrumented libraries are built with
// -fsanitize-coverage=trace-pc, whose callbacks are redirected here (--wrap at link time).
// Each call site's return address is hashed into a table of 8-bit counters that libFuzzer
// registers and reads like its own.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kSlots = 1 << 18;
alignas(64) std::uint8_t g_counters[kSlots];

struct Register {
  Register() { __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kSlots); }
} g_register;

}  // namespace

extern "C" __attribute__((no_sanitize_address)) void __wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 17;
  pc *= 0x9E3779B97F4A7C15ull;
  ++g_counters[(pc >> 40) & (kSlots - 1)];
}
