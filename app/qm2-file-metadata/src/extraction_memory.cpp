#include "qm2-file-metadata/extraction_memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "facilities/image/image.hpp"
#include "qm2-core/file_metadata.hpp"

namespace qm2::file_metadata {

namespace img = facilities::image;

namespace {

// The pictures' headers lie in their first bytes; a PSD's, a BMP's and a TGA's in the first 30.
constexpr std::size_t kHeadBytes = 64 * 1024;

// A TGA's declared size: no magic number, so only when the header is consistent.
std::optional<std::pair<std::uint32_t, std::uint32_t>> tga_size(std::span<const std::uint8_t> b) {
  if (b.size() < 18) return std::nullopt;
  const std::uint32_t type = b[2];
  if (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11)
    return std::nullopt;
  const std::uint32_t w = b[12] | b[13] << 8;
  const std::uint32_t h = b[14] | b[15] << 8;
  if (w == 0 || h == 0) return std::nullopt;
  return std::pair{w, h};
}

}  // namespace

std::uint64_t extraction_memory_estimate(const std::filesystem::path& file,
                                         std::string_view extension, std::uint64_t unknown_bytes) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unknown_bytes;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return unknown_bytes;
  }
  std::array<std::uint8_t, kHeadBytes> head;
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  const std::uint64_t size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (got <= 0) return size;
  const std::span<const std::uint8_t> bytes(head.data(), static_cast<std::size_t>(got));
  std::uint64_t pixels = 0;
  if (auto header = img::read_header(bytes)) {
    pixels = std::uint64_t{header->width} * header->height;
  } else if (core::ascii_lower(extension) == "tga") {
    if (auto wh = tga_size(bytes)) pixels = std::uint64_t{wh->first} * wh->second;
  }
  // Eight-bit RGBA twice; what no decoder may hold counts as that limit.
  const std::uint64_t decoded = std::min<std::uint64_t>(pixels * 4, img::kMaxDecodedBytes);
  return size + 2 * decoded;
}

std::uint64_t ExtractionMemory::take(std::uint64_t bytes, const std::function<bool()>& give_up) {
  if (bytes == 0) return 0;
  std::unique_lock lock(mutex_);
  if (limit_ == 0) {
    held_ += bytes;
    return bytes;
  }
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const auto fits = [&] {
    return waiting_.front() == ticket && (held_ == 0 || held_ + bytes <= limit_);
  };
  while (!fits()) {
    if (give_up && give_up()) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
      lock.unlock();
      changed_.notify_all();
      return 0;
    }
    changed_.wait(lock);
  }
  waiting_.pop_front();
  held_ += bytes;
  lock.unlock();
  // The next in line may fit beside this one.
  changed_.notify_all();
  return bytes;
}

void ExtractionMemory::release(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ -= std::min(held_, bytes);
  }
  changed_.notify_all();
}

void ExtractionMemory::wake_all() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

std::uint64_t ExtractionMemory::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace qm2::file_metadata
