#include "qm2-vcs/restore_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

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

namespace {

// Most files of a pass written and not yet named: their flushes run side by side, which costs
// about one journal commit for the lot where flushing each in turn costs one each.
constexpr std::size_t kDurableWindow = 8;

// A written file on its way to its name.
struct InFlight {
  fs::path target;
  std::unique_ptr<RestoreTemp> temp;
  std::error_code synced;
  bool done = false;
};

// The threads that make written files durable. Dropping it lets queued files go unflushed
// and waits for the running ones, so their owners may remove them afterwards.
class DurableWindow {
 public:
  explicit DurableWindow(std::size_t threads) : threads_wanted_(threads) {}
  DurableWindow(const DurableWindow&) = delete;
  DurableWindow& operator=(const DurableWindow&) = delete;
  ~DurableWindow() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Without threads the flush runs here and now.
  void start(InFlight& file) {
    if (threads_wanted_ == 0) {
      file.synced = file.temp->finish();
      file.done = true;
      return;
    }
    while (threads_.size() < threads_wanted_) threads_.emplace_back([this] { work(); });
    {
      std::lock_guard lock(mu_);
      queue_.push_back(&file);
    }
    wake_.notify_one();
  }
  void wait(InFlight& file) {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return file.done; });
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      InFlight& file = *queue_.front();
      queue_.pop_front();
      lock.unlock();
      const std::error_code synced = file.temp->finish();
      lock.lock();
      file.synced = synced;
      file.done = true;
      done_.notify_all();
    }
  }

  std::size_t threads_wanted_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<InFlight*> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Name n of a copy of `target`: the target itself (0), then "_restored", "_restored_2", ...
fs::path candidate_name(const fs::path& target, int n) {
  return n == 0 ? target : numbered_restored_copy_path(target, n);
}
// The first of them free now: the name the copy is meant to get.
int first_free(const fs::path& target) {
  int n = 0;
  while (n < kMostCopies && entry_exists(candidate_name(target, n))) ++n;
  return n;
}

std::unexpected<VcsErrorKind> write_failed(const fs::path& at, const std::error_code& ec) {
  return internal("restore: write " + at.string() + ": " + ec.message());
}
// Messages of the steps before the name is given name the copy's intended name.
std::unexpected<VcsErrorKind> write_failed_for(const fs::path& target, const std::error_code& ec) {
  return write_failed(candidate_name(target, first_free(target)), ec);
}

// Gives the durable temporary of `target` the first free name, never replacing anything.
std::expected<fs::path, VcsErrorKind> place_copy(RestoreTemp& temp, const fs::path& target) {
  for (int n = first_free(target); n <= kMostCopies; ++n) {
    const fs::path name = candidate_name(target, n);
    if (entry_exists(name)) continue;
    const std::error_code ec = temp.place(name);
    if (!ec) return name;
    if (ec != std::errc::file_exists) return write_failed(name, ec);
  }
  return write_failed(candidate_name(target, kMostCopies),
                      std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::expected<std::vector<fs::path>, VcsErrorKind> write_restored_files(
    RestoreFiles& files, const fs::path& root, std::span<const std::string_view> markers,
    std::span<const RestoreItem> items, const RestoreStop& stop) {
  // Declared before the window: the files are removed only after its threads let go of them.
  std::deque<std::unique_ptr<InFlight>> flight;
  DurableWindow window(items.size() > 1 ? std::min(items.size(), kDurableWindow) : 0);
  std::vector<fs::path> placed;
  auto stopped = [&]() -> std::optional<VcsErrorKind> { return stop ? stop() : std::nullopt; };
  // Names the oldest file in flight once it is durable.
  auto place_oldest = [&]() -> std::optional<VcsErrorKind> {
    window.wait(*flight.front());
    const std::unique_ptr<InFlight> file = std::move(flight.front());
    flight.pop_front();
    if (auto e = stopped()) return e;
    if (file->synced) return write_failed_for(file->target, file->synced).error();
    auto name = place_copy(*file->temp, file->target);
    if (!name) return std::move(name.error());
    placed.push_back(std::move(*name));
    return std::nullopt;
  };
  auto drain = [&]() -> std::optional<VcsErrorKind> {
    while (!flight.empty())
      if (auto e = place_oldest()) return e;
    return std::nullopt;
  };
  // A file that fails: every earlier one is named first (an earlier failure is the answer
  // then), and its message is made after that, as it would be had they been written in turn.
  auto fail = [&](const auto& error) -> std::unexpected<VcsErrorKind> {
    if (auto earlier = drain()) return std::unexpected(std::move(*earlier));
    return error();
  };
  for (const RestoreItem& item : items) {
    if (auto e = stopped()) return std::unexpected(std::move(*e));
    while (flight.size() >= kDurableWindow)
      if (auto e = place_oldest()) return std::unexpected(std::move(*e));
    auto target = checked_worktree_path(root, item.rel, markers, LastEntry::MayBeLink);
    if (!target) return fail([&] { return internal(std::move(target.error())); });
    const fs::path folder = target->parent_path();
    if (!is_folder(folder))
      if (auto e = drain()) return std::unexpected(std::move(*e));
    if (auto ec = files.make_folders(folder))
      return fail(
          [&] { return internal("restore: mkdir " + folder.string() + ": " + ec.message()); });
    // Folders made just now are checked again: none may have become a link meanwhile.
    if (auto again = checked_worktree_path(root, item.rel, markers, LastEntry::MayBeLink); !again)
      return fail([&] { return internal(std::move(again.error())); });
    auto temp = files.create_temp(*target);
    if (!temp) return fail([&] { return write_failed_for(*target, temp.error()); });
    std::error_code write_error;
    auto filled = item.fill([&](std::string_view bytes) {
      if (!write_error) write_error = (*temp)->write(bytes);
    });
    if (write_error || !filled) {
      temp->reset();
      if (write_error) return fail([&] { return write_failed_for(*target, write_error); });
      return fail([&] { return std::unexpected(std::move(filled.error())); });
    }
    flight.push_back(std::make_unique<InFlight>(InFlight{*target, std::move(*temp), {}, false}));
    window.start(*flight.back());
  }
  if (auto e = drain()) return std::unexpected(std::move(*e));
  return placed;
}

std::expected<fs::path, VcsErrorKind> write_restored_file(RestoreFiles& files, const fs::path& root,
                                                          std::string_view rel,
                                                          std::span<const std::string_view> markers,
                                                          const RestoreFill& fill) {
  const RestoreItem item{rel, fill};
  auto written = write_restored_files(files, root, markers, std::span(&item, 1));
  if (!written) return std::unexpected(std::move(written.error()));
  return std::move(written->front());
}

}  // namespace qm2::vcs
