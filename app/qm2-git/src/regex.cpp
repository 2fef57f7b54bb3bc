#define PCRE2_CODE_UNIT_WIDTH 8
#include "regex.hpp"

#include <pcre2.h>

#include <cstdlib>

namespace qm2::git::detail {

Regex::Regex(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  // The patterns are fixed texts of this program: one that does not compile is a bug.
  if (code_ == nullptr) std::abort();
  pcre2_jit_compile(static_cast<pcre2_code*>(code_), PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::optional<std::vector<std::optional<std::string_view>>> Regex::match(
    std::string_view text) const {
  auto* code = static_cast<pcre2_code*>(code_);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  // Texts handed to the readers are valid UTF-8 (lossy-decoded); PCRE2 checks anyway and an
  // invalid one simply does not match.
  const int rc =
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
  if (rc < 0) {
    pcre2_match_data_free(md);
    return std::nullopt;
  }
  std::uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  std::vector<std::optional<std::string_view>> out(groups + 1);
  for (std::uint32_t i = 0; i <= groups; ++i) {
    if (static_cast<int>(i) >= rc || ov[2 * i] == PCRE2_UNSET) continue;
    out[i] = text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
  }
  pcre2_match_data_free(md);
  return out;
}

}  // namespace qm2::git::detail
