/*
 * Feeds small meshes, built in memory as byte vectors, to read_stl and read_ply and checks the
 * decoded arrays or the exact error text. The helpers turn strings and floats into bytes and wrap
 * them in STL or PLY framing, so no files on disk are needed. Most cases sit in tables whose rows
 * carry an input and its expected outcome, and a loop runs the reader on them. A result holds
 * either a mesh or an error, so the tests assert which one they got before looking inside. Because
 * messages are compared word for word, rewording one in a reader means changing its row here.
 */
#include "qm2-convert3d/simple_mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace qm2::convert3d {
namespace {

// Copies characters one for one, so bytes such as \xff reach the readers unchanged. A literal
// passed here ends at its first zero byte, which is why binary bodies are appended separately.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Appends the four bytes of v in the machine's own order. They match the little-endian layouts
// used below only on a little-endian host.
void put_f(std::vector<std::uint8_t>& b, float v) {
  std::uint8_t x[4];
  std::memcpy(x, &v, 4);
  b.insert(b.end(), x, x + 4);
}

// Lays out 80 header bytes, a 4-byte count and 50 bytes per triangle. Declared is what the count
// field claims and actual is how many records follow, so the two can disagree: binary_stl(3, 2) is
// 84 + 2 * 50 = 184 bytes where 234 are promised.
std::vector<std::uint8_t> binary_stl(std::uint32_t declared, std::uint32_t actual,
                                     const std::string& header = "", std::size_t extra = 0) {
  std::vector<std::uint8_t> b(80, 0);
  // The cap at 80 keeps a long header from running into the count field; a shorter one leaves the
  // rest as zeros.
  std::memcpy(b.data(), header.data(), std::min<std::size_t>(header.size(), 80));
  std::uint8_t n[4];
  std::memcpy(n, &declared, 4);
  b.insert(b.end(), n, n + 4);
  for (std::uint32_t k = 0; k < actual; ++k) {
    // Twelve floats: a facet normal of length 2, then the corners (0,0,0), (1,0,0) and (0,1,k).
    // The z of the last corner differs per record.
    for (float v : {0.f, 0.f, 2.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, static_cast<float>(k)})
      put_f(b, v);
    // Two attribute bytes close the record, bringing 48 bytes of floats to 50.
    b.push_back(0);
    b.push_back(0);
  }
  // Trailing bytes of value 7 that the count does not cover.
  b.insert(b.end(), extra, 7);
  return b;
}

using Normal = std::array<float, 3>;

// A leading "solid" alone does not decide the encoding: the 184-byte binary file with that header
// must still give 2 triangles. The match is case-sensitive and must start at byte 0, so "SOLID"
// and a BOM both lead to the binary path. The 108-byte SOLID row passes the 84-byte minimum, then
// its count field reads as four spaces, 538976288 triangles, hence truncated. In the ASCII rows, a
// second endfacet emits the same three corners again, giving 2 triangles, while a facet with two
// corners is dropped without its own error.
TEST(StlReader, ChoosesTheEncodingAndReportsItsErrors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> content;
    const char* error;  // nullptr: success
    // Compared only on success; the error rows hold 0 as filler.
    std::size_t triangles;
  } cases[] = {
      {"four bytes", bytes("abcd"), "binary STL too small", 0},
      {"just solid", bytes("solid"), "ASCII STL contains no facets", 0},
      {"60 bytes", std::vector<std::uint8_t>(60, 1), "binary STL too small", 0},
      {"binary with solid header", binary_stl(2, 2, "solid part"), nullptr, 2},
      {"empty binary", binary_stl(0, 0), nullptr, 0},
      {"extra bytes ignored", binary_stl(1, 1, "", 9), nullptr, 1},
      {"truncated", binary_stl(3, 2), "binary STL truncated", 0},
      {"bom before solid", bytes("\xEF\xBB\xBFsolid x\nendsolid\n"), "binary STL too small", 0},
      {"capital SOLID long", bytes(std::string("SOLID x\n") + std::string(100, ' ')),
       "binary STL truncated", 0},
      {"not utf8", bytes("solid \xff\n"), "ASCII STL is not UTF-8", 0},
      {"short vertex", bytes("solid\nfacet normal 0 0 1\nvertex 1 2\nendfacet\n"),
       "ASCII STL vertex with fewer than 3 numbers", 0},
      {"capital keywords",
       bytes("solid\nFACET normal 0 0 1\nVERTEX 0 0 0\nVERTEX 1 0 0\nVERTEX 0 1 0\nENDFACET\n"),
       "ASCII STL contains no facets", 0},
      {"two corners", bytes("solid\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nendfacet\n"),
       "ASCII STL contains no facets", 0},
      {"double endfacet",
       bytes("solid\r\nfacet normal 0 0 1\r\nvertex 0 0 0\r\nvertex 1 0 0\r\nvertex 0 1 "
             "0\r\nendfacet\r\nendfacet\r\n"),
       nullptr, 2},
  };
  for (const auto& c : cases) {
    auto r = read_stl(c.content);
    if (c.error) {
      // ASSERT leaves the test at once, so error() is not reached on a result that holds a mesh.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, ConvertError::Kind::LoadFailed);
      EXPECT_EQ(r.error().message, c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->indices.size(), c.triangles * 3) << c.name;
      EXPECT_EQ(r->positions.size(), c.triangles * 3) << c.name;
      EXPECT_EQ(r->normals.size(), c.triangles * 3) << c.name;
      EXPECT_FALSE(r->colors.has_value());
      // STL corners are not merged: every corner has its own vertex, so the indices simply count
      // up from 0.
      for (std::uint32_t i = 0; i < r->indices.size(); ++i) EXPECT_EQ(r->indices[i], i);
    }
  }
}

