/*
 * Checks the GLB container writer, the loading of whole files and URIs, and the packing of a .gltf
 * with its outside buffers and pictures into one GLB. Most packing tests go through pack, which
 * writes the JSON to a new folder, converts it, runs the structural check and hands back the
 * parsed JSON and binary chunk for comparison. Refusals are tested on convert_to_glb directly,
 * looking at the error and at what is left at the output path. The size limit tests lower the
 * limit for a scope, so small fixtures can reach it.
 */
#include "qm2-convert3d/glb.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include "glb_check.hpp"
#include "glb_limit.hpp"
#include "qm2-convert3d/convert.hpp"

namespace qm2::convert3d {
namespace {
namespace fs = std::filesystem;
using namespace qm2::convert3d::testing;

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The flag is set by the test before a conversion starts and does not change during it, so the
// first look at it already reports cancellation.
class FlagProgress : public ConvertProgress {
 public:
  std::atomic<bool> cancelled{false};
  int reports = 0;
  bool is_cancelled() const override { return cancelled.load(); }
  void report(ConvertStage, float) override { ++reports; }
};

TEST(WriteGlb, PadsJsonWithSpacesAndBinWithZeros) {
  const std::vector<std::uint8_t> bin{1, 2, 3, 4, 5};
  auto glb = write_glb(R"({"a":1})", bin);
  ASSERT_TRUE(glb);
  // {"a":1} is 7 bytes, padded to 8: 12 + 8 + 8 = 28 up to the end of the JSON chunk. Then come 8
  // bytes of BIN header and the 5 data bytes padded to 8.
  ASSERT_EQ(glb->size(), 28u + 8 + 8);
  EXPECT_EQ(text_of({glb->begin() + 20, glb->begin() + 28}), R"({"a":1} )");
  // BIN data starts at 28 + 8 = 36, so its five bytes fill 36 to 40 and 41 is the first padding
  // byte.
  EXPECT_EQ((*glb)[36 + 5], 0);
  EXPECT_EQ(glb_problems(*glb), "");
  auto no_bin = write_glb("{}", {});
  ASSERT_TRUE(no_bin);
  // Empty binary data means no BIN chunk at all: 12 + 8 + 4 bytes.
  EXPECT_EQ(no_bin->size(), 24u);
  // The third argument asks for the BIN chunk even when it is empty, which adds just its 8-byte
  // header.
  auto always = write_glb("{}", {}, true);
  EXPECT_EQ(always->size(), 32u);
}

TEST(ReadFileWhole, AFolderOrAMissingFileIsAnIoError) {
  const fs::path dir = fresh_dir("read-whole");
  // A folder with a model's extension passes any check by name, so the failure has to come from
  // reading it.
  fs::create_directories(dir / "model.stl");
  struct Case {
    fs::path path;
    int code;
  } cases[] = {{dir / "model.stl", EISDIR}, {dir / "gone.stl", ENOENT}};
  for (const auto& c : cases) {
    auto r = read_file_whole(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, ConvertError::Kind::Io);
    EXPECT_EQ(r.error().code.value(), c.code) << c.path;
  }
  // Through the converter: the model's reader reports it, nothing is written.
  auto converted = convert_to_glb(dir / "model.stl", dir / "out.glb", {});
  // The same folder as model input must fail the conversion before an output file appears.
  ASSERT_FALSE(converted);
  EXPECT_FALSE(fs::exists(dir / "out.glb"));
}

TEST(LoadUri, DataUris) {
  struct Case {
    const char* uri;
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"data:application/octet-stream;base64,AAEC", {0, 1, 2}, nullptr},
      {"data:application/octet-stream;base64,AA\n E\r\tC", {0, 1, 2}, nullptr},
      {"data:;base64,QQ==QQ==", {0x41, 0x41}, nullptr},
      {"data:;base64,", {}, nullptr},
      {"data:text/plain,hello", {}, "unsupported non-base64 data URI"},
      {"data:;base64,ab-_", {}, "invalid base64 in data URI"},
  };
  // A null error marks a case that must succeed. AAEC decodes to 0, 1, 2, also with whitespace
  // between its characters; QQ==QQ== shows that decoding goes on after padding. An empty payload
  // is a success with no bytes, while the URL alphabet's - and _ are refused.
  for (const auto& c : cases) {
    auto r = load_uri(".", c.uri);
    if (c.error) {
      ASSERT_FALSE(r) << c.uri;
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r) << c.uri;
      EXPECT_EQ(*r, c.bytes) << c.uri;
    }
  }
}

