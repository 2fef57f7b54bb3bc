/*
 * Checks that copying an event gives each owned field a block of its own and leaves the fixed-size
 * fields unchanged. Every record type lists its owned fields as member pointers in kOwned, and the
 * generic tests walk that list: fill each field, copy the event, compare field by field, release
 * both. Since that walk cannot notice a field missing from the list, a separate test compares the
 * list with hand-written counts. The last tests cover plain fields and the metadata value, whose
 * copy depends on its kind.
 */
#include "vorn-base/vorn_event_records.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::base {
namespace {

using namespace std::string_view_literals;

// What a test puts into an owned field, and checks in its copy.
struct Fill {
  std::string_view text;               // every text field
  std::vector<std::string_view> list;  // every text list (none: the empty list)
  std::size_t matches = 0;             // fixed-size records in a record list
};

// The fill overloads are chosen by the type of the owned field, and each has an expect_copied
// partner that checks the same values. A new kind of owned field needs both. They overwrite the
// field without releasing it, so the record must be freshly created.
void fill(VornText& text, const Fill& f) { text = vorn_text_from(f.text); }
void fill(VornArray<VornText>& list, const Fill& f) {
  // An empty list in the Fill creates an array of 0, which is null with count 0.
  list = VornArray<VornText>::create(f.list.size());
  for (std::size_t i = 0; i < f.list.size(); ++i) list.data[i] = vorn_text_from(f.list[i]);
}
void fill(VornArray<VornRepositoryVerifyFragmentMatchEventData>& list, const Fill& f) {
  list = VornArray<VornRepositoryVerifyFragmentMatchEventData>::create(f.matches);
  for (std::size_t i = 0; i < f.matches; ++i) {
    // Values depend on the index (7, 8, 9 for three records), so a copy with mixed-up elements is
    // caught.
    list.data[i].slot = static_cast<std::uint32_t>(i + 7);
    list.data[i].address_hash.fill(static_cast<std::uint8_t>(0xA0 + i));
    list.data[i].last_access = 1'700'000'000'000 + i;
  }
}
void fill(VornArray<std::uint8_t>& list, const Fill& f) {
  list = VornArray<std::uint8_t>::create(f.matches);
  for (std::size_t i = 0; i < f.matches; ++i) list.data[i] = static_cast<std::uint8_t>(i + 1);
}
// Uses the text kind, so the value owns a block like the other owned fields.
void fill(VornMetadataValue& value, const Fill& f) {
  value.kind = VornMetadataKind::String;
  value.string = vorn_text_from(f.text);
}

void expect_copied(const VornText& original, const VornText& copy, const Fill& f) {
  // Even an empty text must copy to a real block, because its NUL has to be stored somewhere.
  ASSERT_NE(copy.data, nullptr);
  EXPECT_NE(copy.data, original.data);
  EXPECT_EQ(copy.len, f.text.size());
  EXPECT_EQ(std::string_view(copy.data, copy.len), f.text);
  EXPECT_EQ(copy.data[copy.len], '\0');  // the NUL the length does not count
}
void expect_copied(const VornArray<VornText>& original, const VornArray<VornText>& copy,
                   const Fill& f) {
  // Handled first because both pointers are null here, and the check for different addresses would
  // fail on them.
  if (f.list.empty()) {
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(copy.count, 0u);
    return;
  }
  ASSERT_EQ(copy.count, f.list.size());
  EXPECT_NE(copy.data, original.data);
  for (std::size_t i = 0; i < f.list.size(); ++i) {
    EXPECT_NE(copy.data[i].data, original.data[i].data) << i;
    EXPECT_EQ(copy.data[i].view(), f.list[i]) << i;
    ASSERT_NE(copy.data[i].data, nullptr) << i;
    EXPECT_EQ(copy.data[i].data[copy.data[i].len], '\0') << i;
  }
}
void expect_copied(const VornArray<VornRepositoryVerifyFragmentMatchEventData>& original,
                   const VornArray<VornRepositoryVerifyFragmentMatchEventData>& copy,
                   const Fill& f) {
  ASSERT_EQ(copy.count, f.matches);
  if (f.matches == 0) {
    EXPECT_EQ(copy.data, nullptr);
    return;
  }
  EXPECT_NE(copy.data, original.data);
  for (std::size_t i = 0; i < f.matches; ++i) {
    EXPECT_EQ(copy.data[i].slot, i + 7);
    EXPECT_EQ(copy.data[i].address_hash[31], 0xA0 + i);
    EXPECT_EQ(copy.data[i].last_access, 1'700'000'000'000 + i);
  }
}
// Byte lists take their length from the same number as the record lists and hold 1, 2, 3 and so
// on.
void expect_copied(const VornArray<std::uint8_t>& original, const VornArray<std::uint8_t>& copy,
                   const Fill& f) {
  ASSERT_EQ(copy.count, f.matches);
  if (f.matches == 0) return;
  EXPECT_NE(copy.data, original.data);
  for (std::size_t i = 0; i < f.matches; ++i) EXPECT_EQ(copy.data[i], i + 1) << i;
}
void expect_copied(const VornMetadataValue& original, const VornMetadataValue& copy,
                   const Fill& f) {
  ASSERT_EQ(copy.kind, VornMetadataKind::String);
  // Passes on to the text check, which also compares the block addresses.
  expect_copied(original.string, copy.string, f);
}

// Fills every owned field of an `R`, copies it as a whole event, frees the original, and
// checks each field of the copy against what was put in (the copy must own its blocks).
template <class R>
void check_record(const Fill& f) {
  // Names the record type in failure output, since one test runs through all of them.
  SCOPED_TRACE(std::string(R::kName));
  R record;
  // Unpacks the member pointers and calls fill once per owned field, with overload resolution
  // choosing the right one.
  std::apply([&](auto... m) { (fill(record.*m, f), ...); }, R::kOwned);
  // From here the event is what gets released; releasing record as well would free the same blocks
  // twice.
  VornEvent event = record;
  VornEvent copy_event = copy_vorn_event(event);
  ASSERT_TRUE(std::holds_alternative<R>(copy_event));
  EXPECT_EQ(vorn_event_tag(copy_event), R::kTag);
  const R original = std::get<R>(event);
  const R& copy = std::get<R>(copy_event);
  // Runs while both events still hold their blocks. After a release, the address of a freed block
  // could be reused and the comparison would mean nothing.
  std::apply([&](auto... m) { (expect_copied(original.*m, copy.*m, f), ...); }, R::kOwned);
  release_vorn_event(event);
  release_vorn_event(copy_event);
}

// Takes the list of record types from the variant itself, so a record added to the event is tested
// without a change here. The pointer serves type deduction alone and is not read, which is why a
// null one is passed.
template <class... R>
void check_all(const Fill& f, std::variant<R...>*) {
  (check_record<R>(f), ...);
}

// Each Fill goes through all record types, covering empty texts, empty lists, inner NULs and
// multi-byte characters.
TEST(VornEventRecords, EveryTextAndListOfEveryRecordIsCopiedIntoBlocksOfItsOwn) {
  const Fill cases[] = {
      {"art/hero.psd", {"rig", "", "lod\0 2"sv}, 2},
      {"", {}, 0},          // empty text: one NUL byte; empty list: null and 0
      {"a\0b"sv, {""}, 1},  // the length, not an inner NUL, tells where a text ends
      {"h\xc3\xa9ros", {"x"}, 3},
  };
  for (const auto& f : cases) check_all(f, static_cast<VornEvent*>(nullptr));
}

// Turns a pointer-to-member type into the type of the field it points to. The general template has
// no body, so using it with anything else does not compile.
template <class P>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using type = F;
};

