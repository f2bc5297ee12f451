// Audit events: every mutation, refusal and failure of the back end is
// recorded as one event on a target `quillmark.<area>` (INFO) or
// `quillmark.<area>_failed` (WARN). Ten areas have targets of their own; any
// other area is written under "quillmark.audit" / "quillmark.audit_failed"
// with the caller's target kept in a field `stream`. The caller's fields are
// rendered into one `fields` text: `key=value` pairs separated by spaces, a
// value that could be misread in double quotes.
#pragma once

#include <concepts>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qm::audit_emit {

// One field value, rendered to its plain display form when it is built.
class AuditValue {
 public:
  AuditValue(std::string_view text) : text_(text) {}
  AuditValue(const std::string& text) : text_(text) {}
  AuditValue(const char* text) : text_(text) {}
  AuditValue(bool b) : text_(b ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  AuditValue(T n) : text_(std::to_string(n)) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct AuditField {
  std::string_view key;
  AuditValue value;
};

using Fields = std::span<const AuditField>;

// The notebook's lifecycle (opened, closed, migrated, restored, its keys
// checked), named here once for the several modules that write it.
inline constexpr std::string_view kBundleLifecycle = "quillmark.bundle_lifecycle";
inline constexpr std::string_view kBundleLifecycleFailed = "quillmark.bundle_lifecycle_failed";
// The search index: entries indexed and removed, backfills, rebuilds and repairs.
inline constexpr std::string_view kSearchMutation = "quillmark.search_mutation";
inline constexpr std::string_view kSearchMutationFailed = "quillmark.search_mutation_failed";

// One INFO event.
void emit_success(std::string_view target, std::string_view op, Fields fields);
// One WARN event: refusals, failures and warnings.
void emit_failure(std::string_view target, std::string_view op, Fields fields);

inline void emit_success(std::string_view target, std::string_view op,
                         std::initializer_list<AuditField> fields) {
  emit_success(target, op, Fields(fields.begin(), fields.size()));
}
inline void emit_failure(std::string_view target, std::string_view op,
                         std::initializer_list<AuditField> fields) {
  emit_failure(target, op, Fields(fields.begin(), fields.size()));
}

// The `fields` text. Keys are written as they are. A value holding a double
// quote, a backslash, white space, a control character or U+2028/U+2029 is
// quoted; inside the quotes `"` and `\` are escaped with a backslash and the
// control characters and the two separators are escaped (\n, \r, \t,
// \u{..}). So a value from outside can never end early, pass for another
// field, or begin a line of its own in the audit file; any other value is
// written bare.
std::string format_fields(Fields fields);

}  // namespace qm::audit_emit
