#pragma once

#include <expected>
#include <string>
#include <vector>

#include "qm2-vcs/result_records.hpp"
#include "qm2-vcs/snapshot_codec.hpp"

namespace qm2::vcs {

// The snapshot form of a history or timeline entry, the fifteen fields of the commit record:
// id, message, author, author_email, author_timestamp (u64), committer, committer_email,
// committer_timestamp (u64), parents, author_id, branch, the three lane flags, then the tags
// (name, oid, is_annotated, annotation, tagger, tagger_email, timestamp as optional u64).
std::expected<void, std::string> write_record(SnapshotSink& sink, const TimelineItem& item);
std::expected<TimelineItem, RecordDecodeError> read_timeline_item(SnapshotReader& r);
// A list of entries: a u64 count, then each.
std::expected<void, std::string> write_record(SnapshotSink& sink,
                                              const std::vector<TimelineItem>& items);
std::expected<std::vector<TimelineItem>, RecordDecodeError> read_timeline_items(SnapshotReader& r);

}  // namespace qm2::vcs
