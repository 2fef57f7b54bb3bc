/*
 * Keeps a path in two forms, the display text as given and a lowercase copy. SharedPath holds both
 * in one immutable block that its copies share, with offsets marking the part in use; PathPair is
 * the growable form used to build a path piece by piece. Both lowercase new names through
 * path_buf_push_bytes.
 */
#include "vorn-revision/util/path/shared_path.hpp"

#include <cstring>

#include "facilities/text/lowercase.hpp"

namespace vorn::revision {

// Lowercases ASCII while copying and notes whether any byte has its high bit set. If so, the
// appended part is dropped and redone with the Unicode routine; text already in the buffer is not
// touched.
void path_buf_push_bytes(std::string& buffer, std::string_view bytes) {
  std::size_t start = buffer.size();
  buffer.reserve(start + bytes.size());
  bool non_ascii = false;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    non_ascii |= (c & 0x80) != 0;
    buffer.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : ch);
  }
  if (!non_ascii) return;
  buffer.resize(start);
  buffer += facilities::text::unicode_lowercase(bytes);
}

SharedPath::SharedPath() = default;

// Takes `lower` as it is, so the caller must make sure that it matches `display`.
SharedPath SharedPath::make(std::string display, std::string lower) {
  SharedPath path;
  path.display_end_ = display.size();
  path.lower_end_ = lower.size();
  path.block_ = std::make_shared<const Block>(Block{std::move(display), std::move(lower)});
  return path;
}

SharedPath SharedPath::from_str(std::string_view path) {
  std::string lower;
  path_buf_push_bytes(lower, path);
  return make(std::string(path), std::move(lower));
}

std::string_view SharedPath::display() const {
  // A default-constructed path has no block and reads as empty.
  if (!block_) return {};
  return std::string_view(block_->display).substr(display_begin_, display_end_ - display_begin_);
}

std::string_view SharedPath::lower() const {
  if (!block_) return {};
  return std::string_view(block_->lower).substr(lower_begin_, lower_end_ - lower_begin_);
}

// An empty name returns the path unchanged, with no trailing slash. Only the new name is
// lowercased, as the stored lower form is already done.
std::pair<std::string, std::string> SharedPath::join_strings(std::string_view name) const {
  std::string_view d = display(), l = lower();
  if (name.empty()) return {std::string(d), std::string(l)};
  std::string display_out;
  display_out.reserve(d.empty() ? name.size() : d.size() + name.size() + 1);
  display_out += d;
  if (!d.empty()) display_out += '/';
  display_out += name;
  std::string lower_out;
  lower_out.reserve(l.empty() ? name.size() : l.size() + name.size() + 1);
  lower_out += l;
  if (!l.empty()) lower_out += '/';
  path_buf_push_bytes(lower_out, name);
  return {std::move(display_out), std::move(lower_out)};
}

SharedPath SharedPath::join(std::string_view name) const {
  auto [d, l] = join_strings(name);
  return make(std::move(d), std::move(l));
}

// The returned length leaves out the closing zero byte. The copy is skipped for an empty path,
// whose view may hold a null pointer.
std::pair<std::unique_ptr<char[]>, std::size_t> SharedPath::to_c_string() const {
  std::string_view d = display();
  auto buffer = std::make_unique<char[]>(d.size() + 1);
  if (!d.empty()) std::memcpy(buffer.get(), d.data(), d.size());
  buffer[d.size()] = '\0';
  return {std::move(buffer), d.size()};
}

PathPair PathPair::with_capacity(std::size_t bytes) {
  PathPair pair;
  pair.display.reserve(bytes);
  pair.lower.reserve(bytes);
  return pair;
}

// Adds a slash only where one is missing, so pushing "b" onto "a" or "a/" gives "a/b" both times.
void PathPair::push(std::string_view name) {
  if (name.empty()) return;
  if (!display.empty() && display.back() != '/') display += '/';
  display += name;
  if (!lower.empty() && lower.back() != '/') lower += '/';
  path_buf_push_bytes(lower, name);
}

void PathPair::pop() {
  // Each string is searched on its own, since lowercasing can change the byte length. "a/b"
  // becomes "a", and "a" becomes empty.
  auto cut = [](std::string& s) {
    auto at = s.rfind('/');
    s.resize(at == std::string::npos ? 0 : at);
  };
  cut(display);
  cut(lower);
}

}  // namespace vorn::revision
