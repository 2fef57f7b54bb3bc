/*
 * Exercises the Dravel package extractor on packages put together in memory. A Package value
 * describes one asset, and build() turns it into bytes through Writer, first leaving zero
 * placeholders for the section offsets and filling them in as each section is appended. outcome()
 * folds a result into one string, so successes and error texts compare the same way, while other
 * tests call the summary, level metadata, rotation and string readers directly. The version
 * conditions in build() have to match the layout the reader expects, since a missing or extra
 * field shifts what follows it.
 */
#include "qm2-file-metadata/extractors/dravel.hpp"

#include <bit>
#include <cstring>

#include "extractor_support.hpp"
#include "facilities/text/base64.hpp"

using namespace extractor_test;
namespace fm = qm2::file_metadata;
using qm2::core::Json;

namespace {

struct Writer {
  Bytes b;
  void i32(std::int32_t v) {
    // Multiplication binds tighter than the shift, so this takes byte i, lowest first. The
    // unsigned cast keeps negative values well defined: -8 is written as F8 FF FF FF.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(std::uint32_t(v) >> 8 * i));
  }
  void u16(std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void i64(std::int64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(std::uint64_t(v) >> 8 * i));
  }
  void f64(double v) { i64(std::bit_cast<std::int64_t>(v)); }
  void zeros(std::size_t n) { b.insert(b.end(), n, 0); }
  // The stored length counts the closing zero byte, so "plain" is written as 6, five letters and a
  // zero. An empty string is a bare zero length with no terminator after it.
  void str(const std::string& s) {
    if (s.empty()) return i32(0);
    i32(static_cast<std::int32_t>(s.size() + 1));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  // A negative length marks 16-bit text and counts units, not bytes, with the terminator included.
  // Five letters give -6 followed by 12 bytes.
  void wide(const std::u16string& s) {
    i32(-static_cast<std::int32_t>(s.size() + 1));
    for (char16_t c : s) u16(c);
    u16(0);
  }
  // Returns the position of the placeholder rather than its value. An offset that is never patched
  // stays 0 in the finished package.
  std::size_t mark() {
    i32(0);
    return b.size() - 4;
  }
  // Overwrites four bytes in place, so positions returned earlier by mark() stay valid. The four
  // bytes must already exist.
  void patch(std::size_t at, std::size_t value) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(value >> 8 * i);
  }
};

// The data is raw four-byte pixels, or an encoded picture when the height is negative. With
// past_end set, build() writes no image and points the entry beyond the file.
struct Thumb {
  std::int32_t width, height;
  Bytes data;
  bool past_end = false;
};

// The two names are indices into Package::names. The number is stored one higher than the suffix
// it produces: 3 on "Chair" reads back as "Chair_2", and 0 means no suffix.
struct Import {
  int class_name, object_name, number;
};

// The defaults lie inside the accepted version ranges, so a test changes only the fields it is
// about.
struct Package {
  std::int32_t legacy = -8, v4 = 522, v5 = 1012, licensee = 0;
  std::uint16_t engine_major = 5;
  // The order matters because imports refer to these by index; index 1 is the class name an import
  // needs to be listed as a package.
  std::vector<std::string> names = {"None", "Package", "/Script/CoreDObject", "Chair", "Lamp"};
  std::vector<Import> imports;
  std::vector<Thumb> thumbs;
  std::optional<std::string> registry_path;  // none: no registry section
  std::string registry_class = "/Script/Engine.StaticMeshActor";
  std::vector<std::pair<std::string, std::string>> tags;

