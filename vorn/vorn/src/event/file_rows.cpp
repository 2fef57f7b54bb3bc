/*
 * Gives file, dependency, stage, reset, unstage, clone and commit events their field order,
 * encoding kinds and outside names. Long operations are spread over several records: the begin
 * rows for stage and reset carry a plain path count, while their progress and end rows embed a
 * nested record under "count". Dependency listings nest one level deeper, with file and file-end
 * rows between the list's begin and end rows. The stage and unstage families are completed by rows
 * in file_repository_rows.cpp, which also holds the begin row for lock status, so a change to a
 * family may touch both places.
 */
#include "vorn/event/file_rows.hpp"

#include "event/row_define.hpp"
#include "vorn/event/codec.hpp"

namespace vorn::event {

using namespace vorn::base;

// The order is not grouped by meaning, so take care when inserting a field. The hash is third and
// the size eleventh, yet their local counterparts run the other way, with localSize twelfth and
// localHash thirteenth. Context and hash are two separate fields, context first, whereas the
// history, obliterate and dump rows carry a single Kind::Address. In rows with an action, such as
// the diff row below, Need::Required is spelled out because the pointer to the value set is the
// argument after it; fields without a set can omit both.
VORN_ROW_DEFINE(VornFileInfoEventData, field<&VornFileInfoEventData::path, Kind::Text>("path"),
                field<&VornFileInfoEventData::context, Kind::Id>("context"),
                field<&VornFileInfoEventData::hash, Kind::Hash>("hash"),
                field<&VornFileInfoEventData::is_file, Kind::Bool>("isFile"),
                field<&VornFileInfoEventData::is_dir, Kind::Bool>("isDir"),
                field<&VornFileInfoEventData::flag_modified, Kind::Bool>("flagModified"),
                field<&VornFileInfoEventData::flag_deleted, Kind::Bool>("flagDeleted"),
                field<&VornFileInfoEventData::flag_added, Kind::Bool>("flagAdded"),
                field<&VornFileInfoEventData::flag_conflict, Kind::Bool>("flagConflict"),
                field<&VornFileInfoEventData::mode, Kind::U16>("mode"),
                field<&VornFileInfoEventData::size, Kind::U64>("size"),
                field<&VornFileInfoEventData::local_size, Kind::U64>("localSize"),
                field<&VornFileInfoEventData::local_hash, Kind::Hash>("localHash"),
                field<&VornFileInfoEventData::filter_size, Kind::U64>("filterSize"))

VORN_ROW_DEFINE(VornFileDiffEventData, field<&VornFileDiffEventData::path, Kind::Text>("path"),
                field<&VornFileDiffEventData::patch, Kind::Text>("patch"),
                field<&VornFileDiffEventData::action, Kind::ValueSet>("action", Need::Required,
                                                                      &kFileActionSet))

VORN_ROW_DEFINE(VornFileHashEventData, field<&VornFileHashEventData::path, Kind::Text>("path"),
                field<&VornFileHashEventData::size, Kind::U64>("size"),
                field<&VornFileHashEventData::hash, Kind::Hash>("hash"))

VORN_ROW_DEFINE(VornFileHistoryEventData,
                field<&VornFileHistoryEventData::path, Kind::Text>("path"),
                field<&VornFileHistoryEventData::repository, Kind::Id>("repository"),
                field<&VornFileHistoryEventData::revision, Kind::Hash>("revision"),
                field<&VornFileHistoryEventData::revision_number, Kind::U64>("revisionNumber"),
                field<&VornFileHistoryEventData::parent, Kind::ParentPair>("parent"),
                field<&VornFileHistoryEventData::address, Kind::Address>("address"),
                field<&VornFileHistoryEventData::size, Kind::U64>("size"),
                field<&VornFileHistoryEventData::action, Kind::ValueSet>("action", Need::Required,
                                                                         &kFileActionSet))

VORN_ROW_DEFINE(VornFileWriteEventData, field<&VornFileWriteEventData::path, Kind::Text>("path"))

VORN_ROW_DEFINE(VornFileObliterateEventData,
                field<&VornFileObliterateEventData::address, Kind::Address>("address"),
                field<&VornFileObliterateEventData::num_fragments, Kind::Usize>("numFragments"),
                field<&VornFileObliterateEventData::num_payloads, Kind::Usize>("numPayloads"))

VORN_ROW_DEFINE(VornFileDumpEventData,
                field<&VornFileDumpEventData::address, Kind::Address>("address"),
                field<&VornFileDumpEventData::flags, Kind::U32>("flags"),
                field<&VornFileDumpEventData::size_payload, Kind::U32>("sizePayload"),
                field<&VornFileDumpEventData::size_content, Kind::U64>("sizeContent"),
                field<&VornFileDumpEventData::match_made, Kind::U8>("matchMade"))

VORN_ROW_DEFINE(
    VornFileDependencyAddBeginEventData,
    field<&VornFileDependencyAddBeginEventData::path_count, Kind::U64>("pathCount"),
    field<&VornFileDependencyAddBeginEventData::dependency_count, Kind::U64>("dependencyCount"))

VORN_ROW_DEFINE(VornFileDependencyAddEntryEventData,
                field<&VornFileDependencyAddEntryEventData::path, Kind::Text>("path"),
                field<&VornFileDependencyAddEntryEventData::dependency, Kind::Text>("dependency"),
                field<&VornFileDependencyAddEntryEventData::tags, Kind::TextList>("tags"))

VORN_ROW_DEFINE(VornFileDependencyAddEndEventData,
                field<&VornFileDependencyAddEndEventData::added_count, Kind::U64>("addedCount"))

VORN_ROW_DEFINE(
    VornFileDependencyRemoveBeginEventData,
    field<&VornFileDependencyRemoveBeginEventData::path_count, Kind::U64>("pathCount"),
    field<&VornFileDependencyRemoveBeginEventData::dependency_count, Kind::U64>("dependencyCount"))

VORN_ROW_DEFINE(
    VornFileDependencyRemoveEntryEventData,
    field<&VornFileDependencyRemoveEntryEventData::path, Kind::Text>("path"),
    field<&VornFileDependencyRemoveEntryEventData::dependency, Kind::Text>("dependency"),
    field<&VornFileDependencyRemoveEntryEventData::tags, Kind::TextList>("tags"))

VORN_ROW_DEFINE(
    VornFileDependencyRemoveEndEventData,
    field<&VornFileDependencyRemoveEndEventData::removed_count, Kind::U64>("removedCount"))

VORN_ROW_DEFINE(VornFileDependencyListBeginEventData,
                field<&VornFileDependencyListBeginEventData::file_count, Kind::U64>("fileCount"))

VORN_ROW_DEFINE(VornFileDependencyListFileEventData,
                field<&VornFileDependencyListFileEventData::path, Kind::Text>("path"),
                field<&VornFileDependencyListFileEventData::entry_count, Kind::U64>("entryCount"))

VORN_ROW_DEFINE(VornFileDependencyListEntryEventData,
                field<&VornFileDependencyListEntryEventData::path, Kind::Text>("path"),
                field<&VornFileDependencyListEntryEventData::tags, Kind::TextList>("tags"),
                field<&VornFileDependencyListEntryEventData::depth, Kind::U32>("depth"))

VORN_ROW_DEFINE(VornFileDependencyListFileEndEventData,
                field<&VornFileDependencyListFileEndEventData::path, Kind::Text>("path"))

VORN_ROW_DEFINE(
    VornFileDependencyListEndEventData,
    field<&VornFileDependencyListEndEventData::total_entry_count, Kind::U64>("totalEntryCount"))

VORN_ROW_DEFINE(VornFileResetBeginEventData,
                field<&VornFileResetBeginEventData::path_count, Kind::Usize>("pathCount"))

VORN_ROW_DEFINE(VornFileResetProgressEventData,
                field<&VornFileResetProgressEventData::count, Kind::Record>("count"))

VORN_ROW_DEFINE(VornFileResetEndEventData,
                field<&VornFileResetEndEventData::count, Kind::Record>("count"))

// Unlike the stage record, the source path comes last.
VORN_ROW_DEFINE(VornFileResetFileEventData,
                field<&VornFileResetFileEventData::path, Kind::Text>("path"),
                field<&VornFileResetFileEventData::action, Kind::ValueSet>("action", Need::Required,
                                                                           &kFileActionSet),
                field<&VornFileResetFileEventData::from_path, Kind::Text>("fromPath"))

VORN_ROW_DEFINE(VornFilterExcludeEventData,
                field<&VornFilterExcludeEventData::reason, Kind::U8>("reason"),
                field<&VornFilterExcludeEventData::path, Kind::Text>("path"))

VORN_ROW_DEFINE(VornFileStageBeginEventData,
                field<&VornFileStageBeginEventData::path_count, Kind::Usize>("pathCount"))

VORN_ROW_DEFINE(VornFileStageProgressEventData,
                field<&VornFileStageProgressEventData::count, Kind::Record>("count"))

VORN_ROW_DEFINE(VornFileStageEndEventData,
                field<&VornFileStageEndEventData::count, Kind::Record>("count"))

// The source path comes first: the sequence form is source path, path, action.
VORN_ROW_DEFINE(VornFileStageFileEventData,
                field<&VornFileStageFileEventData::from_path, Kind::Text>("fromPath"),
                field<&VornFileStageFileEventData::path, Kind::Text>("path"),
                field<&VornFileStageFileEventData::action, Kind::ValueSet>("action", Need::Required,
                                                                           &kFileActionSet))

VORN_ROW_DEFINE(VornFileUnstageFileEventData,
                field<&VornFileUnstageFileEventData::path, Kind::Text>("path"),
                field<&VornFileUnstageFileEventData::action, Kind::ValueSet>("action",
                                                                             Need::Required,
                                                                             &kFileActionSet))

VORN_ROW_DEFINE(VornFragmentWriteEventData,
                field<&VornFragmentWriteEventData::fragment, Kind::Record>("fragment"),
                field<&VornFragmentWriteEventData::deduplicated, Kind::U8>("deduplicated"))

VORN_ROW_DEFINE(VornFileUnstageProgressEventData,
                field<&VornFileUnstageProgressEventData::count, Kind::Record>("count"))

VORN_ROW_DEFINE(VornFileUnstageEndEventData,
                field<&VornFileUnstageEndEventData::count, Kind::Record>("count"))

VORN_ROW_DEFINE(VornRepositoryCloneProgressEventData,
                field<&VornRepositoryCloneProgressEventData::count, Kind::Record>("count"))

using CloneBegin = VornRepositoryCloneBeginEventData;
// CloneBegin is only a shorter spelling of the same struct for the member pointers; the macro
// itself is still given the full type name. The branch is Text in both the begin and end rows,
// unlike the commit revision row, where a field with the same name is an Id. The two clone rows
// also differ in shape: begin is repository, branch, revision, path, while end is branch,
// revision, count. A positional reader therefore finds the branch second in one and first in the
// other, and cannot share indexes between them.
VORN_ROW_DEFINE(VornRepositoryCloneBeginEventData,
                field<&CloneBegin::repository, Kind::Id>("repository"),
                field<&CloneBegin::branch, Kind::Text>("branch"),
                field<&CloneBegin::revision, Kind::Hash>("revision"),
                field<&CloneBegin::path, Kind::Text>("path"))

VORN_ROW_DEFINE(VornRepositoryCloneEndEventData,
                field<&VornRepositoryCloneEndEventData::branch, Kind::Text>("branch"),
                field<&VornRepositoryCloneEndEventData::revision, Kind::Hash>("revision"),
                field<&VornRepositoryCloneEndEventData::count, Kind::Record>("count"))

VORN_ROW_DEFINE(VornRevisionCommitBeginEventData,
                field<&VornRevisionCommitBeginEventData::unused, Kind::U32>("unused"))

VORN_ROW_DEFINE(VornRevisionCommitProgressEventData,
                field<&VornRevisionCommitProgressEventData::count, Kind::Record>("count"))

VORN_ROW_DEFINE(VornRevisionCommitEndEventData,
                field<&VornRevisionCommitEndEventData::count, Kind::Record>("count"))

using CommitRevision = VornRevisionCommitRevisionEventData;
// A commit's parents are two separate Hash fields, parent and then parentOther. The file history,
// revision info and revision history entry rows instead use one Kind::ParentPair field, also named
// "parent". The same name thus stands for a single hash here and for a pair there, so decoding
// code cannot be shared by name alone. Merging the two fields into a pair to match those rows
// would drop "parentOther" and shorten the record from six fields to five, which changes what
// consumers receive.
VORN_ROW_DEFINE(VornRevisionCommitRevisionEventData,
                field<&CommitRevision::repository, Kind::Id>("repository"),
                field<&CommitRevision::branch, Kind::Id>("branch"),
                field<&CommitRevision::revision, Kind::Hash>("revision"),
                field<&CommitRevision::revision_number, Kind::U64>("revisionNumber"),
                field<&CommitRevision::parent, Kind::Hash>("parent"),
                field<&CommitRevision::parent_other, Kind::Hash>("parentOther"))

VORN_ROW_DEFINE(VornLockFileStatusEventData,
                field<&VornLockFileStatusEventData::path, Kind::Text>("path"),
                field<&VornLockFileStatusEventData::owner, Kind::Text>("owner"),
                field<&VornLockFileStatusEventData::locked_at, Kind::U64>("lockedAt"))

}  // namespace vorn::event
