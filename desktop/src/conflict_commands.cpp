/*
 * Lets the page mark conflicted paths unresolved, take one side of them, and continue or abort the
 * operation in progress. Each command body runs inside run_history_command, looks at the project's
 * kind and hands the work to the Git or the Vorn service. The readers here turn the page's blob
 * records from JSON into typed values, which only the Git calls use. Failures come back as text;
 * success is JSON null or, for continue, an outcome record.
 */
#include "desktop/conflict_commands.hpp"

#include <fmt/format.h>

#include <qm2-git-service/actions/conflicts.hpp>
#include <qm2-git-service/state.hpp>
#include <qm2-vorn-service/actions/abort.hpp>
#include <qm2-vorn-service/actions/operations.hpp>
#include <qm2-vorn-service/continue_commit.hpp>
#include <qm2-vorn-service/service.hpp>

#include "desktop/call.hpp"
#include "desktop/command_table.hpp"
#include "desktop/history_frame.hpp"
#include "desktop/selection.hpp"

namespace desktop {

namespace {

using nlohmann::json;

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

// Null and a string both succeed, null as an empty optional, so an absent blob stays distinct from
// a value of the wrong type, which is the error.
std::expected<std::optional<std::string>, std::string> read_oid(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

}  // namespace

// Accepts an object with named fields or an array in the fixed order base, ours, theirs; both fill
// the same three slots through the pointer table. The forms differ in strictness: {"ours_oid":
// "ab"} succeeds with the other two slots empty, while ["ab"] fails for its length.
std::expected<qm2::git::FrontendBlobs, std::string> read_frontend_blobs(const json& value) {
  qm2::git::FrontendBlobs out;
  std::optional<std::string>* fields[] = {&out.base_oid, &out.ours_oid, &out.theirs_oid};
  if (value.is_object()) {
    constexpr std::string_view names[] = {"base_oid", "ours_oid", "theirs_oid"};
    for (std::size_t i = 0; i < 3; ++i) {
      auto it = value.find(names[i]);
      // An absent key leaves its slot empty, the same result as an explicit null.
      if (it == value.end()) continue;
      auto oid = read_oid(*it);
      if (!oid) return std::unexpected(std::move(oid.error()));
      *fields[i] = std::move(*oid);
    }
    return out;
  }
  if (!value.is_array()) return std::unexpected(invalid_type(value, "struct FrontendBlobs"));
  // Elements are read before the count is judged: a bad first element is what is reported.
  const std::size_t present = std::min<std::size_t>(value.size(), 3);
  for (std::size_t i = 0; i < present; ++i) {
    auto oid = read_oid(value[i]);
    if (!oid) return std::unexpected(std::move(oid.error()));
    *fields[i] = std::move(*oid);
  }
  // [null, "ab"] gets here with both elements accepted and is reported as length 2; [7] does not,
  // because its type error has already returned from the loop.
  if (value.size() < 3)
    return std::unexpected(fmt::format(
        "invalid length {}, expected struct FrontendBlobs with 3 elements", value.size()));
  // With four elements, the first three have been checked by now and the fourth is not looked at.
  if (value.size() > 3)
    return std::unexpected(
        fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  return out;
}

// A null pointer, a JSON null and an empty object all give an empty map. The first bad record ends
// the read with its error, so a partly filled map is not returned.
std::expected<qm2::git::BlobsByPath, std::string> read_blobs_by_path(const json* value) {
  qm2::git::BlobsByPath out;
  if (!value || value->is_null()) return out;
  if (!value->is_object()) return std::unexpected(invalid_type(*value, "a map"));
  for (const auto& [path, item] : value->items()) {
    auto blobs = read_frontend_blobs(item);
    if (!blobs) return std::unexpected(std::move(blobs.error()));
    out.emplace(path, std::move(*blobs));
  }
  return out;
}

namespace {

qm2::git::BlobsByPath blobs_argument(const Call& call) {
  // The dispatcher has read the records once already.
  auto it = call.args.find("blobsByPath");
  // An absent argument is passed on as a null pointer, and an error becomes an empty map, so the
  // command bodies have no error path for the records.
  return read_blobs_by_path(it == call.args.end() ? nullptr : &*it)
      .value_or(qm2::git::BlobsByPath{});
}

}  // namespace

CommandResult body_mark_unresolved(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    const auto paths = call.args.at("paths").get<std::vector<std::string>>();
    if (run.project().kind == ProjectKind::Vorn) {
      // The blob records are Git's: a Vorn conflict is taken back by the operation itself.
      auto vorn = vorn_project_service_of(run);
      if (!vorn) return std::unexpected(std::move(vorn.error()));
      if (auto done = qm2::vorn_service::unresolve_paths(**vorn, paths,
                                                         qm2::vorn_backend::fresh_op_context());
          !done)
        return std::unexpected(qm2::vcs::display_vcs_error(done.error()));
      // JSON null is the answer of a command that succeeds with nothing to return.
      return nullptr;
    }
    auto git = git_service_of(run);
    if (!git) return std::unexpected(git.error());
    // Kept in a local because mark_unresolved is given its address.
    const auto blobs = blobs_argument(call);
    if (auto done = qm2::git_service::mark_unresolved(**git, paths, &blobs); !done)
      return std::unexpected(qm2::vcs::display_vcs_error(done.error()));
    return nullptr;
  });
}

CommandResult body_continue_in_progress(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    if (run.project().kind == ProjectKind::Git) {
      auto git = git_service_of(run);
      if (!git) return std::unexpected(git.error());
      auto done = qm2::git_service::continue_in_progress(**git, qm2::vcs::OperationContext{});
      if (!done) return std::unexpected(qm2::vcs::display_vcs_error(done.error()));
      return qm2::git_service::to_json(*done);
    }
    // Any kind other than Git lands here, so a project without a Vorn part, or whose Vorn part
    // yields no service, is answered as command unavailable.
    auto vorn = run.project().vorn ? run.project().vorn->vorn_service() : nullptr;
    if (!vorn) return std::unexpected(command_unavailable_text(call.name()));
    auto done = qm2::vorn_service::continue_commit(*vorn, qm2::vcs::OperationContext{});
    if (!done) return std::unexpected(qm2::vcs::display_vcs_error(done.error()));
    nlohmann::ordered_json out;
    out["type"] = qm2::vorn_service::continue_outcome_type(done->kind);
    // A finished continue answers with its type alone; other outcomes add the paths, so a reader
    // of the answer must not expect conflict_paths every time.
    if (done->kind != qm2::vorn_service::ContinueOutcome::Kind::Done)
      out["conflict_paths"] = done->conflict_paths;
    return out;
  });
}

