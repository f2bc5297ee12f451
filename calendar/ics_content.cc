#include "calendar/ics_content.h"

#include "platform/text.h"

namespace qm::ics {
namespace ics_content_detail {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool continues_previous(std::string_view rest) {
  return !rest.empty() && (rest.front() == ' ' || rest.front() == '\t');
}

// Where the text from `pos` stops being inside a parameter: the first ";"
// or ":" outside quotes, or npos when quotes are still open at the end.
std::size_t param_end(std::string_view line, std::size_t pos) {
  bool quoted = false;
  for (; pos < line.size(); ++pos) {
    const char c = line[pos];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ';' || c == ':')) {
      return pos;
    }
  }
  return std::string_view::npos;
}

std::string without_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '"') out += c;
  }
  return out;
}

// `name=value`, or none without "=".
std::optional<Parameter> parse_param(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Parameter{std::string(text.substr(0, eq)), without_quotes(text.substr(eq + 1))};
}

char escaped_char(char c) {
  switch (c) {
    case '\\':
    case ',':
    case ';':
    case ':':
      return c;
    case 'N':
    case 'n':
      return '\n';
    default:
      return 0;  // not an escape
  }
}

}  // namespace ics_content_detail

const Parameter* find_param(const Parameters& params, std::string_view name) {
  for (const Parameter& p : params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

LineReader::LineReader(std::string_view bytes) : rest_(bytes) {
  using namespace ics_content_detail;
  if (rest_.starts_with(kByteOrderMark)) rest_.remove_prefix(kByteOrderMark.size());
}

std::string_view LineReader::next_physical() {
  const std::size_t lf = rest_.find('\n');
  std::string_view line = rest_.substr(0, lf);
  rest_.remove_prefix(lf == std::string_view::npos ? rest_.size() : lf + 1);
  // A CR closing the input is taken for a line break cut short.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<std::string> LineReader::next() {
  using namespace ics_content_detail;
  if (rest_.empty()) return std::nullopt;
  std::string line(next_physical());
  // Only a line break is removed with the space or tab after it, so a first
  // line that starts with one keeps it.
  while (continues_previous(rest_)) line.append(next_physical().substr(1));
  if (!is_valid_utf8(line)) return to_lossy_utf8(line);
  return line;
}

std::optional<ContentLine> parse_content_line(std::string_view line) {
  using namespace ics_content_detail;
  const std::size_t name_end = line.find_first_of(";:");
  if (name_end == std::string_view::npos) return std::nullopt;
  ContentLine out;
  out.name = std::string(line.substr(0, name_end));
  std::size_t pos = name_end;
  while (line[pos] == ';') {
    const std::size_t end = param_end(line, pos + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (auto param = parse_param(line.substr(pos + 1, end - pos - 1))) {
      out.params.push_back(std::move(*param));
    }
    pos = end;
  }
  out.value = resolve_escapes(line.substr(pos + 1));
  return out;
}

std::string resolve_escapes(std::string_view value) {
  using namespace ics_content_detail;
  std::string out;
  out.reserve(value.size());
  for (std::size_t backslash; (backslash = value.find('\\')) != std::string_view::npos;) {
    out.append(value.substr(0, backslash));
    const char resolved = backslash + 1 < value.size() ? escaped_char(value[backslash + 1]) : 0;
    if (resolved) {
      out += resolved;
      value.remove_prefix(backslash + 2);
    } else {
      out += '\\';  // not an escape: kept as written
      value.remove_prefix(backslash + 1);
    }
  }
  out.append(value);
  return out;
}

}  // namespace qm::ics
