// SvcFileError: the one error type of the notebook service layer and of the
// backup layers. Every operation of the bundle store, of the services built
// on it and of the backup answers its result or exactly one of these values;
// nothing is thrown across a service boundary. Display texts reach the front
// end and the audit log word for word.
//
// This header holds only the type-erased error and what a variant must
// offer; it needs nothing but platform/, so a layer that raises errors links
// no database for them. The variants live with their owners, one header per
// area: the notebook's in svc-file/errors/, the backup's in
// backup/objects/errors/. Each holds its fields, its display text and its
// debug form side by side; its name is its type's own. Code that raises or
// matches an error of an area includes that area's header; code that only
// passes errors on needs none.
//
// A variant carries no error kind word: each command family maps variants to
// the words it audits with a table of its own, and the families differ (the
// same read-only refusal is "read_only" to one and "internal" to another).
//
// Adding a variant: declare it in its area's header with `display()` and,
// when it has fields, `debug_fields()`; nothing else lists it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qm {

// A text literal chosen where the error is raised (an operation, stage or
// step name, or a short reason); it can only be built from a literal, so it
// is never built from input.
struct FixedText {
  template <std::size_t N>
  constexpr FixedText(const char (&literal)[N]) : text(literal, N - 1) {}
  std::string_view text;
  friend bool operator==(const FixedText&, const FixedText&) = default;
};

namespace svc_error {

namespace detail {
std::string join(std::initializer_list<std::string_view> pieces);
std::string decimal(std::uint64_t n);
std::string decimal(std::int64_t n);

template <std::size_t N>
std::string_view piece(const char (&literal)[N]) {
  return {literal, N - 1};
}
inline std::string_view piece(std::string_view text) { return text; }
inline std::string_view piece(FixedText text) { return text.text; }
template <std::integral T>
std::string piece(T n) {
  if constexpr (std::is_signed_v<T>) {
    return decimal(static_cast<std::int64_t>(n));
  } else {
    return decimal(static_cast<std::uint64_t>(n));
  }
}
}  // namespace detail

// A display text from its pieces in order: texts and fixed texts as they
// are, numbers in decimal. Built out of line, so that a file raising an error
// carries little code for its text.
template <class... Pieces>
std::string concat(const Pieces&... pieces) {
  return detail::join({detail::piece(pieces)...});
}

// A field value with a structural form of its own (an I/O error).
template <class T>
concept HasOwnDebugForm = requires(const T& v) {
  { v.debug() } -> std::convertible_to<std::string>;
};

// Writes what a variant's debug form shows after its name: nothing for a
// variant without fields, " { name: value, ... }" for named fields in their
// declared order, "(text)" for the one text of a tuple variant.
class DebugFields {
 public:
  // A named field: texts quoted, numbers in decimal, an optional value as
  // None or Some(value), a value with a debug form of its own (an I/O error)
  // in that form.
  template <class T>
  DebugFields& field(std::string_view name, const T& value) {
    open_field(name);
    write(value);
    return *this;
  }
  // A named field whose value is written as the word itself (a fault's name).
  DebugFields& word(std::string_view name, std::string_view word);
  // The single unnamed text of a tuple variant.
  void tuple(std::string_view text);

  std::string take() &&;

 private:
  void open_field(std::string_view name);
  void write(std::string_view text);  // quoted
  void write(const std::string& text) { write(std::string_view(text)); }
  void write(FixedText text) { write(text.text); }
  template <std::integral T>
  void write(T n) {
    out_ += detail::piece(n);
  }
  template <class T>
  void write(const std::optional<T>& value) {
    if (!value) {
      out_ += "None";
      return;
    }
    out_ += "Some(";
    write(*value);
    out_ += ')';
  }
  template <HasOwnDebugForm T>
  void write(const T& value) {
    out_ += value.debug();
  }

