#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace facilities::crash {

// What is captured of a crashed process; the minidump writer lays it out.
struct ThreadRecord {
  std::uint32_t tid = 0;
  // The general registers in the layout of the kernel's user_regs_struct (x86-64: 27 words).
  std::vector<std::uint64_t> registers;
  std::uint64_t stack_start = 0;
  std::vector<std::uint8_t> stack;  // memory from stack_start upwards
};

struct ModuleRecord {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::string path;
};

struct CrashRecord {
  std::uint32_t pid = 0;
  std::uint32_t crashing_tid = 0;
  std::uint32_t signal = 0;       // the Linux signal number
  std::uint32_t signal_code = 0;  // si_code
  std::uint64_t fault_address = 0;
  std::vector<ThreadRecord> threads;  // the crashing thread's registers are those at the fault
  std::vector<ModuleRecord> modules;
  std::string maps;  // /proc/PID/maps as read
};

// Writes the record as a minidump ("MDMP" header, stream directory, then the system-info,
// thread-list, module-list, exception and Linux maps streams). The layout constants and the
// byte offsets live in minidump.cpp only.
std::vector<std::uint8_t> write_minidump(const CrashRecord& record);

// What the reader finds in a minidump.
struct ParsedMinidump {
  std::uint32_t stream_count = 0;
  std::uint32_t exception_tid = 0;
  std::uint32_t exception_code = 0;
  std::uint64_t exception_address = 0;
  struct Thread {
    std::uint32_t tid;
    std::uint64_t stack_start;
    std::uint64_t stack_size;
    std::uint64_t instruction_pointer;
    std::uint64_t stack_pointer;
  };
  std::vector<Thread> threads;
  std::vector<ModuleRecord> modules;
  std::string maps;
};

// Checks every size and offset against the buffer; the error names what does not fit.
std::expected<ParsedMinidump, std::string> read_minidump(std::span<const std::uint8_t> bytes);

}  // namespace facilities::crash
