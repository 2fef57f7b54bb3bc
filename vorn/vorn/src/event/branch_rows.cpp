#include "vorn/event/branch_rows.hpp"

#include "event/row_define.hpp"
#include "vorn/event/codec.hpp"

namespace vorn::event {

using namespace vorn::base;

VORN_ROW_DEFINE(VornAuthUrlEventData, field<&VornAuthUrlEventData::url, Kind::Text>("url"))

VORN_ROW_DEFINE(VornAuthUserInfoEventData, field<&VornAuthUserInfoEventData::id, Kind::Text>("id"),
                field<&VornAuthUserInfoEventData::name, Kind::Text>("name"))

using AuthUserTokenRecord = VornAuthUserTokenEventData;
VORN_ROW_DEFINE(VornAuthUserTokenEventData, field<&AuthUserTokenRecord::id, Kind::Text>("id"),
                field<&AuthUserTokenRecord::name, Kind::Text>("name"),
                field<&AuthUserTokenRecord::token, Kind::Text>("token"),
                field<&AuthUserTokenRecord::preferred_username, Kind::Text>("preferredUsername"),
                field<&AuthUserTokenRecord::flag_service_account, Kind::Bool>("flagServiceAccount"),
                field<&AuthUserTokenRecord::expires, Kind::U64>("expires"))

using AuthIdentityRecord = VornAuthIdentityEventData;
VORN_ROW_DEFINE(VornAuthIdentityEventData,
                field<&AuthIdentityRecord::auth_url, Kind::Text>("authUrl"),
                field<&AuthIdentityRecord::resource, Kind::Text>("resource"),
                field<&AuthIdentityRecord::user_id, Kind::Text>("userId"),
                field<&AuthIdentityRecord::authorized_domains, Kind::Text>("authorizedDomains"),
                field<&AuthIdentityRecord::expires, Kind::U64>("expires"),
                field<&AuthIdentityRecord::token, Kind::Text>("token"))

VORN_ROW_DEFINE(VornBranchPoint, field<&VornBranchPoint::branch, Kind::Id>("branch"),
                field<&VornBranchPoint::revision, Kind::Hash>("revision"))

VORN_ROW_DEFINE(VornBranchCreateEventData,
                field<&VornBranchCreateEventData::name, Kind::Text>("name"),
                field<&VornBranchCreateEventData::latest, Kind::Hash>("latest"),
                field<&VornBranchCreateEventData::is_commit, Kind::Bool>("isCommit"))

using BranchInstancesRecord = VornBranchMultipleInstanceEventData;
VORN_ROW_DEFINE(VornBranchMultipleInstanceEventData,
                field<&BranchInstancesRecord::branch, Kind::Id>("branch"),
                field<&BranchInstancesRecord::instance_ids, Kind::RecordList>("instanceIds"),
                field<&BranchInstancesRecord::instance_paths, Kind::TextList>("instancePaths"))

VORN_ROW_DEFINE(VornBranchArchiveEventData,
                field<&VornBranchArchiveEventData::name, Kind::Text>("name"))

VORN_ROW_DEFINE(VornBranchListBeginEventData,
                field<&VornBranchListBeginEventData::location, Kind::ValueSet>("location",
                                                                               Need::Required,
                                                                               &kBranchLocationSet))

using BranchListEntryRecord = VornBranchListEntryEventData;
VORN_ROW_DEFINE(VornBranchListEntryEventData,
                field<&BranchListEntryRecord::location, Kind::ValueSet>("location", Need::Required,
                                                                        &kBranchLocationSet),
                field<&BranchListEntryRecord::id, Kind::Id>("id"),
                field<&BranchListEntryRecord::name, Kind::Text>("name"),
                field<&BranchListEntryRecord::category, Kind::Text>("category"),
                field<&BranchListEntryRecord::latest, Kind::Hash>("latest"),
                field<&BranchListEntryRecord::stack, Kind::RecordList>("stack"),
                field<&BranchListEntryRecord::creator, Kind::Text>("creator"),
                field<&BranchListEntryRecord::created, Kind::U64>("created"),
                field<&BranchListEntryRecord::is_current, Kind::Bool>("isCurrent"),
                field<&BranchListEntryRecord::archived, Kind::Bool>("archived"))

VORN_ROW_DEFINE(VornBranchListEndEventData,
                field<&VornBranchListEndEventData::location, Kind::ValueSet>("location",
                                                                             Need::Required,
                                                                             &kBranchLocationSet),
                field<&VornBranchListEndEventData::count, Kind::U64>("count"))

using BranchInfoRecord = VornBranchInfoEventData;
VORN_ROW_DEFINE(VornBranchInfoEventData, field<&BranchInfoRecord::id, Kind::Id>("id"),
                field<&BranchInfoRecord::name, Kind::Text>("name"),
                field<&BranchInfoRecord::category, Kind::Text>("category"),
                field<&BranchInfoRecord::latest, Kind::Hash>("latest"),
                field<&BranchInfoRecord::latest_remote, Kind::Hash>("latestRemote"),
                field<&BranchInfoRecord::parent, Kind::Id>("parent"),
                field<&BranchInfoRecord::branch_point, Kind::Hash>("branchPoint"),
                field<&BranchInfoRecord::creator, Kind::Text>("creator"),
                field<&BranchInfoRecord::created, Kind::U64>("created"),
                field<&BranchInfoRecord::stack, Kind::RecordList>("stack"),
                field<&BranchInfoRecord::archived, Kind::Bool>("archived"))

VORN_ROW_DEFINE(VornBranchLatestListEntryEventData,
                field<&VornBranchLatestListEntryEventData::branch, Kind::Id>("branch"),
                field<&VornBranchLatestListEntryEventData::revision, Kind::Hash>("revision"))

VORN_ROW_DEFINE(VornBranchProtectEventData,
                field<&VornBranchProtectEventData::name, Kind::Text>("name"))

VORN_ROW_DEFINE(VornBranchUnprotectEventData,
                field<&VornBranchUnprotectEventData::name, Kind::Text>("name"))

using BranchSwitchDataRecord = VornBranchSwitchData;
VORN_ROW_DEFINE(VornBranchSwitchData, field<&BranchSwitchDataRecord::id, Kind::Id>("id"),
                field<&BranchSwitchDataRecord::name, Kind::Text>("name"),
                field<&BranchSwitchDataRecord::latest_local, Kind::Hash>("latestLocal"),
                field<&BranchSwitchDataRecord::latest_remote, Kind::Hash>("latestRemote"),
                field<&BranchSwitchDataRecord::revision, Kind::Hash>("revision"),
                field<&BranchSwitchDataRecord::location, Kind::ValueSet>("location", Need::Required,
                                                                         &kBranchLocationSet))

VORN_ROW_DEFINE(VornBranchResetEventData, field<&VornBranchResetEventData::id, Kind::Id>("id"),
                field<&VornBranchResetEventData::name, Kind::Text>("name"),
                field<&VornBranchResetEventData::revision, Kind::Hash>("revision"))

VORN_ROW_DEFINE(VornBranchSwitchBeginEventData,
                field<&VornBranchSwitchBeginEventData::branch, Kind::Record>("branch"))

VORN_ROW_DEFINE(VornBranchSwitchEndEventData,
                field<&VornBranchSwitchEndEventData::branch, Kind::Record>("branch"))

}  // namespace vorn::event
