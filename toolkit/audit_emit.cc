#include "toolkit/audit_emit.h"

#include <array>

#include "platform/text.h"
#include "toolkit/log.h"

namespace qm::audit_emit {
namespace audit_emit_detail {

struct Area {
  std::string_view success;
  std::string_view failure;
};

constexpr std::array<Area, 10> kAreas{{
    {"quillmark.container_mutation", "quillmark.container_mutation_failed"},
    {"quillmark.attachment_mutation", "quillmark.attachment_mutation_failed"},
    {"quillmark.blob_mutation", "quillmark.blob_mutation_failed"},
    {"quillmark.hierarchy_mutation", "quillmark.hierarchy_mutation_failed"},
    {kBundleLifecycle, kBundleLifecycleFailed},
    {kSearchMutation, kSearchMutationFailed},
    {"quillmark.tag_mutation", "quillmark.tag_mutation_failed"},
    {"quillmark.host_request", "quillmark.host_request_refused"},
    {"quillmark.host_lifecycle", "quillmark.host_lifecycle_failed"},
    {"quillmark.host_object", "quillmark.host_object_failed"},
}};

// The line and paragraph separators: readers of the trail may break a line
// at them, so they are escaped like the control characters.
bool is_line_separator(char32_t cp) { return cp == 0x2028 || cp == 0x2029; }

bool must_be_escaped(char32_t cp) {
  return cp == '"' || cp == '\\' || is_control_char(cp) || is_line_separator(cp);
}

// Whether the value must be quoted to be read back as one value: it holds a
// quote, a backslash, white space or a character that is escaped. Any other
// value reads the same quoted or not, and stays bare. Ill-formed bytes become
// U+FFFD, which needs nothing.
bool needs_quotes(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = next_code_point(text, pos);
    if (cp && (is_unicode_white_space(*cp) || must_be_escaped(*cp))) return true;
  }
  return false;
}

// The text of a quoted value: `"` and `\` escaped with a backslash, the
// control characters and the separators as \n, \r, \t or \u{..}.
void append_value(std::string& out, std::string_view text) {
  append_escaped(out, text, [](std::string& out, char32_t cp) {
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (must_be_escaped(cp)) {
      append_unicode_escape(out, cp);
    } else {
      return false;
    }
    return true;
  });
}

void emit(log::Level level, std::string_view target, std::string_view op, Fields fields) {
  const std::string text = format_fields(fields);
  const bool success = level == log::Level::Info;
  for (const Area& area : kAreas) {
    if ((success ? area.success : area.failure) == target) {
      log::event(level, target, {{"op", op}, {"fields", log::Display{text}}});
      return;
    }
  }
  log::event(level, success ? "quillmark.audit" : "quillmark.audit_failed",
             {{"op", op}, {"stream", target}, {"fields", log::Display{text}}});
}

}  // namespace audit_emit_detail

std::string format_fields(Fields fields) {
  using namespace audit_emit_detail;
  std::string out;
  bool first = true;
  for (const AuditField& f : fields) {
    if (!first) out += ' ';
    first = false;
    out += f.key;
    out += '=';
    const bool quoted = needs_quotes(f.value.text());
    if (quoted) out += '"';
    append_value(out, f.value.text());  // a bare value has nothing to escape
    if (quoted) out += '"';
  }
  return out;
}

void emit_success(std::string_view target, std::string_view op, Fields fields) {
  using namespace audit_emit_detail;
  emit(log::Level::Info, target, op, fields);
}

void emit_failure(std::string_view target, std::string_view op, Fields fields) {
  using namespace audit_emit_detail;
  emit(log::Level::Warn, target, op, fields);
}

}  // namespace qm::audit_emit
