// Declaring records, and reading and writing them.
//
// A record is a struct with a static table, kRecord, naming the record type
// and listing its fields in declaration order. That one table drives reading
// a JSON object (entries in their order, unknown keys skipped, the first bad
// value reported, then the first missing required field), reading the array
// form (the field values in order), and writing the record (every field, in
// order, null for an empty optional):
//
//   struct NewNode {
//     NodeKind kind{};
//     std::optional<std::string> parent_id;
//     std::string name;
//     NodePosition position;
//     static constexpr auto kRecord = records::record<NewNode>(
//         "NewNode", records::field("kind", &NewNode::kind),
//         records::optional("parent_id", &NewNode::parent_id),
//         records::field("name", &NewNode::name),
//         records::field("position", &NewNode::position));
//   };
//
// A run of fields several records share is declared once as a group
// (`records::group(field(...), ...)`) and listed where each record's order
// puts it; a struct that declares its fields so (`kFields`) is held as one
// member and listed as `records::flat(&R::member)`, its fields read and
// written flat at that place. Two fields of one record (or two words of one tagged record) with
// the same name stop the build. A field's kind follows from its member's type
// (codec.h lists them); how an absent key is treated follows from how the
// field is declared:
//
//   field(name, &R::m)      required: an absent key is "missing field", and
//                           an array must reach it
//   optional(name, &R::m)   an std::optional member: an absent key or null
//                           gives none, any other value reads as the inner
//                           kind; in the array form it still takes its place
//                           (an array that ends before it is too short)
//   defaulted(name, &R::m)  an absent key, or an array that ends before it,
//                           leaves the member's initial value (for an
//                           std::optional member, none; null gives none too)
//   lenient(name, &R::m)    like defaulted, and a value that does not read
//                           (wrong type, unknown word) leaves the initial
//                           value too, silently
//
// A word set is an enum whose values are numbered from 0 in declaration
// order, with a function found by argument-dependent lookup that lists its
// words in that order:
//
//   enum class NodeKind { notebook, group, page };
//   constexpr std::array<std::string_view, 3> record_words(NodeKind) {
//     return {"notebook", "group", "page"};
//   }
//
// (for an enum declared inside a struct, make that function a friend). It
// reads a string naming a word, or an object whose one key names a word with
// a null value; it is written as the bare word.
//
// A tagged record derives from std::variant; each alternative is a declared
// record named after its variant ("After"); kTagged gives the type name, the
// tag key and the tag words of the alternatives in order:
//
//   struct NodePosition : std::variant<Append, Prepend, After, Before> {
//     using variant::variant;
//     static constexpr auto kTagged = records::tagged<NodePosition>(
//         "NodePosition", "type", {"append", "prepend", "after", "before"});
//   };
//
// It reads an object holding the tag key anywhere among the variant's fields,
// or an array whose first element is the tag word; it is written as an object
// with the tag first, then the variant's fields.
//
// Where a record lives: with the module that reads or writes it. A domain
// type's codec lives beside the type (NodeRow's reply form in
// svc-file/node_row_codec.h, the format manifest's record in
// svc-file/bundle_manifest.h). The request and reply records of one command family
// share one header under api-host/ (the notebook family's is
// api-host/notebook_records.h); a new family adds its own. The backup
// family's failure, BackupCommandError, lives with the words of its steps
// (api-host/backup/backup_command_error.h). This module keeps the engine.
//
// No header includes <nlohmann/json.hpp>: a header declares nlohmann's names
// with <nlohmann/json_fwd.hpp>, and the code that uses the library lives in a
// .cc file (codec.h says more).
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/enum_words.h"
#include "records/codec.h"
#include "records/json_node.h"
#include "records/json_writer.h"
#include "records/messages.h"

namespace qm::records {

// --- declaring ------------------------------------------------------------

// How a field is treated when its key is absent (see field, optional,
// defaulted, lenient).
enum class Presence : std::uint8_t {
  required,   // "missing field" when absent; an array must reach it
  optional,   // an std::optional member: none when absent or null; an array must reach it
  defaulted,  // keeps the member's initial value when absent or past an array's end
  lenient,    // as defaulted, and also when the value does not read
};

template <class C, class M>
struct Field {
  std::string_view name;
  M C::* member;
  Presence presence;

