/*
 * Writes timeline items to a snapshot sink and reads them back from a snapshot reader. No call
 * passes a field name, so write_record and read_timeline_item agree through order alone: a field
 * added, dropped or moved on one side needs the same change on the other. Lists travel as a count
 * followed by their elements, and the vector functions wrap the single-item ones in the same way.
 */
#include "qm2-vcs/timeline_codec.hpp"

namespace qm2::vcs {

namespace {

using Error = RecordDecodeError;
using Result = std::expected<void, std::string>;

}  // namespace

Result write_record(SnapshotSink& s, const TimelineItem& item) {
  const CommitInfo& c = item.commit;
  QM_SNAPSHOT_TRY(s.text(c.id));
  QM_SNAPSHOT_TRY(s.text(c.message));
  QM_SNAPSHOT_TRY(s.text(c.author));
  QM_SNAPSHOT_TRY(s.text(c.author_email));
  // The sink is given unsigned values, so a signed time is cast and wraps modulo 2^64: -1 goes out
  // as 2^64 - 1, and the reader's cast back to int64 gives -1 again.
  s.u64(static_cast<std::uint64_t>(c.author_timestamp));
  QM_SNAPSHOT_TRY(s.text(c.committer));
  QM_SNAPSHOT_TRY(s.text(c.committer_email));
  s.u64(static_cast<std::uint64_t>(c.committer_timestamp));
  s.u64(c.parents.size());
  for (const auto& p : c.parents) QM_SNAPSHOT_TRY(s.text(p));
  QM_SNAPSHOT_TRY(s.opt_text(c.author_id));
  QM_SNAPSHOT_TRY(s.opt_text(c.branch));
  s.boolean(item.is_local_only);
  s.boolean(item.is_remote_only);
  s.boolean(item.is_server_merge);
  s.u64(item.tags.size());
  for (const auto& t : item.tags) {
    QM_SNAPSHOT_TRY(s.text(t.name));
    QM_SNAPSHOT_TRY(s.text(t.oid));
    s.boolean(t.is_annotated);
    QM_SNAPSHOT_TRY(s.opt_text(t.annotation));
    QM_SNAPSHOT_TRY(s.opt_text(t.tagger));
    QM_SNAPSHOT_TRY(s.opt_text(t.tagger_email));
    // The presence flag goes first and the value follows only when it is true, which tells the
    // reader whether there is a u64 to take.
    s.boolean(t.timestamp.has_value());
    if (t.timestamp) s.u64(static_cast<std::uint64_t>(*t.timestamp));
  }
  return {};
}

Result write_record(SnapshotSink& s, const std::vector<TimelineItem>& items) {
  s.u64(items.size());
  for (const auto& i : items) QM_SNAPSHOT_TRY(write_record(s, i));
  return {};
}

std::expected<TimelineItem, Error> read_timeline_item(SnapshotReader& r) {
  TimelineItem item;
  CommitInfo& c = item.commit;
  // The order of this list is the order in which the texts were written. All four are strings, so
  // a swap would compile and put values into the wrong fields.
  for (std::string* t : {&c.id, &c.message, &c.author, &c.author_email}) {
    QM_SNAPSHOT_READ(v, r.text());
    *t = std::move(v);
  }
  {
    // The read macro declares the name it is given, so the braces let v be used again below.
    QM_SNAPSHOT_READ(v, r.u64());
    c.author_timestamp = static_cast<std::int64_t>(v);
  }
  for (std::string* t : {&c.committer, &c.committer_email}) {
    QM_SNAPSHOT_READ(v, r.text());
    *t = std::move(v);
  }
  {
    QM_SNAPSHOT_READ(v, r.u64());
    c.committer_timestamp = static_cast<std::int64_t>(v);
  }
  {
    QM_SNAPSHOT_READ(n, r.count());
    // This prepares capacity only; the length comes from the loop, which adds one string per read.
    c.parents.reserve(SnapshotReader::reserve_for(n, sizeof(std::string)));
    for (std::uint64_t i = 0; i < n; ++i) {
      QM_SNAPSHOT_READ(p, r.text());
      c.parents.push_back(std::move(p));
    }
  }
  for (auto* o : {&c.author_id, &c.branch}) {
    QM_SNAPSHOT_READ(v, r.opt_text());
    *o = std::move(v);
  }
  for (bool* f : {&item.is_local_only, &item.is_remote_only, &item.is_server_merge}) {
    QM_SNAPSHOT_READ(v, r.boolean());
    *f = v;
  }
  QM_SNAPSHOT_READ(n, r.count());
  item.tags.reserve(SnapshotReader::reserve_for(n, sizeof(TagInfo)));
  for (std::uint64_t i = 0; i < n; ++i) {
    TagInfo t;
    {
      QM_SNAPSHOT_READ(v, r.text());
      t.name = std::move(v);
    }
    {
      QM_SNAPSHOT_READ(v, r.text());
      t.oid = std::move(v);
    }
    {
      QM_SNAPSHOT_READ(v, r.boolean());
      t.is_annotated = v;
    }
    for (auto* o : {&t.annotation, &t.tagger, &t.tagger_email}) {
      QM_SNAPSHOT_READ(v, r.opt_text());
      *o = std::move(v);
    }
    QM_SNAPSHOT_READ(present, r.tag());
    if (present) {
      QM_SNAPSHOT_READ(v, r.u64());
      t.timestamp = static_cast<std::int64_t>(v);
    }
    item.tags.push_back(std::move(t));
  }
  return item;
}

// Counterpart of the vector overload of write_record: a count, then that many items. A count of
// zero gives an empty vector.
std::expected<std::vector<TimelineItem>, Error> read_timeline_items(SnapshotReader& r) {
  QM_SNAPSHOT_READ(n, r.count());
  std::vector<TimelineItem> out;
  out.reserve(SnapshotReader::reserve_for(n, sizeof(TimelineItem)));
  for (std::uint64_t i = 0; i < n; ++i) {
    QM_SNAPSHOT_READ(item, read_timeline_item(r));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace qm2::vcs
