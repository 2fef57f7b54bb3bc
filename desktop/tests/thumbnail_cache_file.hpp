#pragma once

// A real "file-metadata.db" with its files folder in a folder of the test's own, read back
// through the sqlite3 shell; and where a committed file's renders are filed.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <qm2-core/projects.hpp>
#include <qm2-file-metadata/cache_db.hpp>
#include <qm2-file-metadata/provider.hpp>
#include <qm2-vorn-service/service.hpp>

#include "testing/shell_output.hpp"
#include "testing/temp_dir.hpp"

namespace desktop::test {

struct ThumbnailCacheFile {
  testing_support::TempDir data{"promotion"};
  std::filesystem::path db = data.path() / "file-metadata.db";

  // A new connection to the cache (created on the first one).
  std::shared_ptr<qm2::file_metadata::MetadataProvider> open_cache() const {
    auto connection = qm2::file_metadata::open_thumbnail_cache(db, data.path() / "files");
    EXPECT_TRUE(connection);
    return std::make_shared<qm2::file_metadata::MetadataProvider>(
        data.path() / "files", std::move(*connection),
        std::make_shared<qm2::core::ExtractorRegistry>());
  }
  std::string sql(const std::string& query) const {
    return testing_support::shell_output("sqlite3 '" + db.string() + "' \"" + query + "\"");
  }
  // A cached render (metadata only) of the file as it is now.
  static void render_working_copy(qm2::file_metadata::MetadataProvider& cache,
                                  const std::filesystem::path& root, const std::string& rel) {
    auto key = qm2::core::ContentRef::working_copy(root / rel, rel);
    ASSERT_TRUE(key);
    ASSERT_TRUE(cache.store_render(*key, qm2::core::Resolution::low(), std::nullopt,
                                   qm2::core::Json{{"width", 1}}));
  }
};

// The content address of `rel` in the repository's head revision; empty when it has none.
inline std::string head_address(const qm2::vorn_service::VornProjectService& service,
                                const std::string& rel) {
  auto dump = service.provider().fetch_tree_at_revision("HEAD", service.state()->root(),
                                                        qm2::vorn_backend::fresh_op_context());
  EXPECT_TRUE(dump);
  if (dump)
    for (const auto& e : *dump)
      if (e.path == rel && e.hash) return *e.hash;
  return "";
}

}  // namespace desktop::test
