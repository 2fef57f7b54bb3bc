/*
 * Builds the environment block for a child process and finds the program file to execute.
 * Process-wide changes gather in a list guarded by overlay_lock; child_environment layers them
 * over our own environment, then applies the command's changes, so the later change to a name
 * wins. find_executable works apart from that state and takes the search path as an argument.
 */
#include "facilities/process/command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

extern char** environ;

namespace facilities::process {

namespace {
std::mutex overlay_lock;
// Callers hold overlay_lock for as long as they use the returned reference.
std::vector<EnvChange>& overlay() {
  static std::vector<EnvChange> changes;
  return changes;
}
}  // namespace

void set_inherited_env(std::string name, std::string value) {
  std::lock_guard g(overlay_lock);
  overlay().push_back({std::move(name), std::move(value)});
}

std::vector<EnvChange> inherited_env_changes() {
  std::lock_guard g(overlay_lock);
  return overlay();
}

std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> entries;
  std::map<std::string, std::size_t, std::less<>> index;
  if (!cmd.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      index.emplace(std::string(entry.substr(0, eq)), entries.size());
      entries.emplace_back(entry);
    }
  }
  // Runs parallel to entries. An unset only marks its slot, because erasing it would shift the
  // positions stored in index.
  std::vector<bool> removed(entries.size(), false);
  // A cleared environment drops the process-wide changes too, leaving the command's own.
  std::vector<EnvChange> changes =
      cmd.clear_env ? std::vector<EnvChange>{} : inherited_env_changes();
  changes.insert(changes.end(), cmd.env.begin(), cmd.env.end());
  for (const auto& change : changes) {
    auto it = index.find(change.name);
    if (change.value) {
      std::string entry = change.name + "=" + *change.value;
      if (it != index.end()) {
        entries[it->second] = std::move(entry);
        // A set after an unset revives the entry in its old slot.
        removed[it->second] = false;
      } else {
        index.emplace(change.name, entries.size());
        entries.push_back(std::move(entry));
        removed.push_back(false);
      }
    } else if (it != index.end()) {
      removed[it->second] = true;
    }
  }
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!removed[i]) out.push_back(std::move(entries[i]));
  }
  return out;
}

namespace {

// The regular-file test matters because access(X_OK) also succeeds on directories that can be
// searched.
bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

// A name with a slash skips the search and is tried once, under cwd if relative.
std::optional<std::filesystem::path> find_executable(const std::filesystem::path& program,
                                                     std::string_view path_value,
                                                     const std::filesystem::path& cwd) {
  const std::string& text = program.native();
  if (text.empty()) return std::nullopt;
  if (text.find('/') != std::string::npos) {
    auto p = (program.is_relative() && !cwd.empty()) ? cwd / program : program;
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  std::size_t start = 0;
  for (;;) {
    const auto colon = path_value.find(':', start);
    const auto piece = path_value.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // An empty piece means the current directory: ":/bin" tries "." and then "/bin", and an empty
    // path_value still tries ".".
    std::filesystem::path dir =
        piece.empty() ? std::filesystem::path(".") : std::filesystem::path(piece);
    if (dir.is_relative() && !cwd.empty()) dir = cwd / dir;
    auto candidate = dir / program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

}  // namespace facilities::process