// A usable normal in the file is scaled to unit length, so 0 0 2 becomes 0 0 1. A zero normal is
// replaced by one from the corner winding: (0,1,0) x (1,0,0) gives (0,0,-1). Collinear corners
// have no such direction and end at (0,0,1). Missing components count as 0. The word after "facet"
// is skipped whatever it is, so "facet 0 0 1" leaves 0 1 and yields (0,1,0). Words that are not
// wholly numeric, such as 1.5mm, are passed over.
TEST(StlReader, FacetNormals) {
  struct Case {
    const char* facet_line;
    const char* corners;
    Normal normal;
  } cases[] = {
      {"facet normal 0 0 2", "vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0", {0, 0, 1}},
      {"facet normal 0 0 0", "vertex 0 0 0\nvertex 0 1 0\nvertex 1 0 0", {0, 0, -1}},
      {"facet normal 0 0 0", "vertex 0 0 0\nvertex 1 0 0\nvertex 2 0 0", {0, 0, 1}},
      {"facet normal 1", "vertex 0 0 0\nvertex 0 1 0\nvertex 1 0 0", {1, 0, 0}},
      {"facet 0 0 1", "vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0", {0, 1, 0}},
      {"facet normal +1e0 inf nan", "vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0", {0, 0, 1}},
      {"facet normal 1.5mm 0 0 3", "vertex 0 0 0\nvertex 1 x 0 0 4\nvertex 0 1 0", {0, 0, 1}},
  };
  for (const auto& c : cases) {
    // The fourth vertex, 9 9 9, must be ignored: the size check below expects exactly three
    // corners, and the normal must come from the first three.
    const std::string text = std::string("solid t\n") + c.facet_line + "\nouter loop\n" +
                             c.corners + "\nvertex 9 9 9\nendloop\nendfacet\nendsolid t\n";
    auto r = read_stl(bytes(text));
    ASSERT_TRUE(r) << c.facet_line << ": " << r.error().message;
    ASSERT_EQ(r->normals.size(), 3u);
    EXPECT_EQ(r->normals[0], c.normal) << c.facet_line;
  }
  // Here x is skipped and the next numbers move up, so the corner is 1 2 3 and the surplus 4 is
  // dropped.
  auto r = read_stl(
      bytes("solid\nfacet normal 0 0 1\nvertex 1 x 2 3 4\nvertex 0 0 0\nvertex 0 1 0\nendfacet\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->positions[0], (Normal{1, 2, 3}));
}

// The header argument must end in a newline, or its last line would merge with end_header.
std::vector<std::uint8_t> ply(const std::string& header, const std::string& body) {
  return bytes("ply\nformat ascii 1.0\n" + header + "end_header\n" + body);
}

const std::string kQuadHeader =
    "element vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
    "element face 1\nproperty list uchar int vertex_indices\n";
// A unit square, counter-clockwise seen from +z, followed by one face of four indices.
const std::string kQuadBody = "0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n";

// Several rows fix the order of checks. "property list quad" lacks an item type and a name too,
// yet the unknown count type is reported first. A list property called x does not serve as a
// coordinate. Faces with fewer than three indices are not errors in themselves, but a mesh left
// without triangles is. With 4 vertices the highest valid index is 3, so 4 fails. Elements other
// than vertex and face are still parsed, so a bad value in edge stops the read.
TEST(PlyReader, HeaderAndBodyErrors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> content;
    const char* error;
  } cases[] = {
      {"no end_header", bytes("ply\nformat ascii 1.0\n"), "PLY missing end_header"},
      {"header not utf8", bytes("ply\ncomment \xff\nend_header\n"), "PLY header is not UTF-8"},
      {"capital magic", bytes("PLY\nformat ascii 1.0\nend_header\n"), "missing ply magic"},
      {"big endian", bytes("ply\nformat binary_big_endian 1.0\nend_header\n"),
       "unsupported PLY format: binary_big_endian"},
      {"no format word", bytes("ply\nformat\nend_header\n"), "unsupported PLY format: "},
      {"no format line", bytes("ply\nelement vertex 0\nend_header\n"), "PLY missing format line"},
      {"element without name", ply("element\n", ""), "element name"},
      {"negative count", ply("element vertex -1\n", ""), "element count"},
      {"fraction count", ply("element vertex 1.5\n", ""), "element count"},
      {"property first", ply("property float x\n", ""), "property before element"},
      {"property type", ply("element vertex 0\nproperty\n", ""), "property type"},
      {"list count type", ply("element face 0\nproperty list\n", ""), "list count type"},
      {"bad count type first", ply("element face 0\nproperty list quad\n", ""),
       "unsupported PLY type: quad"},
      {"list item type", ply("element face 0\nproperty list uchar\n", ""), "list item type"},
      {"list name", ply("element face 0\nproperty list uchar int\n", ""), "list name"},
      {"property name", ply("element vertex 0\nproperty float\n", ""), "property name"},
      {"capital Float", ply("element vertex 0\nproperty Float x\n", ""),
       "unsupported PLY type: Float"},
      {"missing x as list", ply("element vertex 0\nproperty list uchar float x\n", ""),
       "PLY vertex missing x"},
      {"missing z", ply("element vertex 0\nproperty float x\nproperty float y\n", ""),
       "PLY vertex missing z"},
      {"no vertex element", ply("element face 0\nproperty list uchar int vertex_indices\n", ""),
       "PLY missing vertex element"},
      {"short body", ply(kQuadHeader, "0 0 0\n1 0 0\n"),
       "PLY ascii: expected number for vertex property"},
      {"bad index", ply(kQuadHeader, "0 0 0 1 0 0 1 1 0 0 1 0 4 0 1 x 3"),
       "PLY ascii: expected number for face index"},
      {"two-index faces", ply(kQuadHeader, "0 0 0 1 0 0 1 1 0 0 1 0 2 0 1"),
       "PLY contains no triangle faces"},
      {"index equal to count", ply(kQuadHeader, "0 0 0 1 0 0 1 1 0 0 1 0 3 0 1 4"),
       "PLY face index out of range"},
      {"body not utf8", ply(kQuadHeader, "0 0 0 \xff"), "PLY body is not UTF-8"},
      {"declared 1000 over 10",
       ply("element vertex 1000\nproperty float x\nproperty float y\nproperty float z\n",
           [] {
             // Ten rows supply 30 numbers where 1000 vertices need 3000, so reading must stop with
             // an error when the text runs out.
             std::string s;
             for (int i = 0; i < 10; ++i) s += "1 1 1\n";
             return s;
           }()),
       "PLY ascii: expected number for vertex property"},
      {"malformed other element",
       bytes("ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float "
             "y\nproperty float z\n"
             "element edge 1\nproperty int a\nend_header\n0 0 0 q"),
       "PLY ascii: expected number for face scalar"},
  };
  for (const auto& c : cases) {
    auto r = read_ply(c.content);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST(PlyReader, QuadsFansNormalsAndNegativeIndices) {
  auto quad = read_ply(ply(kQuadHeader, kQuadBody));
  ASSERT_TRUE(quad) << quad.error().message;
  // Polygons are split as a fan around their first corner: 0 1 2 3 becomes 0 1 2 and 0 2 3. A face
  // of n corners gives n - 2 triangles, so the pentagon below has 3 * 3 = 9 indices.
  EXPECT_EQ(quad->indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
  for (const auto& n : quad->normals) EXPECT_EQ(n, (Normal{0, 0, 1}));
  auto pentagon = read_ply(
      ply("element vertex 5\nproperty float x\nproperty float y\nproperty float z\nelement face 1\n"
          "property list uchar int vertex_indices\n",
          "0 0 0 1 0 0 2 1 0 1 2 0 0 1 0 5 0 1 2 3 4"));
  ASSERT_TRUE(pentagon);
  EXPECT_EQ(pentagon->indices.size(), 9u);
  // The index -1 is read as 0, not rejected as out of range.
  auto negative = read_ply(ply(kQuadHeader, "0 0 0 1 0 0 1 1 0 0 1 0 3 -1 1 2"));
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->indices[0], 0u);
  // Two triangles folded along the shared edge: the shared vertices get the normalised sum.
  auto folded = read_ply(
      ply("element vertex 4\nproperty float x\nproperty float y\nproperty float z\nelement face 2\n"
          "property list uchar int vertex_indices\n",
          "0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 1 2\n3 0 3 1\n"));
  ASSERT_TRUE(folded);
  // The faces have normals (0,0,1) and (0,1,0). Their sum (0,1,1) has length sqrt(2), so y and z
  // are both about 0.7071 at vertex 0. Vertex 2 belongs to the first face only and keeps (0,0,1).
  const float h = 1.0f / std::sqrt(2.0f);
  EXPECT_NEAR(folded->normals[0][1], h, 1e-6);
  EXPECT_NEAR(folded->normals[0][2], h, 1e-6);
  EXPECT_EQ(folded->normals[2], (Normal{0, 0, 1}));
}

TEST(PlyReader, FileNormalsAndColours) {
  const std::string header =
      "element vertex 3\nproperty float x\nproperty float y\nproperty float z\nproperty float "
      "nx\nproperty float ny\n"
      "property float nz\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
      "element face 1\nproperty list uchar int vertex_indices\n";
  auto r = read_ply(
      ply(header, "0 0 0 0 0 0 255 0 0\n1 0 0 0 3 0 0 255 0\n0 1 0 1 0 0 0 0 51\n3 0 1 2\n"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->normals[0], (Normal{0, 0, 1}));
  // The row holds 0 3 0, so file normals are normalised too. Smoothing would have given (0,0,1)
  // here, which shows that the file's value wins.
  EXPECT_EQ(r->normals[1], (Normal{0, 1, 0}));
  ASSERT_TRUE(r->colors);
  // Integer channels are divided by 255, and alpha is 1 when the file has none. The 51 checked
  // next becomes 51 / 255 = 0.2.
  EXPECT_EQ((*r->colors)[0], (std::array<float, 4>{1, 0, 0, 1}));
  EXPECT_FLOAT_EQ((*r->colors)[2][2], 0.2f);
  auto f = read_ply(ply(
      "element vertex 3\nproperty float x\nproperty float y\nproperty float z\nproperty float red\n"
      "property float green\nproperty float blue\nproperty float alpha\nelement face 1\n"
      "property list uchar int vertex_indices\n",
      "0 0 0 2 0.5 0 0.25\n1 0 0 0 0 0 1\n0 1 0 0 0 0 1\n3 0 1 2\n"));
  ASSERT_TRUE(f);
  // Float channels are taken as they stand: 2 is neither clamped nor divided by 255.
  EXPECT_EQ((*f->colors)[0], (std::array<float, 4>{2, 0.5, 0, 0.25}));
  // nx and red with too few properties after them: smoothing, and no colours.
  auto shortrow = read_ply(ply(
      "element vertex 3\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\n"
      "property uchar red\nelement face 1\nproperty list uchar int vertex_indices\n",
      "0 0 0 5 1\n1 0 0 5 1\n0 1 0 5 1\n3 0 1 2\n"));
  ASSERT_TRUE(shortrow) << shortrow.error().message;
  EXPECT_FALSE(shortrow->colors);
  // Using nx = 5 would have tilted this towards x; the result is the plain face normal.
  EXPECT_EQ(shortrow->normals[0], (Normal{0, 0, 1}));
}

// The header lines end in CRLF, and the binary body has to start right after the line feed of
// end_header. A start one byte off would shift every float, which the two position checks would
// reveal.
TEST(PlyReader, BinaryBodyAndLineEndings) {
  std::string header =
      "ply\r\nformat binary_little_endian 1.0\r\nelement vertex 3\r\nproperty float x\r\nproperty "
      "float y\r\n"
      "property float z\r\nelement face 1\r\nproperty list uchar uint "
      "vertex_indices\r\nend_header\r\n";
  std::vector<std::uint8_t> b = bytes(header);
  for (float v : {10.f, 0.f, 0.f, 1.f, 13.f, 0.f, 0.f, 1.f, 0.f}) put_f(b, v);
  // The face record is a one-byte count of 3 followed by three 4-byte indices, making the body 36
  // + 1 + 12 = 49 bytes.
  b.push_back(3);
  for (std::uint32_t i : {0u, 1u, 2u}) {
    std::uint8_t x[4];
    std::memcpy(x, &i, 4);
    b.insert(b.end(), x, x + 4);
  }
  auto r = read_ply(b);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->positions[0][0], 10.f);
  EXPECT_EQ(r->positions[1][1], 13.f);
  // Dropping one byte leaves the last index with three of its four bytes, the smallest possible
  // truncation.
  b.pop_back();
  auto cut = read_ply(b);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "PLY binary body truncated");
}

}  // namespace
}  // namespace qm2::convert3d
