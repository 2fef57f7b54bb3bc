// The request messages the clients send, encoded by the generated classes, byte for byte.
#include <gtest/gtest.h>

#include "hvc/lock/lock.pb.h"
#include "hvc/rpc/admin.pb.h"
#include "support.hpp"
#include "vask_hvc/hvc_auth_api.pb.h"
#include "vorn/environment/v1/environment.pb.h"
#include "vorn/repository/v1/repository.pb.h"
#include "vorn/revision/v1/revision.pb.h"
#include "vorn/storage/v1/storage.pb.h"

using vorn::transport::test::bytes_of;
using vorn::transport::test::range_bytes;

namespace {

std::string framed(const google::protobuf::MessageLite& m) {
  std::string body = m.SerializeAsString();
  std::string out(5, '\0');
  auto n = static_cast<std::uint32_t>(body.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  return out + body;
}

hvc::lock::Resource resource(std::string description) {
  hvc::lock::Resource r;
  r.set_branch(range_bytes(1, 16));
  r.set_hash(range_bytes(40, 32));
  r.set_description(std::move(description));
  return r;
}

}  // namespace

TEST(RequestEncoding, EmptyRequestsFrameAsFiveZeroBytes) {
  const std::string five(5, '\0');
  EXPECT_EQ(framed(vorn::environment::v1::EnvironmentGetRequest()), five);
  EXPECT_EQ(framed(vorn::repository::v1::RepositoryListRequest()), five);
  EXPECT_EQ(framed(vorn::revision::v1::BranchListRequest()), five);
  EXPECT_EQ(framed(hvc::lock::LockRequest()), five);
  EXPECT_EQ(framed(hvc::lock::UnlockRequest()), five);
  EXPECT_EQ(framed(hvc::lock::StatusRequest()), five);
}

TEST(RequestEncoding, ResourcesAndOwners) {
  hvc::lock::LockRequest lock;
  *lock.add_resources() = resource("");
  hvc::lock::AdminLockRequest admin;
  *admin.add_resources() = resource("");
  admin.set_owner("");
  // An empty owner is left out, so AdminLock carries the Lock bytes.
  EXPECT_EQ(admin.SerializeAsString(), lock.SerializeAsString());
  // Resource: 0A 30 | 0A 10 branch | 12 20 hash; an empty description has no field 3.
  EXPECT_EQ(lock.SerializeAsString(), bytes_of({0x0A, 0x34, 0x0A, 0x10}) + range_bytes(1, 16) +
                                          bytes_of({0x12, 0x20}) + range_bytes(40, 32));
  hvc::lock::AdminLockRequest only_owner;
  only_owner.set_owner("me");
  EXPECT_EQ(only_owner.SerializeAsString(), bytes_of({0x12, 0x02, 'm', 'e'}));
}

TEST(RequestEncoding, Table) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  vorn::repository::v1::RepositoryDeleteRequest del;
  del.set_id(range_bytes(0, 16));
  vorn::storage::v1::MutableLoadRequest load2;
  load2.set_key(range_bytes(0, 32));
  load2.set_key_type(vorn::storage::v1::branchId);
  vorn::storage::v1::MutableLoadRequest load0;
  load0.set_key(range_bytes(0, 32));
  hvc::lock::QueryRequest query_owner;
  query_owner.set_owner("");
  hvc::rpc::ObliterateRequest obliterate;
  obliterate.mutable_address()->set_hash(range_bytes(0, 32));
  obliterate.mutable_address()->set_context(range_bytes(100, 16));
  vorn::revision::v1::BranchPushRequest push;
  push.set_branch_id(range_bytes(0, 16));
  push.set_revision_signature(range_bytes(0, 32));
  push.set_fast_forward_merge(true);
  vorn::revision::v1::RevisionListRequest list;
  list.mutable_branch_revision()->set_branch_id(range_bytes(0, 16));
  vorn::repository::v1::RepositoryGetRequest get_name;
  get_name.set_name("");
  vorn::repository::v1::RepositoryCreateRequest create;
  create.set_id(range_bytes(0, 16));
  create.set_name("n");
  create.set_creator("");
  vorn::revision::v1::BranchCreateRequest branch;
  branch.set_id(range_bytes(0, 16));
  branch.set_creator("");

  Case cases[] = {
      {"RepositoryDelete", framed(del),
       bytes_of({0, 0, 0, 0, 0x12, 0x0A, 0x10}) + range_bytes(0, 16)},
      {"MutableLoad type 2", framed(load2),
       bytes_of({0, 0, 0, 0, 0x24, 0x0A, 0x20}) + range_bytes(0, 32) + bytes_of({0x10, 0x02})},
      {"MutableLoad untyped", load0.SerializeAsString(),
       bytes_of({0x0A, 0x20}) + range_bytes(0, 32)},
      {"Query empty owner", framed(query_owner), bytes_of({0, 0, 0, 0, 2, 0x12, 0x00})},
      {"Query nothing", hvc::lock::QueryRequest().SerializeAsString(), ""},
      {"Obliterate", obliterate.SerializeAsString(),
       bytes_of({0x0A, 0x34, 0x0A, 0x20}) + range_bytes(0, 32) + bytes_of({0x12, 0x10}) +
           range_bytes(100, 16)},
      {"BranchPush", push.SerializeAsString(),
       bytes_of({0x0A, 0x10}) + range_bytes(0, 16) + bytes_of({0x12, 0x20}) + range_bytes(0, 32) +
           bytes_of({0x20, 0x01})},
      {"RevisionList number 0", list.SerializeAsString(),
       bytes_of({0x0A, 0x12, 0x0A, 0x10}) + range_bytes(0, 16)},
      {"RepositoryGet empty name", framed(get_name), bytes_of({0, 0, 0, 0, 2, 0x12, 0x00})},
      {"RepositoryCreate empty creator", create.SerializeAsString(),
       bytes_of({0x0A, 0x10}) + range_bytes(0, 16) + bytes_of({0x12, 0x01, 'n', 0x32, 0x00})},
      {"BranchCreate", branch.SerializeAsString(),
       bytes_of({0x0A, 0x10}) + range_bytes(0, 16) + bytes_of({0x1A, 0x00})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(obliterate.SerializeAsString().size(), 54u);
  EXPECT_EQ(branch.SerializeAsString().size(), 20u);
}

TEST(RequestEncoding, StorageAndLoginMessages) {
  vorn::common::v1::Address address;
  address.set_hash(range_bytes(0, 32));
  address.set_context(range_bytes(0x20, 16));
  EXPECT_EQ(address.SerializeAsString(), bytes_of({0x0A, 0x20}) + range_bytes(0, 32) +
                                             bytes_of({0x12, 0x10}) + range_bytes(0x20, 16));
  vorn::storage::v1::Fragment fragment;
  EXPECT_EQ(fragment.SerializeAsString(), "");
  fragment.set_size_payload(5);
  fragment.set_size_content(5);
  EXPECT_EQ(fragment.SerializeAsString(), bytes_of({0x10, 0x05, 0x18, 0x05}));
  vorn::storage::v1::GetResolvedRequest resolved;
  resolved.set_request_id(1);
  resolved.set_resolve_argument(7);
  EXPECT_EQ(resolved.SerializeAsString(), bytes_of({0x08, 0x01, 0x18, 0x07}));
  vask_hvc::GetUserInfoRequest users;
  users.add_user_ids("");
  users.add_user_ids("u");
  EXPECT_EQ(users.SerializeAsString(), bytes_of({0x12, 0x00, 0x12, 0x01, 'u'}));
}
