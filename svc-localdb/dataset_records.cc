#include "svc-localdb/dataset_records.h"

#include "platform/enum_words.h"

namespace qm {

std::optional<ColumnTypeHint> ColumnTypeHint::parse(std::string_view word) {
  constexpr auto kWords = words_of<Kind>();
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return ColumnTypeHint(static_cast<Kind>(i));
  }
  return std::nullopt;
}

std::string_view ColumnTypeHint::word() const { return word_of(kind_); }

}  // namespace qm