TEST(LoadUri, FilesArePercentDecodedAndConfinedToTheRoot) {
  const fs::path dir = fresh_dir("uri");
  write_text(dir / "model" / "textures" / "wood oak.JPG", "jpeg");
  write_text(dir / "secret.txt", "secret");
  // The link's own path lies inside the root and its target outside, so the decision has to rest
  // on the resolved path.
  fs::create_symlink(dir / "secret.txt", dir / "model" / "link.txt");
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that simply
  // opened it would hang the test.
  ASSERT_EQ(::mkfifo((dir / "model" / "pipe").c_str(), 0600), 0);
  const FileAccess confined{dir / "model"};
  auto ok = load_uri(dir / "model", "textures/wood%20oak.JPG", confined);
  ASSERT_TRUE(ok);
  EXPECT_EQ(text_of(*ok), "jpeg");
  // Four ways to leave the root or name something that is no regular file. They must give the same
  // error code, so a caller needs one check for a refusal.
  for (const char* uri : {"../secret.txt", "link.txt", "pipe", "/etc/passwd"}) {
    auto r = load_uri(dir / "model", uri, confined);
    ASSERT_FALSE(r) << uri;
    EXPECT_EQ(r.error().kind, ConvertError::Kind::Io) << uri;
    EXPECT_EQ(r.error().code, std::errc::permission_denied) << uri;
  }
  // Without a root a FIFO is still refused, a regular file anywhere is read.
  EXPECT_FALSE(load_uri(dir / "model", "pipe", {}));
  // The confinement comes from the root alone: with a default FileAccess the same path that was
  // refused above is read.
  EXPECT_TRUE(load_uri(dir / "model", "../secret.txt", {}));
  // %zz is no valid escape. It gets no error of its own; the lookup ends as an ordinary missing
  // file.
  auto missing = load_uri(dir / "model", "nothing%zz.bin", confined);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

struct Packed {
  GlbParts parts;
  std::vector<std::string> animations;
};

Packed pack(const fs::path& dir, const std::string& gltf) {
  write_text(dir / "scene.gltf", gltf);
  // The "out" folder does not exist yet, so a successful conversion also shows that the converter
  // creates it.
  auto out = convert_to_glb(dir / "scene.gltf", dir / "out" / "scene.glb", ConvertOptions{});
  // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failed
  // conversion the caller gets an empty Packed.
  EXPECT_TRUE(out) << (out ? "" : out.error().display());
  Packed p;
  if (!out) return p;
  p.animations = out->animations;
  EXPECT_EQ(glb_problems(read_bytes(dir / "out" / "scene.glb"), &p.parts), "");
  return p;
}

TEST(PackGltf, ExternalBufferKeepsItsBytesAndViews) {
  const fs::path dir = fresh_dir("pack1");
  write_bytes(dir / "model.bin", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  auto p = pack(dir, R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin","byteLength":10}],
    "bufferViews":[{"buffer":0,"byteOffset":4,"byteLength":6}]})");
  // Ten source bytes are padded to 12, and the buffer's byteLength below is this padded size. The
  // uri is gone, since the data now lies in the GLB's own chunk.
  EXPECT_EQ(p.parts.bin.size(), 12u);
  EXPECT_EQ(p.parts.bin[9], 9);
  EXPECT_EQ(p.parts.json["buffers"].dump(), R"([{"byteLength":12}])");
  // The first buffer lands at offset 0, so its views keep their offsets.
  EXPECT_EQ(p.parts.json["bufferViews"][0]["byteOffset"], 4);
  EXPECT_EQ(p.parts.json["asset"].dump(), R"({"version":"2.0"})");
}

TEST(PackGltf, SecondBufferIsRebasedAndUnknownBufferKeepsOffset) {
  const fs::path dir = fresh_dir("pack2");
  write_bytes(dir / "a.bin", std::vector<std::uint8_t>(6, 1));
  write_bytes(dir / "b.bin", std::vector<std::uint8_t>(8, 2));
  auto p = pack(
      dir,
      R"({"asset":{"version":"2.1"},"buffers":[{"uri":"a.bin"},{"uri":"b.bin"},{"byteLength":3}],
    "bufferViews":[{"buffer":1,"byteLength":8},{"byteLength":2,"buffer":7,"byteOffset":4},{"buffer":2,"byteOffset":0,"byteLength":0}],
    "animations":[{"name":"Walk"},{},{"name":""}]})");
  // a.bin has 6 bytes and is padded to 8, so the second buffer starts at 8. The view had no
  // byteOffset; the new member goes behind the existing ones.
  EXPECT_EQ(p.parts.json["bufferViews"][0].dump(), R"({"buffer":0,"byteLength":8,"byteOffset":8})");
  // No buffer 7 exists, so there is no base to add: the offset stays 4 and only the buffer index
  // becomes 0.
  EXPECT_EQ(p.parts.json["bufferViews"][1].dump(), R"({"byteLength":2,"buffer":0,"byteOffset":4})");
  // The third buffer has no uri and adds no bytes. Its base is still the end of the data gathered
  // so far, 8 + 8 = 16.
  EXPECT_EQ(p.parts.json["bufferViews"][2]["byteOffset"], 16);
  // A missing name is replaced by one with the position counted from 1, while a name that is
  // present but empty is kept.
  EXPECT_EQ(p.animations, (std::vector<std::string>{"Walk", "Animation 2", ""}));
}

