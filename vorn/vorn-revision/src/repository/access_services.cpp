#include "vorn-revision/repository/access_services.hpp"

#include <mutex>

#include "facilities/text/hex.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {
std::mutex g_mu;
AccessServices& slot() {
  static auto* s = new AccessServices;
  return *s;
}
}  // namespace

void set_access_services(AccessServices services) {
  std::lock_guard l(g_mu);
  slot() = std::move(services);
}

AccessServices access_services() {
  std::lock_guard l(g_mu);
  return slot();
}

RepositoryResult<es::Hash> resolve_revision_text(const SharedRepository& repository,
                                                 std::string_view text,
                                                 std::optional<std::uint32_t> search_limit,
                                                 RevisionLocation location) {
  if (auto resolve = access_services().resolve_revision) {
    return resolve(repository, text, search_limit, location);
  }
  es::Hash h;
  if (text.size() == 64 && facilities::text::hex_decode_into(text, h.bytes)) return h;
  return std::unexpected(
      es::traced_error_from_message<es::RepositoryError>("revision resolution is not available"));
}

}  // namespace vorn::revision
