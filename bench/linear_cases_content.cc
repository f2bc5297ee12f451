// The rows of what a notebook's content is read from: rich-text documents,
// captions and cells as the search index reads them, tag names and their
// fold, dropped and pasted tables (CSV and JSON) and calendar files.
#include <algorithm>
#include <string>

#include "api-host/sketch_dispatch.h"
#include "bench/linear_cases.h"
#include "bench/linear_shapes.h"
#include "calendar/ics.h"
#include "svc-file/calendar_import.h"
#include "svc-file/import_source.h"
#include "svc-localdb/ingest.h"
#include "svc-search/extract.h"
#include "tags/tag_store.h"
#include "tags/tag_store_fold.h"

namespace qm::bench::linear {

namespace linear_cases_content_detail {

// A tag name, alias or metadata key as typed, or a query word folded for
// the search: refused past a few hundred characters where it is a name,
// measured to 1 MiB.
constexpr std::size_t kTextCap = kMiB;

void read_rich_text(std::string_view text) {
  (void)extract::rich_text_rows("page", "canvas", text);
  (void)extract::picture_caption_rows("canvas", "page", text);
  if (const auto cell = extract::read_json(text)) {
    (void)extract::dataset_cell_rows("ds", "row", "page", "col", *cell);
  }
}

void read_fold(std::string_view text) { (void)tag_store::fold_text(text); }

void read_tag_names(std::string_view text) {
  (void)tag_store::validate_name(text);
  (void)tag_store::validate_meta_key(text);
}

void read_csv(std::string_view text) {
  (void)ingest::csv_records(text, true);
  (void)ingest::csv_records(text, false);
}

void read_json_table(std::string_view text) { (void)ingest::json_records(text); }

// An element one level deeper for each 4 KiB of it (up to 120 levels), each
// level opening with the one inside it and then holding an equal share of
// strings: all but the innermost levels are long elements of their own. Its
// time is linear only if each level's text is walked once whatever its
// depth: walked again at each level, it grows four times a doubling.
std::string deepening_element(std::size_t n) {
  const std::size_t depth = std::clamp<std::size_t>(n / (4 * 1'024), 1, 120);
  const std::string share =
      fill(",@]", R"("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz")", n / depth - 3, ",");
  return put(R"([{"a":@}])", nested("[", "0", share, depth));
}

// A deepening element (one level deeper for each 4 KiB, up to 120 levels)
// cut before its closing brackets: every level is still open at the end of
// the text, its strings (of 4 KiB each, so that reading them costs little
// beside a walk) all in the deepest. Its time is linear only if the walk
// that finds a bracket open at the end refuses it: walked level by level,
// each level reads the rest of the text again, and it grows four times a
// doubling.
std::string cut_deepening_element(std::size_t n) {
  const std::size_t depth = std::clamp<std::size_t>(n / (4 * 1'024), 1, 120);
  const std::string levels = nested("[", "0", "", depth);
  const std::string string = ",\"" + std::string(4 * 1'024, 'x') + "\"";
  return put(R"([{"a":@)", levels + fill("@", string, n - levels.size() - 6));
}

void read_ics(std::string_view bytes) {
  (void)calendar_import::starts_like_calendar(bytes.substr(0, calendar_import::kSniffBytes));
  (void)ics::read_calendar(bytes);
}

constexpr std::string_view kDoc = R"({"type":"doc","content":[@]})";
constexpr std::string_view kParagraph =
    R"({"type":"paragraph","content":[{"type":"text","text":"word #"}]})";
constexpr std::string_view kTextNode = R"({"type":"text","text":"@"})";
constexpr std::string_view kMarked =
    R"({"type":"text","marks":[{"type":"strong"},{"type":"link","attrs":{"href":"https://a.org/"}}],"text":"w#"})";

std::string one_text(std::string_view unit, std::size_t n) {
  return put(kDoc, put(R"({"type":"paragraph","content":[@]})", fill(kTextNode, unit, n - 80)));
}

// Bullet lists nested 28 deep (112 levels of JSON, within the reader's 128),
// the innermost item a paragraph: a unit of the deep shape.
const std::string& deep_list() {
  static const std::string unit =
      nested(R"({"type":"bullet_list","content":[{"type":"list_item","content":[)",
             R"({"type":"paragraph","content":[{"type":"text","text":"deep"}]})", "]}]}", 28);
  return unit;
}

constexpr std::string_view kCalendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n@END:VCALENDAR\r\n";
constexpr std::string_view kEvent =
    "BEGIN:VEVENT\r\nUID:e#@example.com\r\nDTSTART:20240101T100000Z\r\n"
    "SUMMARY:Meeting\r\nEND:VEVENT\r\n";

std::string one_event(std::string_view property_lines) {
  return put(kCalendar, "BEGIN:VEVENT\r\nUID:e@example.com\r\nDTSTART:20240101T100000Z\r\n" +
                            std::string(property_lines) + "END:VEVENT\r\n");
}

// clang-format off
constexpr LinearCase kCases[] = {
  {"rich_text", "many paragraphs", sketch_dispatch::kDocumentCap, [](std::size_t n) { return fill(kDoc, kParagraph, n, ","); }, read_rich_text},
  {"rich_text", "many hard breaks", sketch_dispatch::kDocumentCap, [](std::size_t n) { return put(kDoc, fill(R"({"type":"paragraph","content":[@]})", R"({"type":"text","text":"a"},{"type":"hard_break"})", n - 40, ",")); }, read_rich_text},
  {"rich_text", "escaped line breaks", sketch_dispatch::kDocumentCap, [](std::size_t n) { return one_text("line\\n", n); }, read_rich_text},
  {"rich_text", "unicode escapes", sketch_dispatch::kDocumentCap, [](std::size_t n) { return one_text(kUnicodeEscapes, n); }, read_rich_text},
  {"rich_text", "deep lists", sketch_dispatch::kDocumentCap, [](std::size_t n) { return fill(kDoc, deep_list(), n, ","); }, read_rich_text},
  {"rich_text", "many headings", sketch_dispatch::kDocumentCap, [](std::size_t n) { return fill(kDoc, R"({"type":"heading","attrs":{"level":2},"content":[{"type":"text","text":"h#"}]})", n, ","); }, read_rich_text},
  {"rich_text", "many marks", sketch_dispatch::kDocumentCap, [](std::size_t n) { return put(kDoc, fill(R"({"type":"paragraph","content":[@]})", kMarked, n - 40, ",")); }, read_rich_text},
  {"rich_text", "escapes in a caption", sketch_dispatch::kDocumentCap, [](std::size_t n) { return fill(R"({"caption":"@","alt":"a"})", kMixedEscapes, n); }, read_rich_text},
  {"fold_text", "letters", kTextCap, [](std::size_t n) { return fill("@", "AbCdEfGh", n); }, read_fold},
  {"fold_text", "accented letters", kTextCap, [](std::size_t n) { return fill("@", "\xC3\x89\xC3\xA9", n); }, read_fold},
  {"fold_text", "combining marks", kTextCap, [](std::size_t n) { return fill("a@", "\xCC\x81\xCC\x96", n); }, read_fold},
  {"fold_text", "marks on letters", kTextCap, [](std::size_t n) { return fill("@", "e\xCC\x81\xCC\x96", n); }, read_fold},
  {"fold_text", "hangul", kTextCap, [](std::size_t n) { return fill("@", "\xE1\x84\x80\xE1\x85\xA1", n); }, read_fold},
  {"fold_text", "invalid UTF-8", kTextCap, [](std::size_t n) { return fill("@", "a\xFF", n); }, read_fold},
  {"tag_names", "long name", kTextCap, [](std::size_t n) { return fill("@", "name ", n); }, read_tag_names},
  {"tag_names", "white space", kTextCap, [](std::size_t n) { return fill("@x", "\xE3\x80\x80", n); }, read_tag_names},
  {"tag_names", "many segments", kTextCap, [](std::size_t n) { return fill("@", "a/", n); }, read_tag_names},
  {"tag_names", "combining marks", kTextCap, [](std::size_t n) { return fill("a@", "\xCC\x81\xCC\x96", n); }, read_tag_names},
  {"csv_records", "many rows", kCallCap, [](std::size_t n) { return fill("name,note,amount\r\n@", "Ada,\"says \"\"hi\"\"\",3\r\n", n); }, read_csv},
  {"csv_records", "doubled quotes", kCallCap, [](std::size_t n) { return fill("a,b\r\n\"@\",x\r\n", "\"\"", n); }, read_csv},
  {"csv_records", "lines in a quoted cell", kCallCap, [](std::size_t n) { return fill("a,b\r\n\"@\",x\r\n", "line\n", n); }, read_csv},
  {"csv_records", "one long line", kCallCap, [](std::size_t n) { return fill("@", kLetters, n); }, read_csv},
  {"csv_records", "wide rows", kCallCap, [](std::size_t n) { return fill("@", fill("@\n", "c", 511, ","), n); }, read_csv},
  {"csv_records", "too many columns", kCallCap, [](std::size_t n) { return fill("@", ",", n); }, read_csv},
  {"csv_records", "tab separated", kCallCap, [](std::size_t n) { return fill("a\tb\tc\n@", "1\t\"x\"\"y\"\t2024-01-31\n", n); }, read_csv},
  {"json_records", "many objects", svc_file::kMaxImportSourceBytes, [](std::size_t n) { return fill("[@]", R"({"name":"Ada","qty":3,"day":"2024-01-31","flag":true})", n, ","); }, read_json_table},
  {"json_records", "many lines", svc_file::kMaxImportSourceBytes, [](std::size_t n) { return fill("@", "{\"name\":\"Ada\",\"qty\":3}\n", n); }, read_json_table},
  {"json_records", "many members", svc_file::kMaxImportSourceBytes, [](std::size_t n) { return fill("{@}", R"("k#":"v")", n, ","); }, read_json_table},
  {"json_records", "many arrays", svc_file::kMaxImportSourceBytes, [](std::size_t n) { return fill("[@]", R"([1,"x",null,2.5])", n, ","); }, read_json_table},
  {"json_records", "many column names", svc_file::kMaxImportSourceBytes, [](std::size_t n) { return fill("[@]", R"({"c#":1})", n, ","); }, read_json_table},
  {"json_records", "escapes in a cell", svc_file::kMaxImportSourceBytes, [](std::size_t n) { return fill(R"([{"a":"@"}])", kMixedEscapes, n); }, read_json_table},
  {"json_records", "one long cell", svc_file::kMaxImportSourceBytes, [](std::size_t n) { return fill(R"([{"a":[@]}])", R"({"b":"x"})", n, ","); }, read_json_table},
  {"json_records", "one long row", svc_file::kMaxImportSourceBytes, [](std::size_t n) { return fill("[[@]]", "1", n, ","); }, read_json_table},
  {"json_records", "deep long cell", svc_file::kMaxImportSourceBytes, [](std::size_t n) { return put(nested("[", "@", "]", 120), fill("[@]", "1", n - 240, ",")); }, read_json_table},
  {"json_records", "deepening long cell", svc_file::kMaxImportSourceBytes, deepening_element, read_json_table},
  {"json_records", "too deep long cell", svc_file::kMaxImportSourceBytes, [](std::size_t n) { return put(R"([{"a":@}])", nested("[", "0", fill(",@]", "1", n / 127 - 3, ","), 127)); }, read_json_table},
  {"json_records", "cut deep long cell", svc_file::kMaxImportSourceBytes, cut_deepening_element, read_json_table},
  {"ics_calendar", "many events", calendar_import::kMaxIcsBytes, [](std::size_t n) { return fill(kCalendar, kEvent, n); }, read_ics},
  {"ics_calendar", "many folded lines", calendar_import::kMaxIcsBytes, [](std::size_t n) { return one_event(fill("DESCRIPTION:@\r\n", "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqr\r\n ", n - 120)); }, read_ics},
  {"ics_calendar", "escaped text", calendar_import::kMaxIcsBytes, [](std::size_t n) { return one_event(fill("DESCRIPTION:@\r\n", "a\\n\\,\\;\\\\", n - 120)); }, read_ics},
  {"ics_calendar", "many properties", calendar_import::kMaxIcsBytes, [](std::size_t n) { return one_event(fill("@", "X-PROP-#:value\r\n", n - 120)); }, read_ics},
  {"ics_calendar", "many parameters", calendar_import::kMaxIcsBytes, [](std::size_t n) { return one_event(fill("SUMMARY@:x\r\n", ";X-P#=\"a:b;c\"", n - 120)); }, read_ics},
  {"ics_calendar", "many categories", calendar_import::kMaxIcsBytes, [](std::size_t n) { return one_event(fill("CATEGORIES:@\r\n", "c#", n - 120, ",")); }, read_ics},
  {"ics_calendar", "long line", calendar_import::kMaxIcsBytes, [](std::size_t n) { return one_event(fill("X-LONG:@\r\n", kLetters, n - 120)); }, read_ics},
  {"ics_calendar", "many attendees", calendar_import::kMaxIcsBytes, [](std::size_t n) { return one_event(fill("@", "ATTENDEE;CN=\"P #\";ROLE=REQ-PARTICIPANT:mailto:p#@x.org\r\n", n - 120)); }, read_ics},
};
// clang-format on

// A JSON table is read an element of its top array or object at a time into
// rows: it holds the rows' cells, a few times its input however the text is
// shaped, and a bounded part besides: the member names seen, up to the
// column cap's distinct ones, and the tree of one element of at most 64 KiB.
constexpr MemoryMark kMarks[] = {
    {"json_records", 4.0, 16 * kMiB, false},
};

}  // namespace linear_cases_content_detail

std::span<const LinearCase> content_cases() { return linear_cases_content_detail::kCases; }

std::span<const MemoryMark> content_marks() { return linear_cases_content_detail::kMarks; }

}  // namespace qm::bench::linear
