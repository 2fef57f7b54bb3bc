// A request payload of any bytes, read as the service reads it: a request that reads is
// written again by the client, and that text reads back to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/call_table.hpp"
#include "vorn/remote_message.hpp"

namespace {

std::string payload_of(vorn::RemoteRequest request) {
  auto frame = std::visit(
      [&](auto&& command) {
        return vorn::serialize_remote_message(
            vorn::make_remote_message(std::move(request.globals), std::move(command)));
      },
      std::move(request.command));
  if (!frame) std::abort();  // what was read as UTF-8 writes
  return std::string(frame->begin() + 6, frame->end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1 << 19)) return -1;
  auto read =
      vorn::read_remote_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  const std::string first = payload_of(std::move(*read));
  auto again = vorn::read_remote_request(first);
  if (!again) std::abort();
  if (payload_of(std::move(*again)) != first) std::abort();
  return 0;
}
