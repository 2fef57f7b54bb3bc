/*
 * Checks revision_list_task against a stub client that counts requests and keeps the signature it
 * was last asked for. With the local flag set, the task gives no value and leaves the client
 * alone. With the flag off, the result has two layers: the outer one says that a remote answer
 * exists, the inner one holds the page or the transport error. The stub copies its page at the
 * moment of the request, so the page has to be set or cleared before each remote call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vorn-revision/revision_list_task.hpp"

namespace vorn::revision {
namespace {

namespace tr = vorn::transport;

// A revision service that answers revision lists only.
struct ListingService : tr::RevisionClient {
  std::atomic<int> asks{0};
  std::optional<tr::RevisionListPage> page;  // nothing: the call fails
  tr::RevisionSignature asked;
  // Every method except revision_list ends in this error, so a task that called the wrong one
  // would show up as a failure.
  template <class T>
  static tr::CallTask<T> fail() {
    return tr::CallTask<T>([](const auto&) -> std::expected<T, tr::TransportError> {
      return std::unexpected(tr::transport_error_internal("not used"));
    });
  }
  tr::CallTask<tr::RevisionSignature> branch_create(const tr::BranchCreateArgs&) override {
    return fail<tr::RevisionSignature>();
  }
  tr::CallTask<void> branch_delete(const tr::BranchKey&) override { return fail<void>(); }
  tr::CallTask<tr::RemoteBranchInfo> branch_get(std::optional<tr::BranchKey>,
                                                std::optional<std::string_view>) override {
    return fail<tr::RemoteBranchInfo>();
  }
  tr::CallTask<tr::BranchPushResult> branch_push(const tr::BranchKey&, const tr::RevisionSignature&,
                                                 bool, bool) override {
    return fail<tr::BranchPushResult>();
  }
  tr::CallTask<std::vector<tr::RemoteBranchListEntry>> branch_list() override {
    return fail<std::vector<tr::RemoteBranchListEntry>>();
  }
  tr::CallTask<tr::RevisionListPage> revision_list(const tr::RevisionListQuery& q) override {
    ++asks;
    // std::get throws when the query holds another alternative, so this also pins the request to
    // the by-signature form.
    asked = std::get<tr::BySignature>(q).signature;
    // The task captures this copy, so a later change to the page cannot alter an answer already
    // handed out.
    auto p = page;
    return tr::CallTask<tr::RevisionListPage>(
        [p](const auto&) -> std::expected<tr::RevisionListPage, tr::TransportError> {
          if (!p) return std::unexpected(tr::transport_error_disconnected());
          return *p;
        });
  }
  tr::CallTask<tr::MetadataHash> branch_metadata_get(const tr::BranchKey&) override {
    return fail<tr::MetadataHash>();
  }
  tr::CallTask<tr::MetadataSwap> branch_metadata_set(const tr::BranchKey&, const tr::MetadataHash&,
                                                     const tr::MetadataHash&) override {
    return fail<tr::MetadataSwap>();
  }
};

TEST(RevisionListTask, LocalSidesAskNothingRemoteSidesGetTheAnswerUnchanged) {
  tr::RevisionSignature sig;
  // One marked byte tells a forwarded signature from a default one when the stub's record is
  // compared below.
  sig.bytes[0] = 0xAB;
  auto service = std::make_shared<ListingService>();
  EXPECT_FALSE(revision_list_task(service, sig, true).has_value());
  EXPECT_FALSE(revision_list_task(nullptr, sig, true).has_value());  // no client needed
  EXPECT_EQ(service->asks.load(), 0);

  tr::RevisionListPage page;
  page.items.push_back({7, sig, {}, "s"});
  page.signature_backward.bytes[1] = 2;
  service->page = page;
  auto got = revision_list_task(service, sig, false);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, page);
  EXPECT_EQ(service->asked, sig);

  service->page.reset();
  auto failed = revision_list_task(service, sig, false);
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().to_string(), "Disconnected from server");
  EXPECT_EQ(service.use_count(), 1);  // the task released its reference
}

}  // namespace
}  // namespace vorn::revision
