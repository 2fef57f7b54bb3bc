/*
 * Shared support for the cache tests: a provider on a real database in a temporary folder, an
 * extractor that each test scripts, and small makers for thumbnails, loaders and content
 * references. A test adjusts the fixture's registry, options and clock, calls open, and then
 * checks the database through the sqlite3 tool while the provider is still running. Call counters
 * and captured lines are atomic or under a mutex, so they can be used from several threads.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>

#include "qm2-file-metadata/provider.hpp"
#include "testing/temp_dir.hpp"

namespace fm = qm2::file_metadata;
using qm2::core::ContentRef;
using qm2::core::ExtractError;
using qm2::core::Extraction;
using qm2::core::Json;
using qm2::core::Resolution;
using qm2::core::Thumbnail;

// Runs the sqlite3 tool on a database and returns its output.
inline std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  // The statement sits inside double quotes in the shell, so it must use single quotes for its
  // texts and hold no double quote, dollar sign or backtick. Errors are sent to the same output,
  // so a failed statement shows up in the compared text.
  std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline fm::Bytes to_bytes(std::string_view s) { return fm::Bytes(s.begin(), s.end()); }

// An extractor whose behaviour each test sets.
struct ScriptedExtractor : qm2::core::Extractor {
  std::vector<std::string> exts;
  // While this is unset, extract succeeds with an empty Extraction.
  std::function<qm2::core::ExtractResult<Extraction>(std::span<const std::uint8_t>, std::uint32_t,
                                                     std::string_view)>
      body;
  // These are mutable because extract is const.
  mutable std::atomic<int> calls{0};
  mutable std::mutex seen_mutex;
  mutable std::vector<std::string> seen_extensions;

  explicit ScriptedExtractor(std::vector<std::string> e) : exts(std::move(e)) {}
  std::vector<std::string> extensions() const override { return exts; }
  qm2::core::ExtractResult<Extraction> extract(std::span<const std::uint8_t> bytes,
                                               std::uint32_t max_size, std::string_view extension,
                                               std::string_view) const override {
    // Counted before the body runs, so failed extractions count too.
    ++calls;
    {
      // The lock ends before the body is called, so a body that blocks does not hold up other
      // calls.
      std::lock_guard l(seen_mutex);
      seen_extensions.emplace_back(extension);
    }
    if (body) return body(bytes, max_size, extension);
    return Extraction{};
  }
};

// The bytes are labelled webp but need not be a picture, and the size is simply what the test
// states.
inline Thumbnail thumb_of(std::string_view bytes, std::uint32_t w = 4, std::uint32_t h = 4) {
  return Thumbnail{to_bytes(bytes), "webp", w, h};
}

// A cache in a temporary folder with a fixed clock and captured diagnostics.
struct CacheFixture {
  // The folder is declared first because both paths are built from it. The provider comes after
  // the clock, the mutex and the captured lines, so it is destroyed before the things its
  // callbacks use.
  testing_support::TempDir dir{"cache"};
  std::filesystem::path db_path = dir / "thumbnails" / "file-metadata.db";
  std::filesystem::path files = dir / "thumbnails" / "files";
  std::shared_ptr<qm2::core::ExtractorRegistry> registry =
      std::make_shared<qm2::core::ExtractorRegistry>();
  std::atomic<std::int64_t> clock{1000};
  std::mutex diag_mutex;
  std::vector<std::string> diagnostics;
  std::unique_ptr<fm::MetadataProvider> provider;
  fm::ProviderOptions options;

  CacheFixture() {
    // Only the parent folder is made; the image folder is left to the open, so that tests can tell
    // who created it.
    std::filesystem::create_directories(db_path.parent_path());
    options.now_seconds = [this] { return clock.load(); };
    options.diagnostics = [this](std::string_view line) {
      std::lock_guard l(diag_mutex);
      diagnostics.emplace_back(line);
    };
  }

  // Drops the previous provider before opening the same files again, so a second call acts like a
  // restart and ends any reference from the first. The optional SQL runs on the very connection
  // the provider receives, which suits settings that last only as long as a connection.
  fm::MetadataProvider& open(const char* connection_sql = nullptr) {
    provider.reset();
    auto conn = fm::open_thumbnail_cache(db_path, files);
    EXPECT_TRUE(conn.has_value());
    if (connection_sql) {
      EXPECT_TRUE(conn->exec(connection_sql).has_value());
    }
    provider = std::make_unique<fm::MetadataProvider>(files, std::move(*conn), registry, options);
    return *provider;
  }

  std::string sql(const std::string& text) { return sqlite3_cli(db_path, text); }
  // A result that is not a number, such as an error text, makes stoll throw.
  std::int64_t total_bytes() { return std::stoll(sql("SELECT total_bytes FROM cache_meta")); }
};

// The loader owns a copy of the bytes and can be called repeatedly, but the counter is held by
// pointer and must outlive it.
inline fm::ContentLoader loader_of(std::string_view bytes, std::atomic<int>* calls = nullptr) {
  return [b = to_bytes(bytes), calls]() -> qm2::core::ExtractResult<fm::Bytes> {
    if (calls) ++*calls;
    return b;
  };
}

inline ContentRef blob(std::string oid) { return ContentRef::blob(std::move(oid)); }
