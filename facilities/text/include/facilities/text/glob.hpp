#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace facilities::text {

// A compiled glob pattern over '/'-separated paths:
//   *      any run of characters within one path component (never '/')
//   **     as a whole component: "**/" any number of leading folders (none included),
//          "/**" at the end everything below, "**" alone everything; inside a component
//          (a**b) it is a plain *
//   ?      one character other than '/'
//   [abc] [a-z] [!a] [^a]   one character of (or not of) the set, never '/'; a ']' right
//          after the opening bracket (or its negation) belongs to the set
//   {a,b}  any of the comma-separated alternatives (they may nest and hold other forms)
//   \c     the character c itself
// Characters are compared code point by code point, exactly (callers that match without
// case fold both sides first). Every text compiles: an unclosed '[' or '{' is literal.
// Immutable after compilation; matching allocates nothing and is thread-safe.
class GlobPattern {
 public:
  // Brace expansion stops after this many alternatives; the rest are left out.
  static constexpr std::size_t kMaxAlternatives = 1024;

  explicit GlobPattern(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  enum class Op : std::uint8_t { Char, Any, Class, Star, AnyPath, DirsEntry, DirsBody };
  struct Token {
    Op op;
    bool negated = false;
    char32_t ch = 0;
    std::uint32_t class_begin = 0;  // index into ranges_
    std::uint32_t class_end = 0;
  };
  struct Alternative {
    std::uint32_t begin = 0;  // index into tokens_
    std::uint32_t end = 0;
    // Fast paths: a literal text, or "*" followed by a literal text.
    enum class Shape : std::uint8_t { General, Literal, StarSuffix } shape = Shape::General;
    std::string literal;
    // General shape: what every match starts and ends with, and its least length in bytes,
    // checked before the automaton runs.
    std::string prefix;
    std::string suffix;
    std::string infix;  // the longest literal run, which every match contains
    std::size_t min_length = 0;
  };

  void compile_alternative(std::string_view text);
  bool match_general(const Alternative& alt, std::string_view text) const;

  std::string pattern_;
  std::vector<Token> tokens_;
  std::vector<std::pair<char32_t, char32_t>> ranges_;
  std::vector<Alternative> alternatives_;
};

// One-off match of an uncompiled pattern.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace facilities::text
