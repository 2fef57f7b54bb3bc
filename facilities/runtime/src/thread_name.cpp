/*
 * Sets and reads the calling thread's name, shortening it first to the byte limit without
 * splitting a UTF-8 character.
 */
#include "facilities/runtime/thread_name.hpp"

#include <pthread.h>

namespace facilities::runtime {

std::string cut_thread_name(std::string_view name) {
  if (name.size() <= kMaxThreadNameBytes) return std::string(name);
  // Indexes the first byte dropped. If a three-byte character starts one byte before the limit,
  // end steps back once and the whole character goes.
  std::size_t end = kMaxThreadNameBytes;
  // Step back over continuation bytes so a multi-byte character is not split.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

void set_current_thread_name(std::string_view name) {
  const std::string cut = cut_thread_name(name);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[kMaxThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace facilities::runtime
