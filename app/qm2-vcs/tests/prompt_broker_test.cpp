/*
 * Drives a broker that carries questions from blocked worker threads to a listener, and checks the
 * JSON and text forms of prompts and answers. A test creates a broker with its receiver `rx`,
 * starts requests through `ask`, takes the questions from `rx`, then ends them by an answer, a
 * cancellation or a scope abort. Workers write their results into variables of the test without a
 * lock, so a result is read after its thread has been joined. `Lines` gathers diagnostics where
 * their wording or number matters.
 */
#include "qm2-vcs/prompt_broker.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace qm2::vcs {
namespace {

namespace rt = facilities::runtime;

// Collects the broker's diagnostic lines.
struct Lines {
  // The sink can run on a request's thread while the test thread calls take(), so both lock this.
  std::mutex mu;
  std::vector<std::string> lines;
  // The closure holds `this`, so a Lines must outlive its broker; the tests declare it first,
  // which destroys it last.
  PromptDiagnostics sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  // The result is moved out before the lock is released, so a line arriving at that moment cannot
  // touch the vector halfway.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::move(lines);
  }
};

// Without a scope the context stays default, and the request then reaches the listener with an
// empty scope.
vcs::OperationContext context(std::optional<std::string> scope = std::nullopt) {
  vcs::OperationContext ctx;
  if (scope) ctx = vcs::operation_context_with_text(std::move(ctx), *scope);
  return ctx;
}

// There is no time limit: a condition that never comes true hangs the test instead of failing it.
template <class Pred>
void spin_until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// Runs a request on its own thread; the answer lands in `out`.
std::thread ask(const PromptBroker& broker, vcs::OperationContext ctx, PromptResponse& out) {
  // The thread owns its context but borrows the broker and `out`, so both must live until the
  // caller joins it.
  return std::thread([&broker, ctx = std::move(ctx), &out] {
    out = broker.request(ConfirmPrompt{"t", "d", std::nullopt}, ctx);
  });
}