  Bytes build() const {
    Writer w;
    w.i32(static_cast<std::int32_t>(0x9E2A83C1u));
    w.i32(legacy);
    w.i32(-1);
    w.i32(v4);
    // Legacy numbers fall as the format gets newer, so -7 and above have no series-5 field at all.
    if (legacy <= -8) w.i32(v5);
    w.i32(licensee);
    // An absent series-5 version counts as 999, which is below the thresholds tested here, so the
    // fields added by that series are left out and the ones it later dropped are kept.
    const int e5 = v5 == 0 ? 999 : v5;
    // From 1016 on, 20 bytes and the header size stand before the custom versions; below that the
    // size alone follows them. The two conditions exclude each other, so the size is written once.
    if (e5 >= 1016) {
      w.zeros(20);
      w.i32(0);
    }
    w.i32(1);  // one custom version
    w.zeros(20);
    if (legacy == -5) w.str("Key");
    if (e5 < 1016) w.i32(0);
    w.str("/Game/Thing");
    w.i32(0);  // flags: editor data present
    w.i32(static_cast<std::int32_t>(names.size()));
    const auto name_offset = w.mark();
    if (e5 >= 1008) w.zeros(8);
    if (v4 >= 516) w.str("");
    if (v4 >= 459) w.zeros(8);
    w.zeros(8);  // exports
    w.i32(static_cast<std::int32_t>(imports.size()));
    const auto import_offset = w.mark();
    if (e5 >= 1015) w.zeros(16);
    if (e5 >= 1014) w.zeros(4);
    w.zeros(4);
    if (v4 >= 384) w.zeros(8);
    if (v4 >= 510) w.zeros(4);
    const auto thumb_offset = w.mark();
    if (e5 >= 1018) w.zeros(8);
    if (e5 <= 1015) w.zeros(16);
    // Versions 518 and 519 meet both conditions and get 32 bytes; from 520 on only the first 16
    // remain.
    if (v4 >= 518) w.zeros(16);
    if (v4 >= 518 && v4 <= 519) w.zeros(16);
    w.i32(1);
    w.zeros(8);  // one generation
    auto version = [&] {
      w.u16(engine_major);
      w.u16(1);
      w.u16(0);
      w.i32(12345);
      w.str("++main");
    };
    // Below 336 the engine version is a bare build number instead of the full record, and the
    // second record appears only from 444.
    if (v4 >= 336)
      version();
    else
      w.i32(12345);
    if (v4 >= 444) version();
    w.i32(0);
    w.i32(0);  // no compressed chunks
    w.i32(0);
    w.i32(0);  // no packages to cook
    if (legacy >= -6) w.i32(0);
    const auto registry_offset = w.mark();
    w.i64(0);
    if (v4 >= 224) w.i32(0);
    // Versions 278 to 325 store a single -1 here, and below 278 nothing is written. The case with
    // version 300 takes the -1 path.
    if (v4 >= 326)
      w.i32(0);
    else if (v4 >= 278)
      w.i32(-1);
    if (v4 >= 507) w.zeros(8);
    if (e5 >= 1001) w.i32(static_cast<std::int32_t>(names.size()));
    if (e5 >= 1002) w.i64(-1);
    if (e5 >= 1009) w.i32(0);

    // The header is complete at this point, so the current size is where the name table begins.
    w.patch(name_offset, w.b.size());
    for (const auto& n : names) {
      w.str(n);
      if (v4 >= 504) w.i32(0);
    }
    w.patch(import_offset, w.b.size());
    for (const auto& i : imports) {
      // Seven integers make up an import; the third is the class name index, the sixth the object
      // name index and the seventh the object's number. The others stay zero.
      w.i32(0);
      w.i32(0);
      w.i32(i.class_name);
      w.i32(0);
      w.i32(0);
      w.i32(i.object_name);
      w.i32(i.number);
      if (v4 >= 520) {
        w.i32(0);
        w.i32(0);
      }
      if (e5 >= 1003) w.i32(0);
    }
    if (registry_path) {
      w.patch(registry_offset, w.b.size());
      if (v4 >= 521) w.i64(0);
      w.i32(0);  // the object count is not consulted
      w.str(*registry_path);
      w.str(registry_class);
      w.i32(static_cast<std::int32_t>(tags.size()));
      for (const auto& [k, v] : tags) {
        w.str(k);
        w.str(v);
      }
    }
    if (!thumbs.empty()) {
      w.patch(thumb_offset, w.b.size());
      w.i32(static_cast<std::int32_t>(thumbs.size()));
      std::vector<std::size_t> offsets;
      // The whole table comes before the first image, so the image offsets are unknown while
      // entries are written. They are collected here and patched in the second loop.
      for (std::size_t i = 0; i < thumbs.size(); ++i) {
        w.str("StaticMesh");
        w.str("Thing");
        offsets.push_back(w.mark());
      }
      for (std::size_t i = 0; i < thumbs.size(); ++i) {
        if (thumbs[i].past_end) {
          // Far beyond any package built here, yet still positive as a signed 32-bit offset.
          w.patch(offsets[i], 0x7FFFFFF0);
          continue;
        }
        w.patch(offsets[i], w.b.size());
        w.i32(thumbs[i].width);
        w.i32(thumbs[i].height);
        w.i32(static_cast<std::int32_t>(thumbs[i].data.size()));
        w.b.insert(w.b.end(), thumbs[i].data.begin(), thumbs[i].data.end());
      }
    }
    return w.b;
  }
};

// Gives the thumbnail size such as "4x2", or "no thumbnail", with " +metadata" appended when there
// is some; a failure gives its display text.
std::string outcome(const Bytes& b, std::uint32_t size = 256) {
  auto r = fm::DravelPackageExtractor().extract(b, size, "dasset", "");
  if (!r) return r.error().display();
  std::string s = r->thumbnail ? std::to_string(r->thumbnail->width) + "x" +
                                     std::to_string(r->thumbnail->height)
                               : "no thumbnail";
  return s + (r->metadata ? " +metadata" : "");
}

// Four bytes per pixel, so raw(4, 2) carries 32 bytes. Neither side may be negative, since the
// product is taken in size_t.
Thumb raw(std::int32_t w, std::int32_t h) {
  Bytes px(std::size_t(w) * h * 4, 0x40);
  return {w, h, px};
}

// An actor descriptor blob: no custom versions, four empty strings, the transform, label, folder.
std::string descriptor(double qx, double qy, double qz, double qw, const std::string& label,
                       const std::string& folder) {
  Writer w;
  w.i32(0);
  w.i32(0);
  for (int i = 0; i < 4; ++i) w.i32(0);
  w.zeros(16);
  // Rotation quaternion first, then location, then scale; the descriptor test expects these same
  // numbers back.
  for (double v : {qx, qy, qz, qw, 10.0, -20.0, 30.5, 1.0, 1.0, 2.0}) w.f64(v);
  w.zeros(68);
  w.str(label);
  w.zeros(2);
  w.str(folder);
  return facilities::text::base64_encode(w.b);
}

}  // namespace

