/*
 * Checks the builders of the call globals and the joining of paths onto a repository root. Each
 * builder's result is compared with default globals in which only the expected flags are set, so a
 * flag set by mistake fails too.
 */
#include "qm2-vorn/backend/call_globals.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace qm2::vorn_backend {
namespace {

// Every option of the globals, in field order, beside the two texts the builders fill.
auto options(const vorn::VornCallGlobals& g) {
  // The repository path and the identity are left out and checked apart. A field added to the
  // globals must be added here by hand, or a change to it goes unnoticed.
  return std::make_tuple(g.force, g.offline, g.local, g.remote, g.dry_run, g.no_atime,
                         g.max_connections, g.search_limit, g.search_nearest, g.no_gc, g.in_memory,
                         g.file_count_limit, g.file_size_limit, g.compress_task_limit,
                         g.store_keep_alive, g.store_keep_alive_seconds, g.sync_data, g.cache,
                         g.working_directory, g.correlation_id, g.identity_token, g.access_token);
}

TEST(CallGlobals, EachBuilderSetsOnlyWhatItsNameSays) {
  // The byte 0xff is not valid UTF-8; the builders must replace it with U+FFFD.
  const std::filesystem::path root = std::string("/work/proj\xff");
  vorn::VornCallGlobals plain, offline, local, remote, storage;
  offline.offline = 1;
  local.offline = 1;
  local.local = 1;
  remote.remote = 1;
  storage.offline = 1;
  storage.sync_data = 1;
  struct Row {
    const char* name;
    vorn::VornCallGlobals built, expected;
    std::string identity;
  };
  const Row rows[] = {
      {"plain", new_call_globals(root, "me"), plain, "me"},
      {"flagged", new_call_globals_flagged(root, "me"), offline, "me"},
      {"local", new_call_globals_local(root, "me"), local, "me"},
      {"remote", new_call_globals_remote(root, ""), remote, ""},
      {"storage: no identity", new_storage_call_globals(root), storage, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.built.repository_path, "/work/proj\uFFFD");
    EXPECT_EQ(row.built.identity, row.identity);
    EXPECT_EQ(options(row.built), options(row.expected));
  }
}

TEST(CallGlobals, PathsAreJoinedOntoTheRootUnlessAbsolute) {
  // An empty path becomes the root with a trailing slash, and "/x.txt" stays untouched.
  EXPECT_EQ(paths_to_cstring_list("/work/proj", {"a/b.txt", "/x.txt", ""}),
            (std::vector<std::string>{"/work/proj/a/b.txt", "/x.txt", "/work/proj/"}));
  EXPECT_TRUE(paths_to_cstring_list("/work/proj", {}).empty());
}

}  // namespace
}  // namespace qm2::vorn_backend
