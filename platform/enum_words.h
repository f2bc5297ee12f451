// Words of enum values: one table per enum instead of a switch per use.
//
// An enum whose values are numbered from 0 in declaration order lists their
// words, in that order, in a constexpr function found by argument-dependent
// lookup (declare it beside the enum, in its namespace; for an enum declared
// inside a struct, as a friend):
//
//   enum class Pool : std::uint8_t { Worker, Blocking, MainThread };
//   constexpr std::array<std::string_view, 3> enum_words(Pool) {
//     return {"worker", "blocking pool", "main thread"};
//   }
//
// and `word_of(Pool::Blocking)` is "blocking pool". The word sets of the
// records engine list theirs as `record_words` (records/record.h), which
// `word_of` reads the same way.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace qm {

template <class E>
concept HasEnumWords = std::is_enum_v<E> && requires(E e) { enum_words(e); };
template <class E>
concept HasRecordWords = std::is_enum_v<E> && requires(E e) { record_words(e); };
template <class E>
concept WordedEnum = HasEnumWords<E> || HasRecordWords<E>;

// The enum's word table, in declaration order.
template <WordedEnum E>
constexpr auto words_of() {
  if constexpr (HasEnumWords<E>) {
    return enum_words(E{});
  } else {
    return record_words(E{});
  }
}

// The word of `value`; empty for a value outside the declared ones.
template <WordedEnum E>
constexpr std::string_view word_of(E value) {
  constexpr auto kWords = words_of<E>();
  const auto index = static_cast<std::size_t>(value);
  return index < kWords.size() ? std::string_view(kWords[index]) : std::string_view();
}

}  // namespace qm
