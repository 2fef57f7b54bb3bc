#pragma once

// The library call of the backend's runs, recorded request by request, each answered by the
// library itself unless the test makes it fail.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm2-vorn/backend/op_frame.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/call_table.hpp"

namespace qm2::vorn_backend::test {

struct Sent {
  std::string variant;
  vorn::VornCallGlobals globals;
  vorn::CallRequest request;
};

// The library call, recording each request; `fail` may answer a request instead (its status
// and error text), given how many of its variant came before it.
struct Recorder {
  using Failure = std::optional<std::pair<std::uint32_t, std::string>>;
  std::function<Failure(const std::string& variant, std::size_t nth)> fail;
  std::function<void(const std::string& variant, const vorn::CallRunOptions&)> before;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Sent>> sent = std::make_shared<std::vector<Sent>>();

  BackendCall call() const {
    return [*this](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                   vorn::CallRequest request, const vorn::CallRunOptions& options) {
      const std::string variant(vorn::call_row(request).variant);
      std::size_t nth = 0;
      {
        std::lock_guard lock(*mu);
        for (const auto& s : *sent) nth += s.variant == variant;
        sent->push_back({variant, globals, request});
      }
      if (before) before(variant, options);
      if (fail) {
        if (auto failure = fail(variant, nth)) {
          handler(CollectedEvent{"error", nlohmann::json{{"errorInner", failure->second}}.dump(),
                                 nullptr});
          return failure->first;
        }
      }
      return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request),
                                 options);
    };
  }
  std::vector<Sent> of(std::string_view variant) const {
    std::lock_guard lock(*mu);
    std::vector<Sent> out;
    for (const auto& s : *sent)
      if (s.variant == variant) out.push_back(s);
    return out;
  }
  std::size_t total() const {
    std::lock_guard lock(*mu);
    return sent->size();
  }
};

}  // namespace qm2::vorn_backend::test