TEST(DravelPackage, VersionChecksAndTheirTexts) {
  // A null expected text means the version must be accepted and the thumbnail found.
  const struct {
    std::int32_t legacy, v4, v5, licensee;
    const char* expected;
  } cases[] = {
      {-4, 522, 0, 0, "asset has unsupported legacy version value -4"},
      {-10, 522, 0, 0, "asset has unsupported legacy version value -10"},
      {-8, 0, 0, 0, "asset saved without asset version information"},
      {-8, 0, 0, 1, "asset has unsupported DV4 version value 0"},
      {-8, 213, 0, 0, "asset has unsupported DV4 version value 213"},
      {-8, 523, 0, 0, "asset has unsupported DV4 version value 523"},
      {-8, 522, 999, 0, "asset has unsupported DV5 version value 999"},
      {-8, 522, 1019, 0, "asset has unsupported DV5 version value 1019"},
      {-8, 214, 0, 0, nullptr},
      {-8, 522, 1000, 0, nullptr},
      {-8, 522, 1018, 0, nullptr},
      {-8, 522, 1016, 0, nullptr},  // hash and header size before the custom versions
      {-7, 522, 1019, 0, nullptr},  // the series-5 version is not even read
      {-6, 400, 0, 0, nullptr},
      {-5, 300, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    Package p;
    p.legacy = c.legacy;
    p.v4 = c.v4;
    // build() derives its layout from v5 even when it does not write it. For legacy -7 with 1019
    // the value must therefore be cleared, or the package would gain fields its own header does
    // not announce.
    p.v5 = c.legacy <= -8 ? c.v5 : 0;
    p.licensee = c.licensee;
    // Reading back "4x2" shows that the reader skipped the version-dependent fields before the
    // thumbnail offset correctly.
    p.thumbs = {raw(4, 2)};
    const auto text = outcome(p.build());
    if (c.expected) {
      EXPECT_EQ(text, std::string("extraction failed: dasset parse: ") + c.expected)
          << c.legacy << " " << c.v4 << " " << c.v5;
    } else {
      EXPECT_TRUE(text.starts_with("4x2")) << text << " " << c.legacy << " " << c.v4 << " " << c.v5;
    }
  }
  // Three bytes cannot fill the four-byte tag, so this is a read error; sixteen zero bytes can be
  // read but do not match the tag.
  EXPECT_EQ(outcome({1, 2, 3}),
            "extraction failed: dasset parse: failed to parse data: failed to fill whole buffer");
  EXPECT_EQ(outcome(Bytes(16, 0)), "extraction failed: dasset parse: data is not a dasset");
  Package older;
  older.legacy = -7;
  older.v5 = 0;
  auto seven = fm::read_package_summary(older.build());
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->file_version_5, 999);
}