// Counts of owned fields by type, in the order texts, text lists, other lists, metadata values.
// Shape{2, 1, 0, 0} thus means two texts and one text list.
struct Shape {
  int texts = 0, text_lists = 0, other_lists = 0, values = 0;
  bool operator==(const Shape&) const = default;
};

// Counts the entries of kOwned at their field types. A type that is neither a text, a text list
// nor a metadata value is counted as another list.
template <class R>
Shape owned_shape() {
  Shape s;
  std::apply(
      [&](auto... m) {
        // Marked maybe_unused because a record that owns nothing expands to no calls at all.
        [[maybe_unused]] auto count = [&](auto member) {
          using F = typename MemberOf<decltype(member)>::type;
          if constexpr (std::is_same_v<F, VornText>)
            ++s.texts;
          else if constexpr (std::is_same_v<F, VornArray<VornText>>)
            ++s.text_lists;
          else if constexpr (std::is_same_v<F, VornMetadataValue>)
            ++s.values;
          else
            ++s.other_lists;
        };
        (count(m), ...);
      },
      R::kOwned);
  return s;
}

// A field that owns a block but is not copied would be shared by the copy and freed twice.
TEST(VornEventRecords, EachRecordCopiesAllTheTextsAndListsItHolds) {
  // The expected numbers are written by hand on purpose. When a record gains an owned field, its
  // row must change together with kOwned.
  EXPECT_EQ(owned_shape<VornFileDependencyAddEntryEventData>(), (Shape{2, 1, 0, 0}));
  EXPECT_EQ(owned_shape<VornFileDependencyRemoveEntryEventData>(), (Shape{2, 1, 0, 0}));
  EXPECT_EQ(owned_shape<VornDependencyResolveItemEventData>(), (Shape{2, 1, 0, 0}));
  EXPECT_EQ(owned_shape<VornFileDependencyListEntryEventData>(), (Shape{1, 1, 0, 0}));
  EXPECT_EQ(owned_shape<VornLockFileStatusEventData>(), (Shape{2, 0, 0, 0}));
  EXPECT_EQ(owned_shape<VornNotificationResourceLockedEventData>(), (Shape{1, 1, 0, 0}));
  EXPECT_EQ(owned_shape<VornNotificationResourceUnlockedEventData>(), (Shape{1, 1, 0, 0}));
  EXPECT_EQ(owned_shape<VornRepositoryCreateEventData>(), (Shape{2, 0, 0, 0}));
  EXPECT_EQ(owned_shape<VornRepositoryCloneBeginEventData>(), (Shape{2, 0, 0, 0}));
  EXPECT_EQ(owned_shape<VornRepositoryStatusFileEventData>(), (Shape{2, 0, 0, 0}));
  EXPECT_EQ(owned_shape<VornRepositoryStatusRevisionEventData>(), (Shape{1, 0, 0, 0}));
  EXPECT_EQ(owned_shape<VornRepositoryVerifyFragmentEventData>(), (Shape{2, 0, 1, 0}));
  EXPECT_EQ(owned_shape<VornRevisionSyncTargetEventData>(), (Shape{2, 0, 0, 0}));
  EXPECT_EQ(owned_shape<VornRevisionTreeNodeInfoEventData>(), (Shape{1, 0, 0, 0}));
  EXPECT_EQ(owned_shape<VornRevisionTreeMetadataGetCompleteEventData>(), (Shape{1, 0, 0, 1}));
  // Holds only in-place data, so its list of owned fields is empty and all counts are 0.
  EXPECT_EQ(owned_shape<VornRepositoryVerifyFragmentMatchEventData>(), (Shape{}));
}

