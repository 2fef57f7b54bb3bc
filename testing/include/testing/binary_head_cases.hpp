#pragma once

// Working-tree files whose binary flag the extension list alone gets wrong or right, for the
// tests of every listing that flags its entries: game assets the list does not name but whose
// first 8 KB hold a zero byte, text under those same extensions, files the list names, and
// text that a zero byte past the first 8 KB or a UTF-16 mark keeps text.

#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

struct BinaryHeadCase {
  std::string name;
  std::string bytes;
  bool binary;
};

inline std::vector<BinaryHeadCase> binary_head_cases() {
  using namespace std::string_literals;
  const std::string late_zero = std::string(8192, 'a') + "\0tail"s;
  return {
      {"music.ogg", "OggS\0\x02\0\0\0\0\0\0\0\0"s, true},
      {"ship.glb", "glTF\x02\0\0\0\x10\0\0\0"s, true},
      {"face.ttf", "\0\x01\0\0\0\x0f\0\x80"s, true},
      {"face.otf", "OTTO\0\x0b\0\x80"s, true},
      {"face.woff2", "wOF2\0\x01\0\0"s, true},
      {"level.res", "RSRC\0\0\0\0\x03\0\0\0"s, true},
      {"notes.ogg", "not audio, only words\n", false},
      {"readme.txt", "plain text\n", false},
      {"late.dat2", late_zero, false},
      {"wide.txt", "\xFF\xFEh\0i\0"s, false},
      {"photo.png", "text in a png's name\n", true},
      {"anim.spine", "{}", true},
  };
}

}  // namespace testing_support
