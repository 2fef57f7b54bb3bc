#include "qm2-operations/app_commands.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

namespace qm2::operations {

namespace fs = std::filesystem;

std::vector<int> stop_bundled_git(const std::optional<fs::path>& resource_dir) {
  std::vector<int> stopped;
  if (!resource_dir) return stopped;
  std::error_code ec;
  // The executable path a process reports is its resolved path, so compare resolved forms;
  // the trailing separator keeps "git-other" from matching "git".
  fs::path root = fs::weakly_canonical(*resource_dir / "git", ec);
  if (ec) return stopped;
  const std::string prefix = root.string() + "/";
  const pid_t self = ::getpid();
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid == self) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
    if (link_ec) continue;  // gone, a kernel thread, or not ours to read
    if (!exe.string().starts_with(prefix)) continue;
    if (::kill(pid, SIGKILL) == 0) stopped.push_back(pid);
  }
  return stopped;
}

namespace {
// Parses JSON refusing a key that appears twice in one object.
std::optional<nlohmann::json> parse_without_duplicate_keys(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      seen.resize(static_cast<std::size_t>(depth) + 1);
      seen[static_cast<std::size_t>(depth)].clear();
    } else if (event == E::key) {
      auto& keys = seen.at(static_cast<std::size_t>(depth) - 1);
      if (!keys.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded() || duplicate) return std::nullopt;
  return j;
}

std::optional<std::string> optional_string(const nlohmann::json& obj, const char* key, bool& bad) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}
}  // namespace

void AuthChangedListener::on_auth_changed(std::string_view payload) {
  auto j = parse_without_duplicate_keys(payload);
  if (!j) return;
  // A record may come as an array of all its members in order.
  if (j->is_array()) {
    if (j->size() != 2) return;
    *j = nlohmann::json{{"signedIn", (*j)[0]}, {"account", (*j)[1]}};
  }
  if (!j->is_object()) return;
  if (auto a = j->find("account"); a != j->end() && a->is_array()) {
    if (a->size() != 3) return;
    *a = nlohmann::json{{"sub", (*a)[0]}, {"name", (*a)[1]}, {"email", (*a)[2]}};
  }
  auto signed_in = j->find("signedIn");
  if (signed_in == j->end() || !signed_in->is_boolean()) return;
  std::optional<nlohmann::json> account;
  if (auto a = j->find("account"); a != j->end() && !a->is_null()) {
    if (!a->is_object()) return;
    account = *a;
  }
  std::string sub;
  std::optional<std::string> name, email;
  if (account) {
    auto s = account->find("sub");
    if (s == account->end() || !s->is_string()) return;
    sub = s->get<std::string>();
    bool bad = false;
    name = optional_string(*account, "name", bad);
    email = optional_string(*account, "email", bad);
    if (bad) return;
  }
  if (!signed_in->get<bool>() || !account) return;
  const bool was_sent = alias_sent_.exchange(true);
  if (!was_sent && telemetry::telemetry_enabled(telemetry_)) {
    telemetry::telemetry_alias(telemetry_, anonymous_id_, sub);
  }
  if (telemetry::telemetry_enabled(telemetry_))
    telemetry::telemetry_identify(telemetry_, sub, email, name);
}

}  // namespace qm2::operations
