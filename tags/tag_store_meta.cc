#include <cmath>

#include "platform/enum_words.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "tags/tag_store.h"
#include "tags/tag_store_sql.h"

namespace qm::tag_store {
namespace tag_store_meta_detail {

constexpr std::string_view kDeleteKey =
    "DELETE FROM item_meta WHERE source_kind = ?1 AND source_id = ?2 AND key = ?3";
constexpr std::string_view kInsertValue =
    "INSERT INTO item_meta(id, source_kind, source_id, key, value_text, value_folded, value_num, "
    "value_num2, source, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, unixepoch(), unixepoch())";
constexpr std::string_view kSelectItem =
    "SELECT key, value_text, value_folded, value_num, value_num2, source FROM item_meta "
    "WHERE source_kind = ?1 AND source_id = ?2 ORDER BY key, id";

constexpr std::string_view kNotFinite =
    " is not finite (NaN/inf would corrupt the row \u2014 SQLite stores NaN as NULL)";

TagsError invalid_meta(std::string sentence) { return tags_error::Invalid{std::move(sentence)}; }

bool is_space_or_control(char32_t cp) { return is_unicode_white_space(cp) || is_control_char(cp); }

bool has_space_or_control(std::string_view text) {
  for (const char32_t cp : code_points(text)) {
    if (is_space_or_control(cp)) return true;
  }
  return false;
}

// The four value columns of one row; none is NULL.
struct MetaColumns {
  std::optional<std::string> value_text;
  std::optional<std::string> value_folded;
  std::optional<double> value_num;
  std::optional<double> value_num2;
};

TagsResult<MetaColumns> text_columns(const MetaText& v) {
  const std::string_view text = trim_unicode_white_space(v.value);
  if (text.empty()) return std::unexpected(invalid_meta("metadata text value is blank"));
  if (count_chars(text) > kMaxMetaTextChars) {
    return std::unexpected(invalid_meta("metadata text value exceeds " +
                                        std::to_string(kMaxMetaTextChars) + " characters"));
  }
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(invalid_meta("metadata text value contains NUL"));
  }
  return MetaColumns{std::string(text), fold_text(text), std::nullopt, std::nullopt};
}

TagsError out_of_range(const std::string& key, std::string detail) {
  return tags_error::ValueOutOfRange{key, std::move(detail)};
}

// Fails when `value` is NaN or infinite: SQLite would store NaN as NULL.
TagsResult<void> require_finite(const std::string& key, std::string_view field, double value) {
  if (std::isfinite(value)) return {};
  return std::unexpected(out_of_range(key, std::string(field) + std::string(kNotFinite)));
}

TagsResult<MetaColumns> datetime_columns(const std::string& key, const MetaDatetime& v) {
  if (auto finite = require_finite(key, "epoch_secs", v.epoch_secs); !finite) {
    return std::unexpected(std::move(finite.error()));
  }
  if (!(v.epoch_secs > 0)) return std::unexpected(out_of_range(key, "datetime epoch must be > 0"));
  const std::string_view iso = trim_unicode_white_space(v.iso8601);
  if (iso.empty() || has_control_char(iso)) {
    return std::unexpected(
        invalid_meta("datetime iso8601 text is blank or contains control characters"));
  }
  return MetaColumns{std::string(iso), std::nullopt, v.epoch_secs, std::nullopt};
}

TagsResult<MetaColumns> geo_columns(const std::string& key, const MetaGeo& v) {
  if (auto finite = require_finite(key, "lat", v.lat); !finite) {
    return std::unexpected(std::move(finite.error()));
  }
  if (auto finite = require_finite(key, "lon", v.lon); !finite) {
    return std::unexpected(std::move(finite.error()));
  }
  if (std::fabs(v.lat) > 90)
    return std::unexpected(out_of_range(key, "latitude outside [-90, 90]"));
  if (std::fabs(v.lon) > 180) {
    return std::unexpected(out_of_range(key, "longitude outside [-180, 180]"));
  }
  return MetaColumns{std::nullopt, std::nullopt, v.lat, v.lon};
}

// The columns of `value` under folded key `key`: its kind must be the key's,
// then its own rules hold.
TagsResult<MetaColumns> value_columns(const std::string& key, const MetaValueDto& value) {
  const MetaKind expected = well_known_kind(key);
  if (value.kind() != expected) {
    return std::unexpected(tags_error::WrongValueType{key, std::string(word_of(expected)),
                                                      std::string(word_of(value.kind()))});
  }
  if (const auto* text = std::get_if<MetaText>(&value)) return text_columns(*text);
  if (const auto* when = std::get_if<MetaDatetime>(&value)) return datetime_columns(key, *when);
  return geo_columns(key, std::get<MetaGeo>(value));
}

// The trimmed provenance word.
TagsResult<std::string_view> checked_provenance(std::string_view source) {
  const std::string_view word = trim_unicode_white_space(source);
  if (word.empty() || count_chars(word) > kMaxProvenanceChars || has_space_or_control(word)) {
    return std::unexpected(
        invalid_meta("metadata source provenance is blank, over-length, or malformed"));
  }
  return word;
}

TagsResult<void> replace_row(sqlite::Database& db, std::string_view source_kind,
                             std::string_view source_id, const std::string& key,
                             const MetaColumns& columns, std::string_view source) {
  if (auto deleted = run_statement(db, kDeleteKey, {source_kind, source_id, key}); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  auto stmt = db.cached(kInsertValue);
  if (!stmt) return std::unexpected(sqlite_failure(stmt.error()));
  (*stmt)
      ->bind(1, new_uuid_v7())
      .bind(2, source_kind)
      .bind(3, source_id)
      .bind(4, key)
      .bind(5, columns.value_text)
      .bind(6, columns.value_folded)
      .bind(7, columns.value_num)
      .bind(8, columns.value_num2)
      .bind(9, source);
  return from_sqlite((*stmt)->run());
}

std::optional<double> optional_real(const sqlite::Statement& row, int col) {
  if (row.is_null(col)) return std::nullopt;
  return row.real(col);
}

TagsResult<ItemMetaRecord> map_meta_row(const sqlite::Statement& row) {
  auto key = row.checked_text(0);
  if (!key) return std::unexpected(sqlite_failure(key.error()));
  auto source = row.checked_text(5);
  if (!source) return std::unexpected(sqlite_failure(source.error()));
  return ItemMetaRecord{std::string(*key),     row.optional_text(1),  row.optional_text(2),
                        optional_real(row, 3), optional_real(row, 4), std::string(*source)};
}

}  // namespace tag_store_meta_detail

MetaKind well_known_kind(std::string_view folded_key) {
  if (folded_key == "capture_time") return MetaKind::datetime;
  if (folded_key == "geo") return MetaKind::geo;
  return MetaKind::text;  // "place", "camera" and every key of the user's own
}

TagsResult<std::string> validate_meta_key(std::string_view key) {
  using namespace tag_store_meta_detail;
  const std::string_view trimmed = trim_unicode_white_space(key);
  if (trimmed.empty()) return std::unexpected(invalid_meta("metadata key is blank"));
  if (count_chars(trimmed) > kMaxMetaKeyChars) {
    return std::unexpected(
        invalid_meta("metadata key exceeds " + std::to_string(kMaxMetaKeyChars) + " characters"));
  }
  if (has_space_or_control(trimmed)) {
    return std::unexpected(invalid_meta("metadata key contains whitespace or control characters"));
  }
  std::string folded = fold_text(trimmed);
  if (folded.empty()) return std::unexpected(invalid_meta("metadata key folds to empty"));
  return folded;
}

TagsResult<void> set_meta(sqlite::Database& db, std::string_view source_kind,
                          std::string_view source_id, std::string_view key,
                          const MetaValueDto& value, std::string_view source) {
  using namespace tag_store_meta_detail;
  if (auto ref = check_item_ref(source_kind, source_id); !ref) return ref;
  auto folded_key = validate_meta_key(key);
  if (!folded_key) return std::unexpected(std::move(folded_key.error()));
  auto columns = value_columns(*folded_key, value);
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto provenance = checked_provenance(source);
  if (!provenance) return std::unexpected(std::move(provenance.error()));
  return in_immediate_transaction(db, [&] {
    return replace_row(db, source_kind, source_id, *folded_key, *columns, *provenance);
  });
}

TagsResult<std::vector<ItemMetaRecord>> get_meta(sqlite::Database& db, std::string_view source_kind,
                                                 std::string_view source_id) {
  using namespace tag_store_meta_detail;
  if (auto ref = check_item_ref(source_kind, source_id); !ref) {
    return std::unexpected(std::move(ref.error()));
  }
  auto stmt = db.cached(kSelectItem);
  if (!stmt) return std::unexpected(sqlite_failure(stmt.error()));
  (*stmt)->bind(1, source_kind).bind(2, source_id);
  return collect_rows(**stmt, map_meta_row);
}

TagsResult<std::uint64_t> remove_meta(sqlite::Database& db, std::string_view source_kind,
                                      std::string_view source_id, std::string_view key) {
  using namespace tag_store_meta_detail;
  if (auto ref = check_item_ref(source_kind, source_id); !ref) {
    return std::unexpected(std::move(ref.error()));
  }
  auto folded_key = validate_meta_key(key);
  if (!folded_key) return std::unexpected(std::move(folded_key.error()));
  return run_statement(db, kDeleteKey, {source_kind, source_id, *folded_key});
}

}  // namespace qm::tag_store