  M& of(C& record) const { return record.*member; }
  const M& of(const C& record) const { return record.*member; }
};

// A field of a struct G that a record C holds as one member, read and
// written flat among C's own fields (see flat()): `inner` is G's field, a
// NestedField itself where G holds a group flat in turn.
template <class C, class G, class F>
struct NestedField {
  std::string_view name;
  G C::* outer;
  F inner;
  Presence presence;

  auto& of(C& record) const { return inner.of(record.*outer); }
  const auto& of(const C& record) const { return inner.of(record.*outer); }
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// A field declared with field() is required, so an std::optional member,
// whose none would never be read, is declared with optional() (or
// defaulted()) instead; the build says so.
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::* member) {
  static_assert(!kIsOptional<M>, "declare an std::optional member with optional() or defaulted()");
  return {name, member, Presence::required};
}

template <class C, class M>
constexpr Field<C, M> optional(std::string_view name, M C::* member) {
  static_assert(kIsOptional<M>, "optional() takes an std::optional member");
  return {name, member, Presence::optional};
}

template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view name, M C::* member) {
  return {name, member, Presence::defaulted};
}

template <class C, class M>
constexpr Field<C, M> lenient(std::string_view name, M C::* member) {
  return {name, member, Presence::lenient};
}

// The fields of a record of C, in order: each a Field<C, M> or a
// NestedField<C, G, M>.
template <class C, class... F>
struct Record {
  static constexpr std::size_t kSize = sizeof...(F);
  std::string_view name;
  std::tuple<F...> fields;

  constexpr std::array<std::string_view, kSize> names() const {
    return std::apply(
        [](const auto&... f) { return std::array<std::string_view, kSize>{f.name...}; }, fields);
  }
  constexpr std::array<Presence, kSize> presences() const {
    return std::apply([](const auto&... f) { return std::array<Presence, kSize>{f.presence...}; },
                      fields);
  }
};

namespace detail {
// Not constexpr: reached while a declaration is evaluated, it stops the build
// with its name in the compiler's message.
inline void two_fields_or_words_share_a_name() {}

template <std::size_t N>
constexpr void check_distinct(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (names[i] == names[j]) two_fields_or_words_share_a_name();
    }
  }
}
}  // namespace detail

// A run of fields declared once and spliced, in its order, into each record
// that lists it among its fields: the record reads, writes and checks them
// as if they were listed one by one there. A group listed in a group is
// spliced into it the same way.
template <class... F>
struct FieldGroup {
  std::tuple<F...> fields;
};

namespace detail {
template <class F>
constexpr std::tuple<F> spliced(const F& field) {
  return {field};
}
template <class... F>
constexpr std::tuple<F...> spliced(const FieldGroup<F...>& group) {
  return group.fields;
}

template <class... F>
constexpr FieldGroup<F...> group_of(const std::tuple<F...>& fields) {
  return {fields};
}
}  // namespace detail

template <class... Items>
constexpr auto group(Items... items) {
  return detail::group_of(std::tuple_cat(detail::spliced(items)...));
}

// A struct G whose fields several records share (a canvas's placement, say)
// declares them once as a group, `static constexpr auto kFields =
// records::group(field(...), ...)`; a record holding a G as one member lists
// `flat(&C::member)` where its order puts G's fields, and reads and writes
// them flat there, as if they were its own: the wire form does not show
// that they are held together. G's group may list a member of its own flat
// in turn (a new canvas's page placement holds its placement so).
template <class G>
concept FlatGroup = requires { G::kFields.fields; };

namespace detail {
template <class C, class G, class F>
constexpr NestedField<C, G, F> nested(G C::* outer, const F& inner) {
  return {inner.name, outer, inner, inner.presence};
}
}  // namespace detail

template <class C, FlatGroup G>
constexpr auto flat(G C::* outer) {
  return std::apply(
      [outer](const auto&... inner) { return group(detail::nested(outer, inner)...); },
      G::kFields.fields);
}

