/*
 * Pins down the text forms of content keys, resolutions and extraction errors, and how extractors
 * are looked up by file extension. Expected strings are spelled out in full, so a change to a
 * key's format fails here. The tests share no state; the one that needs a real file makes it in
 * its own temporary folder.
 */
#include "qm2-core/file_metadata.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.hpp"

using qm2::core::ContentRef;
using qm2::core::ExtractError;
using Kind = ContentRef::Kind;

// Splitting happens at the first separator after the prefix, so "ver:abc|x|y" gives "abc" and
// "x|y", and a colon inside a working copy path survives. Prefixes are case-sensitive and must
// start the text. An accepted key must also print back as exactly the text it came from.
TEST(ContentRefText, ParsesEveryFormAndRefusesNearMisses) {
  struct Case {
    std::string text;
    bool is_key;
    Kind kind;
    std::string first, second;
  } cases[] = {
      {"ver:a1b2c3|Art/hero.psd", true, Kind::Version, "a1b2c3", "Art/hero.psd"},
      {"ver:|path", true, Kind::Version, "", "path"},
      {"ver:abc|x|y", true, Kind::Version, "abc", "x|y"},
      {"blob:", true, Kind::Blob, "", ""},
      {"blob:deadbeef", true, Kind::Blob, "deadbeef", ""},
      {"wc:20480_1714558830123:Art/a:b.png", true, Kind::WorkingCopy, "20480_1714558830123",
       "Art/a:b.png"},
      {"ver:abc", false, {}, "", ""},
      {"wc:123", false, {}, "", ""},
      {"VER:abc|x", false, {}, "", ""},
      {" ver:abc|x", false, {}, "", ""},
      {"", false, {}, "", ""},
  };
  for (const auto& c : cases) {
    auto key = ContentRef::parse(c.text);
    ASSERT_EQ(key.has_value(), c.is_key) << c.text;
    // Refused texts have nothing further to check, and reading an empty key would be undefined.
    if (!key) continue;
    EXPECT_EQ(key->kind(), c.kind) << c.text;
    EXPECT_EQ(key->first(), c.first) << c.text;
    EXPECT_EQ(key->second(), c.second) << c.text;
    EXPECT_EQ(key->text(), c.text);
  }
}

TEST(ContentRefText, VersionKeysDropTheNullRevisionAndUseSlashes) {
  EXPECT_FALSE(ContentRef::version(std::string(40, '0'), "a").has_value());
  EXPECT_EQ(ContentRef::version("", "path")->text(), "ver:|path");
  EXPECT_EQ(ContentRef::version("r1", "Art\\Sub\\hero.psd")->text(), "ver:r1|Art/Sub/hero.psd");
  // The byte 0xFF can't occur in UTF-8, so it comes back as EF BF BD, the encoding of the
  // replacement character U+FFFD.
  EXPECT_EQ(qm2::core::path_with_slashes(std::string_view("a\\b\xff")), "a/b\xEF\xBF\xBD");
}

TEST(ContentRefKeys, ContentKeyKindAndEquality) {
  auto wc =
      ContentRef::working_copy_stamp(qm2::core::working_copy_stamp(1234, 5000), "Art/rock.png");
  EXPECT_EQ(wc.content_key(), "1234_5000:Art/rock.png");
  EXPECT_EQ(wc.content_kind(), "workdir");
  EXPECT_EQ(wc.text(), "wc:1234_5000:Art/rock.png");
  // This blob is built to have the same content key as the working copy above. Only content_kind
  // tells them apart, so the key alone doesn't identify content.
  auto blob = ContentRef::blob("1234_5000:Art/rock.png");
  EXPECT_EQ(blob.content_key(), wc.content_key());
  EXPECT_EQ(blob.content_kind(), "version");
  EXPECT_FALSE(blob == wc);
  auto v1 = *ContentRef::version("abc", "a.png");
  auto v2 = *ContentRef::version("abc", "b.png");
  // The path isn't part of a version's content key: two paths with the same revision share it, yet
  // the references themselves differ.
  EXPECT_EQ(v1.content_key(), v2.content_key());
  EXPECT_FALSE(v1 == v2);
  // A negative time is clamped to zero.
  EXPECT_EQ(qm2::core::working_copy_stamp(7, -5), "7_0");
}

