/*
 * Reads an allocation dump back for tests: the file is loaded whole, cut into fixed-size records,
 * and the little-endian words of each are decoded into a DumpRecord.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "vorn-alloc/allocation_tracking.hpp"

namespace vorn::alloc::test {

struct DumpRecord {
  std::uint64_t timestamp;
  std::uint64_t address;
  std::uint64_t size;
  std::uint64_t slots;
  std::uint64_t returns[8];
};

// Folds from the last byte down, so the result does not depend on the host's byte order: bytes 01
// 02 followed by six zeros give 0x0201, or 513.
inline std::uint64_t le64(const unsigned char* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// The whole records of a dump file; `trailing` receives the count of bytes left over.
inline std::vector<DumpRecord> read_dump(const std::filesystem::path& path, std::size_t* trailing) {
  // A file that fails to open reads as empty: no records and zero trailing bytes.
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  *trailing = bytes.size() % kDumpRecordBytes;
  std::vector<DumpRecord> records;
  for (std::size_t at = 0; at + kDumpRecordBytes <= bytes.size(); at += kDumpRecordBytes) {
    DumpRecord record{};
    record.timestamp = le64(&bytes[at]);
    record.address = le64(&bytes[at + 8]);
    record.size = le64(&bytes[at + 16]);
    record.slots = le64(&bytes[at + 24]);
    for (int i = 0; i < 8; ++i) record.returns[i] = le64(&bytes[at + 32 + 8 * i]);
    records.push_back(record);
  }
  return records;
}

}  // namespace vorn::alloc::test
