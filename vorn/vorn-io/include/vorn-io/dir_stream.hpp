#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-io/io_error.hpp"
#include "vorn-io/io_metadata.hpp"

namespace vorn::io {

// One entry of a folder listing. For a symbolic link the metadata is that of its target,
// or none when the target cannot be read; for other entries it is the entry's own
// (none when the entry vanished between listing and lookup, or could not be looked up).
// `kind` is the entry's own kind, never followed through a link (Other when the entry
// vanished), so that walkers can refuse to descend through links.
struct IoDirEntry {
  std::string name;  // the file name as the system stores it (bytes, not checked as UTF-8)
  std::optional<IoMetadata> metadata;
  FileKind kind = FileKind::Other;
  // Set when the entry's own metadata could not be read for a reason other than its having
  // vanished: the entry is there, but its kind and metadata are unknown. Walkers that took
  // such an entry for gone would report everything below it deleted.
  std::optional<IoError> error;
};

// Up to this many items are fetched per pool job.
inline constexpr std::size_t kDirBatch = 256;

// An open listing that yields entries in the order the system lists them, without "." and
// "..". Each batch of up to kDirBatch items is gathered by one pool job. A listing error
// (also one in the middle of the listing) is yielded as an item and ends the listing. Not
// thread-safe: one reader at a time.
class IoDirStream {
 public:
  IoDirStream();
  IoDirStream(IoDirStream&&) noexcept;
  IoDirStream& operator=(IoDirStream&&) noexcept;
  ~IoDirStream();

  // The next item, or nullopt at the end.
  std::optional<IoResult<IoDirEntry>> next();

  // Number of pool jobs run so far (for tests of the batching).
  std::size_t batches_fetched() const { return batches_; }

 private:
  friend IoResult<IoDirStream> io_read_dir(const std::filesystem::path& path);

  // The names in `path`, in the order the system lists them, without "." and "..", no entry
  // looked up: for a caller that only asks which names are there (one listing in place of a
  // lookup per name, most of them absent). Fails as io_read_dir does when the folder cannot be
  // opened, and with the error of a listing that fails part way.
  IoResult<std::vector<std::string>> io_read_dir_names(const std::filesystem::path& path);
  struct Listing;
  void fetch();

  std::shared_ptr<Listing> listing_;
  std::deque<IoResult<IoDirEntry>> items_;
  bool finished_ = true;
  std::size_t batches_ = 0;
};

// Opens the listing of `path` and fetches the first batch. Fails when the folder cannot be
// opened (NotFound when it does not exist).
IoResult<IoDirStream> io_read_dir(const std::filesystem::path& path);

// The names in `path`, in the order the system lists them, without "." and "..", no entry
// looked up: for a caller that only asks which names are there (one listing in place of a
// lookup per name, most of them absent). Fails as io_read_dir does when the folder cannot be
// opened, and with the error of a listing that fails part way.
IoResult<std::vector<std::string>> io_read_dir_names(const std::filesystem::path& path);

}  // namespace vorn::io
