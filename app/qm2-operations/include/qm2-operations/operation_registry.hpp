#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "facilities/runtime/join_handle.hpp"
#include "facilities/text/uuid.hpp"
#include "qm2-operations/app_handle.hpp"
#include "qm2-vcs/progress.hpp"

namespace qm2::operations {

using facilities::text::Uuid;
using vcs::CancelToken;

// What the front end shows beside an operation: one of its own icons, or a file's icon.
struct OperationIcon {
  struct Builtin {
    std::string name;
  };
  struct File {
    std::filesystem::path path;
  };
  std::variant<Builtin, File> value;
  static OperationIcon builtin(std::string name) { return {Builtin{std::move(name)}}; }
  static OperationIcon file(std::filesystem::path p) { return {File{std::move(p)}}; }
};

struct OperationSpec {
  std::string kind;
  std::string title;
  Uuid project_id;
  std::string project_name;
  OperationIcon icon;
  bool cancelable = false;
  bool auto_open = true;
  std::optional<std::string> context_text;  // never read by the registry
};

// A spec with the defaults (not cancelable, opened at once, no context text).
OperationSpec new_operation_spec(std::string kind, std::string title, Uuid project_id,
                                 std::string project_name, OperationIcon icon);

struct OperationRecord {
  std::string id;  // 36-character UUID text
  Uuid project_id;
  std::string project_name;
  std::string kind;
  OperationIcon icon;
  std::string title;
  std::optional<std::string> description;
  std::optional<float> progress;
  bool cancelable = false;
  bool auto_open = true;
  std::chrono::system_clock::time_point started_at;
};

// {"id","projectId","projectName","kind","icon","title","description","progress",
//  "cancelable","autoOpen","startedAt"}. A file icon whose path is not valid UTF-8 is
// written with U+FFFD in place of the bad bytes; a non-finite progress is null.
nlohmann::ordered_json operation_record_json(const OperationRecord& r);

// A change to a record: each field absent (leave), null (clear) or a value.
struct OperationUpdate {
  std::optional<std::optional<std::string>> description;
  std::optional<std::optional<float>> progress;
  std::optional<bool> cancelable;
};
// The "update" object: only the given fields, in the order description, progress, cancelable.
nlohmann::ordered_json operation_update_json(const OperationUpdate& u);

// The running operations of the process. Passive: it never starts, runs or ends work. Every
// call emits its event after releasing the lock; an unknown id changes nothing and still
// emits. Safe for concurrent use.
class OperationRegistry {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  // `now` stamps "startedAt" (the system clock unless a test gives its own).
  explicit OperationRegistry(WallClock now = {});

  // Registers the operation and emits "op:started"; returns its new id and its token.
  std::pair<std::string, CancelToken> op_start(AppHandle& app, const OperationSpec& spec);
  void op_progress(AppHandle& app, const std::string& id, const OperationUpdate& update);
  void op_finish(AppHandle& app, const std::string& id);
  void op_fail(AppHandle& app, const std::string& id, const std::string& error);
  // Removes the entry, cancels its token (when there was one) and emits "op:cancelled".
  void op_cancel(AppHandle& app, const std::string& id);
  std::vector<OperationRecord> op_list() const;

 private:
  struct Entry {
    OperationRecord record;
    CancelToken token;
  };
  WallClock now_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The JSON array of `list_operations`.
nlohmann::ordered_json list_operations_json(const OperationRegistry& registry);

// Starts the task that turns the relay's updates into op_progress calls, one at a time and
// in order, until every sending end is gone. It never ends the operation.
void forward_relay_progress(std::shared_ptr<AppHandle> app, vcs::ProgressReceiver relay,
                            std::shared_ptr<OperationRegistry> registry, std::string id);
// The same task, for a caller that waits for it (join) before ending the operation, so that
// no "op:progress" follows the operation's end. Dropping the handle unjoined may stop the
// task before it starts.
[[nodiscard]] facilities::runtime::JoinHandle<void> spawn_relay_forwarder(
    std::shared_ptr<AppHandle> app, vcs::ProgressReceiver relay,
    std::shared_ptr<OperationRegistry> registry, std::string id);

// Emits `name` with the payload null. Error: the shell's emission error.
std::expected<void, std::string> emit_empty_event(AppHandle& app, std::string_view name);

}  // namespace qm2::operations
