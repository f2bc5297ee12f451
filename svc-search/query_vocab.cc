#include "svc-search/query_vocab.h"

#include "platform/text.h"

namespace qm {

namespace query_vocab_detail {

const ScopeEntry* find_named(const std::vector<ScopeEntry>& entries, std::string_view name) {
  for (const ScopeEntry& entry : entries) {
    if (equals_ascii_ci(trim_unicode_white_space(entry.name), name)) return &entry;
  }
  return nullptr;
}

}  // namespace query_vocab_detail

std::optional<FieldDomain> QueryVocabulary::find_field(std::string_view prefix) const {
  for (const SearchFieldDto& field : fields) {
    if (equals_ascii_ci(field.name, prefix)) return field.domain;
  }
  return std::nullopt;
}

std::optional<std::string> QueryVocabulary::find_scope(std::string_view text) const {
  using namespace query_vocab_detail;
  const std::string_view name = trim_unicode_white_space(text);
  const ScopeEntry* found = find_named(notebooks, name);
  if (!found) found = find_named(sections, name);
  if (!found) return std::nullopt;
  return found->id;
}

namespace query_vocab {

QueryVocabulary build() {
  using enum FieldDomain;
  QueryVocabulary vocabulary;
  vocabulary.fields = {
      {"kind", kind_word},      {"tag", tag_name},        {"date", date_literal},
      {"before", date_literal}, {"after", date_literal},  {"notebook", scope_name},
      {"section", scope_name},  {"title", content_glob},  {"body", content_glob},
      {"cell", content_glob},   {"column", content_glob}, {"caption", content_glob},
      {"alt", content_glob},
  };
  vocabulary.kinds = {"picture", "calendar", "page", "notebook", "section", "canvas", "table"};
  vocabulary.date_forms = {"YYYY", "YYYY-MM", "YYYY-MM-DD"};
  vocabulary.supports_glob = true;
  vocabulary.glob_metachars = {"*", "?", "[\u2026]"};
  return vocabulary;
}

}  // namespace query_vocab

}  // namespace qm