// Gives the fields distinct values, such as 0x11, 0x22, 0x33 and 0x44 for the byte arrays, so that
// a copy which mixed up two of them would be noticed.
TEST(VornEventRecords, FixedSizeFieldsAreCopiedAsTheyAre) {
  VornRevisionTreeNodeInfoEventData node;
  node.id = 0x1122334455667788;
  node.node_id = 42;
  node.repository.fill(0x11);
  node.revision.fill(0x22);
  node.name = vorn_text_from("hero.fbx");
  node.parent_id = 7;
  node.kind = 1;
  node.staged_action = 2;
  node.mode = 0644;
  node.size = 123456789;
  node.address.fill(0x33);
  node.file_id.fill(0x44);
  node.error_code = 3;
  auto copy = copy_vorn_event_record(node);
  EXPECT_EQ(copy.id, node.id);
  EXPECT_EQ(copy.node_id, 42u);
  EXPECT_EQ(copy.repository, node.repository);
  EXPECT_EQ(copy.revision, node.revision);
  EXPECT_EQ(copy.parent_id, 7u);
  EXPECT_EQ(copy.kind, 1u);
  EXPECT_EQ(copy.staged_action, 2u);
  EXPECT_EQ(copy.mode, 0644);
  EXPECT_EQ(copy.size, 123456789u);
  EXPECT_EQ(copy.address, node.address);
  EXPECT_EQ(copy.file_id, node.file_id);
  EXPECT_EQ(copy.error_code, 3u);
  // Releases the source before reading the copy's name, which must have survived in its own block.
  release_vorn_event_record(node);
  EXPECT_EQ(node.name.data, nullptr);
  EXPECT_EQ(copy.name.view(), "hero.fbx");
  release_vorn_event_record(copy);

  VornRepositoryStatusRevisionEventData status;
  status.branch_name = vorn_text_from("main");
  status.revision_remote.fill(0x5A);
  status.revision_remote_number = 99;
  status.remote_branch_exist = 1;
  auto status_copy = copy_vorn_event_record(status);
  EXPECT_EQ(status_copy.revision_remote, status.revision_remote);
  EXPECT_EQ(status_copy.revision_remote_number, 99u);
  EXPECT_EQ(status_copy.remote_branch_exist, 1);
  EXPECT_NE(status_copy.branch_name.data, status.branch_name.data);
  release_vorn_event_record(status);
  release_vorn_event_record(status_copy);
}