TEST(DravelPackage, ThumbnailPixelsScalingAndEntryChoice) {
  Package p;
  p.thumbs = {{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}}};
  auto r = fm::DravelPackageExtractor().extract(p.build(), 256, "", "");
  ASSERT_TRUE(r && r->thumbnail);
  auto im = img::decode(r->thumbnail->bytes);
  ASSERT_TRUE(im);
  // Stored pixels are blue, green, red, alpha: 1 2 3 4 comes out as 3 2 1 4, with alpha untouched.
  EXPECT_EQ(img::to_rgba8(*im).pixels, (Bytes{3, 2, 1, 4, 7, 6, 5, 8}));

  // The longer side is brought down to the requested 256, a factor of 4, which takes 512 to 128.
  // The 200x100 picture already fits and is not enlarged.
  p.thumbs = {raw(1024, 512)};
  EXPECT_EQ(outcome(p.build()), "256x128");
  p.thumbs = {raw(200, 100)};
  EXPECT_EQ(outcome(p.build()), "200x100");
  // An entry whose offset lies past the end does not fail the package; the next entry is used.
  p.thumbs = {Thumb{0, 0, {}, true}, raw(6, 3)};
  EXPECT_EQ(outcome(p.build()), "6x3");
  p.thumbs = {Thumb{5, 5, {}}, raw(7, 3)};  // an empty entry is passed over
  EXPECT_EQ(outcome(p.build()), "7x3");

  // A compressed picture (negative height) has its red and blue exchanged.
  const auto png = *img::encode_png(img::Image{1, 1, img::Layout::Rgb8, {200, 20, 0}});
  p.thumbs = {{1, -1, png}};
  r = fm::DravelPackageExtractor().extract(p.build(), 256, "", "");
  ASSERT_TRUE(r && r->thumbnail);
  EXPECT_EQ(img::to_rgba8(*img::decode(r->thumbnail->bytes)).pixels, (Bytes{0, 20, 200, 255}));
  // The entry is not empty, so it is decoded, and its 10 bytes fall short of the 3 * 3 * 4 = 36
  // that raw pixels need.
  p.thumbs = {{3, 3, Bytes(10, 0x33)}};
  EXPECT_TRUE(outcome(p.build()).starts_with("extraction failed: thumb decode: "));
  p.thumbs = {};
  EXPECT_EQ(outcome(p.build()), "extraction failed: no thumbnail or metadata");

  // A table whose second entry is cut short is corrupt, not skipped.
  p.thumbs = {raw(2, 2), raw(2, 2)};
  Bytes cut = p.build();
  // Read from the uncut bytes, to learn where the table starts.
  auto summary = fm::read_package_summary(cut);
  ASSERT_TRUE(summary);
  cut.resize(static_cast<std::size_t>(summary->thumbnail_table_offset) + 4 + 20 + 8);
  EXPECT_TRUE(outcome(cut).starts_with("extraction failed: thumbnail iter: ")) << outcome(cut);
}

