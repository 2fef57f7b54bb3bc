#include "facilities/runtime/prefault.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace rt = facilities::runtime;

namespace {

std::size_t resident_pages(void* data, std::size_t pages, std::size_t page) {
  std::vector<unsigned char> in(pages);
  EXPECT_EQ(::mincore(data, pages * page, in.data()), 0);
  std::size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

}  // namespace

// Fresh pages come in at once; pages already written keep their bytes; a range inside one page
// or empty does nothing.
TEST(Prefault, MapsInWholePagesWithoutChangingThem) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kPages = 64;
  void* raw =
      ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  auto* bytes = static_cast<char*>(raw);
  std::memset(bytes, 'x', page);  // the first page is in and written
  ASSERT_EQ(resident_pages(raw, kPages, page), 1u);

  EXPECT_TRUE(rt::prefault_for_writing(bytes + 10, 20));
  EXPECT_TRUE(rt::prefault_for_writing(bytes, 0));
  EXPECT_EQ(resident_pages(raw, kPages, page), 1u);

  // From inside the first page to inside the last: the whole pages between come in.
  ASSERT_TRUE(rt::prefault_for_writing(bytes + 100, kPages * page - 200));
  EXPECT_EQ(resident_pages(raw, kPages, page), kPages - 1);
  for (std::size_t i = 0; i < page; ++i) ASSERT_EQ(bytes[i], 'x') << i;
  for (std::size_t i = page; i < kPages * page; ++i) ASSERT_EQ(bytes[i], 0) << i;
  ::munmap(raw, kPages * page);
}
