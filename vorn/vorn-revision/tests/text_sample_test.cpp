/*
 * Checks the decision whether bytes count as text, once on files and once on bare samples. For
 * files, each table entry names a shell command that makes a file in a fresh temporary folder, and
 * the test body runs it and compares the answer for the result with the expected one. For samples,
 * literal byte strings go straight to the decision, which pins how a character cut off at the end
 * is treated. A last test separates a file that cannot be read from one that is not text.
 */
#include "vorn-revision/infer/text_sample.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace {

using vorn::revision::is_text_file;
using vorn::revision::sample_is_text;

// Views the characters as unsigned bytes without copying them, so the span is valid only as long
// as the caller's string lives.
bool sample_text(std::string_view bytes) {
  return sample_is_text(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Files made by real tools at test time: the command runs in the fixture folder and writes
// `file` there.
struct MadeFile {
  const char* file;
  // Run by the shell after a cd into the temporary folder, so file names in it are relative and
  // nothing is left behind elsewhere.
  const char* command;
  bool text;
};

class TextFileCheck : public ::testing::TestWithParam<MadeFile> {};

TEST_P(TextFileCheck, AnswersForFilesMadeByRealTools) {
  const MadeFile& m = GetParam();
  testing_support::TempDir dir;
  // The && keeps the command from running in the wrong folder when cd fails. The folder sits in
  // single quotes, so blanks in its path do no harm.
  const std::string command = "cd '" + dir.path().string() + "' && " + m.command;
  // A tool that is not installed gives a nonzero status here, so the test fails rather than being
  // skipped.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_TRUE(std::filesystem::exists(dir / m.file)) << m.file;
  auto text = is_text_file(dir / m.file);
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  EXPECT_EQ(*text, m.text) << m.file;
}

// Adjacent literals join into one command: PY("print(1)") gives python3 -c 'print(1)'. The code
// stands in shell single quotes, so it must use double quotes for its own strings.
#define PY(code) "python3 -c '" code "'"

INSTANTIATE_TEST_SUITE_P(
    Fixtures, TextFileCheck,
    ::testing::Values(
        // python3's standard library.
        MadeFile{
            "a.zip",
            PY("import zipfile; zipfile.ZipFile(\"a.zip\",\"w\").writestr(\"x.txt\",\"hello\")"),
            false},
        MadeFile{"a.gz", PY("import gzip; open(\"a.gz\",\"wb\").write(gzip.compress(b\"hello\"))"),
                 false},
        MadeFile{"a.bz2", PY("import bz2; open(\"a.bz2\",\"wb\").write(bz2.compress(b\"hello\"))"),
                 false},
        MadeFile{"a.xz", PY("import lzma; open(\"a.xz\",\"wb\").write(lzma.compress(b\"hello\"))"),
                 false},
        MadeFile{
            "a.tar",
            "echo hello > x.txt && " PY(
                "import tarfile; t=tarfile.open(\"a.tar\",\"w\"); t.add(\"x.txt\"); t.close()"),
            false},
        MadeFile{"a.db",
                 PY("import sqlite3; c=sqlite3.connect(\"a.db\"); c.execute(\"create table "
                    "t(x)\"); c.commit()"),
                 false},
        MadeFile{"a.wav",
                 PY("import wave; w=wave.open(\"a.wav\",\"wb\"); w.setnchannels(1); "
                    "w.setsampwidth(2); w.setframerate(8000); w.writeframes(b\"AB\"*8); w.close()"),
                 false},
        // A zip whose only content is valid UTF-8 text is still an archive.
        MadeFile{"stored.zip",
                 PY("import zipfile; z=zipfile.ZipFile(\"stored.zip\",\"w\",zipfile.ZIP_STORED); "
                    "z.writestr(\"a\",\"text\"); z.close()"),
                 false},
        // zstd.
        MadeFile{"a.zst", "echo hello > x.txt && zstd -q x.txt -o a.zst", false},
        // ImageMagick.
        MadeFile{"a.png", "convert -size 4x4 xc:red a.png", false},
        MadeFile{"a.jpg", "convert -size 4x4 xc:red a.jpg", false},
        MadeFile{"a.gif", "convert -size 4x4 xc:red a.gif", false},
        MadeFile{"a.bmp", "convert -size 4x4 xc:red a.bmp", false},
        MadeFile{"a.tiff", "convert -size 4x4 xc:red a.tiff", false},
        MadeFile{"a.webp", "convert -size 4x4 xc:red a.webp", false},
        MadeFile{"a.ico", "convert -size 4x4 xc:red a.ico", false},
        MadeFile{"a.psd", "convert -size 4x4 xc:red a.psd", false},
        // An ELF executable.
        MadeFile{"true", "cp /bin/true true", false},
        // Texts, with and without a signature.
        MadeFile{"a.html",
                 "printf '<!DOCTYPE html>\\n<html><body>caf\\303\\251</body></html>\\n' > a.html",
                 true},
        MadeFile{"lower.html", "printf '  <html>\\n' > lower.html", true},
        MadeFile{"a.xml", "printf '<?xml version=\"1.0\"?>\\n<a/>\\n' > a.xml", true},
        MadeFile{"a.sh", "printf '#!/bin/sh\\necho hi\\n' > a.sh", true},
        MadeFile{"a.py", "printf '#!/usr/bin/env python3\\nprint(1)\\n' > a.py", true},
        MadeFile{"plain.txt", "printf 'BMX plain text that starts like a bitmap\\n' > plain.txt",
                 true},
        MadeFile{"bad.html", "printf '<html>\\n\\377\\376 rest\\n' > bad.html", false},
        MadeFile{"empty", ": > empty", false},
        // 4095 ASCII bytes and a two-byte character: the sample ends inside it.
        MadeFile{
            "cut.txt",
            PY("open(\"cut.txt\",\"w\",encoding=\"utf-8\").write(\"a\"*4095 + \"\\u00e9\"*10)"),
            true},
        MadeFile{"latin1.txt", PY("open(\"latin1.txt\",\"wb\").write(b\"caf\\xe9 au lait\\n\")"),
                 false}),
    [](const ::testing::TestParamInfo<MadeFile>& info) {
      std::string name = info.param.file;
      // Test names may hold only letters, digits and underscores, so a.zip becomes a_zip. The
      // names must stay distinct after this replacement, or the suite cannot register them.
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// The three attempts are the whole sample, then the sample without its last byte, then without its
// last two. For "ab" plus three bytes of a four-byte character, dropping two still leaves the lead
// byte, so the answer is false; with only two such bytes, "ab" remains and it is true.
TEST(SampleIsText, UsesAtMostThreeDecodingAttempts) {
  struct Case {
    std::string bytes;
    bool text;
  };
  // A hex escape swallows every hex digit after it, so the character behind an escape in these
  // literals must not be one.
  const std::vector<Case> cases = {
      {"", false},
      {"A", true},
      {"\xc3", false},                 // one byte: only the whole sample is tried
      {"a\xe2\x82", true},             // a three-byte character lost its last byte
      {"ab\xf0\x9f\x98", false},       // three bytes of a four-byte character: too many to drop
      {"ab\xf0\x9f", true},            // ... or its last two
      {"abc\xf0", true},               // the lead byte alone is within the two dropped bytes
      {"abcd\xf0\x9f\x98\x80", true},  // whole
      {"a\xffzzz", false},             // an invalid byte in the middle
      {"\x89PNG\r\n\x1a\nvalid utf-8 after the signature", false},
      {"PK\x03\x04just text", false},
      {"<!-- comment --> \xff\xff\xff\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sample_text(c.bytes), c.text) << c.bytes;
}

TEST(IsTextFile, AMissingFileIsAnError) {
  testing_support::TempDir dir;
  // The caller must be able to tell "no such file" from "not text", so this is an error and not a
  // plain false.
  auto text = is_text_file(dir / "absent");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), vorn::io::IoErrorKind::NotFound);
}

}  // namespace
