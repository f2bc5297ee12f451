// ClosedError<V...>: the error of a store whose variants are a closed list
// (the tag, table and calendar stores), shaped as SvcFileError's area headers
// shape theirs. Each variant declares its fields with, beside them, its
// display text (`display()`) and, when it has fields, its debug form
// (`debug_fields()`), exactly as svc-file/errors/ does; the store's error is
// then the one list of its variants:
//
//   using TagsError = ClosedError<tags_error::Sqlite, tags_error::Invalid, ...>;
//
// and the display text, the debug form and the variant's name are derived
// from it. Adding a variant: declare it in its store's error header and add
// it to that list; nothing else names it.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors/error.h"

namespace qm {

template <svc_error::Variant... V>
class ClosedError {
 public:
  using Value = std::variant<V...>;

  template <class A>
    requires std::is_constructible_v<Value, A&&>
  ClosedError(A&& variant) : value_(std::forward<A>(variant)) {}

  template <class A>
  bool is() const {
    return std::holds_alternative<A>(value_);
  }
  // The variant's fields, or nullptr when it is another.
  template <class A>
  const A* get_if() const {
    return std::get_if<A>(&value_);
  }
  const Value& value() const { return value_; }

  // The display text, the message wherever the error is passed on unchanged.
  std::string display() const {
    return std::visit([](const auto& e) { return e.display(); }, value_);
  }
  // The variant's name, e.g. "TagNotFound".
  std::string_view name() const {
    return std::visit(
        [](const auto& e) {
          return svc_error::unqualified_name<std::remove_cvref_t<decltype(e)>>();
        },
        value_);
  }
  // The structural form for internal failure reports, as SvcFileError's.
  std::string debug() const {
    svc_error::DebugFields fields;
    std::visit(
        [&](const auto& e) {
          if constexpr (!std::is_empty_v<std::remove_cvref_t<decltype(e)>>) e.debug_fields(fields);
        },
        value_);
    return std::string(name()) + std::move(fields).take();
  }

  friend bool operator==(const ClosedError& a, const ClosedError& b)
    requires(std::equality_comparable<V> && ...)
  {
    return a.value_ == b.value_;
  }

 private:
  Value value_;
};

}  // namespace qm