TEST(PromptJson, EveryKindWithItsFields) {
  struct Case {
    Prompt prompt;
    const char* json;
  };
  const Case cases[] = {
      {ConfirmPrompt{"T", "D", "Discard"},
       R"({"type":"confirm","title":"T","description":"D","confirmLabel":"Discard"})"},
      {ConfirmPrompt{"T", "D", std::nullopt},
       R"({"type":"confirm","title":"T","description":"D"})"},
      {PushRejectedPrompt{"T", "D"}, R"({"type":"pushRejected","title":"T","description":"D"})"},
      {FileSizeWarningPrompt{"T", "D", {{"a.psd", 123456789012}, {"b", 0}}, 7},
       R"({"type":"fileSizeWarning","title":"T","description":"D","files":[["a.psd",123456789012],["b",0]],"total_count":7})"},
      {CredentialRequiredPrompt{"T", "D", "https://h/r.git"},
       R"({"type":"credentialRequired","title":"T","description":"D","url":"https://h/r.git"})"},
      {UnsavedFilesPrompt{"T", "D", {"x", "y/z"}},
       R"({"type":"unsavedFiles","title":"T","description":"D","paths":["x","y/z"]})"},
      {RevertConfirmPrompt{"T", "D", std::nullopt, std::nullopt, std::nullopt},
       R"({"type":"revertConfirm","title":"T","description":"D"})"},
      {RevertConfirmPrompt{"T", "D", 1, std::nullopt, 3},
       R"({"type":"revertConfirm","title":"T","description":"D","revertCount":1,"submoduleCount":3})"},
      {DirtyWorkingCopyPrompt{"T", "D", 4, "warn"},
       R"({"type":"dirtyWorkingCopy","title":"T","description":"D","changedCount":4,"icon":"warn"})"},
  };
  // Comparing the dumped text also pins the key order and shows that unset optionals are left out:
  // counts 1, unset, 3 give `revertCount` and `submoduleCount` with no key between.
  for (const auto& c : cases) EXPECT_EQ(prompt_json(c.prompt).dump(), c.json);
}

TEST(PromptResponseText, ReadsOnlyTheThreeAnswers) {
  EXPECT_EQ(prompt_response_from_text("continue"), PromptResponse::Continue);
  EXPECT_EQ(prompt_response_from_text("abort"), PromptResponse::Abort);
  EXPECT_EQ(prompt_response_from_text("bringChanges"), PromptResponse::BringChanges);
  for (auto bad : {"Continue", "bring_changes", "", "abort "})
    EXPECT_FALSE(prompt_response_from_text(bad)) << bad;
  EXPECT_EQ(prompt_response_text(PromptResponse::BringChanges), "bringChanges");
}

TEST(PromptBroker, NumbersFromOneAndHandsTheAnswerToTheWaiter) {
  auto [broker, rx] = PromptBroker::create();
  // Both start as Abort, so the other values expected below can come from nowhere but the broker.
  PromptResponse first = PromptResponse::Abort, second = PromptResponse::Abort;
  auto t1 = ask(broker, context("main"), first);
  // Receiving the first question before the second is asked fixes the ids as 1 and 2.
  auto req1 = rx.recv();
  ASSERT_TRUE(req1);
  EXPECT_EQ(req1->id, 1u);
  EXPECT_EQ(req1->scope, "main");
  auto t2 = ask(broker, context(), second);
  auto req2 = rx.recv();
  ASSERT_TRUE(req2);
  EXPECT_EQ(req2->id, 2u);
  EXPECT_FALSE(req2->scope);
  EXPECT_EQ(prompt_json(req2->prompt)["type"], "confirm");

  // Question 2 is answered while 1 still waits, so answers must be matched by id and not by order
  // of arrival.
  broker.respond(2, PromptResponse::BringChanges);
  t2.join();
  EXPECT_EQ(second, PromptResponse::BringChanges);
  // The second call may run before t1 has woken, so the first answer must hold and not be
  // overwritten.
  broker.respond(1, PromptResponse::Continue);
  broker.respond(1, PromptResponse::Abort);  // answered already: ignored
  t1.join();
  EXPECT_EQ(first, PromptResponse::Continue);
  EXPECT_EQ(broker.pending_count(), 0u);
  broker.respond(99, PromptResponse::Continue);  // never issued: ignored
}

TEST(PromptBroker, WithoutAListenerAbortsAtOnceAndLeavesNoEntry) {
  Lines lines;
  auto [broker, rx] = PromptBroker::create(lines.sink());
  // Closed before the request, which runs on the test's own thread: a broker that waited here
  // would hang the test.
  rx.close();
  EXPECT_EQ(broker.request(PushRejectedPrompt{"t", "d"}, context("main")), PromptResponse::Abort);
  EXPECT_EQ(broker.pending_count(), 0u);
  EXPECT_EQ(lines.take(),
            std::vector<std::string>{
                "[PromptBroker] channel closed \u2014 no listener, aborting prompt 1\n"});
}

TEST(PromptBroker, CancellationAbortsAndALaterAnswerIsIgnored) {
  Lines lines;
  auto [broker, rx] = PromptBroker::create(lines.sink());
  auto ctx = context("main");
  PromptResponse out = PromptResponse::Continue;
  auto t = ask(broker, ctx, out);
  // Once the question has been received, the cancellation strikes the wait for an answer and not
  // the wait for room in the queue.
  ASSERT_TRUE(rx.recv());
  // The worker holds a copy of `ctx`, so this works because copies of the token share one
  // cancelled state.
  ctx.token.cancel();
  t.join();
  EXPECT_EQ(out, PromptResponse::Abort);
  EXPECT_EQ(broker.pending_count(), 0u);
  broker.respond(1, PromptResponse::Continue);
  EXPECT_EQ(lines.take(),
            std::vector<std::string>{
                "[PromptBroker] operation cancelled while waiting for prompt 1 \u2014 aborting\n"});
}

TEST(PromptBroker, AbortByScopeEndsOnlyThatWindowsQuestions) {
  auto [broker, rx] = PromptBroker::create();
  // Each variable starts at a value other than the one expected for it, so an unwritten result
  // shows.
  PromptResponse a = PromptResponse::Continue, b = PromptResponse::Abort, c = PromptResponse::Abort;
  auto ta = ask(broker, context("qm-window-2"), a);
  // A receive after each ask fixes the ids: `a` is 1, `b` is 2 and `c` is 3, as the answers below
  // rely on.
  ASSERT_TRUE(rx.recv());
  auto tb = ask(broker, context("main"), b);
  ASSERT_TRUE(rx.recv());
  auto tc = ask(broker, context(), c);
  ASSERT_TRUE(rx.recv());

  broker.abort_scope("nobody");
  broker.abort_scope("qm-window");  // a prefix is not the label
  EXPECT_EQ(broker.pending_count(), 3u);
  broker.abort_scope("qm-window-2");
  ta.join();
  EXPECT_EQ(a, PromptResponse::Abort);
  EXPECT_EQ(broker.pending_count(), 2u);

  broker.respond(2, PromptResponse::Continue);
  broker.respond(3, PromptResponse::BringChanges);
  tb.join();
  tc.join();
  EXPECT_EQ(b, PromptResponse::Continue);
  EXPECT_EQ(c, PromptResponse::BringChanges);
}

TEST(PromptBroker, TheSeventeenthQuestionWaitsForRoomEvenWhenCancelled) {
  Lines lines;
  auto [broker, rx] = PromptBroker::create(lines.sink());
  std::vector<vcs::OperationContext> contexts(17);
  // Sized up front and never grown, since the threads hold references to the elements.
  std::vector<PromptResponse> answers(17, PromptResponse::Continue);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 16; ++i) threads.push_back(ask(broker, contexts[i], answers[i]));
  // The queue must be full before the next ask, or the seventeenth could take a place meant for
  // one of these.
  spin_until([&] { return rx.size() == 16; });
  threads.push_back(ask(broker, contexts[16], answers[16]));
  // 17 pending against 16 queued shows that a request is entered as pending before it gets a place
  // in the queue.
  spin_until([&] { return broker.pending_count() == 17; });
  EXPECT_EQ(rx.size(), 16u);

  // Cancelled while still waiting for room: it stays in line until the queue has room.
  contexts[16].token.cancel();
  // The sixteen threads race for their ids, so the ids are collected as they come and not assumed.
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 17; ++i) {
    auto r = rx.recv();
    ASSERT_TRUE(r);
    ids.push_back(r->id);
  }
  // Joined before any answer is sent, so its Abort can come from nothing but the cancellation. Its
  // id is answered below too, without effect.
  threads[16].join();
  EXPECT_EQ(answers[16], PromptResponse::Abort);
  for (auto id : ids) broker.respond(id, PromptResponse::Continue);
  for (std::size_t i = 0; i < 16; ++i) threads[i].join();
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(answers[i], PromptResponse::Continue) << i;
  EXPECT_EQ(broker.pending_count(), 0u);
  // The one line belongs to the cancelled request; the sixteen answered ones write none.
  EXPECT_EQ(lines.take().size(), 1u);
}

}  // namespace
}  // namespace qm2::vcs
