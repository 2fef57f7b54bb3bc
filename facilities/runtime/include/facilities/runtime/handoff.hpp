#pragma once

// Ordering that passes through a library built without ThreadSanitizer (gRPC hands our objects
// to its own threads): the thread that hands an object over calls handoff_release(object) first,
// the thread that receives it calls handoff_acquire(object) before touching it. Without
// ThreadSanitizer both do nothing.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace facilities::runtime {

inline void handoff_release([[maybe_unused]] const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(object));
#endif
}

inline void handoff_acquire([[maybe_unused]] const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(object));
#endif
}

}  // namespace facilities::runtime
