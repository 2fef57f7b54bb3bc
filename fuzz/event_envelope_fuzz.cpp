// One reply message around a record text of any bytes: the first byte picks the variant and
// whether "data" comes before "tagName". A message that decodes holds a record that decodes
// again from its bytes, in the mode the message gave, and is written back by its row; what
// that writes decodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/event/envelope.hpp"

namespace ve = vorn::event;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1 << 19)) return -1;
  const std::uint32_t index = data[0] % ve::kEventVariantCount;
  const bool data_first = (data[0] & 0x80) != 0;
  const std::string_view record(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string name = "\"" + std::string(ve::kEventNames[index]) + "\"";
  const std::string message =
      data_first ? R"({"Event":{"data":)" + std::string(record) + R"(,"tagName":)" + name + "}}"
                 : R"({"Event":{"tagName":)" + name + R"(,"data":)" + std::string(record) + "}}";
  auto decoded = ve::decode_service_message(message);
  if (!decoded) return 0;
  const ve::RecordRow* row = ve::event_row(decoded->event.index);
  if (!row) return 0;
  std::vector<std::max_align_t> storage(row->size / sizeof(std::max_align_t) + 1);
  auto again =
      ve::decode_record_text(decoded->event.data, *row, storage.data(), decoded->event.mode);
  if (!again) std::abort();  // the message's check and the consumer's decode disagree
  vorn::JsonWriter out;
  const bool written = static_cast<bool>(ve::write_record(out, *row, storage.data()));
  ve::release_by_row(*row, storage.data());
  if (!written) return 0;  // a value the encoder refuses (a borrowed view)
  const std::string first = out.take();
  auto third = ve::decode_record_text(first, *row, storage.data());
  if (!third) std::abort();  // the encoder wrote what its decoder refuses
  vorn::JsonWriter again_out;
  if (!ve::write_record(again_out, *row, storage.data()) || again_out.text() != first)
    std::abort();  // not a fixed point
  ve::release_by_row(*row, storage.data());
  return 0;
}