TEST(PackGltf, ImagesMoveIntoTheBinaryChunk) {
  const fs::path dir = fresh_dir("pack3");
  // The upper-case extension and the space test the type lookup and the percent decoding together.
  write_text(dir / "textures" / "wood oak.JPG", "jpegbytes");
  write_text(dir / "normal.webp", "webp");
  write_text(dir / "plain", "png?");
  auto p = pack(dir, R"({"asset":{"version":"2"},"images":[
      {"uri":"textures/wood%20oak.JPG","name":"wood"},
      {"uri":"data:image/png;base64,iVBORw=="},
      {"uri":"normal.webp"},
      {"uri":"plain"},
      {"bufferView":0}]})");
  const auto& images = p.parts.json["images"];
  // The uri is replaced by a bufferView and a mimeType, appended after the members that stay.
  EXPECT_EQ(images[0].dump(), R"({"name":"wood","bufferView":0,"mimeType":"image/jpeg"})");
  EXPECT_EQ(images[1]["mimeType"], "image/png");
  EXPECT_EQ(images[2]["mimeType"], "image/webp");
  // Without an extension the type falls back to PNG, though these bytes are no PNG.
  EXPECT_EQ(images[3]["mimeType"], "image/png");
  EXPECT_EQ(images[4].dump(), R"({"bufferView":0})");
  // Five images but four views: the last image already named a bufferView and is passed through
  // unchanged.
  ASSERT_EQ(p.parts.json["bufferViews"].size(), 4u);
  const auto& v0 = p.parts.json["bufferViews"][0];
  EXPECT_EQ(text_of({p.parts.bin.begin() + v0["byteOffset"].get<long>(),
                     p.parts.bin.begin() + v0["byteOffset"].get<long>() + 9}),
            "jpegbytes");
}

TEST(PackGltf, NothingToGatherStillWritesAnEmptyBinChunk) {
  const fs::path dir = fresh_dir("pack4");
  auto p = pack(dir, R"({"asset":{"version":"2.0"},"extras":{"k":[1,2]}})");
  // Unknown members such as extras survive in their place, and a buffers entry is appended even
  // with no data.
  EXPECT_EQ(p.parts.json.dump(),
            R"({"asset":{"version":"2.0"},"extras":{"k":[1,2]},"buffers":[{"byteLength":0}]})");
  // 28 bytes are the file header (12) and two chunk headers (8 each). The rest is the JSON length
  // rounded up to a multiple of 4, for example 77 to 80.
  EXPECT_EQ(read_bytes(dir / "out" / "scene.glb").size(),
            28 + (p.parts.json.dump().size() + 3) / 4 * 4);
}

