/*
 * Deletes the plain files directly inside one folder whose names match the temp-beside pattern;
 * failed removals are ignored, and an unreadable listing ends the work without an error.
 */
#include "vorn-revision/fs/stale_temporaries.hpp"

#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/temp_beside.hpp"

namespace vorn::revision {

void remove_stale_temporaries_in(const std::filesystem::path& folder) {
  auto listing = io::io_read_dir(folder);
  if (!listing) return;
  while (auto item = listing->next()) {
    if (!*item) break;
    const io::IoDirEntry& entry = **item;
    if (entry.kind != io::FileKind::File || !io::is_temp_beside_name(entry.name)) continue;
    (void)io::io_remove_file(folder / entry.name);
  }
}

}  // namespace vorn::revision
