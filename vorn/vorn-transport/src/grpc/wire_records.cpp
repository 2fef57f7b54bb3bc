/*
 * Turns protobuf bytes into branch, branch point and repository records without generated message
 * classes. Each decoder gives for_each_field a callback that reads the numeric and nested fields
 * itself and leaves the plain text ones to a table lookup. A callback answers true once it has
 * stored a field, false for a number it does not take, or an error. Output records are not cleared
 * first, so absent fields keep their earlier value and a failure can leave a record partly filled.
 */
#include "vorn-transport/wire_records.hpp"

namespace vorn::transport {

namespace {

// A record's field by number: its name, and where a length-delimited value goes (null for the
// fields read otherwise).
template <class Record>
struct FieldSlot {
  std::string_view name;
  std::string_view Record::*text = nullptr;
  bool utf8 = false;
};

using B = BranchRecord;
// Position matters: entry i describes field number i + 1, so "latest" in the sixth place is field
// 6. Entries without a member pointer still hold their place and supply names for errors.
constexpr FieldSlot<B> kBranchFields[] = {{"id", &B::id},
                                          {"name", &B::name, true},
                                          {"creator", &B::creator, true},
                                          {"category", &B::category, true},
                                          {"created"},
                                          {"latest", &B::latest},
                                          {"deleted"},
                                          {"metadata", &B::metadata},
                                          {"stack"}};

using R = RepositoryRecord;
constexpr FieldSlot<R> kRepositoryFields[] = {
    {"id", &R::id},
    {"name", &R::name, true},
    {"description", &R::description, true},
    {"default_branch_id", &R::default_branch_id},
    {"default_branch_name", &R::default_branch_name, true},
    {"creator", &R::creator, true},
    {"created"},
    {"metadata", &R::metadata}};

// Reads a length-delimited field of `slots` into its place; false for numbers beyond them.
template <class Record, std::size_t N>
std::expected<bool, DecodeError> take_text(const FieldSlot<Record> (&slots)[N],
                                           std::string_view message, std::uint32_t field,
                                           WireType wire, WireReader& r, Record& out) {
  // Field numbers start at 1, so 0 must be refused before field - 1 is used as an index.
  if (field < 1 || field > N || !slots[field - 1].text) return false;
  const auto& slot = slots[field - 1];
  auto v = len_field(r, wire, message, slot.name, slot.utf8);
  if (!v) return std::unexpected(v.error());
  // The destination is a string_view, so the record owns no text and the buffer behind the view
  // must outlive it. A repeated field overwrites the earlier value.
  out.*slot.text = *v;
  return true;
}

}  // namespace

std::expected<void, DecodeError> decode_branch_point_record(std::string_view bytes,
                                                            BranchPointRecord& out) {
  return for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        if (field != 1 && field != 2) return false;
        auto v = len_field(r, wire, "BranchPoint", field == 1 ? "branch_id" : "revision_signature",
                           false);
        if (!v) return std::unexpected(v.error());
        (field == 1 ? out.branch_id : out.revision_signature) = *v;
        return true;
      });
}

std::expected<void, DecodeError> decode_branch_record(std::string_view bytes, BranchRecord& out) {
  return for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        // The two varint fields are handled before the table lookup, which would return false for
        // them. Any nonzero value, such as 2, marks the branch as deleted.
        if (field == 5 || field == 7) {
          auto v = varint_field(r, wire, "Branch", kBranchFields[field - 1].name);
          if (!v) return std::unexpected(v.error());
          if (field == 5)
            out.created = *v;
          else
            out.deleted = *v != 0;
          return true;
        }
        if (field == 9) {
          auto v = len_field(r, wire, "Branch", "stack", false);
          if (!v) return std::unexpected(v.error());
          // A fresh point for each entry keeps one entry's fields from carrying over into the
          // next, and it joins the stack only after decoding fully. Entries keep their wire order.
          BranchPointRecord point;
          if (auto d = decode_branch_point_record(*v, point); !d)
            return std::unexpected(in_field(d.error(), "Branch", "stack"));
          out.stack.push_back(point);
          return true;
        }
        return take_text(kBranchFields, "Branch", field, wire, r, out);
      });
}

std::expected<void, DecodeError> decode_repository_record(std::string_view bytes,
                                                          RepositoryRecord& out) {
  return for_each_field(
      bytes,
      [&](std::uint32_t field, WireType wire, WireReader& r) -> std::expected<bool, DecodeError> {
        if (field == 7) {
          auto v = varint_field(r, wire, "Repository", "created");
          if (!v) return std::unexpected(v.error());
          out.created = *v;
          return true;
        }
        return take_text(kRepositoryFields, "Repository", field, wire, r, out);
      });
}

}  // namespace vorn::transport