TEST(PackGltf, RefusedInputs) {
  const fs::path dir = fresh_dir("pack5");
  struct Case {
    const char* gltf;
    ConvertError::Kind kind;
    const char* message;
  } cases[] = {
      {R"({"asset":{"version":"1.0"}})", ConvertError::Kind::LoadFailed,
       R"(glTF asset version "1.0" is not supported (2.x required))"},
      {R"({"asset":{"version":2.0}})", ConvertError::Kind::LoadFailed,
       R"(glTF asset version "" is not supported (2.x required))"},
      {R"({"asset":{"version":"1\"x"}})", ConvertError::Kind::LoadFailed,
       R"(glTF asset version "1\"x" is not supported (2.x required))"},
      {R"({"asset":{"version":"2.0"},"buffers":[{"uri":"missing.bin"}]})", ConvertError::Kind::Io,
       nullptr},
      {R"({"asset":{"version":"2.0"},"images":[{"uri":"data:text/plain,x"}]})",
       ConvertError::Kind::LoadFailed, "unsupported non-base64 data URI"},
  };
  // A null message checks the error kind alone. The version given as the number 2.0 is not a
  // string, so the message shows it as empty.
  for (const auto& c : cases) {
    write_text(dir / "bad.gltf", c.gltf);
    auto r = convert_to_glb(dir / "bad.gltf", dir / "bad.glb", ConvertOptions{});
    ASSERT_FALSE(r) << c.gltf;
    EXPECT_EQ(r.error().kind, c.kind) << c.gltf;
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_FALSE(fs::exists(dir / "bad.glb"));
  }
  write_text(dir / "broken.gltf", "{\"asset\":");
  auto r = convert_to_glb(dir / "broken.gltf", dir / "bad.glb", ConvertOptions{});
  ASSERT_FALSE(r);
  // Only the prefix is compared, because what follows comes from the JSON parser.
  EXPECT_TRUE(r.error().message.starts_with("glTF JSON parse: ")) << r.error().message;
}

TEST(PackGltf, CancelledBeforeTheFirstBufferOrImage) {
  const fs::path dir = fresh_dir("pack6");
  write_bytes(dir / "a.bin", {1, 2, 3, 4});
  FlagProgress flag;
  // Set before the call, so the conversion has to stop at its first look.
  flag.cancelled = true;
  write_text(dir / "a.gltf", R"({"asset":{"version":"2.0"},"buffers":[{"uri":"a.bin"}]})");
  auto r = convert_to_glb(dir / "a.gltf", dir / "a.glb", ConvertOptions{}, &flag);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConvertError::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(dir / "a.glb"));
  // With no buffer and no image there is nothing to stop before, so this conversion succeeds
  // although the flag is still set.
  write_text(dir / "b.gltf", R"({"asset":{"version":"2.0"}})");
  EXPECT_TRUE(convert_to_glb(dir / "b.gltf", dir / "b.glb", ConvertOptions{}, &flag));
}

TEST(PackGltf, ReferencedFilesOutsideTheRootAreRefused) {
  const fs::path dir = fresh_dir("pack7");
  // The file exists and is readable, so the expected error can come only from the root and not
  // from a failed lookup.
  write_bytes(dir / "outside.bin", {1, 2, 3, 4});
  write_text(dir / "project" / "a.gltf",
             R"({"asset":{"version":"2.0"},"buffers":[{"uri":"../outside.bin"}]})");
  ConvertOptions options;
  options.root = dir / "project";
  auto r = convert_to_glb(dir / "project" / "a.gltf", dir / "a.glb", options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConvertError::Kind::Io);
  EXPECT_EQ(r.error().code, std::errc::permission_denied);
}

// A triangle over two outside buffers (one named with an escaped space) and a data-URI picture.
const char* kTwoBufferTriangle =
    R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
    R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1,"material":0}]}],)"
    R"("materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0}}}],)"
    R"("textures":[{"source":0}],"images":[{"uri":"data:image/png;base64,iVBORw0KGgo="}],)"
    R"("buffers":[{"uri":"pos%20data.bin","byteLength":36},{"uri":"idx.bin","byteLength":6}],)"
    R"("bufferViews":[{"buffer":0,"byteLength":36},{"buffer":1,"byteLength":6}],)"
    R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3",)"
    R"("min":[0,0,0],"max":[1,1,0]},{"bufferView":1,"componentType":5123,"count":3,)"
    R"("type":"SCALAR"}]})";