namespace detail {
template <class C, class... F>
constexpr Record<C, F...> record_of(std::string_view name, const std::tuple<F...>& fields) {
  Record<C, F...> out{name, fields};
  check_distinct(out.names());
  return out;
}
}  // namespace detail

// The record of C: its fields and field groups in order.
template <class C, class... Items>
constexpr auto record(std::string_view name, Items... items) {
  return detail::record_of<C>(name, std::tuple_cat(detail::spliced(items)...));
}

template <class C, std::size_t N>
struct Tagged {
  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, N> words;
};

template <class C, std::size_t N>
constexpr Tagged<C, N> tagged(std::string_view name, std::string_view tag,
                              const std::array<std::string_view, N>& words) {
  Tagged<C, N> out{name, tag, words};
  detail::check_distinct(out.words);
  return out;
}

template <class C, std::size_t N>
constexpr Tagged<C, N> tagged(std::string_view name, std::string_view tag,
                              const std::string_view (&words)[N]) {
  return tagged<C>(name, tag, std::to_array(words));
}

template <class C>
concept DeclaredRecord = requires {
  C::kRecord.fields;
  C::kRecord.name;
};

template <class E>
concept WordSet = std::is_enum_v<E> && requires(E e) { record_words(e); };

template <class C>
concept TaggedRecord = requires {
  C::kTagged.tag;
  C::kTagged.words;
};

// --- reading and writing the fields of a record ---------------------------

namespace detail {

// What a record is called in messages: "struct T" or "struct variant T::V".
struct RecordLabel {
  std::string_view type;
  std::string_view variant;  // empty for a record of its own
  std::string text() const {
    return variant.empty() ? struct_text(type) : struct_variant_text(type, variant);
  }
  std::string text(std::size_t fields) const {
    return variant.empty() ? struct_text(type, fields) : struct_variant_text(type, variant, fields);
  }
};

template <class Rec, class F>
constexpr void for_each_field(const Rec& rec, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(I, std::get<I>(rec.fields)), ...);
  }(std::make_index_sequence<Rec::kSize>{});
}

template <class C, class F>
bool read_member(Reader& reader, const JsonNode& value, C& out, const F& field) {
  using M = std::remove_cvref_t<decltype(field.of(out))>;
  if (field.presence == Presence::lenient) {
    Reader ignored;
    M candidate{};
    if (Codec<M>::read(ignored, value, candidate)) field.of(out) = std::move(candidate);
    return true;
  }
  return Codec<M>::read(reader, value, field.of(out));
}

// The entries of an object, the one under `skip` (a tag) left out.
template <class C, class... F>
bool read_object_fields(Reader& reader, const JsonNode& object, C& out, const Record<C, F...>& rec,
                        std::optional<std::string_view> skip) {
  constexpr std::size_t kSize = sizeof...(F);
  const auto names = rec.names();
  std::array<bool, kSize> seen{};
  for (const JsonMember& member : object.members()) {
    if (skip && member.key == *skip) continue;
    std::size_t index = 0;
    while (index < kSize && names[index] != member.key) ++index;
    if (index == kSize) continue;  // no field of that name: skipped
    if (seen[index]) return reader.fail(duplicate_field(member.key), member.key_end);
    seen[index] = true;
    bool ok = true;
    for_each_field(rec, [&](std::size_t i, const auto& field) {
      if (i == index) ok = read_member(reader, member.value, out, field);
    });
    if (!ok) return false;
  }
  const auto presences = rec.presences();
  for (std::size_t i = 0; i < kSize; ++i) {
    if (!seen[i] && presences[i] == Presence::required) {
      return reader.fail(missing_field(names[i]), object.end());
    }
  }
  return true;
}

