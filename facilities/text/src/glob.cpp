/*
 * Compiles glob patterns and matches whole texts against them, with '/' as the separator that '*',
 * '?' and classes do not cross. The constructor expands brace groups into alternatives, and each
 * is compiled into a slice of one shared token list. Alternatives that are plain text, or one star
 * followed by plain text, are reduced to a string comparison. The others run as an automaton over
 * the tokens, after cheap tests on length and fixed substrings have ruled out most hopeless texts.
 * A text matches when at least one alternative does.
 */
#include "facilities/text/glob.hpp"

#include <array>
#include <cstring>

namespace facilities::text {
namespace {

// One code point of `text` at `pos`, with its length in bytes. A byte that starts no valid
// sequence stands for itself, as a value outside Unicode, so it only matches the same byte.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Byte values are moved above the Unicode range, so 0xFF becomes 0x1100FF and cannot equal
    // U+00FF. Continuation bytes found without a lead also end here.
    return {0x110000 + b0, 1};
  }
  if (pos + len > text.size()) return {0x110000 + b0, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if ((b & 0xC0) != 0x80) return {0x110000 + b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values beyond Unicode and surrogates. Only the lead byte is consumed,
  // so the bytes after it are decoded again on their own.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0x110000 + b0, 1};
  return {cp, len};
}

// The inverse of decode_at: values from 0x110000 up turn back into their single raw byte, and
// others are encoded, so U+00E9 gives C3 A9. Literals rebuilt from tokens thus equal the pattern's
// bytes with the escapes removed.
void append_utf8(std::string& out, char32_t cp) {
  if (cp >= 0x110000) {
    out += static_cast<char>(cp - 0x110000);
  } else if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The index just past the ']' that closes the class opened at `open`, or npos.
std::size_t class_end(std::string_view p, std::size_t open) {
  std::size_t i = open + 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  // A ']' right after the opening or the negation is a member, not the end: "[]a]" holds ']' and
  // 'a', and "[]" alone is not closed.
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size()) {
    if (p[i] == ']') return i + 1;
    if (p[i] == '\\' && i + 1 < p.size()) ++i;
    ++i;
  }
  return std::string_view::npos;
}

// Expands the first top-level brace group of `p` and recurses; texts without a closed group
// are final. Unclosed braces are escaped so that the tokenizer takes them literally.
void expand_braces(std::string_view p, std::vector<std::string>& out, std::size_t cap) {
  // Once `cap` texts exist, the remaining combinations are left out, which bounds the output of
  // patterns with many groups.
  if (out.size() >= cap) return;
  std::size_t open = std::string_view::npos;
  std::size_t close = std::string_view::npos;
  std::vector<std::size_t> commas;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '[') {
      const std::size_t end = class_end(p, i);
      // Braces and commas inside a class are members of it, so the scan jumps to its ']' and the
      // loop's ++i steps past that. An unclosed '[' is an ordinary character.
      if (end != std::string_view::npos) i = end - 1;
      continue;
    }
    if (c != '{') continue;
    // Find the matching close brace.
    int depth = 0;
    std::vector<std::size_t> local_commas;
    for (std::size_t j = i; j < p.size(); ++j) {
      const char d = p[j];
      if (d == '\\') {
        ++j;
        continue;
      }
      if (d == '[') {
        const std::size_t end = class_end(p, j);
        if (end != std::string_view::npos) j = end - 1;
        continue;
      }
      if (d == '{') {
        ++depth;
      } else if (d == '}') {
        if (--depth == 0) {
          close = j;
          break;
        }
      } else if (d == ',' && depth == 1) {
        local_commas.push_back(j);
      }
    }
    if (close == std::string_view::npos) {
      // Unclosed: this brace is literal; keep looking for a later group.
      std::string escaped(p.substr(0, i));
      escaped += "\\{";
      std::vector<std::string> rest;
      // The rest is expanded on its own and the escaped part put in front of each result:
      // "a{b{c,d}" gives "a\{bc" and "a\{bd".
      expand_braces(p.substr(i + 1), rest, cap);
      for (auto& r : rest) {
        if (out.size() >= cap) return;
        out.push_back(escaped + r);
      }
      return;
    }
    open = i;
    commas = std::move(local_commas);
    break;
  }
  if (open == std::string_view::npos) {
    out.emplace_back(p);
    return;
  }
  const std::string_view prefix = p.substr(0, open);
  const std::string_view suffix = p.substr(close + 1);
  std::size_t start = open + 1;
  // The closing brace acts as the last separator, so the loop also emits the final part. A group
  // without commas yields its content once, without the braces.
  commas.push_back(close);
  for (std::size_t cut : commas) {
    std::string next(prefix);
    next += p.substr(start, cut - start);
    next += suffix;
    // Expands the groups that remain, nested or later ones, with earlier choices varying slowest:
    // "{a,b}{c,d}" gives ac, ad, bc, bd.
    expand_braces(next, out, cap);
    if (out.size() >= cap) return;
    start = cut + 1;
  }
}

}  // namespace