TEST(ContentRefKeys, WorkingCopyKeyComesFromTheFileOnDisk) {
  testing_support::TempDir dir;
  auto file = dir.write("Art/rock.png", std::string(20480, 'x'));
  // The first entry is the access time and the second the modification time. The key takes the
  // second, cut to milliseconds: 1714558830 s and 123456789 ns give 1714558830123.
  timespec times[2] = {{1714558830, 123000000}, {1714558830, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto key = ContentRef::working_copy(file, "Art\\rock.png");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->text(), "wc:20480_1714558830123:Art/rock.png");
  EXPECT_FALSE(ContentRef::working_copy(dir / "missing", "missing").has_value());
}

TEST(Resolution, TextAndPixelSize) {
  using qm2::core::Resolution;
  EXPECT_EQ(Resolution::high(512).text(), "high_512");
  EXPECT_EQ(Resolution::high(16383).text(), "high_16383");
  EXPECT_EQ(Resolution::low().text(), "low");
  EXPECT_EQ(Resolution::low().pixel_size(), 256u);
}

TEST(ExtractErrorText, DisplayDebugAndSource) {
  EXPECT_EQ(ExtractError::unsupported().display(), "unsupported format");
  EXPECT_EQ(ExtractError::panicked().display(), "extractor panicked");
  EXPECT_EQ(ExtractError::crashed().display(), "extractor crashed");
  // Guards the exact length as well: 9 letters, a space and 7 letters make 17.
  EXPECT_EQ(ExtractError::crashed().display().size(), 17u);
  EXPECT_FALSE(ExtractError::crashed().source().has_value());
  EXPECT_EQ(ExtractError::failed("worker reply id mismatch").display(),
            "extraction failed: worker reply id mismatch");
  // The io error must keep its original error code as the source, besides showing the system's
  // message for it.
  auto io = ExtractError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.display(), "io error: No such file or directory");
  EXPECT_EQ(*io.source(), std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(ExtractError::failed("x").debug(), "Failed(\"x\")");
  EXPECT_EQ(ExtractError::unsupported().debug(), "UnsupportedFormat");
}

namespace {
struct Named : qm2::core::Extractor {
  std::vector<std::string> exts;
  explicit Named(std::vector<std::string> e) : exts(std::move(e)) {}
  std::vector<std::string> extensions() const override { return exts; }
  qm2::core::ExtractResult<qm2::core::Extraction> extract(std::span<const std::uint8_t>,
                                                          std::uint32_t, std::string_view,
                                                          std::string_view) const override {
    return qm2::core::Extraction{};
  }
};
}  // namespace

// The first extractor registers "PSB" and the second "psb". Registration folds case, so both land
// on one entry and the later one wins, while "psd" stays with the first. Metadata and thumbnail
// extractors are looked up separately, hence the null result. has_extension doesn't fold its
// argument, so "PSD" isn't found.
TEST(ExtractorRegistry, LooksUpLowerCasedAndLaterRegistrationsReplace) {
  qm2::core::ExtractorRegistry reg;
  auto psd = std::make_shared<Named>(std::vector<std::string>{"psd", "PSB"});
  auto other = std::make_shared<Named>(std::vector<std::string>{"psb"});
  reg.add_metadata(psd);
  reg.add_metadata(other);
  EXPECT_EQ(reg.metadata_extractor_for("PSD"), psd);
  EXPECT_EQ(reg.metadata_extractor_for("psb"), other);
  EXPECT_EQ(reg.thumbnail_extractor_for("psd"), nullptr);
  EXPECT_TRUE(qm2::core::has_extension(reg.metadata_table(), "psd"));
  EXPECT_FALSE(qm2::core::has_extension(reg.metadata_table(), "PSD"));
}