// A failure is given in two forms: the returned text and a structured record in call.error_value.
// Errors from the abort itself get their record inside the run; the others get theirs after it.
CommandResult body_abort_in_progress(Call& call) {
  auto result = run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    // Either side's error as its record: a refusal that protects changes, or any other.
    auto answered = [&](std::expected<void, qm2::vcs::VcsErrorKind> done) -> CommandResult {
      if (done) return nullptr;
      auto error = qm2::git_service::abort_command_error(std::move(done.error()));
      call.error_value = qm2::git_service::to_json(error);
      return std::unexpected(qm2::git_service::abort_error_text(error));
    };
    if (run.project().kind == ProjectKind::Vorn) {
      auto vorn = run.project().vorn ? run.project().vorn->vorn_service() : nullptr;
      if (!vorn) return std::unexpected(command_unavailable_text(call.name()));
      // A view that cannot be reloaded fails the command rather than leaving the page on the
      // aborted state.
      return answered(qm2::vorn_service::abort_in_progress(*vorn, qm2::vcs::OperationContext{}));
    }
    // Unlike continue, abort tests for Git explicitly, so a kind that is neither Vorn nor Git is
    // refused before a Git service is asked for.
    if (run.project().kind != ProjectKind::Git)
      return std::unexpected(command_unavailable_text(call.name()));
    auto git = git_service_of(run);
    if (!git) return std::unexpected(git.error());
    return answered(qm2::git_service::abort_in_progress(**git, qm2::vcs::OperationContext{}));
  });
  // Covers failures that did not pass through answered, such as an unavailable service or an error
  // from run_history_command itself. Testing error_value first keeps a more specific record from
  // being overwritten with "other".
  if (!result && !call.error_value)
    call.error_value =
        qm2::git_service::to_json(qm2::git_service::AbortCommandError{"other", result.error()});
  return result;
}

CommandResult body_take_side(Call& call) {
  return run_history_command(call, [&](HistoryRun& run) -> CommandResult {
    const auto paths = call.args.at("paths").get<std::vector<std::string>>();
    // Both branches below dereference side, so the argument has to be a text that
    // parse_conflict_side accepts.
    const auto side = qm2::git::parse_conflict_side(text_arg(call, "side"));
    const auto blobs = blobs_argument(call);
    if (run.project().kind == ProjectKind::Vorn) {
      // The whole list goes to the resolve operation of the operation in progress at once.
      auto vorn = run.project().vorn ? run.project().vorn->vorn_service() : nullptr;
      if (!vorn) return std::unexpected(command_unavailable_text(call.name()));
      // Current maps to Ours and any other side to Theirs.
      const auto keep = *side == qm2::git::ConflictSide::Current ? qm2::vorn_service::Side::Ours
                                                                 : qm2::vorn_service::Side::Theirs;
      if (auto done = vorn->resolve_with_side(paths, keep); !done)
        return std::unexpected(qm2::vcs::display_vcs_error(done.error()));
      return nullptr;
    }
    auto git = git_service_of(run);
    if (!git) return std::unexpected(git.error());
    if (auto done = qm2::git_service::take_side(**git, paths, *side, &blobs); !done)
      return std::unexpected(qm2::vcs::display_vcs_error(done.error()));
    return nullptr;
  });
}

}  // namespace desktop
