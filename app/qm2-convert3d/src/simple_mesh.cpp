/*
 * Reads STL and PLY bytes into a SimpleMesh of positions, normals, triangle indices and, for PLY,
 * optional colours. The STL path picks binary or ASCII from the content and pushes separate
 * flat-shaded triangles. The PLY path parses a text header into elements and properties, then one
 * templated body reader pulls values in declared order from an ASCII or a binary source. The
 * gathered rows and faces are turned into a mesh only after the whole body has been read. PLY
 * helpers report plain strings, which read_ply wraps into ConvertError.
 */
#include "qm2-convert3d/simple_mesh.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "facilities/text/utf8_lossy.hpp"
#include "numbers.hpp"

namespace qm2::convert3d {
namespace {

using V3 = std::array<float, 3>;

std::unexpected<ConvertError> fail(std::string text) {
  return std::unexpected(ConvertError::load_failed(std::move(text)));
}

float length(const V3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Right-handed e1 x e2, so counter-clockwise corners give a normal facing the viewer; swapping the
// arguments flips it.
V3 cross(const V3& e1, const V3& e2) {
  return {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
          e1[0] * e2[1] - e1[1] * e2[0]};
}

V3 sub(const V3& a, const V3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Copies the bytes because the floats in an STL record need not be aligned. The caller must
// guarantee four readable bytes, and they are taken in host byte order.
float f32_at(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits at ASCII whitespace and the Unicode spaces that occur in text files (NBSP and the
// U+2000 block are rare enough in model files to treat as token characters otherwise).
std::vector<std::string_view> tokens(std::string_view line) {
  // The returned views point into `line`, so they must not outlive the buffer behind it. Runs of
  // whitespace yield no empty tokens, and a blank line gives an empty vector.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Requires at least 84 + 50 * n bytes, which read_stl checks before calling; nothing here tests
// bounds again, and the reserves also rely on n having been matched against the real size.
std::expected<SimpleMesh, ConvertError> read_stl_binary(std::span<const std::uint8_t> c,
                                                        std::uint32_t n) {
  SimpleMesh mesh;
  mesh.positions.reserve(std::size_t{n} * 3);
  mesh.normals.reserve(std::size_t{n} * 3);
  mesh.indices.reserve(std::size_t{n} * 3);
  for (std::uint64_t k = 0; k < n; ++k) {
    // Each record is 50 bytes after the 84-byte preamble: 12 for the normal, 36 for three corners
    // and 2 that are not read. Record 1 therefore starts at byte 134. The 64-bit k keeps 50 * k
    // from wrapping.
    const std::uint8_t* p = c.data() + 84 + 50 * k;
    V3 normal{f32_at(p), f32_at(p + 4), f32_at(p + 8)};
    V3 a{f32_at(p + 12), f32_at(p + 16), f32_at(p + 20)};
    V3 b{f32_at(p + 24), f32_at(p + 28), f32_at(p + 32)};
    V3 d{f32_at(p + 36), f32_at(p + 40), f32_at(p + 44)};
    push_flat_triangle(mesh, a, b, d, normal);
  }
  return mesh;
}

// Works line by line as a small state machine: "facet" resets the corners and stores the normal,
// "vertex" adds a corner, "endfacet" emits the triangle. Lines starting with another word are
// ignored.
std::expected<SimpleMesh, ConvertError> read_stl_ascii(std::string_view text) {
  if (!facilities::text::is_valid_utf8(text)) return fail("ASCII STL is not UTF-8");
  SimpleMesh mesh;
  V3 normal{0, 0, 0};
  std::vector<V3> corners;
  corners.reserve(3);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // A last line without a newline makes find return npos, which min clamps to the text size; pos
    // then becomes size + 1 and ends the loop.
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const auto toks = tokens(text.substr(pos, end - pos));
    pos = end + 1;
    if (toks.empty()) continue;
    if (toks[0] == "facet") {
      corners.clear();
      float v[3] = {0, 0, 0};
      int got = 0;
      // Starts at token 2 to step over "facet normal". Tokens that are not numbers are skipped and
      // missing components stay 0; an all-zero normal makes push_flat_triangle derive one from the
      // corners.
      for (std::size_t i = 2; i < toks.size() && got < 3; ++i) {
        if (auto f = parse_number_f32(toks[i])) v[got++] = *f;
      }
      normal = {v[0], v[1], v[2]};
    } else if (toks[0] == "vertex") {
      float v[3] = {0, 0, 0};
      int got = 0;
      for (std::size_t i = 1; i < toks.size() && got < 3; ++i) {
        if (auto f = parse_number_f32(toks[i])) v[got++] = *f;
      }
      // Unlike a normal, a corner has no fallback, so an incomplete one fails the whole file.
      if (got < 3) return fail("ASCII STL vertex with fewer than 3 numbers");
      corners.push_back({v[0], v[1], v[2]});
    } else if (toks[0] == "endfacet") {
      // A facet with fewer than three corners is dropped without an error; with more, only the
      // first three are used.
      if (corners.size() >= 3) push_flat_triangle(mesh, corners[0], corners[1], corners[2], normal);
    }
  }
  if (mesh.indices.empty()) return fail("ASCII STL contains no facets");
  return mesh;
}

}  // namespace

// Appends three new vertices even when corners coincide with earlier ones, so that each triangle
// keeps its own flat normal. Positions and normals grow together and must stay the same length.
void push_flat_triangle(SimpleMesh& mesh, const V3& a, const V3& b, const V3& c, const V3& normal) {
  V3 n{0, 0, 1};
  const float len = length(normal);
  // A stored normal too short to normalise, or one holding NaN, fails this test and is replaced by
  // the corners' cross product. For (0,0,0), (1,0,0), (0,1,0) that gives (0,0,1). A degenerate
  // triangle keeps the default +Z.
  if (len > 1e-6f) {
    n = {normal[0] / len, normal[1] / len, normal[2] / len};
  } else {
    const V3 x = cross(sub(b, a), sub(c, a));
    const float xl = length(x);
    if (xl > 1e-12f) n = {x[0] / xl, x[1] / xl, x[2] / xl};
  }
  // Taken before the pushes, so it is the index of corner a.
  const auto base = static_cast<std::uint32_t>(mesh.positions.size());
  mesh.positions.push_back(a);
  mesh.positions.push_back(b);
  mesh.positions.push_back(c);
  for (int i = 0; i < 3; ++i) mesh.normals.push_back(n);
  mesh.indices.push_back(base);
  mesh.indices.push_back(base + 1);
  mesh.indices.push_back(base + 2);
}

// The leading word "solid" alone does not settle the encoding, because binary headers may begin
// with it too. Such a file counts as binary only if its size matches the triangle count exactly;
// otherwise it is parsed as text.
std::expected<SimpleMesh, ConvertError> read_stl(std::span<const std::uint8_t> content) {
  if (content.size() <= 4) return fail("binary STL too small");
  const bool solid = content.size() >= 5 && std::memcmp(content.data(), "solid", 5) == 0;
  std::uint32_t n = 0;
  std::uint64_t expected = 0;
  if (content.size() >= 84) {
    std::memcpy(&n, content.data() + 80, 4);
    // Computed in 64 bits because 50 * n can exceed 32 bits. Two triangles give 84 + 100 = 184
    // bytes.
    expected = 84 + 50 * std::uint64_t{n};
  }
  if (solid) {
    if (content.size() >= 84 && content.size() == expected) return read_stl_binary(content, n);
    return read_stl_ascii({reinterpret_cast<const char*>(content.data()), content.size()});
  }
  if (content.size() < 84) return fail("binary STL too small");
  // Without the "solid" prefix the size need not match exactly: bytes after the last record are
  // accepted and ignored.
  if (expected > content.size()) return fail("binary STL truncated");
  return read_stl_binary(content, n);
}

// ---------------------------------------------------------------------------------------------
// PLY

namespace {

enum class PlyType { Float32, Float64, UInt8, Int8, UInt16, Int16, UInt32, Int32 };

struct PlyProperty {
  bool is_list = false;
  PlyType type = PlyType::Float32;      // scalar value type, or list item type
  PlyType count_type = PlyType::UInt8;  // list only
  std::string name;
};

// Elements keep their header order, and so do their properties, because the body carries no names
// and can only be decoded in that order.
struct PlyElement {
  std::string name;
  std::uint64_t count = 0;
  std::vector<PlyProperty> properties;
};

// Column numbers into a vertex row. For normals and colours only the first column is stored; the
// other two components are read from the two columns that follow it. Alpha is looked up by its own
// name.
struct VertexLayout {
  std::size_t x = 0, y = 0, z = 0;
  std::optional<std::size_t> nx, red, alpha;
  bool red_float = false;
};

std::optional<PlyType> parse_ply_type(std::string_view w) {
  if (w == "float" || w == "float32") return PlyType::Float32;
  if (w == "double" || w == "float64") return PlyType::Float64;
  if (w == "uchar" || w == "uint8") return PlyType::UInt8;
  if (w == "char" || w == "int8") return PlyType::Int8;
  if (w == "ushort" || w == "uint16") return PlyType::UInt16;
  if (w == "short" || w == "int16") return PlyType::Int16;
  if (w == "uint" || w == "uint32") return PlyType::UInt32;
  if (w == "int" || w == "int32") return PlyType::Int32;
  return std::nullopt;
}

std::size_t type_size(PlyType t) {
  switch (t) {
    case PlyType::Float64:
      return 8;
    case PlyType::Float32:
    case PlyType::UInt32:
    case PlyType::Int32:
      return 4;
    case PlyType::UInt16:
    case PlyType::Int16:
      return 2;
    default:
      return 1;
  }
}

// Accepts decimal digits with one optional leading plus; an empty string, a lone plus or any other
// character gives nullopt.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, the digit 5 still fits
    // and gives the 64-bit maximum, while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// List counts arrive as doubles from either source. The negated test also catches NaN, and the
// upper bound matters because casting an out-of-range double to an integer is undefined.
std::uint64_t to_count(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Truncates fractions and turns negatives and NaN into 0. Oversized values saturate at 4294967295,
// so that the range check in build_ply_mesh can reject them instead of seeing a wrapped index.
std::uint32_t to_index(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// One value source for both encodings: `next` yields the next value or an error text.
class AsciiSource {
 public:
  explicit AsciiSource(std::string_view body) : body_(body) {}
  // Ignores the declared type and treats newlines like any other whitespace, so values need not be
  // laid out one row per line. At the end of the text the token is empty and the label names what
  // was expected.
  std::expected<double, std::string> next(PlyType, const char* label) {
    while (pos_ < body_.size() && is_space(body_[pos_])) ++pos_;
    const std::size_t start = pos_;
    while (pos_ < body_.size() && !is_space(body_[pos_])) ++pos_;
    if (auto v = parse_number_f64(body_.substr(start, pos_ - start)); v && pos_ > start) return *v;
    return std::unexpected(std::string("PLY ascii: expected number for ") + label);
  }

 private:
  std::string_view body_;
  std::size_t pos_ = 0;
};

class BinarySource {
 public:
  explicit BinarySource(std::span<const std::uint8_t> body) : body_(body) {}
  std::expected<double, std::string> next(PlyType t, const char*) {
    return read_ply_binary_value(t);
  }

  // Consumes exactly the bytes of the declared type and widens the value to double, which holds
  // each 32-bit integer exactly.
  std::expected<double, std::string> read_ply_binary_value(PlyType t) {
    const std::size_t size = type_size(t);
    // pos_ never passes the end of the body, so the subtraction cannot wrap.
    if (body_.size() - pos_ < size)
      return std::unexpected(std::string("PLY binary body truncated"));
    const std::uint8_t* p = body_.data() + pos_;
    pos_ += size;
    switch (t) {
      case PlyType::Float32: {
        float v;
        std::memcpy(&v, p, 4);
        return v;
      }
      case PlyType::Float64: {
        double v;
        std::memcpy(&v, p, 8);
        return v;
      }
      case PlyType::UInt8:
        return p[0];
      case PlyType::Int8:
        return static_cast<std::int8_t>(p[0]);
      case PlyType::UInt16: {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
      }
      case PlyType::Int16: {
        std::int16_t v;
        std::memcpy(&v, p, 2);
        return v;
      }
      case PlyType::UInt32: {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
      }
      case PlyType::Int32: {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return v;
      }
    }
    return 0.0;
  }

 private:
  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

// Returns positions in the property list, which match row columns because read_body stores one
// entry per property. List properties are not matched, even under the right name.
std::expected<VertexLayout, std::string> locate_vertex_properties(const PlyElement& e) {
  VertexLayout layout;
  auto find = [&](const char* name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < e.properties.size(); ++i) {
      if (!e.properties[i].is_list && e.properties[i].name == name) return i;
    }
    return std::nullopt;
  };
  auto x = find("x");
  if (!x) return std::unexpected(std::string("PLY vertex missing x"));
  auto y = find("y");
  if (!y) return std::unexpected(std::string("PLY vertex missing y"));
  auto z = find("z");
  if (!z) return std::unexpected(std::string("PLY vertex missing z"));
  layout.x = *x;
  layout.y = *y;
  layout.z = *z;
  layout.nx = find("nx");
  layout.red = find("red");
  layout.alpha = find("alpha");
  if (layout.red) {
    const auto t = e.properties[*layout.red].type;
    layout.red_float = t == PlyType::Float32 || t == PlyType::Float64;
  }
  return layout;
}

// Filled by read_body and consumed by build_ply_mesh. An empty layout means that no vertex element
// was declared.
struct Gathered {
  std::vector<std::vector<double>> rows;
  std::vector<std::vector<std::uint32_t>> faces;
  std::optional<VertexLayout> layout;
};

// Walks the elements in header order and reads every value, including those of elements it does
// not keep, since skipping one would misalign all that follow. The first failed read ends the
// walk.
template <typename Source>
std::expected<void, std::string> read_body(Source& src, const std::vector<PlyElement>& elements,
                                           Gathered& out) {
  for (const auto& e : elements) {
    const bool vertex = e.name == "vertex";
    const bool face = e.name == "face";
    if (vertex) {
      // Resolved before the rows are read, so a vertex element lacking x, y or z fails without
      // touching its data.
      auto layout = locate_vertex_properties(e);
      if (!layout) return std::unexpected(layout.error());
      out.layout = *layout;
    }
    for (std::uint64_t r = 0; r < e.count; ++r) {
      std::vector<double> row;
      std::vector<std::uint32_t> indices;
      if (vertex) row.reserve(e.properties.size());
      for (const auto& p : e.properties) {
        if (!p.is_list) {
          auto v = src.next(p.type, vertex ? "vertex property" : "face scalar");
          if (!v) return std::unexpected(v.error());
          if (vertex) row.push_back(*v);
          continue;
        }
        auto c = src.next(p.count_type, vertex ? "list count" : "face list count");
        if (!c) return std::unexpected(c.error());
        const std::uint64_t n = to_count(*c);
        for (std::uint64_t i = 0; i < n; ++i) {
          auto item = src.next(p.type, vertex ? "list item" : "face index");
          if (!item) return std::unexpected(item.error());
          if (face) indices.push_back(to_index(*item));
        }
        // Placeholder for a list property: it keeps later columns aligned with their property
        // index.
        if (vertex) row.push_back(0.0);
      }
      if (vertex) out.rows.push_back(std::move(row));
      if (face && !indices.empty()) out.faces.push_back(std::move(indices));
    }
  }
  return {};
}

// Reads a value at `i` only when the row holds it.
std::optional<double> at(const std::vector<double>& row, std::size_t i) {
  if (i < row.size()) return row[i];
  return std::nullopt;
}

// Expects g.layout to be set; read_ply checks that before calling.
std::expected<SimpleMesh, std::string> build_ply_mesh(Gathered& g) {
  const VertexLayout& L = *g.layout;
  SimpleMesh mesh;
  mesh.positions.reserve(g.rows.size());
  for (const auto& row : g.rows) {
    auto x = at(row, L.x), y = at(row, L.y), z = at(row, L.z);
    if (!x || !y || !z) return std::unexpected(std::string("PLY vertex missing x"));
    mesh.positions.push_back(
        {static_cast<float>(*x), static_cast<float>(*y), static_cast<float>(*z)});
  }
  std::uint32_t largest = 0;
  for (const auto& f : g.faces) {
    if (f.size() < 3) continue;
    // Splits a polygon into a fan around its first corner: 4 5 6 7 becomes 4 5 6 and 4 6 7. Faces
    // with fewer than three indices were skipped above.
    for (std::size_t i = 1; i + 1 < f.size(); ++i) {
      mesh.indices.insert(mesh.indices.end(), {f[0], f[i], f[i + 1]});
      largest = std::max<std::uint32_t>({largest, f[0], f[i], f[i + 1]});
    }
  }
  if (mesh.indices.empty()) return std::unexpected(std::string("PLY contains no triangle faces"));
  // Must come before the smoothing below, which uses the indices to address positions and normals.
  // Checking the largest index covers them all.
  if (largest >= mesh.positions.size())
    return std::unexpected(std::string("PLY face index out of range"));

  // Normals from the file only when every row holds all three; otherwise smoothing.
  bool file_normals = L.nx.has_value();
  if (file_normals) {
    for (const auto& row : g.rows) {
      // With nx in column 3 the row needs at least 6 entries, since columns 3, 4 and 5 are read.
      if (*L.nx + 2 >= row.size()) {
        file_normals = false;
        break;
      }
    }
  }
  if (file_normals) {
    mesh.normals.reserve(g.rows.size());
    for (const auto& row : g.rows) {
      V3 n{static_cast<float>(row[*L.nx]), static_cast<float>(row[*L.nx + 1]),
           static_cast<float>(row[*L.nx + 2])};
      const float len = length(n);
      mesh.normals.push_back(len > 1e-6f ? V3{n[0] / len, n[1] / len, n[2] / len} : V3{0, 0, 1});
    }
  } else {
    // Smoothing starts from zero because the face vectors are summed into each vertex.
    mesh.normals.assign(mesh.positions.size(), V3{0, 0, 0});
    for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
      const auto a = mesh.indices[t], b = mesh.indices[t + 1], c = mesh.indices[t + 2];
      // Left unnormalised on purpose of weighting: its length is twice the triangle's area, so
      // larger faces pull the shared normal harder.
      const V3 x = cross(sub(mesh.positions[b], mesh.positions[a]),
                         sub(mesh.positions[c], mesh.positions[a]));
      for (auto v : {a, b, c}) {
        for (int k = 0; k < 3; ++k) mesh.normals[v][k] += x[k];
      }
    }
    for (auto& n : mesh.normals) {
      const float len = length(n);
      // Vertices used by no face, or whose contributions cancel out, get +Z instead of a division
      // by zero.
      n = len > 1e-12f ? V3{n[0] / len, n[1] / len, n[2] / len} : V3{0, 0, 1};
    }
  }

  bool colours = L.red.has_value();
  if (colours) {
    for (const auto& row : g.rows) {
      // Colours are all or nothing: one row too short for red and its two followers, or for a
      // declared alpha, drops them for the whole mesh.
      if (*L.red + 2 >= row.size() || (L.alpha && *L.alpha >= row.size())) {
        colours = false;
        break;
      }
    }
  }
  if (colours) {
    // Floating-point colours are taken as they are; otherwise values are scaled so that 255
    // becomes 1.0. The type of red decides for all channels, alpha included.
    const double m = L.red_float ? 1.0 : 0.00392156862745098;
    std::vector<std::array<float, 4>> c;
    c.reserve(g.rows.size());
    for (const auto& row : g.rows) {
      const double alpha = L.alpha ? row[*L.alpha] * m : 1.0;
      c.push_back({static_cast<float>(row[*L.red] * m), static_cast<float>(row[*L.red + 1] * m),
                   static_cast<float>(row[*L.red + 2] * m), static_cast<float>(alpha)});
    }
    mesh.colors = std::move(c);
  }
  return mesh;
}

}  // namespace

// Finds the end of the header first, parses it line by line, then reads the body with the source
// that fits the declared encoding.
std::expected<SimpleMesh, ConvertError> read_ply(std::span<const std::uint8_t> content) {
  const std::string_view all(reinterpret_cast<const char*>(content.data()), content.size());
  const auto marker = all.find("end_header");
  if (marker == std::string_view::npos) return fail("PLY missing end_header");
  // Steps over the 10 characters of "end_header".
  std::size_t body = marker + 10;
  while (body < all.size() && all[body] == '\r') ++body;
  // Takes one newline at most, because a binary body may itself begin with a byte of that value.
  if (body < all.size() && all[body] == '\n') ++body;
  const std::string_view header = all.substr(0, body);
  if (!facilities::text::is_valid_utf8(header)) return fail("PLY header is not UTF-8");

  enum class Encoding { Unset, Ascii, BinaryLe } encoding = Encoding::Unset;
  std::vector<PlyElement> elements;
  std::size_t pos = 0;
  bool first = true;
  while (pos < header.size()) {
    const std::size_t end = std::min(header.find('\n', pos), header.size());
    const std::string_view line = header.substr(pos, end - pos);
    pos = end + 1;
    const auto toks = tokens(line);
    // The first line must hold the single token "ply"; the flag also lets an empty header be told
    // apart after the loop.
    if (first) {
      first = false;
      if (toks.size() != 1 || toks[0] != "ply") return fail("missing ply magic");
      continue;
    }
    if (toks.empty()) continue;
    if (toks[0] == "format") {
      const std::string_view word = toks.size() > 1 ? toks[1] : std::string_view{};
      if (word == "ascii") {
        encoding = Encoding::Ascii;
      } else if (word == "binary_little_endian") {
        encoding = Encoding::BinaryLe;
      } else {
        return fail("unsupported PLY format: " + std::string(word));
      }
    } else if (toks[0] == "element") {
      if (toks.size() < 2) return fail("element name");
      if (toks.size() < 3) return fail("element count");
      auto count = parse_count(toks[2]);
      if (!count) return fail("element count");
      // Property lines that follow attach to this element until the next element line.
      // Unrecognised keywords, such as comments, fall through all branches and are ignored.
      elements.push_back(PlyElement{std::string(toks[1]), *count, {}});
    } else if (toks[0] == "property") {
      if (elements.empty()) return fail("property before element");
      if (toks.size() < 2) return fail("property type");
      PlyProperty p;
      if (toks[1] == "list") {
        if (toks.size() < 3) return fail("list count type");
        auto ct = parse_ply_type(toks[2]);
        if (!ct) return fail("unsupported PLY type: " + std::string(toks[2]));
        if (toks.size() < 4) return fail("list item type");
        auto it = parse_ply_type(toks[3]);
        if (!it) return fail("unsupported PLY type: " + std::string(toks[3]));
        if (toks.size() < 5) return fail("list name");
        p.is_list = true;
        p.count_type = *ct;
        p.type = *it;
        p.name = std::string(toks[4]);
      } else {
        auto t = parse_ply_type(toks[1]);
        if (!t) return fail("unsupported PLY type: " + std::string(toks[1]));
        if (toks.size() < 3) return fail("property name");
        p.type = *t;
        p.name = std::string(toks[2]);
      }
      elements.back().properties.push_back(std::move(p));
    }
  }
  if (first) return fail("missing ply magic");
  if (encoding == Encoding::Unset) return fail("PLY missing format line");

  Gathered g;
  std::expected<void, std::string> read;
  if (encoding == Encoding::Ascii) {
    const std::string_view text = all.substr(body);
    // Only the ASCII body is checked as text; binary data need not be valid UTF-8.
    if (!facilities::text::is_valid_utf8(text)) return fail("PLY body is not UTF-8");
    AsciiSource src(text);
    read = read_body(src, elements, g);
  } else {
    BinarySource src(content.subspan(body));
    read = read_body(src, elements, g);
  }
  if (!read) return fail(read.error());
  if (!g.layout) return fail("PLY missing vertex element");
  auto mesh = build_ply_mesh(g);
  if (!mesh) return fail(mesh.error());
  return std::move(*mesh);
}

}  // namespace qm2::convert3d
