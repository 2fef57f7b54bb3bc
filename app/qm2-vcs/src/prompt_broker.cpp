/*
 * Lets a working thread put a question to a listener and block until it is answered, cancelled or
 * aborted with its scope. A request files a one-shot reply sender in a shared table under a fresh
 * id, then queues the prompt; respond and abort_scope take entries out of that table and reply
 * through them. Entries are taken out under the table's mutex, so a prompt gets at most one
 * answer. A closed queue, a lost reply or a cancellation returns Abort. Prompts and responses also
 * get their JSON and text forms here.
 */
#include "qm2-vcs/prompt_broker.hpp"

#include <cstdio>
#include <random>

#include <facilities/runtime/wait_source.hpp>

namespace qm2::vcs {

namespace rt = facilities::runtime;
using Json = nlohmann::ordered_json;

namespace {

// Joins several lambdas into one overload set, so std::visit picks by prompt type and a type that
// no lambda accepts fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

Json head(std::string_view type, const std::string& title, const std::string& description) {
  Json j = Json::object();
  j["type"] = type;
  j["title"] = title;
  j["description"] = description;
  return j;
}

// An absent value leaves the key out instead of writing null.
template <class T>
void put_optional(Json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

void stderr_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Json prompt_json(const Prompt& prompt) {
  return std::visit(
      Overloaded{
          [](const ConfirmPrompt& p) {
            Json j = head("confirm", p.title, p.description);
            put_optional(j, "confirmLabel", p.confirm_label);
            return j;
          },
          [](const PushRejectedPrompt& p) { return head("pushRejected", p.title, p.description); },
          [](const FileSizeWarningPrompt& p) {
            Json j = head("fileSizeWarning", p.title, p.description);
            Json files = Json::array();
            for (const auto& [path, size] : p.files) files.push_back(Json::array({path, size}));
            j["files"] = std::move(files);
            j["total_count"] = p.total_count;
            return j;
          },
          [](const CredentialRequiredPrompt& p) {
            Json j = head("credentialRequired", p.title, p.description);
            j["url"] = p.url;
            return j;
          },
          [](const UnsavedFilesPrompt& p) {
            Json j = head("unsavedFiles", p.title, p.description);
            j["paths"] = p.paths;
            return j;
          },
          [](const RevertConfirmPrompt& p) {
            Json j = head("revertConfirm", p.title, p.description);
            put_optional(j, "revertCount", p.revert_count);
            put_optional(j, "deleteCount", p.delete_count);
            put_optional(j, "submoduleCount", p.submodule_count);
            return j;
          },
          [](const DirtyWorkingCopyPrompt& p) {
            Json j = head("dirtyWorkingCopy", p.title, p.description);
            j["changedCount"] = p.changed_count;
            put_optional(j, "icon", p.icon);
            return j;
          },
      },
      prompt);
}

// The match is exact and case-sensitive; unknown text gives none, so the caller decides what it
// means.
std::optional<PromptResponse> prompt_response_from_text(std::string_view text) {
  if (text == "continue") return PromptResponse::Continue;
  if (text == "abort") return PromptResponse::Abort;
  if (text == "bringChanges") return PromptResponse::BringChanges;
  return std::nullopt;
}

std::string_view prompt_response_text(PromptResponse response) {
  switch (response) {
    case PromptResponse::Continue:
      return "continue";
    case PromptResponse::Abort:
      return "abort";
    case PromptResponse::BringChanges:
      return "bringChanges";
  }
  // Reached only by a value outside the enumerators above.
  return "abort";
}

// The id counter, table and diagnostics sit behind shared pointers, so an answer given through one
// copy of the broker reaches a request made through another. Without a diagnostics function, lines
// go to stderr.
PromptBroker::PromptBroker(rt::Sender<PromptRequest> queue, PromptDiagnostics diagnostics)
    : next_id_(std::make_shared<std::atomic<std::uint64_t>>(1)),
      pending_(std::make_shared<Table>()),
      queue_(std::move(queue)),
      diagnostics_(std::make_shared<const PromptDiagnostics>(
          diagnostics ? std::move(diagnostics) : PromptDiagnostics(stderr_line))) {}

std::pair<PromptBroker, rt::Receiver<PromptRequest>> PromptBroker::create(
    PromptDiagnostics diagnostics) {
  auto [tx, rx] = rt::bounded_channel<PromptRequest>(kPromptQueueCapacity);
  return {PromptBroker(std::move(tx), std::move(diagnostics)), std::move(rx)};
}

void PromptBroker::diagnose(const std::string& line) const { (*diagnostics_)(line + "\n"); }

PromptResponse PromptBroker::request(Prompt prompt, const vcs::OperationContext& ctx) const {
  // Relaxed order is enough: the ids need only be unique, and the mutex orders access to the
  // table.
  const std::uint64_t id = next_id_->fetch_add(1, std::memory_order_relaxed);
  auto [reply_tx, reply_rx] = rt::oneshot<PromptResponse>();
  std::optional<std::string> scope;
  if (ctx.text) scope = *ctx.text;
  {
    // Filed before the send, since the listener may answer as soon as it has the prompt, and
    // respond ignores an id that is not in the table.
    std::lock_guard lock(pending_->mu);
    pending_->entries.emplace(id, Pending{scope, std::move(reply_tx)});
  }
  auto remove = [&] {
    std::lock_guard lock(pending_->mu);
    pending_->entries.erase(id);
  };

  // Cancellation is not watched while waiting for room in the queue.
  if (!queue_.send(PromptRequest{std::move(prompt), std::move(scope), id})) {
    diagnose("[PromptBroker] channel closed \u2014 no listener, aborting prompt " +
             std::to_string(id));
    remove();
    return PromptResponse::Abort;
  }

  // When the answer and the cancellation are ready together, whichever is looked at first
  // wins; the order is drawn afresh on each wait so neither side is favoured.
  thread_local std::minstd_rand coin{std::random_device{}()};
  const bool reply_first = (coin() & 1u) != 0;
  const rt::WaitSource reply_source = reply_rx.wait_source();
  const rt::WaitSource cancel_source = ctx.token.wait_source();
  const rt::WaitSource order[2] = {reply_first ? reply_source : cancel_source,
                                   reply_first ? cancel_source : reply_source};
  std::size_t first = 0;
  while (first < 2 && !order[first].ready()) ++first;
  // A source that is already ready is taken in the drawn order; blocking is needed only when
  // neither is.
  if (first == 2) first = rt::wait_any(std::span<const rt::WaitSource>(order));
  // Undoes the draw: index 0 means the reply when reply_first is true and the cancellation when it
  // is false. Index 1 is the reverse.
  const bool cancelled = (first == 0) != reply_first;
  if (!cancelled) {
    // No value here means the reply side went away without answering, which counts as Abort.
    if (auto answer = reply_rx.try_recv()) return *answer;
    diagnose("[PromptBroker] response dropped for prompt " + std::to_string(id) +
             " \u2014 aborting");
    return PromptResponse::Abort;
  }
  diagnose("[PromptBroker] operation cancelled while waiting for prompt " + std::to_string(id) +
           " \u2014 aborting");
  // With the entry gone, a late respond for this id finds nothing and returns.
  remove();
  return PromptResponse::Abort;
}

void PromptBroker::respond(std::uint64_t id, PromptResponse response) const {
  std::optional<Pending> entry;
  {
    std::lock_guard lock(pending_->mu);
    auto it = pending_->entries.find(id);
    if (it == pending_->entries.end()) return;
    // Moved out under the lock but answered after it is released, so the waiter does not wake into
    // a held mutex. A second answer to the same id finds no entry.
    entry.emplace(std::move(it->second));
    pending_->entries.erase(it);
  }
  // A waiter that is gone drops the answer silently.
  (void)entry->reply.send(response);
}

void PromptBroker::abort_scope(std::string_view scope) const {
  std::vector<Pending> removed;
  {
    std::lock_guard lock(pending_->mu);
    // The ids are gathered first because erasing inside the range loop would invalidate its
    // iterator. Prompts without a scope do not match and stay pending.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, entry] : pending_->entries) {
      if (entry.scope && *entry.scope == scope) ids.push_back(id);
    }
    for (auto id : ids) {
      auto it = pending_->entries.find(id);
      removed.push_back(std::move(it->second));
      pending_->entries.erase(it);
    }
  }
  for (auto& entry : removed) (void)entry.reply.send(PromptResponse::Abort);
}

std::size_t PromptBroker::pending_count() const {
  std::lock_guard lock(pending_->mu);
  return pending_->entries.size();
}

}  // namespace qm2::vcs
