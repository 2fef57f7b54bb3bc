#pragma once

#include <string>
#include <string_view>

namespace facilities::runtime {

// Linux keeps at most this many bytes of a thread name.
inline constexpr std::size_t kMaxThreadNameBytes = 15;

// `name` cut to kMaxThreadNameBytes bytes, never inside a UTF-8 sequence. Every thread of a
// pool bears the pool's prefix cut this way, so a given prefix always yields the same name.
std::string cut_thread_name(std::string_view name);

// Names the calling thread (cut as above). Best effort: failures are ignored.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the kernel holds it ("" when unavailable).
std::string current_thread_name();

}  // namespace facilities::runtime
