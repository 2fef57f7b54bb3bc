#include "vorn-io/temp_beside.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "facilities/text/random_text.hpp"
#include "seam_check.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/io_file.hpp"
#include "vorn-io/syscall_pool.hpp"

namespace vorn::io {

namespace {

constexpr std::size_t kRandomLength = 12;
// A collision of 12 random letters and digits is all but impossible; the bound only keeps a
// folder full of look-alike names (or a broken random source) from spinning forever.
constexpr int kAttempts = 16;

// Random characters drawn for the names of many temporaries at once: a kernel call for each
// name was a tenth of the calls of a file a clone writes.
constexpr std::size_t kNamesPerDraw = 16;

std::string temp_name() {
  // A plain array, not a string: a thread still running at exit must not hold a heap block.
  thread_local std::array<char, kRandomLength * kNamesPerDraw> drawn{};
  thread_local std::size_t taken = drawn.size();
  if (taken + kRandomLength > drawn.size()) {
    const std::string fresh = facilities::text::random_alphanumeric(drawn.size());
    std::copy(fresh.begin(), fresh.end(), drawn.begin());
    taken = 0;
  }
  std::string name(kTempBesidePrefix);
  name.append(drawn.data() + taken, kRandomLength);
  taken += kRandomLength;
  name += kTempBesideSuffix;
  return name;
}

}  // namespace

bool is_temp_beside_name(std::string_view name) { return name.ends_with(kTempBesideSuffix); }

IoResult<std::filesystem::path> io_create_temp_beside(const std::filesystem::path& target) {
  auto made = io_open_temp_beside(target);
  if (!made) return std::unexpected(std::move(made.error()));
  return std::move(made->path);
}

IoResult<TempBeside> io_open_temp_beside(const std::filesystem::path& target) {
  const std::filesystem::path folder = target.parent_path();
  IoOpenOptions options;
  options.write = true;
  options.create_new = true;
  options.no_follow = true;
  IoError last = IoError::with_kind(IoErrorKind::AlreadyExists, "no free temporary name");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::filesystem::path temp = folder / temp_name();
    auto made = io_open_file(temp, options);
    if (made) return TempBeside{temp, std::move(*made)};
    if (made.error().kind() != IoErrorKind::AlreadyExists) return std::unexpected(made.error());
    last = std::move(made.error());
  }
  return std::unexpected(std::move(last).with_context(folder.string()));
}

IoResult<std::string> io_read_link(const std::filesystem::path& path) {
  return io_pool_run([path]() -> IoResult<std::string> {
    if (auto fault = detail::seam_call(IoOp::Metadata, path)) return std::unexpected(*fault);
    // Link texts are at most PATH_MAX bytes here; other file systems may hold longer ones.
    std::string text(4096, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
      if (n < 0) {
        if (errno == EINVAL)
          return std::unexpected(IoError::with_kind(IoErrorKind::InvalidInput,
                                                    path.string() + " is not a symbolic link"));
        return std::unexpected(IoError::from_errno(errno));
      }
      if (static_cast<std::size_t>(n) < text.size()) {
        text.resize(static_cast<std::size_t>(n));
        return text;
      }
      if (text.size() >= (1u << 20))
        return std::unexpected(
            IoError::with_kind(IoErrorKind::InvalidData, "link text too long: " + path.string()));
      text.resize(text.size() * 4);
    }
  });
}

IoResult<void> io_replace_with_link(const std::filesystem::path& target,
                                    std::string_view link_text) {
  const std::filesystem::path folder = target.parent_path();
  const std::string text(link_text);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::filesystem::path temp = folder / temp_name();
    auto made = io_pool_run([temp, text]() -> IoResult<void> {
      if (auto fault = detail::seam_call(IoOp::OpenWrite, temp)) return std::unexpected(*fault);
      if (::symlink(text.c_str(), temp.c_str()) != 0)
        return std::unexpected(IoError::from_errno(errno));
      return {};
    });
    if (!made) {
      if (made.error().kind() == IoErrorKind::AlreadyExists) continue;
      return made;
    }
    if (auto moved = io_rename(temp, target); !moved) {
      (void)io_remove_file(temp);
      return moved;
    }
    return {};
  }
  return std::unexpected(IoError::with_kind(IoErrorKind::AlreadyExists, "no free temporary name")
                             .with_context(folder.string()));
}

}  // namespace vorn::io
