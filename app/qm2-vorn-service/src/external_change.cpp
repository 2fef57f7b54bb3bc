/*
 * Reloads the service's state after a change made outside it and answers with the sections that
 * were affected. The changes come first; history and branches follow only when the head read from
 * the summary differs before and after that load. The branch reload is spaced out in time, so a
 * burst of head moves does not repeat it for each one.
 */
#include "qm2-vorn-service/external_change.hpp"

#include <chrono>

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-logging/event.hpp"

namespace qm2::vorn_service {

namespace rt = facilities::runtime;

namespace {
constexpr std::chrono::milliseconds kBranchReloadSpacing{750};
}  // namespace

Result VornProjectService::load_branches_throttled() {
  auto gate = branch_reload_gate_.lock();
  auto& clock = *seams_.clock;
  if (*gate) {
    const auto elapsed = std::max(rt::Clock::duration::zero(), clock.now() - **gate);
    if (elapsed < kBranchReloadSpacing) return {};
  }
  // The time is taken after the load, and for a failed one too, so the spacing runs from its end:
  // after an end at 1000 ms, a call at 1600 returns success without loading and one at 1750 loads.
  Result loaded = load_branches();
  *gate = clock.now();
  return loaded;
}

std::optional<HeadMarker> current_head(const VornProjectService& service) {
  auto summary = service.state()->summary.read();
  if (!summary->has_value()) return std::nullopt;
  return HeadMarker{(*summary)->branch_id, (*summary)->local_number};
}

std::optional<std::string> current_branch_name(const VornProjectService& service) {
  auto summary = service.state()->summary.read();
  if (!summary->has_value()) return std::nullopt;
  return (*summary)->branch_name;
}

// With no head known before, nothing counts as moved; a head that is gone afterwards does.
bool head_moved(const std::optional<HeadMarker>& before, const std::optional<HeadMarker>& after) {
  return before && (!after || *before != *after);
}

std::expected<std::vector<VcsStateSection>, vcs::VcsErrorKind> refresh_after_external_change(
    VornProjectService& service) {
  const auto before = current_head(service);
  if (auto loaded = service.load_changes(true); !loaded) return std::unexpected(loaded.error());
  const auto after = current_head(service);
  std::vector<VcsStateSection> sections = {VcsStateSection::changes, VcsStateSection::pull_state};
  if (!head_moved(before, after)) return sections;
  if (auto loaded = service.load_history(current_branch_name(service)); !loaded)
    return std::unexpected(loaded.error());
  if (auto loaded = service.load_branches_throttled(); !loaded) {
    logging::emit("app", logging::Level::Warn,
                  {{"message", "vorn: load_branches after an external head move failed"},
                   {"repo", facilities::text::path_to_utf8_lossy(service.state()->root())},
                   {"error", vcs::display_vcs_error(loaded.error())}});
  }
  sections.push_back(VcsStateSection::history);
  sections.push_back(VcsStateSection::branches);
  return sections;
}

}  // namespace qm2::vorn_service