// Writes the files kTwoBufferTriangle refers to: nine floats (36 bytes) under the decoded name
// with a real space, and the indices 0, 1, 2 as little-endian 16-bit numbers (6 bytes). The sizes
// must match the byteLengths in that JSON.
void write_triangle_buffers(const fs::path& dir) {
  const float pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  std::vector<std::uint8_t> p(36);
  std::memcpy(p.data(), pos, 36);
  write_bytes(dir / "pos data.bin", p);
  write_bytes(dir / "idx.bin", {0, 0, 1, 0, 2, 0});
}

TEST(PackGltf, TwoOutsideBuffersPackIntoAFileOtherReadersAccept) {
  const fs::path dir = fresh_dir("pack-readers");
  write_triangle_buffers(dir);
  auto p = pack(dir, kTwoBufferTriangle);
  // The second buffer is rebased behind the first, on a 4-byte boundary.
  EXPECT_EQ(p.parts.json["bufferViews"][1]["byteOffset"], 36);
  EXPECT_EQ(p.parts.json["images"][0]["mimeType"], "image/png");
  const fs::path glb = dir / "out" / "scene.glb";
  // Three readers that share no code with the converter must agree on the result: the script,
  // tinygltf and assimp.
  EXPECT_EQ(python_glb_check(glb), "ok");
  const auto tiny = load_with_tinygltf(glb);
  ASSERT_TRUE(tiny.loaded) << tiny.error;
  EXPECT_EQ(tiny.triangles, 1u);
  const auto ai = assimp_info(glb);
  ASSERT_TRUE(ai.loaded) << ai.output;
  EXPECT_EQ(ai.faces, 1u);
  EXPECT_EQ(ai.vertices, 3u);
}

// The 4 GiB limit of the length fields, lowered through the seam: a file that would reach the
// limit fails on every route and leaves what stood at the output path alone; one byte more
// of room and it is written.
TEST(GlbLimit, AFileThatWouldReachTheLimitIsRefusedAndNothingIsWritten) {
  const fs::path dir = fresh_dir("limit");
  write_triangle_buffers(dir);
  write_text(dir / "scene.gltf", kTwoBufferTriangle);
  // An STL goes through a different route than a .gltf, so the loop below tests the limit on both.
  write_text(dir / "part.stl",
             "solid s\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendfacet\n"
             "endsolid s\n");
  for (const char* name : {"scene.gltf", "part.stl"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(convert_to_glb(dir / name, dir / "full.glb", ConvertOptions{}));
    // The real size is measured first and then used as the limit, so the test does not depend on
    // the exact JSON written.
    const auto size = fs::file_size(dir / "full.glb");
    write_text(dir / "kept.glb", "what was there");
    {
      // A limit equal to the size must already refuse: the limit itself is not an allowed size.
      // The braces end the lowered limit before the next conversion.
      ScopedGlbSizeLimit limit(size);
      auto r = convert_to_glb(dir / name, dir / "kept.glb", ConvertOptions{});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ConvertError::Kind::LoadFailed);
      EXPECT_EQ(r.error().display(), "failed to load file: GLB would exceed 4 GiB");
      // The old content must survive, so the refusal has to come before the output path is
      // touched.
      EXPECT_EQ(text_of(read_bytes(dir / "kept.glb")), "what was there");
    }
    {
      ScopedGlbSizeLimit limit(size + 1);
      ASSERT_TRUE(convert_to_glb(dir / name, dir / "kept.glb", ConvertOptions{}));
      // Equal bytes show that a limit that is not reached has no influence on the output, and that
      // two runs give the same file.
      EXPECT_EQ(read_bytes(dir / "kept.glb"), read_bytes(dir / "full.glb"));
    }
    // Only the two files: no temporary was left behind.
    std::size_t glbs = 0;
    // The comparison adds 0 or 1. Both passes reuse the names full.glb and kept.glb, so the count
    // stays 2 on the second pass.
    for (const auto& e : fs::directory_iterator(dir)) glbs += e.path().extension() == ".glb";
    EXPECT_EQ(glbs, 2u);
  }
  // The repacker refuses as soon as the gathered buffers alone reach the limit.
  ScopedGlbSizeLimit limit(36 + 6);
  // The limit of 42 is the sum of the two buffer files, without the picture or the JSON.
  auto r = convert_to_glb(dir / "scene.gltf", dir / "g.glb", ConvertOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "GLB would exceed 4 GiB");
  EXPECT_FALSE(fs::exists(dir / "g.glb"));
}

}  // namespace
}  // namespace qm2::convert3d