GlobPattern::GlobPattern(std::string_view pattern) : pattern_(pattern) {
  // Without a brace there is one alternative, the pattern itself: compiled in place (a filter
  // may compile thousands of literal paths at once).
  if (pattern.find('{') == std::string_view::npos) {
    compile_alternative(pattern);
    return;
  }
  std::vector<std::string> alternatives;
  expand_braces(pattern, alternatives, kMaxAlternatives);
  for (const std::string& alt : alternatives) compile_alternative(alt);
}

// Appends one alternative's tokens and class ranges to the shared vectors. They are referred to by
// index, since the vectors may reallocate as later alternatives are added.
void GlobPattern::compile_alternative(std::string_view p) {
  Alternative alt;
  alt.begin = static_cast<std::uint32_t>(tokens_.size());
  if (tokens_.empty()) tokens_.reserve(p.size());  // at most one token per byte
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    // An escaped character is always a plain Char. A backslash at the very end has nothing to
    // escape and falls through to stand for itself.
    if (c == '\\' && i + 1 < p.size()) {
      auto [cp, len] = decode_at(p, i + 1);
      tokens_.push_back({Op::Char, false, cp});
      i += 1 + len;
      continue;
    }
    if (c == '*') {
      std::size_t j = i;
      while (j < p.size() && p[j] == '*') ++j;
      const bool at_start = i == 0 || p[i - 1] == '/';
      // Two or more stars cross folders only when they fill a whole path segment. In "a**" they
      // act as a single '*'.
      const bool whole = j - i >= 2 && at_start && (j == p.size() || p[j] == '/');
      if (whole && j == p.size()) {
        tokens_.push_back({Op::AnyPath});
      } else if (whole) {
        tokens_.push_back({Op::DirsEntry});
        tokens_.push_back({Op::DirsBody});
        ++j;  // the '/' belongs to the folder run
      } else if (tokens_.size() == alt.begin || tokens_.back().op != Op::Star) {
        tokens_.push_back({Op::Star});
      }
      i = j;
      continue;
    }
    if (c == '?') {
      tokens_.push_back({Op::Any});
      ++i;
      continue;
    }
    if (c == '[') {
      const std::size_t end = class_end(p, i);
      if (end != std::string_view::npos) {
        Token t{Op::Class};
        std::size_t k = i + 1;
        if (p[k] == '!' || p[k] == '^') {
          t.negated = true;
          ++k;
        }
        t.class_begin = static_cast<std::uint32_t>(ranges_.size());
        bool first = true;
        while (k < end - 1) {
          if (p[k] == ']' && !first) break;
          first = false;
          if (p[k] == '\\' && k + 1 < end - 1) ++k;
          auto [lo, lo_len] = decode_at(p, k);
          k += lo_len;
          char32_t hi = lo;
          // A '-' makes a range only when a member follows it, so in "[a-]" it is a literal.
          if (k + 1 < end - 1 && p[k] == '-') {
            std::size_t h = k + 1;
            if (p[h] == '\\' && h + 1 < end - 1) ++h;
            auto [cp, len] = decode_at(p, h);
            hi = cp;
            k = h + len;
          }
          // Bounds given in reverse are put in order, so "[z-a]" equals "[a-z]" and the matcher
          // can rely on first <= second.
          if (hi < lo) std::swap(lo, hi);
          ranges_.emplace_back(lo, hi);
        }
        t.class_end = static_cast<std::uint32_t>(ranges_.size());
        tokens_.push_back(t);
        i = end;
        continue;
      }
    }
    auto [cp, len] = decode_at(p, i);
    tokens_.push_back({Op::Char, false, cp});
    i += len;
  }
  alt.end = static_cast<std::uint32_t>(tokens_.size());

  // Tests for the two simple shapes: Char tokens only, or one leading Star followed by Char tokens
  // only.
  bool literal = true;
  for (std::uint32_t t = alt.begin; t < alt.end; ++t) {
    if (tokens_[t].op != Op::Char && !(t == alt.begin && tokens_[t].op == Op::Star)) {
      literal = false;
      break;
    }
  }
  if (!literal) {
    // Collects conditions that any match must meet: the fixed start, the fixed end, the longest
    // fixed run and a least length in bytes. They only reject; match_general still decides.
    std::uint32_t t = alt.begin;
    for (; t < alt.end && tokens_[t].op == Op::Char; ++t) append_utf8(alt.prefix, tokens_[t].ch);
    std::uint32_t u = alt.end;
    while (u > t && tokens_[u - 1].op == Op::Char) --u;
    for (std::uint32_t k = u; k < alt.end; ++k) append_utf8(alt.suffix, tokens_[k].ch);
    std::string run;
    // Goes one step past the last token so that a run reaching the end is also compared.
    for (std::uint32_t k = alt.begin; k <= alt.end; ++k) {
      if (k < alt.end && tokens_[k].op == Op::Char) {
        append_utf8(run, tokens_[k].ch);
        continue;
      }
      if (run.size() > alt.infix.size()) alt.infix = run;
      run.clear();
    }
    for (std::uint32_t k = alt.begin; k < alt.end; ++k) {
      if (tokens_[k].op == Op::Char) {
        std::string one;
        append_utf8(one, tokens_[k].ch);
        alt.min_length += one.size();
      } else if (tokens_[k].op == Op::Any || tokens_[k].op == Op::Class) {
        // One byte is the least a single character can take. Stars and folder runs may match
        // nothing and add nothing.
        alt.min_length += 1;
      }
    }
  }
  if (literal) {
    const bool star = alt.end > alt.begin && tokens_[alt.begin].op == Op::Star;
    alt.shape = star ? Alternative::Shape::StarSuffix : Alternative::Shape::Literal;
    for (std::uint32_t t = alt.begin + (star ? 1 : 0); t < alt.end; ++t) {
      append_utf8(alt.literal, tokens_[t].ch);
    }
  }
  alternatives_.push_back(std::move(alt));
}

