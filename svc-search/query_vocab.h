// The vocabulary of the advanced query language: its 13 field prefixes, each
// with the class of value it takes, the advertised kind words, the date
// forms, the glob metacharacters, and the notebook and section names of the
// open notebook, which `notebook:` and `section:` filters look up.
// `search_capabilities` publishes it so the front end can offer completions.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"

namespace qm {

// The class of value a field prefix takes. No field of the vocabulary takes
// free text.
enum class FieldDomain { kind_word, tag_name, date_literal, scope_name, free_text, content_glob };
constexpr std::array<std::string_view, 6> record_words(FieldDomain) {
  return {"kind_word", "tag_name", "date_literal", "scope_name", "free_text", "content_glob"};
}

// One field prefix of the language.
struct SearchFieldDto {
  std::string name;
  FieldDomain domain = FieldDomain::free_text;
  static constexpr auto kRecord = records::record<SearchFieldDto>(
      "SearchFieldDto", records::field("name", &SearchFieldDto::name),
      records::field("domain", &SearchFieldDto::domain));
};

// A notebook or section node a scope filter may name.
struct ScopeEntry {
  std::string id;
  std::string name;
  static constexpr auto kRecord =
      records::record<ScopeEntry>("ScopeEntry", records::field("id", &ScopeEntry::id),
                                  records::field("name", &ScopeEntry::name));
};

struct QueryVocabulary {
  std::vector<SearchFieldDto> fields;
  std::vector<std::string> kinds;
  std::vector<std::string> date_forms;
  std::vector<ScopeEntry> notebooks;  // filled by the caller, in name order
  std::vector<ScopeEntry> sections;   // likewise
  bool supports_glob = true;
  std::vector<std::string> glob_metachars;

  // The field whose name equals `prefix` ASCII case-insensitively, or none.
  std::optional<FieldDomain> find_field(std::string_view prefix) const;
  // The id of the first notebook, else the first section, whose name (trimmed
  // of white space) equals `text` (trimmed) ASCII case-insensitively.
  std::optional<std::string> find_scope(std::string_view text) const;
};

namespace query_vocab {

// The fixed lists, with no notebooks and no sections.
QueryVocabulary build();

}  // namespace query_vocab

}  // namespace qm
