#pragma once

// Seeded mutations of a valid text for the decoders' fuzz-style tests: each call makes one to
// three edits (a byte replaced or inserted from the JSON alphabet and a few bytes outside it,
// a run erased, the text cut, a run doubled). The same seed gives the same texts.

#include <random>
#include <string>

namespace testing_support {

inline std::string mutate_text(std::string text, std::mt19937& rng) {
  static constexpr char kBytes[] = "{}[]\":,0-1e.nulltruefalse\\u\xff\x01 \n";
  constexpr std::size_t kCount = sizeof kBytes - 1;
  for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !text.empty(); --edits) {
    const std::size_t at = rng() % text.size();
    switch (rng() % 5) {
      case 0:
        text[at] = kBytes[rng() % kCount];
        break;
      case 1:
        text.erase(at, 1 + rng() % 4);
        break;
      case 2:
        text.insert(at, 1, kBytes[rng() % kCount]);
        break;
      case 3:
        text.resize(at);
        break;
      default:
        text.insert(at, text.substr(at, rng() % 16));
    }
  }
  return text;
}

}  // namespace testing_support
