#pragma once

// The record codec's test cases: one event's data run through a whole reply message tag
// first, data first and as an array, compared with the canonical record or the failure text.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "vorn/event/codec.hpp"
#include "vorn/event/envelope.hpp"

namespace event_cases {

namespace ve = vorn::event;

// Raw storage for one record of a row.
struct Scratch {
  explicit Scratch(const ve::RecordRow& row)
      : row(row),
        words(new std::max_align_t[(row.size + sizeof(std::max_align_t) - 1) /
                                   sizeof(std::max_align_t)]) {
    row.init(words.get());
  }
  ~Scratch() { ve::release_by_row(row, words.get()); }
  void* get() { return words.get(); }
  const ve::RecordRow& row;
  std::unique_ptr<std::max_align_t[]> words;
};

// A message's outcome: the record of its event written back canonically, or the failure.
inline std::string outcome(std::string_view message) {
  auto decoded = ve::decode_service_message(message);
  if (!decoded) return "! " + decoded.error().message;
  if (decoded->kind == ve::ServiceMessageView::Kind::ApiResult)
    return "result " + std::to_string(decoded->result);
  const ve::RecordRow* row = ve::event_row(decoded->event.index);
  if (row == nullptr)
    return std::string(decoded->event.name) + " " + std::string(decoded->event.data);
  // The consumer's decoding of the handed-on bytes: the same records from either path.
  Scratch record(*row);
  auto again = ve::decode_record_text(decoded->event.data, *row, record.get(), decoded->event.mode);
  if (!again) return "!! " + again.error().message;
  vorn::JsonWriter out;
  EXPECT_TRUE(ve::write_record(out, *row, record.get()));
  return out.take();
}

// A row as "Name: key kind, key kind, ..." in declaration order.
inline std::string row_text(const ve::RecordRow& row) {
  static constexpr std::string_view kKinds[] = {
      "u8",    "u16",   "u32",     "u64",    "usize",   "i32",     "i64",
      "bool",  "text",  "hash",    "id",     "address", "parents", "bytes16",
      "texts", "bytes", "records", "record", "set",     "tagged",  "view"};
  std::string out(row.name);
  out += ":";
  for (const auto& f : row.fields) {
    out += " ";
    out += f.key;
    out += " ";
    out += kKinds[static_cast<std::size_t>(f.kind)];
    out += ",";
  }
  out.pop_back();
  return out;
}

inline std::string without_place(const std::string& text) {
  const auto at = text.rfind(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

struct Case {
  std::string tag;
  std::string data;
  std::string expect;         // canonical record, or "! " and the failure text
  std::string buffered = "";  // the failure text when "data" comes first, where it differs
};

// What a case's message gives, tag first, data first and as an array.
inline void run(const Case& c) {
  const std::string forms[] = {
      R"({"Event":{"tagName":")" + c.tag + R"(","data":)" + c.data + "}}",
      R"({"Event":{"data":)" + c.data + R"(,"tagName":")" + c.tag + R"("}})",
      R"({"Event":[")" + c.tag + R"(",)" + c.data + "]}",
  };
  for (int i = 0; i < 3; ++i) {
    const std::string got = outcome(forms[i]);
    std::string want = c.expect;
    if (i == 1 && !c.buffered.empty())
      want = c.buffered[0] == '=' ? c.buffered.substr(1) : "! " + c.buffered;
    if (want.rfind("! ", 0) == 0) {
      ASSERT_EQ(got.rfind("! ", 0), 0u) << forms[i] << " gave " << got;
      EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
      if (want.back() == ' ')
        EXPECT_EQ(got.substr(0, want.size()), want) << forms[i];
      else
        EXPECT_EQ(without_place(got), want) << forms[i];
    } else {
      EXPECT_EQ(got, want) << forms[i];
    }
  }
}

}  // namespace event_cases
