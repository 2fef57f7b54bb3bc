#pragma once

#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorn-error-set/set_table.hpp"
#include "vorn-error-set/traced_error.hpp"

namespace vorn::error_set {

namespace detail {
struct Adopt {};
}  // namespace detail

// A value of one error set: exactly one of the set's kinds (or Internal) with its trace.
// All sets share the runtime form of TracedError; the set type fixes which kinds a value may
// hold, checked when the value is built (at compile time) and when it is converted into.
// One owner, moved and never copied; movable between threads.
template <SetId S>
class ErrorSet : public TracedError {
 public:
  static constexpr SetId id = S;
  static constexpr KindMask kinds = set_mask(S);
  static constexpr std::string_view name = set_info(S).name;

  template <KindType K>
  static constexpr bool declares = K::kind != Kind::Internal&& mask_has(kinds, K::kind);

  // The value of kind K with a trace whose single entry is the call site, no context.
  template <KindType K>
  requires declares<K>
  static ErrorSet make(K value, std::source_location site = std::source_location::current()) {
    return ErrorSet(detail::Adopt{}, TracedError::make(std::move(value), Location::at(site)));
  }

  // Internal whose source is a StringError holding a copy of `message`; no context.
  static ErrorSet from_message(std::string_view message,
                               std::source_location site = std::source_location::current()) {
    return from_string(std::string(message), site);
  }
  // The same, taking the text over without copying.
  static ErrorSet from_string(std::string message,
                              std::source_location site = std::source_location::current()) {
    return ErrorSet(detail::Adopt{},
                    TracedError::make_internal(std::make_shared<StringError>(std::move(message)),
                                               Location::at(site)));
  }
  // Internal whose source is `foreign`, kept whole (anything make_source accepts: an I/O
  // error, a shared source, a whole value of another set); its single trace entry carries
  // `context`.
  template <class Foreign>
  static ErrorSet with_context(Foreign&& foreign, std::string_view context,
                               std::source_location site = std::source_location::current()) {
    return ErrorSet(detail::Adopt{},
                    TracedError::make_internal(make_source(std::forward<Foreign>(foreign)),
                                               Location::at(site, SharedText::copy_of(context))));
  }

  void debug(std::string& out, bool alternate) const {
    TracedError::debug(out, alternate, S != SetId::Bare);
  }
  std::string debug_string(bool alternate = false) const {
    std::string out;
    debug(out, alternate);
    return out;
  }

  // Adopts an erased value whose kind this set holds. REQUIRES: mask_has(kinds, e.kind()).
  ErrorSet(detail::Adopt, TracedError&& e) : TracedError(std::move(e)) {}
};

// The error of the operations without a set of their own: a traced Internal.
using TracedInternal = ErrorSet<SetId::Bare>;

template <class T>
struct is_error_set : std::false_type {};
template <SetId S>
struct is_error_set<ErrorSet<S>> : std::true_type {};
template <class T>
concept ErrorSetType = is_error_set<std::remove_cvref_t<T>>::value;

// Builds the value of kind K in set Set at the call site.
template <ErrorSetType Set, KindType K>
Set new_traced_error(K value, std::source_location site = std::source_location::current()) {
  return Set::make(std::move(value), site);
}
template <ErrorSetType Set>
Set traced_error_from_message(std::string_view message,
                              std::source_location site = std::source_location::current()) {
  return Set::from_message(message, site);
}
template <ErrorSetType Set>
Set traced_error_from_string(std::string message,
                             std::source_location site = std::source_location::current()) {
  return Set::from_string(std::move(message), site);
}
template <ErrorSetType Set, class Foreign>
Set traced_error_with_context(Foreign&& foreign, std::string_view context,
                              std::source_location site = std::source_location::current()) {
  return Set::with_context(std::forward<Foreign>(foreign), context, site);
}

// The source of an Internal member (the next link of the standard error-source chain); null
// for every other member.
template <SetId S>
const ErrorSource* error_source(const ErrorSet<S>& value) {
  return value.source().get();
}

// The set-independent form of a set value; the trace moves unchanged and nothing allocates.
template <SetId S>
ErasedTraced into_erased(ErrorSet<S>&& value) {
  return std::move(static_cast<TracedError&>(value));
}

// The Set value when Set declares the erased value's kind, else the input handed back
// unchanged. An Internal never matches.
template <ErrorSetType Set>
std::expected<Set, ErasedTraced> try_from_erased(ErasedTraced&& erased) {
  if (erased.kind() != Kind::Internal && mask_has(Set::kinds, erased.kind())) {
    return Set(detail::Adopt{}, std::move(erased));
  }
  return std::unexpected(std::move(erased));
}

// The Set's Internal for an erased value: an Internal keeps its source (never nested); any
// other kind becomes the source. The trace is unchanged.
template <ErrorSetType Set>
Set traced_error_from_boxed(ErasedTraced&& erased) {
  erased.restrict_to(0);
  return Set(detail::Adopt{}, std::move(erased));
}

// Converts a value of any set into Set: the same kind, payload and trace when Set declares
// the kind, else Set's Internal carrying it. Internal stays Internal with the same source.
template <ErrorSetType Set, SetId S>
Set convert(ErrorSet<S>&& value) {
  TracedError erased = std::move(static_cast<TracedError&>(value));
  erased.restrict_to(Set::kinds);
  return Set(detail::Adopt{}, std::move(erased));
}

// A whole set value carried as the source of another error: it keeps its own Display,
// Debug, trace and kind; its type identity is the set's.
class SetValueSource final : public ErrorSource {
 public:
  SetValueSource(SetId set, TracedError value) : set_(set), value_(std::move(value)) {}
  SetId set() const { return set_; }
  const TracedError& value() const { return value_; }
  void display(std::string& out) const override { value_.display(out); }
  void debug(std::string& out, bool alternate) const override {
    value_.debug(out, alternate, set_ != SetId::Bare);
  }
  const ErrorSource* source() const override { return value_.source().get(); }
  TypeId type_id() const override { return set_type_id(set_); }

 private:
  SetId set_;
  TracedError value_;
};

template <SetId S>
SharedSource make_source(ErrorSet<S>&& value) {
  return std::make_shared<SetValueSource>(S, std::move(static_cast<TracedError&>(value)));
}

}  // namespace vorn::error_set