bool GlobPattern::matches(std::string_view text) const {
  for (const Alternative& alt : alternatives_) {
    switch (alt.shape) {
      case Alternative::Shape::Literal:
        if (text == alt.literal) return true;
        break;
      case Alternative::Shape::StarSuffix:
        // For "*.txt" the text must end in ".txt" and the part before it, which may be empty, must
        // hold no '/'.
        if (text.size() >= alt.literal.size() &&
            std::memcmp(text.data() + text.size() - alt.literal.size(), alt.literal.data(),
                        alt.literal.size()) == 0 &&
            text.substr(0, text.size() - alt.literal.size()).find('/') == std::string_view::npos) {
          return true;
        }
        break;
      case Alternative::Shape::General:
        // The infix search is made only when that run is longer than both prefix and suffix, since
        // otherwise it may be one of them, already tested.
        if (text.size() < alt.min_length || !text.starts_with(alt.prefix) ||
            !text.ends_with(alt.suffix) ||
            (alt.infix.size() > alt.prefix.size() && alt.infix.size() > alt.suffix.size() &&
             text.find(alt.infix) == std::string_view::npos)) {
          break;
        }
        if (match_general(alt, text)) return true;
        break;
    }
  }
  return false;
}

// Runs the pattern as a nondeterministic automaton: state k means "tokens before k are
// matched". The state sets live on the stack for patterns of up to 255 tokens.
bool GlobPattern::match_general(const Alternative& alt, std::string_view text) const {
  const std::size_t n = alt.end - alt.begin;
  // There are n + 1 states, as state n means that all tokens are matched; the count is rounded up
  // to whole 64-bit words.
  const std::size_t words = (n + 1 + 63) / 64;
  constexpr std::size_t kInline = 4;
  std::array<std::uint64_t, kInline> inline_cur{};
  std::array<std::uint64_t, kInline> inline_next{};
  // Kept per thread so that long patterns reuse their buffers between calls and concurrent matches
  // do not share them.
  thread_local std::vector<std::uint64_t> heap_cur;
  thread_local std::vector<std::uint64_t> heap_next;
  std::uint64_t* cur = inline_cur.data();
  std::uint64_t* next = inline_next.data();
  if (words > kInline) {
    heap_cur.assign(words, 0);
    heap_next.assign(words, 0);
    cur = heap_cur.data();
    next = heap_next.data();
  }
  auto set = [](std::uint64_t* s, std::size_t k) { s[k / 64] |= std::uint64_t{1} << (k % 64); };
  auto has = [](const std::uint64_t* s, std::size_t k) { return (s[k / 64] >> (k % 64)) & 1; };
  const Token* tok = tokens_.data() + alt.begin;
  // Adds the states reachable without consuming a character. These steps only lead to higher
  // states, so one ascending pass also follows chains of them.
  auto close = [&](std::uint64_t* s) {
    for (std::size_t k = 0; k < n; ++k) {
      if (!has(s, k)) continue;
      switch (tok[k].op) {
        case Op::Star:
        case Op::AnyPath:
          set(s, k + 1);
          break;
        case Op::DirsEntry:
          set(s, k + 1);
          set(s, k + 2);
          break;
        default:
          break;
      }
    }
  };
  set(cur, 0);
  close(cur);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto [c, len] = decode_at(text, pos);
    pos += len;
    bool any = false;
    for (std::size_t w = 0; w < words; ++w) next[w] = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!has(cur, k)) continue;
      const Token& t = tok[k];
      switch (t.op) {
        case Op::Char:
          if (c == t.ch) set(next, k + 1), any = true;
          break;
        case Op::Any:
          if (c != '/') set(next, k + 1), any = true;
          break;
        case Op::Class: {
          if (c == '/') break;
          bool in = false;
          for (std::uint32_t r = t.class_begin; r < t.class_end && !in; ++r) {
            in = c >= ranges_[r].first && c <= ranges_[r].second;
          }
          if (in != t.negated) set(next, k + 1), any = true;
          break;
        }
        case Op::Star:
          if (c != '/') set(next, k), any = true;
          break;
        case Op::AnyPath:
          set(next, k), any = true;
          break;
        case Op::DirsEntry:
          break;
        case Op::DirsBody:
          set(next, k), any = true;
          // A '/' may end the folder run here or belong to a longer one, so both states stay
          // alive.
          if (c == '/') set(next, k + 1);
          break;
      }
    }
    // With no live state left, no further input can lead to a match.
    if (!any) return false;
    close(next);
    std::swap(cur, next);
  }
  // The pattern must cover the whole text. State n has no outgoing step, so reaching it earlier
  // does not count.
  return has(cur, n);
}

// Compiles the pattern anew on each call; to test many texts, build one GlobPattern and reuse it.
bool glob_match(std::string_view pattern, std::string_view text) {
  return GlobPattern(pattern).matches(text);
}

}  // namespace facilities::text