// The metadata value of a metadata read: a text by the text rule, a byte block byte for byte
// without a NUL and marked as a copy (kind 255), the in-place kinds unchanged.
TEST(VornEventRecords, AMetadataValueIsCopiedByItsKind) {
  // Begins and ends with a zero byte, so a copy that treated the block as text would come out too
  // short.
  const std::uint8_t bytes[] = {0x00, 0x01, 0xFF, 0x00};
  // Pairs the kind put in with the kind expected in the copy. They differ for Binary, which
  // becomes Copied; a value that is already Copied stays so.
  struct Case {
    VornMetadataKind kind;
    VornMetadataKind copied_kind;
  } cases[] = {
      {VornMetadataKind::Address, VornMetadataKind::Address},
      {VornMetadataKind::Boolean, VornMetadataKind::Boolean},
      {VornMetadataKind::Binary, VornMetadataKind::Copied},
      {VornMetadataKind::Context, VornMetadataKind::Context},
      {VornMetadataKind::Hash, VornMetadataKind::Hash},
      {VornMetadataKind::Numeric, VornMetadataKind::Numeric},
      {VornMetadataKind::String, VornMetadataKind::String},
      {VornMetadataKind::Copied, VornMetadataKind::Copied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    VornRevisionTreeMetadataGetCompleteEventData record;
    record.entry_id = 5;
    record.key = vorn_text_from("license");
    record.error_code = 2;
    record.value.kind = c.kind;
    switch (c.kind) {
      case VornMetadataKind::Address:
        record.value.address.fill(0x61);
        break;
      case VornMetadataKind::Boolean:
        record.value.boolean = true;
        break;
      case VornMetadataKind::Context:
        record.value.context.fill(0x62);
        break;
      case VornMetadataKind::Hash:
        record.value.hash.fill(0x63);
        break;
      case VornMetadataKind::Numeric:
        // The largest 64-bit value, which would change if the copy went through a narrower or
        // signed type.
        record.value.numeric = 18446744073709551615u;
        break;
      case VornMetadataKind::String:
        // Five bytes with a NUL in the middle; the copy must keep all five and add its own NUL at
        // index 5.
        record.value.string = vorn_text_from("cc\0by"sv);
        break;
      default:
        // Binary and Copied both hold a byte block, so they share this branch here and in the
        // checks below.
        record.value.binary = vorn_bytes_from(bytes, sizeof bytes);
        break;
    }
    auto copy = copy_vorn_event_record(record);
    EXPECT_EQ(copy.entry_id, 5u);
    EXPECT_EQ(copy.error_code, 2u);
    EXPECT_EQ(copy.key.view(), "license");
    // Stops the test on a wrong kind, because the kind decides which member of the value may be
    // read.
    ASSERT_EQ(copy.value.kind, c.copied_kind);
    // Switches on the original kind, since that tells which member was filled.
    switch (c.kind) {
      case VornMetadataKind::Address:
        EXPECT_EQ(copy.value.address, record.value.address);
        break;
      case VornMetadataKind::Boolean:
        EXPECT_TRUE(copy.value.boolean);
        break;
      case VornMetadataKind::Context:
        EXPECT_EQ(copy.value.context, record.value.context);
        break;
      case VornMetadataKind::Hash:
        EXPECT_EQ(copy.value.hash, record.value.hash);
        break;
      case VornMetadataKind::Numeric:
        EXPECT_EQ(copy.value.numeric, 18446744073709551615u);
        break;
      case VornMetadataKind::String:
        EXPECT_NE(copy.value.string.data, record.value.string.data);
        EXPECT_EQ(copy.value.string.view(), "cc\0by"sv);
        EXPECT_EQ(copy.value.string.data[5], '\0');
        break;
      default:
        EXPECT_NE(copy.value.binary.data, record.value.binary.data);
        ASSERT_EQ(copy.value.binary.len, sizeof bytes);
        // Uses memcmp because the bytes contain zeros, where a string comparison would stop.
        EXPECT_EQ(std::memcmp(copy.value.binary.data, bytes, sizeof bytes), 0);
        break;
    }
    release_vorn_event_record(record);
    release_vorn_event_record(copy);
  }
  // An empty byte block copies as the empty block, still marked as a copy.
  VornMetadataValue empty;
  empty.kind = VornMetadataKind::Binary;
  // Sets the byte block explicitly to null and length 0, the state the copy must show as well.
  empty.binary = {};
  auto copy = vorn_metadata_value_copy(empty);
  EXPECT_EQ(copy.kind, VornMetadataKind::Copied);
  EXPECT_EQ(copy.binary.data, nullptr);
  EXPECT_EQ(copy.binary.len, 0u);
}

}  // namespace
}  // namespace vorn::base
