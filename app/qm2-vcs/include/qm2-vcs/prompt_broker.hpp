#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <facilities/runtime/channel.hpp>
#include <facilities/runtime/oneshot.hpp>
#include <nlohmann/json.hpp>
#include "qm2-vcs/progress.hpp"

namespace qm2::vcs {

// The questions an operation can ask the user. Each carries a title and a description.
struct ConfirmPrompt {
  std::string title;
  std::string description;
  std::optional<std::string> confirm_label;
};
struct PushRejectedPrompt {
  std::string title;
  std::string description;
};
struct FileSizeWarningPrompt {
  std::string title;
  std::string description;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // path, size in bytes
  std::uint64_t total_count = 0;
};
struct CredentialRequiredPrompt {
  std::string title;
  std::string description;
  std::string url;
};
struct UnsavedFilesPrompt {
  std::string title;
  std::string description;
  std::vector<std::string> paths;
};
struct RevertConfirmPrompt {
  std::string title;
  std::string description;
  std::optional<std::uint64_t> revert_count;
  std::optional<std::uint64_t> delete_count;
  std::optional<std::uint64_t> submodule_count;
};
struct DirtyWorkingCopyPrompt {
  std::string title;
  std::string description;
  std::uint64_t changed_count = 0;
  std::optional<std::string> icon;
};

using Prompt =
    std::variant<ConfirmPrompt, PushRejectedPrompt, FileSizeWarningPrompt, CredentialRequiredPrompt,
                 UnsavedFilesPrompt, RevertConfirmPrompt, DirtyWorkingCopyPrompt>;

// {"type":..,"title":..,"description":..,...}; absent optional fields are left out.
nlohmann::ordered_json prompt_json(const Prompt& prompt);

// The user's answer. The broker gives no meaning to it; the asking operation does.
enum class PromptResponse { Continue, Abort, BringChanges };

// "continue", "abort", "bringChanges"; anything else is none.
std::optional<PromptResponse> prompt_response_from_text(std::string_view text);
std::string_view prompt_response_text(PromptResponse response);

// What the project's prompt listener receives.
struct PromptRequest {
  Prompt prompt;
  std::optional<std::string> scope;  // the window label the question is for, if any
  std::uint64_t id = 0;
};

inline constexpr std::size_t kPromptQueueCapacity = 16;

// Where the broker's diagnostic lines go (each ends with a line break); stderr by default.
using PromptDiagnostics = std::function<void(std::string_view line)>;

// Turns an operation's question into a wait for the front end's answer. One per open project;
// copies share the counter, the pending table and the queue. Thread-safe.
class PromptBroker {
 public:
  struct Pending {
    std::optional<std::string> scope;
    facilities::runtime::OneshotSender<PromptResponse> reply;
  };

  // A broker and the only receiving end of its queue (16 requests), for the listener.
  static std::pair<PromptBroker, facilities::runtime::Receiver<PromptRequest>> create(
      PromptDiagnostics diagnostics = {});

  // Asks and waits: the answer, or Abort when no answer can come (no listener, the context's
  // token cancelled, the entry dropped). Ids start at 1. A full queue is waited on without
  // watching the token.
  PromptResponse request(Prompt prompt, const vcs::OperationContext& ctx) const;

  // Hands the answer to the waiter of `id`; an id that is not pending is ignored.
  void respond(std::uint64_t id, PromptResponse response) const;

  // Answers Abort to every pending question whose scope is exactly `scope`; questions without
  // a scope are never touched.
  void abort_scope(std::string_view scope) const;

  // How many questions wait for an answer.
  std::size_t pending_count() const;

 private:
  struct Table {
    std::mutex mu;
    std::unordered_map<std::uint64_t, Pending> entries;
  };
  void diagnose(const std::string& line) const;

  std::shared_ptr<std::atomic<std::uint64_t>> next_id_;
  std::shared_ptr<Table> pending_;
  facilities::runtime::Sender<PromptRequest> queue_;
  std::shared_ptr<const PromptDiagnostics> diagnostics_;

  PromptBroker(facilities::runtime::Sender<PromptRequest> queue, PromptDiagnostics diagnostics);
};

}  // namespace qm2::vcs