TEST(DravelPackage, LevelObjectsFoldersAndLabels) {
  // Calls the level reader directly, below the extractor. EXPECT is used because ASSERT cannot
  // appear in a function that returns a value.
  auto meta = [](Package p) {
    const Bytes bytes = p.build();
    auto summary = fm::read_package_summary(bytes);
    EXPECT_TRUE(summary);
    return summary ? fm::read_level_metadata(*summary) : std::nullopt;
  };
  Package level;
  // With no label tag the label comes from the end of the path, without the "_UAID_0001" suffix:
  // "Cube".
  level.registry_path = "/Game/Map.Map:PersistentLevel.Cube_UAID_0001";
  level.registry_class = "/Script/Engine.StaticMeshActor";
  EXPECT_EQ(
      meta(level)->dump(),
      R"({"is_actor":true,"object_class":"/Script/Engine.StaticMeshActor",)"
      R"("object_path":"/Game/Map.Map:PersistentLevel.Cube_UAID_0001","actor_label":"Cube"})");
  EXPECT_EQ(outcome(level.build()), "no thumbnail +metadata");

  Package folder;
  folder.registry_path = "/Game/Map.Map:Folder_1";
  folder.registry_class = "/Script/Engine.ActorFolder";
  // A folder takes its label from the last part of the outer package name, here "Level", and falls
  // back to "Unnamed folder" once the tags are gone. The value "1" sets the deleted flag, while
  // "yes" leaves the key out.
  folder.tags = {{"FolderIsDeleted", "1"}, {"OuterPackageName", "/Game/Maps/Level"}};
  auto f = meta(folder);
  EXPECT_EQ((*f)["actor_label"], "Level");
  EXPECT_EQ((*f)["folder_deleted"], true);
  EXPECT_FALSE(f->contains("is_actor"));
  folder.tags[0].second = "yes";
  EXPECT_FALSE(meta(folder)->contains("folder_deleted"));
  folder.tags.clear();
  EXPECT_EQ((*meta(folder))["actor_label"], "Unnamed folder");

  Package labelled = level;
  labelled.tags = {{"ActorLabel", ""}, {"Colour", "red"}};
  auto l = meta(labelled);
  EXPECT_EQ((*l)["actor_label"], "Cube");  // an empty label is not stored
  EXPECT_EQ((*l)["tags"].dump(), R"({"Colour":"red"})");

  Package broken = level;
  broken.registry_path = std::nullopt;  // offset 0 points at the package tag
  EXPECT_FALSE(meta(broken));
}

TEST(DravelPackage, ActorDescriptorsAndPackageImports) {
  Package actor;
  actor.registry_path = "/Game/Map/_Generated_/ABC.ABC";
  actor.registry_class = "/Script/Engine.StaticMeshActor";
  // Only the first two are listed. The third names a "/Script/" package, the fourth has class
  // "Lamp" instead of "Package", and the fifth points at index 99 in a table of five names.
  actor.imports = {{1, 3, 3}, {1, 3, 0}, {1, 2, 0}, {4, 4, 0}, {1, 99, 0}};
  // The space and newline around the base64 text must not stop it from being decoded.
  actor.tags = {{"ActorMetaData", " " + descriptor(0, 0, 0, 1, "Chair One", "Props") + "\n"}};
  const Bytes bytes = actor.build();
  auto summary = fm::read_package_summary(bytes);
  ASSERT_TRUE(summary);
  EXPECT_EQ(fm::package_import_names(*summary), (std::vector<std::string>{"Chair_2", "Chair"}));
  auto m = fm::read_level_metadata(*summary);
  ASSERT_TRUE(m && m->contains("actor"));
  const auto& a = (*m)["actor"];
  EXPECT_EQ(a["location"].dump(), R"({"x":10.0,"y":-20.0,"z":30.5})");
  EXPECT_EQ(a["rotation"].dump(), R"({"roll":0.0,"pitch":0.0,"yaw":0.0})");
  EXPECT_EQ(a["scale"].dump(), R"({"x":1.0,"y":1.0,"z":2.0})");
  EXPECT_EQ(a["label"], "Chair One");
  EXPECT_EQ(a["folder"], "Props");
  EXPECT_EQ((*m)["imports"], (Json{"Chair_2", "Chair"}));
  EXPECT_EQ((*m)["actor_label"], "ABC");

  Package stretched = actor;
  // A quaternion of length 2 is not a rotation, so the descriptor is dropped while the rest of the
  // level metadata stays.
  stretched.tags = {{"ActorMetaData", descriptor(0, 0, 0, 2, "x", "")}};
  auto s = fm::read_level_metadata(*fm::read_package_summary(stretched.build()));
  EXPECT_FALSE(s->contains("actor"));
  EXPECT_EQ((*s)["is_actor"], true);
  Package old = actor;
  // The same descriptor is ignored when the package was saved by engine major version 4.
  old.engine_major = 4;
  EXPECT_FALSE(fm::read_level_metadata(*fm::read_package_summary(old.build()))->contains("actor"));

  Package lower = actor;
  // The class name is matched without regard to case, so both imports are still found.
  lower.names[1] = "package";
  EXPECT_EQ(fm::package_import_names(*fm::read_package_summary(lower.build())).size(), 2u);
}

