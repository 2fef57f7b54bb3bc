#include "qm2-vcs/restore_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace qm2::vcs {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::unexpected<VcsErrorKind> internal(std::string text) {
  return std::unexpected(VcsErrorKind{VcsErrorKind::Internal{std::move(text)}});
}

std::string random_part() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(kChars[pick(gen)]);
  return s;
}

class SystemTemp final : public RestoreTemp {
 public:
  SystemTemp(int fd, fs::path path, fs::path target, const RestoreFault& fault)
      : fd_(fd), path_(std::move(path)), target_(std::move(target)), fault_(fault) {}
  ~SystemTemp() override {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(path_.c_str());
  }
  std::error_code write(std::string_view bytes) override {
    if (fault_)
      if (auto ec = fault_("write", target_)) return ec;
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return last_error();
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::error_code finish() override {
    std::error_code ec;
    if (::fsync(fd_) != 0) ec = last_error();
    if (::close(fd_) != 0 && !ec) ec = last_error();
    fd_ = -1;
    return ec;
  }
  std::error_code place(const fs::path& name) override {
    // link() never replaces: a name taken since it was tested is refused, not overwritten.
    if (::link(path_.c_str(), name.c_str()) != 0) return last_error();
    placed_ = true;
    ::unlink(path_.c_str());
    const int folder = ::open(name.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      (void)::fsync(folder);
      ::close(folder);
    }
    return {};
  }

 private:
  int fd_;
  fs::path path_;
  fs::path target_;
  const RestoreFault& fault_;
  bool placed_ = false;
};

class SystemFiles final : public RestoreFiles {
 public:
  explicit SystemFiles(RestoreFault fault) : fault_(std::move(fault)) {}
  std::error_code make_folders(const fs::path& folder) override {
    if (fault_)
      if (auto ec = fault_("mkdir", folder)) return ec;
    std::error_code ec;
    fs::create_directories(folder, ec);
    return ec;
  }
  std::expected<std::unique_ptr<RestoreTemp>, std::error_code> create_temp(
      const fs::path& target) override {
    for (int attempt = 0; attempt < 16; ++attempt) {
      const fs::path p = target.parent_path() / (".qm2-restore." + random_part() + ".tmp");
      if (fault_)
        if (auto ec = fault_("open", p)) return std::unexpected(ec);
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return std::unexpected(last_error());
      }
      ::fchmod(fd, 0644);  // the copy is a plain file, not the owner's alone
      return std::make_unique<SystemTemp>(fd, p, target, fault_);
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  }

 private:
  RestoreFault fault_;
};

// Past this many restored copies of one file the names are taken as exhausted.
constexpr int kMostCopies = 10000;

bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::expected<fs::path, std::string> checked_worktree_path(
    const fs::path& root, std::string_view rel, std::span<const std::string_view> markers,
    LastEntry last) {
  if (rel.empty()) return std::unexpected("empty path");
  const fs::path r{std::string(rel)};
  if (r.is_absolute()) return std::unexpected("absolute path");
  fs::path joined = root;
  for (auto it = r.begin(); it != r.end(); ++it) {
    const std::string& name = it->native();
    if (name.empty() || name == ".") return std::unexpected("path holds an empty or \".\" part");
    if (name == "..") return std::unexpected("path holds \"..\"");
    for (const auto marker : markers)
      if (same_name_ignoring_case(name, marker))
        return std::unexpected("path passes through " + std::string(marker));
    joined /= *it;
    if (last == LastEntry::MayBeLink && std::next(it) == r.end()) break;
    struct stat st {};
    if (::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected("path passes through a symbolic link");
  }
  return joined;
}

std::unique_ptr<RestoreFiles> system_restore_files(RestoreFault fault) {
  return std::make_unique<SystemFiles>(std::move(fault));
}

fs::path numbered_restored_copy_path(const fs::path& path, int n) {
  const std::string name = path.filename().string();
  const std::string tag = n <= 1 ? "_restored" : "_restored_" + std::to_string(n);
  const auto dot = name.rfind('.');
  const std::string renamed = (dot == std::string::npos || dot == 0)
                                  ? name + tag
                                  : name.substr(0, dot) + tag + name.substr(dot);
  return path.parent_path() / renamed;
}

std::expected<fs::path, VcsErrorKind> write_restored_file(RestoreFiles& files, const fs::path& root,
                                                          std::string_view rel,
                                                          std::span<const std::string_view> markers,
                                                          const RestoreFill& fill) {
  auto target = checked_worktree_path(root, rel, markers, LastEntry::MayBeLink);
  if (!target) return internal(std::move(target.error()));
  const fs::path folder = target->parent_path();
  if (auto ec = files.make_folders(folder))
    return internal("restore: mkdir " + folder.string() + ": " + ec.message());
  // Folders made just now are checked again: none may have become a link meanwhile.
  if (auto again = checked_worktree_path(root, rel, markers, LastEntry::MayBeLink); !again)
    return internal(std::move(again.error()));
  auto write_failed = [&](const fs::path& at, const std::error_code& ec) {
    return internal("restore: write " + at.string() + ": " + ec.message());
  };
  // The name the copy is meant to get, for the messages; taken meanwhile, the next free one.
  auto candidate = [&](int n) {
    return n == 0 ? *target : numbered_restored_copy_path(*target, n);
  };
  int first = 0;
  while (first < kMostCopies && entry_exists(candidate(first))) ++first;
  const fs::path intended = candidate(first);
  auto temp = files.create_temp(*target);
  if (!temp) return write_failed(intended, temp.error());
  std::error_code write_error;
  auto filled = fill([&](std::string_view bytes) {
    if (!write_error) write_error = (*temp)->write(bytes);
  });
  if (write_error) return write_failed(intended, write_error);
  if (!filled) return std::unexpected(std::move(filled.error()));
  if (auto ec = (*temp)->finish()) return write_failed(intended, ec);
  for (int n = first; n <= kMostCopies; ++n) {
    const fs::path name = candidate(n);
    if (entry_exists(name)) continue;
    const std::error_code ec = (*temp)->place(name);
    if (!ec) return name;
    if (ec != std::errc::file_exists) return write_failed(name, ec);
  }
  return write_failed(candidate(kMostCopies), std::make_error_code(std::errc::file_exists));
}

}  // namespace qm2::vcs
