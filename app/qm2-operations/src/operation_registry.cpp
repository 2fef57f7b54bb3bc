#include "qm2-operations/operation_registry.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/text/rfc3339.hpp"
#include "facilities/text/utf8_lossy.hpp"

namespace qm2::operations {

namespace text = facilities::text;
using json = nlohmann::ordered_json;

namespace {

// The float as the shortest decimal that reads back as the same float; serialised from the
// double of that decimal so that 0.1f is written "0.1", not the double nearest 0.1f.
json float_json(std::optional<float> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf - 1, *v);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

json icon_json(const OperationIcon& icon) {
  json j = json::object();
  if (const auto* b = std::get_if<OperationIcon::Builtin>(&icon.value)) {
    j["type"] = "builtin";
    j["name"] = b->name;
  } else {
    j["type"] = "file";
    j["path"] = text::path_to_utf8_lossy(std::get<OperationIcon::File>(icon.value).path);
  }
  return j;
}

void send(AppHandle& app, std::string_view name, const json& payload) {
  std::string text;
  try {
    text = facilities::json::dump_lossy(payload);
  } catch (const std::exception&) {
    return;  // not deliverable: dropped like a failed emission
  }
  (void)app.emit(name, std::move(text));
}

json id_payload(const std::string& id) {
  json j = json::object();
  j["id"] = id;
  return j;
}

}  // namespace

OperationSpec new_operation_spec(std::string kind, std::string title, Uuid project_id,
                                 std::string project_name, OperationIcon icon) {
  return OperationSpec{std::move(kind),
                       std::move(title),
                       project_id,
                       std::move(project_name),
                       std::move(icon),
                       false,
                       true,
                       std::nullopt};
}

json operation_record_json(const OperationRecord& r) {
  json j = json::object();
  j["id"] = r.id;
  j["projectId"] = text::uuid_to_string(r.project_id);
  j["projectName"] = text::utf8_lossy(r.project_name);
  j["kind"] = text::utf8_lossy(r.kind);
  j["icon"] = icon_json(r.icon);
  j["title"] = text::utf8_lossy(r.title);
  j["description"] = r.description ? json(text::utf8_lossy(*r.description)) : json(nullptr);
  j["progress"] = float_json(r.progress);
  j["cancelable"] = r.cancelable;
  j["autoOpen"] = r.auto_open;
  j["startedAt"] =
      text::format_rfc3339(r.started_at, text::FractionDigits::Shortest, text::UtcMark::Z);
  return j;
}

json operation_update_json(const OperationUpdate& u) {
  json j = json::object();
  if (u.description)
    j["description"] = *u.description ? json(text::utf8_lossy(**u.description)) : json(nullptr);
  if (u.progress) j["progress"] = float_json(*u.progress);
  if (u.cancelable) j["cancelable"] = *u.cancelable;
  return j;
}

OperationRegistry::OperationRegistry(WallClock now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::pair<std::string, CancelToken> OperationRegistry::op_start(AppHandle& app,
                                                                const OperationSpec& spec) {
  const std::string id = text::uuid_to_string(text::uuid_v4());
  CancelToken token;
  OperationRecord record{
      id,           spec.project_id, spec.project_name, spec.kind,      spec.icon, spec.title,
      std::nullopt, std::nullopt,    spec.cancelable,   spec.auto_open, now_()};
  {
    std::unique_lock lock(mutex_);
    entries_.insert_or_assign(id, Entry{record, token});
  }
  send(app, "op:started", operation_record_json(record));
  return {id, token};
}

void OperationRegistry::op_progress(AppHandle& app, const std::string& id,
                                    const OperationUpdate& update) {
  {
    std::unique_lock lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      OperationRecord& r = it->second.record;
      if (update.description) r.description = *update.description;
      if (update.progress) r.progress = *update.progress;
      if (update.cancelable) r.cancelable = *update.cancelable;
    }
  }
  json payload = id_payload(id);
  payload["update"] = operation_update_json(update);
  send(app, "op:progress", payload);
}

void OperationRegistry::op_finish(AppHandle& app, const std::string& id) {
  {
    std::unique_lock lock(mutex_);
    entries_.erase(id);
  }
  send(app, "op:finished", id_payload(id));
}

void OperationRegistry::op_fail(AppHandle& app, const std::string& id, const std::string& error) {
  {
    std::unique_lock lock(mutex_);
    entries_.erase(id);
  }
  json payload = id_payload(id);
  payload["error"] = text::utf8_lossy(error);
  send(app, "op:failed", payload);
}

void OperationRegistry::op_cancel(AppHandle& app, const std::string& id) {
  std::optional<CancelToken> token;
  {
    std::unique_lock lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      token = it->second.token;
      entries_.erase(it);
    }
  }
  if (token) token->cancel();
  send(app, "op:cancelled", id_payload(id));
}

std::vector<OperationRecord> OperationRegistry::op_list() const {
  std::shared_lock lock(mutex_);
  std::vector<OperationRecord> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e.record);
  return out;
}

json list_operations_json(const OperationRegistry& registry) {
  json arr = json::array();
  for (const OperationRecord& r : registry.op_list()) arr.push_back(operation_record_json(r));
  return arr;
}

facilities::runtime::JoinHandle<void> spawn_relay_forwarder(
    std::shared_ptr<AppHandle> app, vcs::ProgressReceiver relay,
    std::shared_ptr<OperationRegistry> registry, std::string id) {
  return facilities::runtime::spawn_blocking([app = std::move(app), relay = std::move(relay),
                                              registry = std::move(registry), id = std::move(id)] {
    for (;;) {
      auto u = relay.recv();
      if (!u) return;
      OperationUpdate update;
      if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u->value)) {
        update.description = std::optional<std::string>(m->text);
      } else if (auto* p = std::get_if<vcs::ProgressUpdate::Percent>(&u->value)) {
        update.progress = std::optional<float>(static_cast<float>(p->value) / 100.0f);
      } else {
        update.cancelable = std::get<vcs::ProgressUpdate::Cancelable>(u->value).value;
      }
      registry->op_progress(*app, id, update);
    }
  });
}

void forward_relay_progress(std::shared_ptr<AppHandle> app, vcs::ProgressReceiver relay,
                            std::shared_ptr<OperationRegistry> registry, std::string id) {
  spawn_relay_forwarder(std::move(app), std::move(relay), std::move(registry), std::move(id))
      .detach();
}

std::expected<void, std::string> emit_empty_event(AppHandle& app, std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("event name must not be empty"));
  return app.emit(name, "null");
}

}  // namespace qm2::operations
