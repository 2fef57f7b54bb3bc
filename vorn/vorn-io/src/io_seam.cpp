#include "vorn-io/io_seam.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "seam_check.hpp"

namespace vorn::io {

namespace {

struct Rule {
  IoFault fault;
  std::uint32_t seen = 0;
  std::function<std::optional<int>(const IoCall&)> decide;
};

struct SeamState {
  std::vector<IoCall> calls;
  std::vector<Rule> rules;
};

// One lock guards the installed state: a call on a pool thread and the seam's destruction
// on the test thread can never overlap.
std::mutex g_mutex;
SeamState* g_state = nullptr;

bool touches(const IoCall& call, const std::filesystem::path& root) {
  if (root.empty()) return true;
  return io_path_within(call.path, root) ||
         (!call.target.empty() && io_path_within(call.target, root));
}

std::optional<int> decide(Rule& rule, const IoCall& call) {
  if (rule.decide) return rule.decide(call);
  if (rule.fault.op != call.op || !touches(call, rule.fault.path)) return std::nullopt;
  std::uint32_t index = rule.seen++;
  if (index < rule.fault.skip) return std::nullopt;
  if (index - rule.fault.skip >= rule.fault.times) return std::nullopt;
  return rule.fault.error;
}

}  // namespace

namespace detail {

std::atomic<bool> g_seam_active{false};

std::optional<IoError> seam_call_slow(IoOp op, const std::filesystem::path& path,
                                      const std::filesystem::path& target) {
  std::lock_guard lock(g_mutex);
  if (g_state == nullptr) return std::nullopt;
  IoCall call{op, path, target};
  std::optional<int> error;
  for (auto& rule : g_state->rules) {
    error = decide(rule, call);
    if (error) break;
  }
  g_state->calls.push_back(std::move(call));
  if (error) return IoError::from_errno(*error);
  return std::nullopt;
}

}  // namespace detail

bool io_path_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::filesystem::path p = path.lexically_normal();
  std::filesystem::path r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    // A trailing separator of the root is an empty last component.
    if (ri->empty() && std::next(ri) == r.end()) return true;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

IoSeam::IoSeam() {
  std::lock_guard lock(g_mutex);
  // Two seams at once would record into each other: a broken test, not a runtime condition.
  if (g_state != nullptr) std::abort();
  g_state = new SeamState();
  detail::g_seam_active.store(true, std::memory_order_release);
}

IoSeam::~IoSeam() {
  std::lock_guard lock(g_mutex);
  detail::g_seam_active.store(false, std::memory_order_release);
  delete std::exchange(g_state, nullptr);
}

void IoSeam::fail(IoFault fault) {
  std::lock_guard lock(g_mutex);
  g_state->rules.push_back(Rule{std::move(fault), 0, {}});
}

void IoSeam::fail_when(std::function<std::optional<int>(const IoCall&)> decide) {
  std::lock_guard lock(g_mutex);
  g_state->rules.push_back(Rule{IoFault{IoOp::OpenRead}, 0, std::move(decide)});
}

void IoSeam::clear_faults() {
  std::lock_guard lock(g_mutex);
  g_state->rules.clear();
}

std::vector<IoCall> IoSeam::calls() const {
  std::lock_guard lock(g_mutex);
  return g_state->calls;
}

std::vector<IoCall> IoSeam::calls(IoOp op) const {
  std::lock_guard lock(g_mutex);
  std::vector<IoCall> out;
  for (const auto& c : g_state->calls)
    if (c.op == op) out.push_back(c);
  return out;
}

std::size_t IoSeam::count(IoOp op, const std::filesystem::path& path) const {
  std::lock_guard lock(g_mutex);
  std::size_t n = 0;
  for (const auto& c : g_state->calls)
    if (c.op == op && touches(c, path)) ++n;
  return n;
}

void IoSeam::clear_calls() {
  std::lock_guard lock(g_mutex);
  g_state->calls.clear();
}

}  // namespace vorn::io
