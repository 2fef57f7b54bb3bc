#pragma once

// The event records of sign-in and of the branch operations (create, archive, protect,
// listings, branch information, the heads of branches, instances on a branch), in their
// interface forms. As in vorn_event_records.hpp: each carries its variant's tag and name,
// value sets are held as their positions, and the holder releases what a record owns with
// release_vorn_event_record.

#include "vorn-base/vorn_event_records.hpp"

namespace vorn::base {

struct VornAuthUrlEventData {
  static constexpr std::uint32_t kTag = 7;
  static constexpr std::string_view kName = "authUrl";
  VornText url;
  static constexpr auto kOwned = std::tuple{&VornAuthUrlEventData::url};
};

struct VornAuthUserInfoEventData {
  static constexpr std::uint32_t kTag = 8;
  static constexpr std::string_view kName = "authUserInfo";
  VornText id;
  VornText name;
  static constexpr auto kOwned =
      std::tuple{&VornAuthUserInfoEventData::id, &VornAuthUserInfoEventData::name};
};

// `token` third and `expires` last (the identity record orders them the other way).
struct VornAuthUserTokenEventData {
  static constexpr std::uint32_t kTag = 9;
  static constexpr std::string_view kName = "authUserToken";
  VornText id;
  VornText name;
  VornText token;
  VornText preferred_username;
  bool flag_service_account = false;
  std::uint64_t expires = 0;
  static constexpr auto kOwned = std::tuple{
      &VornAuthUserTokenEventData::id, &VornAuthUserTokenEventData::name,
      &VornAuthUserTokenEventData::token, &VornAuthUserTokenEventData::preferred_username};
};

struct VornAuthIdentityEventData {
  static constexpr std::uint32_t kTag = 10;
  static constexpr std::string_view kName = "authIdentity";
  VornText auth_url;
  VornText resource;
  VornText user_id;
  VornText authorized_domains;  // one text, not a list
  std::uint64_t expires = 0;
  VornText token;
  static constexpr auto kOwned =
      std::tuple{&VornAuthIdentityEventData::auth_url, &VornAuthIdentityEventData::resource,
                 &VornAuthIdentityEventData::user_id,
                 &VornAuthIdentityEventData::authorized_domains, &VornAuthIdentityEventData::token};
};

// One point of a branch's history: a branch and a revision on it (the `stack` of a branch).
struct VornBranchPoint {
  VornId16 branch{};
  VornHash32 revision{};
};
template <>
struct VornElementRelease<VornBranchPoint> : VornOwnsNothing {};

struct VornBranchCreateEventData {
  static constexpr std::uint32_t kTag = 11;
  static constexpr std::string_view kName = "branchCreate";
  VornText name;
  VornHash32 latest{};
  bool is_commit = false;
  static constexpr auto kOwned = std::tuple{&VornBranchCreateEventData::name};
};

struct VornBranchMultipleInstanceEventData {
  static constexpr std::uint32_t kTag = 12;
  static constexpr std::string_view kName = "branchMultipleInstance";
  VornId16 branch{};
  VornArray<VornInstanceId> instance_ids;
  VornArray<VornText> instance_paths;
  static constexpr auto kOwned = std::tuple{&VornBranchMultipleInstanceEventData::instance_ids,
                                            &VornBranchMultipleInstanceEventData::instance_paths};
};

struct VornBranchArchiveEventData {
  static constexpr std::uint32_t kTag = 13;
  static constexpr std::string_view kName = "branchArchive";
  VornText name;
  static constexpr auto kOwned = std::tuple{&VornBranchArchiveEventData::name};
};

struct VornBranchListBeginEventData {
  static constexpr std::uint32_t kTag = 14;
  static constexpr std::string_view kName = "branchListBegin";
  std::uint32_t location = 0;  // VornBranchLocation
  static constexpr auto kOwned = std::tuple{};
};

struct VornBranchListEntryEventData {
  static constexpr std::uint32_t kTag = 15;
  static constexpr std::string_view kName = "branchListEntry";
  std::uint32_t location = 0;  // VornBranchLocation
  VornId16 id{};
  VornText name;
  VornText category;
  VornHash32 latest{};
  VornArray<VornBranchPoint> stack;
  VornText creator;
  std::uint64_t created = 0;  // milliseconds
  bool is_current = false;
  bool archived = false;
  static constexpr auto kOwned =
      std::tuple{&VornBranchListEntryEventData::name, &VornBranchListEntryEventData::category,
                 &VornBranchListEntryEventData::stack, &VornBranchListEntryEventData::creator};
};

struct VornBranchListEndEventData {
  static constexpr std::uint32_t kTag = 16;
  static constexpr std::string_view kName = "branchListEnd";
  std::uint32_t location = 0;  // VornBranchLocation
  std::uint64_t count = 0;
  static constexpr auto kOwned = std::tuple{};
};

// `creator`, `created` before `stack` here; after it in a list entry.
struct VornBranchInfoEventData {
  static constexpr std::uint32_t kTag = 19;
  static constexpr std::string_view kName = "branchInfo";
  VornId16 id{};
  VornText name;
  VornText category;
  VornHash32 latest{};
  VornHash32 latest_remote{};
  VornId16 parent{};
  VornHash32 branch_point{};
  VornText creator;
  std::uint64_t created = 0;  // milliseconds
  VornArray<VornBranchPoint> stack;
  bool archived = false;
  static constexpr auto kOwned =
      std::tuple{&VornBranchInfoEventData::name, &VornBranchInfoEventData::category,
                 &VornBranchInfoEventData::creator, &VornBranchInfoEventData::stack};
};

struct VornBranchLatestListEntryEventData {
  static constexpr std::uint32_t kTag = 28;
  static constexpr std::string_view kName = "branchLatestListEntry";
  VornId16 branch{};
  VornHash32 revision{};
  static constexpr auto kOwned = std::tuple{};
};

struct VornBranchProtectEventData {
  static constexpr std::uint32_t kTag = 64;
  static constexpr std::string_view kName = "branchProtect";
  VornText name;
  static constexpr auto kOwned = std::tuple{&VornBranchProtectEventData::name};
};

struct VornBranchUnprotectEventData {
  static constexpr std::uint32_t kTag = 79;
  static constexpr std::string_view kName = "branchUnprotect";
  VornText name;
  static constexpr auto kOwned = std::tuple{&VornBranchUnprotectEventData::name};
};

// The branch a switch goes to and the revision it takes (`location`: which latest it took).
struct VornBranchSwitchData {
  VornId16 id{};
  VornText name;
  VornHash32 latest_local{};
  VornHash32 latest_remote{};
  VornHash32 revision{};
  std::uint32_t location = 0;  // VornBranchLocation
};

// The switch data owns its name: copied and released with its carrier (declared in
// vorn_event_records.hpp, before the copy and release templates that call them).
namespace detail {
inline VornBranchSwitchData copy_owned(const VornBranchSwitchData& data) {
  VornBranchSwitchData copy = data;
  copy.name = vorn_text_copy(data.name);
  return copy;
}
inline void release_owned(VornBranchSwitchData& data) noexcept { vorn_text_release(data.name); }
}  // namespace detail

struct VornBranchResetEventData {
  static constexpr std::uint32_t kTag = 76;
  static constexpr std::string_view kName = "branchReset";
  VornId16 id{};
  VornText name;
  VornHash32 revision{};
  static constexpr auto kOwned = std::tuple{&VornBranchResetEventData::name};
};

struct VornBranchSwitchBeginEventData {
  static constexpr std::uint32_t kTag = 77;
  static constexpr std::string_view kName = "branchSwitchBegin";
  VornBranchSwitchData branch{};
  static constexpr auto kOwned = std::tuple{&VornBranchSwitchBeginEventData::branch};
};

struct VornBranchSwitchEndEventData {
  static constexpr std::uint32_t kTag = 78;
  static constexpr std::string_view kName = "branchSwitchEnd";
  VornBranchSwitchData branch{};
  static constexpr auto kOwned = std::tuple{&VornBranchSwitchEndEventData::branch};
};

}  // namespace vorn::base