  std::string out_;
};

template <class V>
concept HasDisplayText = requires(const V& v) {
  { v.display() } -> std::same_as<std::string>;
};
template <class V>
concept HasDebugFields = requires(const V& v, DebugFields& out) { v.debug_fields(out); };
template <class V>
concept DescribesItsFields = std::is_empty_v<V> || HasDebugFields<V>;

// What a variant offers: its display text, and the debug form of its fields
// unless it has none. A variant is copied and moved with its fields. (The
// display text is asked first: a type that merely holds an SvcFileError must
// fail here before its copy constructor is looked at, which would ask again.)
template <class V>
concept Variant = HasDisplayText<V> && DescribesItsFields<V> && std::copy_constructible<V> &&
                  std::is_nothrow_move_constructible_v<V>;

namespace detail {

// The compiler's own spelling of this function, which names V, e.g.
// "... [with V = qm::svc_error::BlobIo; ...]" (GCC) or "... [V = ...]" (Clang).
template <class V>
constexpr std::string_view spelling_naming() {
  return __PRETTY_FUNCTION__;
}

constexpr bool is_identifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

}  // namespace detail

// V's name without its namespaces (e.g. "BlobIo"), read from the compiler's
// spelling, so a variant's name can never differ from its type's.
template <class V>
constexpr std::string_view unqualified_name() {
  constexpr std::string_view spelling = detail::spelling_naming<V>();
  constexpr std::size_t start = spelling.find("V = ") + 4;
  constexpr std::string_view qualified =
      spelling.substr(start, spelling.find_first_of(";]", start) - start);
  constexpr std::size_t scope = qualified.rfind("::");
  constexpr std::string_view name =
      scope == std::string_view::npos ? qualified : qualified.substr(scope + 2);
  static_assert(detail::is_identifier(name), "the compiler spells the variant's type unexpectedly");
  return name;
}

namespace detail {

// How SvcFileError handles a value it holds as an untyped pointer: one table
// per variant type, whose address also tells the types apart.
struct Handling {
  std::string_view name;
  std::string (*display)(const void*);
  void (*debug_fields)(const void*, DebugFields&);
  void* (*copy)(const void*);
  void (*destroy)(void*) noexcept;
};

template <Variant V>
std::string display_of(const void* v) {
  return static_cast<const V*>(v)->display();
}
template <Variant V>
void debug_fields_of(const void* v, DebugFields& out) {
  if constexpr (!std::is_empty_v<V>) static_cast<const V*>(v)->debug_fields(out);
}
template <Variant V>
void* copy_of(const void* v) {
  return new V(*static_cast<const V*>(v));
}
template <Variant V>
void destroy(void* v) noexcept {
  delete static_cast<V*>(v);
}

template <Variant V>
inline constexpr Handling kHandling{unqualified_name<V>(), &display_of<V>, &debug_fields_of<V>,
                                    &copy_of<V>, &destroy<V>};

}  // namespace detail
}  // namespace svc_error

// One variant's value, of any area. It lives behind a pointer so that code
// raising and passing errors needs no list of every variant.
class SvcFileError {
 public:
  template <svc_error::Variant V>
  SvcFileError(V v) : handling_(&svc_error::detail::kHandling<V>), value_(new V(std::move(v))) {}

  SvcFileError(const SvcFileError& other);
  SvcFileError(SvcFileError&& other) noexcept
      : handling_(other.handling_), value_(std::exchange(other.value_, nullptr)) {}
  SvcFileError& operator=(const SvcFileError& other);
  SvcFileError& operator=(SvcFileError&& other) noexcept;
  ~SvcFileError();

  // The display text, the message wherever the error is passed on unchanged.
  std::string display() const;
  // The structural form for internal failure reports.
  std::string debug() const;
  // The variant's name, e.g. "NotebookIo".
  std::string_view name() const { return handling_->name; }

  // The variant's fields when it is a V, else null.
  template <svc_error::Variant V>
  const V* get() const {
    return is<V>() ? static_cast<const V*>(value_) : nullptr;
  }
  template <svc_error::Variant V>
  bool is() const {
    return handling_ == &svc_error::detail::kHandling<V>;
  }

 private:
  const svc_error::detail::Handling* handling_;
  void* value_;  // of the type `handling_` handles; null once moved from
};

template <class T>
using SvcResult = std::expected<T, SvcFileError>;

}  // namespace qm
