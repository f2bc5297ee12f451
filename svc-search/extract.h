// The index rows each kind of source gives: which fields get a row, with
// what text, and when a source gives none. The hooks that re-index one
// source, the full rebuild and the tag and metadata upkeep all build their
// rows here, so a source indexes the same way whichever path writes it.
//
// Common rules: a text that is empty or only Unicode white space gives no
// row; a text is stored as it stands, never trimmed; the caller gives the
// source id parts and the scope, copied into every row made. The six
// extractors of stored values never fail: malformed or ill-typed content
// gives fewer rows or none. The two that read the tag and metadata tables
// answer the database's error instead of rows.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "records/json_node.h"
#include "svc-file/sqlite.h"
#include "svc-search/search_index.h"

namespace qm::extract {

using search_index::IndexRow;

// The deepest nesting of arrays and objects the stored JSON texts may have.
inline constexpr int kMaxJsonDepth = 127;

// The reader of every stored JSON text behind the index (rich-text
// documents, canvas settings, a dataset row's cells): strict JSON, nested at
// most kMaxJsonDepth deep; nothing for a text that does not read.
std::optional<records::JsonNode> read_json(std::string_view text);

// `title` (the text under headings) then `body` (all other text) of a
// rich-text document: text nodes and the `raw` of numFmt nodes, in document
// order, each two joined by a line feed. Nothing unless the document reads
// and its root is an object of type "doc"; nodes deeper than 256 levels are
// not visited.
std::vector<IndexRow> rich_text_rows(std::string_view scope, std::string_view instance_id,
                                     std::string_view document_json);

// The node's `name` row.
std::vector<IndexRow> node_rows(std::string_view node_id, std::string_view scope,
                                std::string_view name);

// The `cell` row of one cell value: a string as it is, true and false as
// words, a number in its JSON form (integers plainly, others with the
// shortest digits, in exponent form below 1e-5 and from 1e16 on: 2.5e+20,
// 1e-7); no row for null, an array or an object. At most the first 1,000
// characters.
std::vector<IndexRow> dataset_cell_rows(std::string_view dataset_id, std::string_view row_id,
                                        std::string_view scope, std::string_view col_key,
                                        const records::JsonNode& cell_value);

// The cell rows of a dataset row: one per member of its cells object, in
// member order, by `dataset_cell_rows`; none when `cells` is no object.
std::vector<IndexRow> dataset_row_rows(std::string_view dataset_id, std::string_view row_id,
                                       std::string_view scope, const records::JsonNode& cells);

// `title` (the summary) then `body` (location and description, each only
// when not blank, joined by a line feed) of a calendar event.
std::vector<IndexRow> calendar_event_rows(std::string_view event_id, std::string_view scope,
                                          std::string_view summary, std::string_view location,
                                          std::string_view description);

// The column's `name` row.
std::vector<IndexRow> dataset_column_rows(std::string_view dataset_id, std::string_view scope,
                                          std::string_view col_key, std::string_view name);

// `caption` then `alt` from a canvas's settings object, each when it is a
// string; whatever the canvas's kind.
std::vector<IndexRow> picture_caption_rows(std::string_view instance_id, std::string_view scope,
                                           std::string_view settings_json);

// The `meta` rows of an item (a taggable kind word and id), one per metadata
// value that has a folded form and a text, ordered by key.
sqlite::Result<std::vector<IndexRow>> item_meta_text(sqlite::Database& db,
                                                     std::string_view source_kind,
                                                     std::string_view source_id,
                                                     std::string_view scope);

// The `tag` row of an item: its tags' names in folded-name order, joined by
// single spaces; nothing for an item without tags.
sqlite::Result<std::optional<IndexRow>> item_tag_names(sqlite::Database& db,
                                                       std::string_view source_kind,
                                                       std::string_view source_id,
                                                       std::string_view scope);

}  // namespace qm::extract
