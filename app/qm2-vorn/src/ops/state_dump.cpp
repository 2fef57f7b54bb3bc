#include "qm2-vorn/ops/state_dump.hpp"

#include <charconv>

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "vorn/repository_dump.hpp"

namespace qm2::vorn_backend {

namespace {

std::uint32_t first_child_of(std::string_view type_data) {
  constexpr std::string_view kChild = "child ";
  if (!type_data.starts_with(kChild)) return 0;
  type_data.remove_prefix(kChild.size());
  if (type_data.starts_with('+')) type_data.remove_prefix(1);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(type_data.data(), type_data.data() + type_data.size(), n);
  if (ec != std::errc{} || end != type_data.data() + type_data.size()) return 0;
  return n;
}

StateDumpEntry entry_of(const nlohmann::json& r) {
  StateDumpEntry e;
  e.path = field_text(r, "name");
  while (!e.path.empty() && e.path.back() == '/') e.path.pop_back();
  e.id = static_cast<std::uint32_t>(field_u64(r, "id"));
  e.parent = static_cast<std::uint32_t>(field_u64(r, "parent"));
  e.sibling = static_cast<std::uint32_t>(field_u64(r, "sibling"));
  e.size = field_u64(r, "size");
  e.flags = static_cast<std::uint16_t>(field_u64(r, "flags"));
  std::string type_data = field_text(r, "typeData");
  if (e.flags & 1u) {
    std::string_view hash = type_data;
    if (hash.starts_with("addr ")) hash.remove_prefix(5);
    e.hash = std::string(hash.substr(0, hash.find('-')));
  } else {
    e.first_child = first_child_of(type_data);
  }
  return e;
}

std::expected<std::vector<StateDumpEntry>, vcs::VcsErrorKind> run_dump(
    BackendOpKey key, vorn::VornCallGlobals globals, vorn::VornRepositoryDumpArgs args,
    const OpContext& ctx) {
  auto run = run_backend_op(key, std::move(globals), std::move(args), ctx);
  if (!run) return std::unexpected(std::move(run.error()));
  return state_dump_entries(*run);
}

}  // namespace

std::vector<StateDumpEntry> state_dump_entries(const EventList& events) {
  std::vector<StateDumpEntry> out;
  for (const auto& e : events) {
    if (e.name == "repositoryStateDumpNode") out.push_back(entry_of(event_record(e)));
  }
  return out;
}

std::expected<std::vector<StateDumpEntry>, vcs::VcsErrorKind> dump_state(
    const std::filesystem::path& root, std::string_view identity, const OpContext& ctx) {
  return run_dump("dump", new_call_globals_flagged(root, identity), {}, ctx);
}

std::expected<std::vector<StateDumpEntry>, vcs::VcsErrorKind> dump_at_rev(
    vorn::VornCallGlobals globals, std::string_view revision, const OpContext& ctx) {
  vorn::VornRepositoryDumpArgs args;
  args.revision = std::string(revision);
  return run_dump("dump-at-rev", std::move(globals), std::move(args), ctx);
}

std::expected<std::optional<StateDumpEntry>, vcs::VcsErrorKind> dump_for_path(
    vorn::VornCallGlobals globals, const std::filesystem::path& root, std::string_view revision,
    const std::filesystem::path& path, const OpContext& ctx) {
  vorn::VornRepositoryDumpArgs args;
  args.revision = std::string(revision);
  args.path = facilities::text::path_to_utf8_lossy(path.is_absolute() ? path : root / path);
  auto entries = run_dump("dump-for-path", std::move(globals), std::move(args), ctx);
  if (!entries) return std::unexpected(std::move(entries.error()));
  const auto wanted = path.lexically_normal();
  const StateDumpEntry* first_file = nullptr;
  for (const auto& e : *entries) {
    if (!e.is_file()) continue;
    if (std::filesystem::path(e.path).lexically_normal() == wanted) return e;
    if (!first_file) first_file = &e;
  }
  if (first_file) return *first_file;
  return std::optional<StateDumpEntry>{};
}

}  // namespace qm2::vorn_backend
