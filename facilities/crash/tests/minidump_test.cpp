/*
 * Tests the minidump writer and reader against each other, and two text helpers of the reporter. A
 * made-up CrashRecord is written to bytes and read back field by field; damaged copies of those
 * bytes must then be refused. The last tests turn the text of a process's memory map into a module
 * list and take the socket path out of a command-line argument.
 */
#include <gtest/gtest.h>

#include <facilities/crash/minidump.hpp>
#include <facilities/crash/reporter.hpp>

namespace {

using namespace facilities::crash;

// The crashing thread is deliberately the second one, and the two differ in stack address, stack
// size and instruction pointer, so a reader that mixed them up would fail the checks.
CrashRecord sample() {
  CrashRecord r;
  r.pid = 100;
  r.crashing_tid = 101;
  r.signal = 11;
  r.signal_code = 1;
  r.fault_address = 0;
  ThreadRecord main_thread{100, std::vector<std::uint64_t>(27, 0), 0x7000, {1, 2, 3, 4}};
  // Slots 16 and 19 of the 27 must come back as instruction_pointer and stack_pointer, so these
  // indices have to match the order the writer expects.
  main_thread.registers[16] = 0x401000;  // rip
  main_thread.registers[19] = 0x7000;    // rsp
  ThreadRecord crashing{101, std::vector<std::uint64_t>(27, 0), 0x9000,
                        std::vector<std::uint8_t>(64, 9)};
  crashing.registers[16] = 0x402abc;
  crashing.registers[19] = 0x9000;
  r.threads = {main_thread, crashing};
  r.modules = {{0x400000, 0x5000, "/usr/bin/quillmarrow"},
               {0x7f0000000000, 0x1000, "/lib/libc.so.6"}};
  r.maps = "00400000-00405000 r-xp 00000000 08:01 12 /usr/bin/quillmarrow\n";
  return r;
}

TEST(Minidump, WrittenRecordReadsBack) {
  auto bytes = write_minidump(sample());
  auto parsed = read_minidump(bytes);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->stream_count, 5u);
  EXPECT_EQ(parsed->exception_tid, 101u);
  EXPECT_EQ(parsed->exception_code, 11u);
  ASSERT_EQ(parsed->threads.size(), 2u);
  EXPECT_EQ(parsed->threads[1].tid, 101u);
  EXPECT_EQ(parsed->threads[1].instruction_pointer, 0x402abcu);
  EXPECT_EQ(parsed->threads[1].stack_pointer, 0x9000u);
  EXPECT_EQ(parsed->threads[1].stack_size, 64u);
  ASSERT_EQ(parsed->modules.size(), 2u);
  EXPECT_EQ(parsed->modules[0].path, "/usr/bin/quillmarrow");
  EXPECT_EQ(parsed->modules[1].base, 0x7f0000000000u);
  EXPECT_EQ(parsed->maps, sample().maps);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MDMP");
}

TEST(Minidump, ReaderRefusesDamagedFiles) {
  auto good = write_minidump(sample());
  // Every truncation is refused, never read past the end.
  for (std::size_t n : {std::size_t{0}, std::size_t{4}, std::size_t{31}, std::size_t{40},
                        good.size() / 2, good.size() - 1}) {
    // Even a file short of its last byte must fail, so the reader has to check the data its
    // streams point to, not just the header.
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(read_minidump(cut)) << n;
  }
  auto bad_sig = good;
  bad_sig[0] = 'X';
  EXPECT_EQ(read_minidump(bad_sig).error(), "minidump: bad signature");
  auto bad_count = good;
  // Byte 8 is the low byte of the little-endian stream count, so 5 becomes 255.
  bad_count[8] = 0xff;  // far more streams than the directory holds
  EXPECT_FALSE(read_minidump(bad_count));
}

TEST(Maps, ModulesOneRangePerFile) {
  const char* maps =
      "00400000-00401000 r--p 00000000 08:01 12 /usr/bin/app\n"
      "00401000-00405000 r-xp 00001000 08:01 12 /usr/bin/app\n"
      "01000000-01021000 rw-p 00000000 00:00 0 [heap]\n"
      "7f0000000000-7f0000002000 r-xp 00000000 08:01 44 /lib/x86_64-linux-gnu/libc.so.6\n"
      "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n"
      "7f1000000000-7f1000001000 rw-p 00000000 00:00 0\n";
  // The two app rows join into one module from 0x400000 to 0x405000, hence size 0x5000. Rows with
  // a bracketed name or no name give no module.
  auto mods = modules_from_maps(maps);
  ASSERT_EQ(mods.size(), 2u);
  EXPECT_EQ(mods[0].path, "/usr/bin/app");
  EXPECT_EQ(mods[0].base, 0x400000u);
  EXPECT_EQ(mods[0].size, 0x5000u);
  EXPECT_EQ(mods[1].path, "/lib/x86_64-linux-gnu/libc.so.6");
}

TEST(ServerArgument, SocketPathAfterTheLastEquals) {
  EXPECT_EQ(socket_path_from_argument("--crash-reporter-server=/run/x/temp-socket-1"),
            "/run/x/temp-socket-1");
  // The name before the sign is not compared exactly, and of two signs the last one counts.
  EXPECT_EQ(socket_path_from_argument("--crash-reporter-serverX=/a=b"), "b");
  EXPECT_EQ(socket_path_from_argument("--crash-reporter-server"), "");
}

}  // namespace
