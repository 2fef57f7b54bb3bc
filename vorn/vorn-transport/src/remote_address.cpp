/*
 * Turns the text of a remote into a parsed URL paired with the service factory its scheme selects.
 * Schemes map to factories in one process-wide table, filled with the defaults on first use and
 * guarded by the mutex stored beside it. A later registration of the same scheme replaces the
 * factory for the parses that follow.
 */
#include "vorn-transport/remote_address.hpp"

#include <mutex>
#include <unordered_map>

#include "vorn-transport/service_factory.hpp"

namespace vorn::transport {

namespace {

struct ProtocolRegistry {
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<ServiceFactory>> schemes;
};

ProtocolRegistry& registry() {
  // Allocated once and never deleted, so code that runs during static destruction can still use
  // the table.
  static ProtocolRegistry* r = [] {
    auto* reg = new ProtocolRegistry;
    for (const char* s : {"vorn", "vorns", "hvc", "hvcs"})
      reg->schemes[s] = std::make_shared<VornServiceFactory>();
    for (const char* s : {"grpc", "grpcs"})
      reg->schemes[s] = std::make_shared<GrpcServiceFactory>();
    return reg;
  }();
  return *r;
}

TransportError invalid(const std::string& text, TransportError source) {
  return TransportError::with_context(
      std::move(source), "remote " + facilities::text::mask_url_userinfo(text) + " is invalid");
}

}  // namespace

void register_protocol(std::string scheme, std::shared_ptr<ServiceFactory> factory) {
  auto& r = registry();
  // Declared before the guard and so destroyed after it: a replaced factory runs its destructor
  // with the mutex free and may call back into the table.
  std::shared_ptr<ServiceFactory> old;
  std::lock_guard guard(r.lock);
  auto& slot = r.schemes[std::move(scheme)];
  old = std::exchange(slot, std::move(factory));
}

std::shared_ptr<ServiceFactory> lookup_protocol(std::string_view scheme) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.schemes.find(std::string(scheme));
  return it == r.schemes.end() ? nullptr : it->second;
}

std::expected<Remote, TransportError> parse_remote(std::string_view text) {
  if (text.empty()) return std::unexpected(transport_error_internal("no remote URL"));
  std::string copy(text);
  if (copy.find("://") == std::string::npos) copy = "vorns://" + copy;
  auto url = facilities::text::Url::parse(copy);
  if (!url) return std::unexpected(invalid(copy, transport_error_internal(url.error().message)));
  auto factory = lookup_protocol(url->scheme());
  if (!factory)
    return std::unexpected(invalid(
        copy, transport_error_internal("protocol " + url->scheme() + " was not recognized")));
  return Remote{std::move(*url), std::move(factory)};
}

}  // namespace vorn::transport
