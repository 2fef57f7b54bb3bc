#include "qm2-file-metadata/extraction_memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "facilities/image/image.hpp"
#include "qm2-core/file_metadata.hpp"
#include "qm2-file-metadata/thumbnail_encoding.hpp"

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

// Whether the picture's rows go straight into the thumbnail's reduction as they are decoded
// (the image and PSD extractors' decode_reduced and read_psd_rows): JPEG, PSD, and PNG of 8
// bits or fewer a sample that is not interlaced.
bool decoded_by_rows(const img::Header& header, std::span<const std::uint8_t> head) {
  switch (header.format) {
    case img::Format::Jpeg:
    case img::Format::Psd:
      return true;
    case img::Format::Png:
      // IHDR's bit depth and interlace method, after the signature and the chunk's header.
      return head.size() > 28 && head[24] <= 8 && head[28] == 0;
    default:
      return false;
  }
}

}  // namespace

std::uint64_t extraction_memory_estimate(const std::filesystem::path& file,
                                         std::string_view extension, std::uint32_t max_size,
                                         std::uint64_t unknown_bytes) {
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
  const auto header = img::read_header(bytes);
  if (header) {
    pixels = std::uint64_t{header->width} * header->height;
  } else if (core::ascii_lower(extension) == "tga") {
    if (auto wh = tga_size(bytes)) pixels = std::uint64_t{wh->first} * wh->second;
  }
  if (header && decoded_by_rows(*header, bytes)) {
    // The first reduction's float sums and its picture, and the same again for the resize
    // after it, beside one decoded row.
    if (auto reduction = thumbnail_reduction(header->width, header->height, max_size)) {
      const std::uint64_t reduced =
          std::uint64_t{reduction->size.width} * reduction->size.height * 4 * (4 + 1);
      const std::uint64_t row = std::uint64_t{header->width} * 4 * (4 + 1);
      return size + 2 * reduced + 2 * row;
    }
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