TEST(DravelPackage, RotatorsFollowTheQuaternion) {
  auto r = fm::quat_to_rotator(0, 0, 0, 1);
  EXPECT_EQ(r.roll, 0);
  EXPECT_EQ(r.pitch, 0);
  const double h = std::sqrt(0.5);
  r = fm::quat_to_rotator(0, -h, 0, h);  // x*z - w*y = 0.5
  EXPECT_EQ(r.pitch, 90);
  EXPECT_NEAR(r.roll, r.yaw, 1e-9);  // the singular rule: yaw minus twice atan2(0, w)
  // Equal z and w describe a quarter turn about z: twice atan2(h, h) is 90 degrees.
  r = fm::quat_to_rotator(0, 0, h, h);
  EXPECT_NEAR(r.yaw, 90, 1e-9);
}

TEST(DravelPackage, StringsOfBothWidthsAndTheirFailures) {
  Writer w;
  w.wide(u"Grüße");
  w.str("plain");
  // Three units: the two surrogate halves and the terminator. Taken one at a time, neither half
  // has a UTF-8 form, hence the error.
  w.i32(-3);
  w.u16(0xD83D);
  w.u16(0xDE00);  // a surrogate pair, converted unit by unit
  w.u16(0);
  w.i32(100);  // longer than what remains
  fm::PackageCursor c(w.b);
  EXPECT_EQ(*c.read_fstring(), "Grüße");
  EXPECT_EQ(*c.read_fstring(), "plain");
  EXPECT_EQ(c.read_fstring().error().message(),
            "failed to parse string in asset: invalid utf-8 sequence");
  EXPECT_EQ(c.read_fstring().error().message(),
            "failed to read or seek stream: failed to fill whole buffer");
  fm::PackageCursor far(w.b);
  // Adding 10 to this position would wrap a 64-bit offset round to 7, so the skip has to report an
  // error instead of moving there.
  far.seek(UINT64_MAX - 2);
  EXPECT_EQ(far.skip(10).error().message(),
            "failed to read or seek stream: invalid seek to a negative or overflowing position");
}

TEST(DravelPackage, MutatedPackagesNeverCrash) {
  Package p;
  // Thumbnail, import, registry and descriptor are all present, so mutations can reach each of
  // those readers. The result is discarded because an error is as acceptable as a success.
  p.thumbs = {raw(8, 4)};
  p.imports = {{1, 3, 2}};
  p.registry_path = "/Game/Map.Map:PersistentLevel.Cube";
  p.tags = {{"ActorMetaData", descriptor(0, 0, 0, 1, "C", "F")}};
  fuzz(
      p.build(),
      [](const Bytes& b) { (void)fm::DravelPackageExtractor().extract(b, 64, "dasset", ""); }, 600);
}
