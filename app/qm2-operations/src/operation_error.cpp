#include "qm2-operations/operation_error.hpp"

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/utf8_lossy.hpp"

namespace qm2::operations {

std::string operation_error_text(const vcs::VcsErrorKind& error) {
  using E = vcs::VcsErrorKind;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["message"] = facilities::text::utf8_lossy(vcs::vcs_error_user_message(error));
  j["category"] = facilities::text::utf8_lossy(vcs::vcs_error_category(error));
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  bool retriable = error.is<E::Timeout>();
  if (const auto* c = std::get_if<E::CommandFailed>(&error.value); c && c->classification) {
    for (const auto& [k, v] : c->classification->metadata()) {
      metadata[facilities::text::utf8_lossy(k)] = facilities::text::utf8_lossy(v);
    }
    retriable = c->classification->retriable();
  }
  j["metadata"] = std::move(metadata);
  j["retriable"] = retriable;
  try {
    return facilities::json::dump_lossy(j);
  } catch (const std::exception&) {
    return vcs::display_vcs_error(error);
  }
}

}  // namespace qm2::operations