// The field values in declaration order; `container` is the array they
// come from (for tagged records, the elements after the tag).
template <class C, class... F>
bool read_array_fields(Reader& reader, std::span<const JsonNode> items, const JsonNode& container,
                       C& out, const Record<C, F...>& rec, const RecordLabel& label) {
  std::size_t next = 0;
  bool ok = true;
  for_each_field(rec, [&](std::size_t i, const auto& field) {
    if (!ok) return;
    if (next < items.size()) {
      ok = read_member(reader, items[next++], out, field);
    } else if (field.presence != Presence::defaulted && field.presence != Presence::lenient) {
      ok = reader.fail(invalid_length(i, label.text(sizeof...(F))), container.end());
    }
  });
  if (!ok) return false;
  if (next < items.size()) {
    return reader.fail(invalid_length(items.size(), kFewerElements), container.end());
  }
  return true;
}

// The kind a field of C holds.
template <class C, class F>
using FieldKind = std::remove_cvref_t<decltype(std::declval<const F&>().of(std::declval<C&>()))>;

template <class C, class... F>
bool read_record(Reader& reader, const JsonNode& node, C& out, const Record<C, F...>& rec,
                 const RecordLabel& label) {
  if constexpr ((kSecretValue<FieldKind<C, F>> || ...)) reader.hide_values();
  if (node.is_object()) return read_object_fields(reader, node, out, rec, std::nullopt);
  if (node.is_array()) return read_array_fields(reader, node.items(), node, out, rec, label);
  return reader.invalid_type(node, label.text());
}

template <class C, class... F>
constexpr bool holds_shown_secret(const Record<C, F...>&) {
  return (kShownSecret<FieldKind<C, F>> || ...);
}

template <class C, class... F>
void write_fields(JsonWriter& writer, const C& value, const Record<C, F...>& rec) {
  for_each_field(rec, [&](std::size_t, const auto& field) {
    writer.key(field.name);
    using Member = std::remove_cvref_t<decltype(field.of(value))>;
    Codec<Member>::write(writer, field.of(value));
  });
}

template <class... V>
std::variant<V...>& variant_base(std::variant<V...>& v) {
  return v;
}
template <class... V>
const std::variant<V...>& variant_base(const std::variant<V...>& v) {
  return v;
}

}  // namespace detail

// --- codecs of declared records, word sets and tagged records --------------

// Reads a declared record by its kRecord, as its codec does; for a record
// whose codec of its own writes it otherwise (svc-file/notebook_catalog.cc).
template <DeclaredRecord C>
bool read_declared(Reader& reader, const JsonNode& node, C& out) {
  return detail::read_record(reader, node, out, C::kRecord, {C::kRecord.name, {}});
}

template <DeclaredRecord C>
struct Codec<C> {
  static bool read(Reader& reader, const JsonNode& node, C& out) {
    return read_declared(reader, node, out);
  }
  static void write(JsonWriter& writer, const C& value) {
    writer.begin_object();
    detail::write_fields(writer, value, C::kRecord);
    writer.end_object();
  }
};

