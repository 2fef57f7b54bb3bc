/*
 * Converts a CrashRecord to minidump bytes and reads such bytes back into a ParsedMinidump. The
 * writer appends to one growing buffer: it reserves the stream directory up front, puts data
 * before the lists that refer to it, and fills in each directory entry once the stream's place is
 * known. The reader goes the other way, from the header through the directory to the streams, and
 * checks a range before reading from it. Both sides share the layout constants below, so a change
 * to an entry's layout has to be made in the writer and the reader together.
 */
#include "facilities/crash/minidump.hpp"

#include <cstring>

namespace facilities::crash {

namespace {

// Header: signature, version, stream count, directory offset, checksum, time, flags.
constexpr std::uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr std::uint32_t kVersion = 0xa793;
// Seven fields: six of 4 bytes and a last one of 8, which makes 32. The directory starts right
// after them.
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kDirectoryEntrySize = 12;  // type, data size, offset

constexpr std::uint32_t kThreadListStream = 3;
constexpr std::uint32_t kModuleListStream = 4;
constexpr std::uint32_t kExceptionStream = 6;
constexpr std::uint32_t kSystemInfoStream = 7;
constexpr std::uint32_t kLinuxMapsStream = 0x47670009;

// Thread entry: id, suspend count, priority class, priority, TEB (u64), stack memory
// descriptor (start u64, size u32, offset u32), context location (size u32, offset u32).
constexpr std::size_t kThreadEntrySize = 48;
// Module entry: base u64, size u32, checksum u32, time u32, name offset u32, fixed file info
// (13 u32), CodeView location (u32, u32), misc location (u32, u32), two reserved u64.
constexpr std::size_t kModuleEntrySize = 108;
// Exception stream: thread id, alignment, exception record (code, flags, record u64,
// address u64, parameter count, alignment, 15 u64 parameters), context location.
constexpr std::size_t kExceptionStreamSize = 168;
constexpr std::size_t kSystemInfoSize = 56;
// The x86-64 thread context: 1232 bytes; flags at 0x30, Rsp at 0x98, Rip at 0xF8.
constexpr std::size_t kContextSize = 1232;
constexpr std::size_t kContextFlags = 0x30;
// Sixteen registers of 8 bytes start here. Rsp is the fifth, at 0x78 + 4 * 8 = 0x98, and R15 ends
// at 0xF8, where Rip begins.
constexpr std::size_t kContextRegs = 0x78;  // Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8..R15
constexpr std::size_t kContextRip = 0xF8;
constexpr std::uint32_t kContextAmd64Full = 0x0010000b;
constexpr std::uint16_t kArchAmd64 = 9;
constexpr std::uint32_t kPlatformLinux = 0x8201;

// user_regs_struct word indices.
enum Reg {
  // The order is part of the data format: reg() uses these values as indices into
  // ThreadRecord::registers. R15 is word 0, RIP word 16 and RSP word 19, and the crash handler in
  // reporter.cpp fills its array by the same numbers.
  R15,
  R14,
  R13,
  R12,
  RBP,
  RBX,
  R11,
  R10,
  R9,
  R8,
  RAX,
  RCX,
  RDX,
  RSI,
  RDI,
  ORIG_RAX,
  RIP,
  CS,
  EFLAGS,
  RSP,
  SS,
  FS_BASE,
  GS_BASE,
  DS,
  ES,
  FS,
  GS,
  kRegCount
};

// The growing output buffer. Places in it are kept as offsets and not as pointers, because an
// append may move the storage; an offset from pos() stays valid and is also what the file format
// stores.
class Out {
 public:
  std::vector<std::uint8_t> bytes;
  std::size_t pos() const { return bytes.size(); }
  template <class T>
  void put(T v) {
    // Copies the value in the machine's own byte order, which on x86-64 is the little-endian order
    // minidumps use. The width written is that of T, so callers name the type wherever the
    // argument's own type could differ from the field.
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    bytes.insert(bytes.end(), b, b + sizeof(T));
  }
  template <class T>
  void put_at(std::size_t at, T v) {
    // Overwrites bytes that already exist and never grows the buffer; the caller must have
    // reserved the range, for instance with zeros().
    std::memcpy(bytes.data() + at, &v, sizeof(T));
  }
  void zeros(std::size_t n) { bytes.insert(bytes.end(), n, 0); }
  void raw(const void* p, std::size_t n) {
    auto* c = static_cast<const std::uint8_t*>(p);
    bytes.insert(bytes.end(), c, c + n);
  }
  void align4() {
    while (bytes.size() % 4) bytes.push_back(0);
  }
};

// Gives 0 for a register that was not captured, so a thread without registers still gets a
// complete context, filled with zeros.
std::uint64_t reg(const ThreadRecord& t, Reg r) {
  return static_cast<std::size_t>(r) < t.registers.size() ? t.registers[r] : 0;
}

std::size_t write_context(Out& out, const ThreadRecord& t) {
  std::size_t at = out.pos();
  // The whole context is reserved as zeros and only the known fields are patched in, so segment,
  // debug and floating-point state reads as zero.
  out.zeros(kContextSize);
  out.put_at<std::uint32_t>(at + kContextFlags, kContextAmd64Full);
  // The context's register order differs from that of user_regs_struct; this table maps one to the
  // other. Slot 4, for example, takes RSP, which is word 19 of the captured registers.
  const Reg order[] = {RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI,
                       R8,  R9,  R10, R11, R12, R13, R14, R15};
  for (std::size_t i = 0; i < 16; ++i)
    out.put_at<std::uint64_t>(at + kContextRegs + 8 * i, reg(t, order[i]));
  out.put_at<std::uint64_t>(at + kContextRip, reg(t, RIP));
  out.put_at<std::uint32_t>(at + 0x44, static_cast<std::uint32_t>(reg(t, EFLAGS)));
  return at;
}

std::size_t write_utf16_name(Out& out, const std::string& s) {
  out.align4();
  std::size_t at = out.pos();
  // The length is in bytes and leaves out the terminator: "ab" is stored as the number 4, two
  // 2-byte units and a 2-byte zero, 10 bytes in all.
  out.put<std::uint32_t>(static_cast<std::uint32_t>(s.size() * 2));
  // Paths on Linux are bytes; each byte becomes one UTF-16 unit, which keeps ASCII exact.
  for (unsigned char c : s) out.put<std::uint16_t>(c);
  out.put<std::uint16_t>(0);
  return at;
}

}  // namespace

// Lays the parts out as header, directory, system info, stacks with contexts, thread list, module
// names, module list, exception and maps. Offsets and sizes are stored in 32 bits, as the format
// demands, and an empty thread or module list is written as a bare count of 0.
std::vector<std::uint8_t> write_minidump(const CrashRecord& r) {
  Out out;
  constexpr std::uint32_t kStreams = 5;
  out.put(kSignature);
  out.put(kVersion);
  out.put(kStreams);
  out.put<std::uint32_t>(kHeaderSize);
  out.put<std::uint32_t>(0);
  out.put<std::uint32_t>(0);
  out.put<std::uint64_t>(0);
  std::size_t dir = out.pos();
  // The directory has to follow the header, but its contents are known only later. Its 5 * 12 = 60
  // bytes are reserved at offset 32, so the first stream starts at 92.
  out.zeros(kStreams * kDirectoryEntrySize);
  // Fills one reserved directory slot. Each index from 0 to kStreams - 1 has to be used exactly
  // once; a slot left out would stay an entry of type 0.
  auto entry = [&](int index, std::uint32_t type, std::size_t size, std::size_t rva) {
    std::size_t at = dir + static_cast<std::size_t>(index) * kDirectoryEntrySize;
    out.put_at<std::uint32_t>(at, type);
    out.put_at<std::uint32_t>(at + 4, static_cast<std::uint32_t>(size));
    out.put_at<std::uint32_t>(at + 8, static_cast<std::uint32_t>(rva));
  };

  // System info: architecture, level, revision, processor count, product type, OS version
  // (major, minor, build), platform, CSD offset, suite mask, reserved, CPU info (24 bytes).
  std::size_t sys = out.pos();
  out.put<std::uint16_t>(kArchAmd64);
  out.zeros(6);
  out.put<std::uint32_t>(0);
  out.put<std::uint32_t>(0);
  out.put<std::uint32_t>(0);
  out.put<std::uint32_t>(0);
  out.put<std::uint32_t>(kPlatformLinux);
  // Pads to the fixed size: 28 bytes are written by now, so 28 zeros follow, which cover the
  // remaining fields and the CPU info.
  out.zeros(kSystemInfoSize - (out.pos() - sys));
  entry(0, kSystemInfoStream, kSystemInfoSize, sys);

  // Stacks and contexts first, then the thread list that points at them.
  std::vector<std::pair<std::size_t, std::size_t>> placed;  // stack offset, context offset
  for (const auto& t : r.threads) {
    out.align4();
    std::size_t stack_at = out.pos();
    out.raw(t.stack.data(), t.stack.size());
    out.align4();
    std::size_t ctx_at = write_context(out, t);
    // One pair per thread in the order of r.threads; the thread list and the exception stream look
    // it up by the same index.
    placed.emplace_back(stack_at, ctx_at);
  }
  out.align4();
  std::size_t threads_at = out.pos();
  out.put<std::uint32_t>(static_cast<std::uint32_t>(r.threads.size()));
  for (std::size_t i = 0; i < r.threads.size(); ++i) {
    const auto& t = r.threads[i];
    out.put<std::uint32_t>(t.tid);
    out.put<std::uint32_t>(0);
    out.put<std::uint32_t>(0);
    out.put<std::uint32_t>(0);
    out.put<std::uint64_t>(0);
    out.put<std::uint64_t>(t.stack_start);
    out.put<std::uint32_t>(static_cast<std::uint32_t>(t.stack.size()));
    out.put<std::uint32_t>(static_cast<std::uint32_t>(placed[i].first));
    // The context's size is constant, even for a thread without registers, because write_context
    // always reserves the full block.
    out.put<std::uint32_t>(static_cast<std::uint32_t>(kContextSize));
    out.put<std::uint32_t>(static_cast<std::uint32_t>(placed[i].second));
  }
  entry(1, kThreadListStream, out.pos() - threads_at, threads_at);

  std::vector<std::size_t> names;
  // Names vary in length, so they are written ahead of the fixed-size module entries, which hold
  // only their offsets. Writing them after modules_at was taken would put them inside the list.
  for (const auto& m : r.modules) names.push_back(write_utf16_name(out, m.path));
  out.align4();
  std::size_t modules_at = out.pos();
  out.put<std::uint32_t>(static_cast<std::uint32_t>(r.modules.size()));
  for (std::size_t i = 0; i < r.modules.size(); ++i) {
    const auto& m = r.modules[i];
    out.put<std::uint64_t>(m.base);
    out.put<std::uint32_t>(static_cast<std::uint32_t>(m.size));
    out.put<std::uint32_t>(0);
    out.put<std::uint32_t>(0);
    out.put<std::uint32_t>(static_cast<std::uint32_t>(names[i]));
    // The fields so far take 24 bytes; the other 84, from the file info to the reserved words,
    // stay zero.
    out.zeros(kModuleEntrySize - 24);
  }
  entry(2, kModuleListStream, out.pos() - modules_at, modules_at);

  const ThreadRecord* crashing = nullptr;
  for (const auto& t : r.threads)
    if (t.tid == r.crashing_tid) crashing = &t;
  // The exception stream reuses the context already written for the crashing thread. If that
  // thread is not in the record, both the size and the offset of the context are 0.
  std::size_t exc_ctx = 0;
  for (std::size_t i = 0; i < r.threads.size(); ++i)
    if (&r.threads[i] == crashing) exc_ctx = placed[i].second;
  std::size_t exc_at = out.pos();
  out.put<std::uint32_t>(r.crashing_tid);
  out.put<std::uint32_t>(0);
  // The Linux signal number stands in the exception code field and si_code in the flags field;
  // read_minidump returns only the former.
  out.put<std::uint32_t>(r.signal);
  out.put<std::uint32_t>(r.signal_code);
  out.put<std::uint64_t>(0);
  out.put<std::uint64_t>(r.fault_address);
  out.put<std::uint32_t>(0);
  out.put<std::uint32_t>(0);
  out.zeros(15 * 8);
  out.put<std::uint32_t>(crashing ? static_cast<std::uint32_t>(kContextSize) : 0);
  out.put<std::uint32_t>(static_cast<std::uint32_t>(exc_ctx));
  entry(3, kExceptionStream, kExceptionStreamSize, exc_at);

  std::size_t maps_at = out.pos();
  out.raw(r.maps.data(), r.maps.size());
  entry(4, kLinuxMapsStream, r.maps.size(), maps_at);
  // A member of a local is not moved implicitly on return, so without std::move the whole dump
  // would be copied.
  return std::move(out.bytes);
}

namespace {
struct In {
  std::span<const std::uint8_t> b;
  // Written as a subtraction after the first test so that at + n cannot wrap. With 100 bytes, at
  // 96 and n 8, it compares 8 with 4 and says no.
  bool fits(std::size_t at, std::size_t n) const { return at <= b.size() && n <= b.size() - at; }
  template <class T>
  T get(std::size_t at) const {
    // memcpy because offsets in a file need not be aligned for T. There is no bounds check here;
    // fits() has to cover the range first.
    T v;
    std::memcpy(&v, b.data() + at, sizeof(T));
    return v;
  }
};
}  // namespace

// Stops at the first thing that does not fit and returns only the error, no partial result. Stream
// types it does not know, and the system info, are checked for their range and then passed over.
std::expected<ParsedMinidump, std::string> read_minidump(std::span<const std::uint8_t> bytes) {
  In in{bytes};
  if (!in.fits(0, kHeaderSize)) return std::unexpected("minidump: shorter than its header");
  if (in.get<std::uint32_t>(0) != kSignature) return std::unexpected("minidump: bad signature");
  // Only the low 16 bits identify the format; the upper half may differ between writers.
  if ((in.get<std::uint32_t>(4) & 0xffff) != kVersion)
    return std::unexpected("minidump: unknown version");
  ParsedMinidump out;
  out.stream_count = in.get<std::uint32_t>(8);
  std::size_t dir = in.get<std::uint32_t>(12);
  if (!in.fits(dir, static_cast<std::size_t>(out.stream_count) * kDirectoryEntrySize))
    return std::unexpected("minidump: stream directory outside the file");
  bool saw_threads = false;
  for (std::uint32_t i = 0; i < out.stream_count; ++i) {
    std::size_t e = dir + i * kDirectoryEntrySize;
    auto type = in.get<std::uint32_t>(e);
    std::size_t size = in.get<std::uint32_t>(e + 4);
    std::size_t rva = in.get<std::uint32_t>(e + 8);
    if (!in.fits(rva, size)) return std::unexpected("minidump: stream outside the file");
    if (type == kThreadListStream) {
      saw_threads = true;
      if (size < 4) return std::unexpected("minidump: thread list too short");
      auto count = in.get<std::uint32_t>(rva);
      // Dividing the space avoids a product of untrusted numbers: a stream of 100 bytes has room
      // for (100 - 4) / 48 = 2 threads, so a count of 3 is refused.
      if ((size - 4) / kThreadEntrySize < count)
        return std::unexpected("minidump: thread list larger than its stream");
      for (std::uint32_t t = 0; t < count; ++t) {
        std::size_t at = rva + 4 + t * kThreadEntrySize;
        ParsedMinidump::Thread th{};
        th.tid = in.get<std::uint32_t>(at);
        th.stack_start = in.get<std::uint64_t>(at + 24);
        th.stack_size = in.get<std::uint32_t>(at + 32);
        std::size_t stack_rva = in.get<std::uint32_t>(at + 36);
        std::size_t ctx_size = in.get<std::uint32_t>(at + 40);
        std::size_t ctx_rva = in.get<std::uint32_t>(at + 44);
        if (!in.fits(stack_rva, th.stack_size))
          return std::unexpected("minidump: stack outside the file");
        // A larger context is accepted, a smaller one is not, since the fixed offsets read below
        // must lie inside it.
        if (ctx_size < kContextSize || !in.fits(ctx_rva, ctx_size))
          return std::unexpected("minidump: thread context outside the file");
        th.instruction_pointer = in.get<std::uint64_t>(ctx_rva + kContextRip);
        // Slot 4 of the register block is Rsp, as in the order write_context uses.
        th.stack_pointer = in.get<std::uint64_t>(ctx_rva + kContextRegs + 8 * 4);
        out.threads.push_back(th);
      }
    } else if (type == kModuleListStream) {
      if (size < 4) return std::unexpected("minidump: module list too short");
      auto count = in.get<std::uint32_t>(rva);
      if ((size - 4) / kModuleEntrySize < count)
        return std::unexpected("minidump: module list larger than its stream");
      for (std::uint32_t m = 0; m < count; ++m) {
        std::size_t at = rva + 4 + m * kModuleEntrySize;
        ModuleRecord mod;
        mod.base = in.get<std::uint64_t>(at);
        mod.size = in.get<std::uint32_t>(at + 8);
        std::size_t name = in.get<std::uint32_t>(at + 20);
        // The 4-byte length must be in range before it can be read; only then can the name behind
        // it be checked.
        if (!in.fits(name, 4)) return std::unexpected("minidump: module name outside the file");
        std::size_t len = in.get<std::uint32_t>(name);
        if (len % 2 || !in.fits(name + 4, len)) return std::unexpected("minidump: bad module name");
        for (std::size_t c = 0; c < len; c += 2)
          mod.path.push_back(static_cast<char>(in.get<std::uint16_t>(name + 4 + c)));
        out.modules.push_back(std::move(mod));
      }
    } else if (type == kExceptionStream) {
      if (size < kExceptionStreamSize)
        return std::unexpected("minidump: exception stream too short");
      out.exception_tid = in.get<std::uint32_t>(rva);
      out.exception_code = in.get<std::uint32_t>(rva + 8);
      // Offset 24 is the thread id and its alignment (8), code and flags (8) and the nested record
      // pointer (8).
      out.exception_address = in.get<std::uint64_t>(rva + 24);
    } else if (type == kLinuxMapsStream) {
      out.maps.assign(reinterpret_cast<const char*>(bytes.data() + rva), size);
    }
  }
  if (!saw_threads) return std::unexpected("minidump: no thread list");
  return out;
}

}  // namespace facilities::crash
