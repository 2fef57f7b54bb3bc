#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/shared_text.hpp"

namespace vorn::error_set {

// Appends the Display text of a context-template argument.
void append_display(std::string& out, std::string_view text);
inline void append_display(std::string& out, const std::string& text) { out += text; }
inline void append_display(std::string& out, const char* text) { out += text; }
void append_display(std::string& out, const Hash& hash);
void append_display(std::string& out, const Context& context);
void append_display(std::string& out, const Address& address);
void append_display(std::string& out, const std::filesystem::path& path);
void append_display(std::string& out, long long value);
void append_display(std::string& out, unsigned long long value);
template <class T>
requires std::is_integral_v<T> &&
    (!std::is_same_v<T, char>)&&(!std::is_same_v<T, bool>)void append_display(std::string& out,
                                                                              T value) {
  if constexpr (std::is_signed_v<T>) {
    append_display(out, static_cast<long long>(value));
  } else {
    append_display(out, static_cast<unsigned long long>(value));
  }
}
template <class T>
requires requires(const T& v) {
  { v.to_string() } -> std::convertible_to<std::string>;
}
void append_display(std::string& out, const T& value) { out += value.to_string(); }

// The context message of a call site: a static text, or a template whose arguments are
// formatted only when the wrapped call failed. Refers to its text or template arguments
// without owning them; it lives for the full expression of the call it is passed to.
class ContextMessage {
 public:
  ContextMessage(std::string_view text) : text_(text) {}    // NOLINT: implicit by design
  ContextMessage(const char* text) : text_(text) {}         // NOLINT: implicit by design
  ContextMessage(const std::string& text) : text_(text) {}  // NOLINT: implicit by design
  template <class Lazy>
  requires requires(const Lazy& lazy, std::string& out) { lazy.render(out); }
  ContextMessage(const Lazy& lazy)  // NOLINT: implicit by design
      : render_(
            [](const void* obj, std::string& out) { static_cast<const Lazy*>(obj)->render(out); }),
        lazy_(&lazy) {}

  // The message as a new shared text (formatting a template now).
  SharedText make_text() const;

 private:
  std::string_view text_;
  void (*render_)(const void*, std::string&) = nullptr;
  const void* lazy_ = nullptr;
};

// A template's arguments bound by reference, not yet formatted.
template <std::size_t N, class... Args>
class LazyContext {
 public:
  LazyContext(const std::array<std::string_view, N + 1>& pieces, const Args&... args)
      : pieces_(pieces), args_(args...) {}
  void render(std::string& out) const { render_from(out, std::index_sequence_for<Args...>{}); }

 private:
  template <std::size_t... I>
  void render_from(std::string& out, std::index_sequence<I...>) const {
    ((out += pieces_[I], append_display(out, std::get<I>(args_))), ...);
    out += pieces_[N];
  }
  const std::array<std::string_view, N + 1>& pieces_;
  std::tuple<const Args&...> args_;
};

// A context message with N argument slots: pieces[0], argument 1, pieces[1], ..., pieces[N].
// Calling it binds the arguments by reference; the text is built only when a failure needs
// it. Pass the call's result straight to with_context: it must not outlive its arguments.
template <std::size_t N>
struct ContextTemplate {
  std::array<std::string_view, N + 1> pieces;

  template <class... Args>
  requires(sizeof...(Args) == N) LazyContext<N, Args...>
  operator()(const Args&... args) const { return LazyContext<N, Args...>(pieces, args...); }
};

}  // namespace vorn::error_set
