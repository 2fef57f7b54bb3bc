#include <gtest/gtest.h>

#include <string>

#include "vorn-base/call_stack.hpp"
#include "vorn-base/processor_count.hpp"

// External linkage so that the exported symbol table names this frame.
__attribute__((noinline)) std::string call_stack_test_named_frame() {
  std::string s = vorn::base::capture_call_stack();
  asm volatile("" ::: "memory");  // keep this frame from becoming a tail call
  return s;
}

namespace vorn::base {
namespace {

TEST(CallStack, NamesTheCallersFrames) {
  const std::string stack = call_stack_test_named_frame();
  EXPECT_NE(stack.find("  0: 0x"), std::string::npos) << stack;
  EXPECT_NE(stack.find("call_stack_test_named_frame"), std::string::npos) << stack;
  EXPECT_NE(stack.find("\n  3: 0x"), std::string::npos) << stack;
}

TEST(ProcessorCount, AtLeastOne) { EXPECT_GE(processor_count(), 1u); }

}  // namespace
}  // namespace vorn::base