template <WordSet E>
struct Codec<E> {
  static bool read(Reader& reader, const JsonNode& node, E& out) {
    constexpr auto kWords = record_words(E{});
    std::size_t index = 0;
    if (!read_word(reader, node, kWords, index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static void write(JsonWriter& writer, E value) { writer.string(qm::word_of(value)); }
};

// The word of a word-set value, as it is written (platform/enum_words.h).
using qm::word_of;

template <TaggedRecord C>
struct Codec<C> {
  using Base = std::remove_cvref_t<decltype(detail::variant_base(std::declval<C&>()))>;
  static constexpr std::size_t kVariants = std::variant_size_v<Base>;
  static_assert(C::kTagged.words.size() == kVariants, "one tag word for each alternative");

  static bool read(Reader& reader, const JsonNode& node, C& out) {
    constexpr auto& kTag = C::kTagged;
    std::size_t variant = 0;
    if (node.is_object()) {
      bool tag_seen = false;
      for (const JsonMember& member : node.members()) {
        if (member.key != kTag.tag) continue;
        if (tag_seen) return reader.fail(duplicate_field(kTag.tag), member.key_end);
        tag_seen = true;
        if (!read_tag(reader, member.value, kTag.words, variant)) return false;
      }
      if (!tag_seen) return reader.fail(missing_field(kTag.tag), node.end());
      if (node.incomplete()) return defer_to_syntax_fault(reader);
      return read_variant(
          variant,
          [&](auto& alternative) {
            using A = std::remove_cvref_t<decltype(alternative)>;
            return detail::read_object_fields(reader, node, alternative, A::kRecord,
                                              std::optional<std::string_view>(kTag.tag));
          },
          out);
    }
    if (node.is_array()) {
      const auto& items = node.items();
      if (items.empty()) return reader.fail(missing_field(kTag.tag), node.end());
      if (!read_tag(reader, items.front(), kTag.words, variant)) return false;
      if (node.incomplete()) return defer_to_syntax_fault(reader);
      return read_variant(
          variant,
          [&](auto& alternative) {
            using A = std::remove_cvref_t<decltype(alternative)>;
            return detail::read_array_fields(reader, std::span(items).subspan(1), node, alternative,
                                             A::kRecord, {kTag.name, A::kRecord.name});
          },
          out);
    }
    return reader.invalid_type(node, tagged_enum_text(kTag.name));
  }

  static void write(JsonWriter& writer, const C& value) {
    const Base& base = value;
    writer.begin_object();
    writer.key(C::kTagged.tag);
    writer.string(C::kTagged.words[base.index()]);
    std::visit(
        [&](const auto& alternative) {
          using A = std::remove_cvref_t<decltype(alternative)>;
          detail::write_fields(writer, alternative, A::kRecord);
        },
        base);
    writer.end_object();
  }

 private:
  // The variant's fields are read only once the whole value has been read
  // (its tag may come last), so in text cut short by a fault the fault is
  // met first.
  static bool defer_to_syntax_fault(Reader& reader) {
    return reader.fail("incomplete value", kNoPosition);
  }

  // Makes alternative `index` the value of `out` and reads it with `read_fields`.
  template <class F>
  static bool read_variant(std::size_t index, F&& read_fields, C& out) {
    bool ok = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((index == I ? (ok = read_fields(static_cast<Base&>(out).template emplace<I>())) : false),
       ...);
    }(std::make_index_sequence<kVariants>{});
    return ok;
  }
};

// --- entry points ---------------------------------------------------------

// Reads a T (a declared record, or any readable kind) from a JSON value by
// the rules above.
template <Readable T>
std::expected<T, ReadError> read(const JsonNode& node) {
  T out{};
  Reader reader;
  if (!Codec<T>::read(reader, node, out)) return std::unexpected(reader.take_error());
  return out;
}

// The same from an nlohmann value; nesting deeper than kMaxDepth is refused.
template <Readable T>
std::expected<T, ReadError> read(const nlohmann::ordered_json& value) {
  auto node = from_ordered_json(value);
  if (!node) return std::unexpected(ReadError{std::move(node.error())});
  return read<T>(*node);
}

template <Writable T>
void write(JsonWriter& writer, const T& value) {
  Codec<T>::write(writer, value);
}

// The JSON text of a value: compact for replies, pretty for files.
template <Writable T>
std::string to_text(const T& value, Layout layout = Layout::compact) {
  std::string out;
  JsonWriter writer(out, layout);
  Codec<T>::write(writer, value);
  return out;
}

// Whether a record shows a secret: a field of a kShownSecret kind.
template <class T>
inline constexpr bool kShowsSecret = false;
template <DeclaredRecord C>
inline constexpr bool kShowsSecret<C> = detail::holds_shown_secret(C::kRecord);

// The JSON text of a value that shows a secret, written once into room
// reserved at its final size: a text that grew as it was written would
// leave each buffer it outgrew, the secret's bytes in it, to the allocator
// unwiped. A first pass, with the secrets left out, finds that size.
template <Writable T>
std::string to_text_reserved(const T& value, Layout layout = Layout::compact) {
  std::string sized;
  JsonWriter sizing(sized, layout, JsonWriter::SizingSecrets{});
  Codec<T>::write(sizing, value);
  std::string out;
  out.reserve(sized.size());
  JsonWriter writer(out, layout);
  Codec<T>::write(writer, value);
  return out;
}

}  // namespace qm::records
