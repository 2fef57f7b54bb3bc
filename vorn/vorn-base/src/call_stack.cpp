/*
 * Turns the calling thread's stack into text. The unwinder hands program counters to a callback
 * that stores them, and afterwards each one is resolved to a symbol, or failing that its module,
 * and printed on a line with its offset.
 */
#include "vorn-base/call_stack.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vorn::base {
namespace {

constexpr std::size_t kMaxFrames = 128;

_Unwind_Reason_Code collect(_Unwind_Context* context, void* arg) {
  auto* frames = static_cast<std::vector<std::uintptr_t>*>(arg);
  // Stopping at the reserved capacity means push_back does not have to reallocate in the middle of
  // the unwind.
  if (frames->size() >= kMaxFrames) return _URC_END_OF_STACK;
  std::uintptr_t pc = _Unwind_GetIP(context);
  if (pc == 0) return _URC_END_OF_STACK;
  frames->push_back(pc);
  return _URC_NO_REASON;
}

std::string symbol_of(std::uintptr_t pc, std::uintptr_t* offset) {
  Dl_info info{};
  // pc - 1: the return address may already belong to the next function.
  if (::dladdr(reinterpret_cast<void*>(pc - 1), &info) == 0) {
    *offset = 0;
    return "?";
  }
  if (info.dli_sname == nullptr) {
    // Unexported symbol: name the module and the offset into it instead.
    *offset = pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    std::string module = info.dli_fname != nullptr ? info.dli_fname : "?";
    const auto slash = module.rfind('/');
    return slash == std::string::npos ? module : module.substr(slash + 1);
  }
  *offset = pc - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  int status = 0;
  // A name that is not a mangled C++ one, such as a plain C function, gives a non-zero status, and
  // the raw symbol is used.
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  // The demangler's block comes from malloc; on failure the pointer is null, which free accepts.
  std::free(demangled);
  return name;
}

}  // namespace

std::string capture_call_stack() {
  std::vector<std::uintptr_t> frames;
  frames.reserve(kMaxFrames);
  _Unwind_Backtrace(collect, &frames);
  std::string text;
  // Frame 0 is this function itself.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    std::uintptr_t offset = 0;
    std::string name = symbol_of(frames[i], &offset);
    char line[64];
    // Only the number and address go through the fixed buffer; the name is appended separately
    // because it can be longer than 64 bytes.
    std::snprintf(line, sizeof(line), "  %zu: 0x%zx ", i - 1, static_cast<std::size_t>(frames[i]));
    text += line;
    text += name;
    std::snprintf(line, sizeof(line), "+0x%zx\n", static_cast<std::size_t>(offset));
    text += line;
  }
  return text;
}

}  // namespace vorn::base
