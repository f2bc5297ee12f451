// The rows of the JSON text reader, the record reader, the command calls
// (their arguments taken as each command takes them) and the headless
// runner's input lines.
#include <string>

#include "api-host/backup/backup_records.h"
#include "api-host/backup/destination_records.h"
#include "api-host/backup/encryption_records.h"
#include "api-host/rich_text_records.h"
#include "api-host/sketch_records.h"
#include "api-host/tree_records.h"
#include "bench/linear_cases.h"
#include "bench/linear_shapes.h"
#include "desktop/headless_line.h"
#include "desktop/input_lines.h"
#include "records/arguments.h"
#include "records/json_text.h"
#include "testing/records/test_records.h"

namespace qm::bench::linear {

namespace linear_cases_records_detail {

namespace rt = records::testing;

// Arrays nested 100 deep, a unit of the deep-nesting shapes (the reader
// takes 128).
const std::string& deep() {
  // Built on the first call and kept for the rest of the program, so the shapes that repeat this
  // unit share one string and the returned reference stays valid.
  static const std::string unit = nested("[", "0", "]", 100);
  // The rows add their own levels around this unit. "[@]" makes 101, and the "encryption" and
  // "settings" shapes make 102 with the outer object and array. All stay under the reader's 128,
  // so the text is read to its full depth; a larger count here has to leave room for those
  // wrappers.
  return unit;
}

// Reads the same text three times: as text with the default options, as text with repeated keys
// merged, and as a value. The results are dropped, so a refusal by one call does not keep the next
// from running.
void read_json_text(std::string_view text) {
  records::ParseOptions merge;
  // This option matters to rows such as "repeated keys", where the object is {"k":0,"k":0,...} and
  // the reader has to deal with the same key once per copy.
  merge.merge_repeated_keys = true;
  (void)records::parse_json_text(text);
  (void)records::parse_json_text(text, merge);
  (void)records::parse_json_value(text, merge);
}

// Each text is offered to all five record types, whichever one its shape was written for, so a
// row's cost is the sum of five reads, including those that refuse the text. The manifest shapes,
// the list of nodes and the single node with unknown members therefore share this one function.
void read_records(std::string_view text) {
  (void)records::read_text<rt::Manifest>(text);
  (void)records::read_text<rt::NewNode>(text);
  (void)records::read_text<std::vector<rt::NewNode>>(text);
  (void)records::read_text<rt::AppSettings>(text);
  (void)records::read_text<rt::GroupMembershipRequest>(text);
}

// T appears only in the result, so callers have to name it. The key defaults to "req", under which
// the request shapes put their record; arguments that stand directly in the body pass their own
// key. The outcome is dropped, so a missing or ill-typed argument does not stop the takes that
// follow.
template <class T>
void take(const records::CallBody& body, std::string_view command, std::string_view key = "req") {
  (void)records::extract_argument<T>(command, key, body);
}

// Parses the body once and then takes seven arguments from that one body, so a row covers a single
// parse plus seven extractions, many of which find their key absent.
void read_arguments(std::string_view text) {
  auto body = records::CallBody::parse(text);
  // The body is dereferenced below, so a text that does not parse has to end here.
  if (!body) return;
  take<rt::NewNode>(*body, "fuzzed_command");
  take<rt::Manifest>(*body, "fuzzed_command");
  take<rt::SetItemMetaRequest>(*body, "fuzzed_command");
  // The takes from here on read top-level keys instead of "req". The rows "repeated keys", "many
  // ids" and "deep settings" fill "root", "instanceIds" and "settings"; no arguments row has a
  // top-level "name", so the optional string is taken with its key absent.
  take<std::string>(*body, "fuzzed_command", "root");
  take<std::optional<std::string>>(*body, "fuzzed_command", "name");
  take<std::vector<std::string>>(*body, "fuzzed_command", "instanceIds");
  take<records::JsonNode>(*body, "fuzzed_command", "settings");
}

void read_destination_records(std::string_view text) {
  auto body = records::CallBody::parse(text);
  if (!body) return;
  // All three requests are read from the same "req" object, so the "repeated keys" row, which has
  // a nickname, an address and a short code but no bucket, still passes through the object store
  // request first.
  take<SaveObjectStoreDestinationRequest>(*body, "save_object_store_destination");
  take<SaveHostDestinationRequest>(*body, "save_host_destination");
  take<PairWithShortCodeRequest>(*body, "pair_with_short_code");
}

void read_document_records(std::string_view text) {
  auto body = records::CallBody::parse(text);
  if (!body) return;
  take<CreateSketchInstanceRequest>(*body, "create_sketch_instance");
  take<SetSketchInstanceDocRequest>(*body, "set_sketch_instance_doc");
  take<CreateRichTextInstanceRequest>(*body, "create_rich_text_instance");
  take<SetRichTextInstanceDocRequest>(*body, "set_rich_text_instance_doc");
}

void read_tree_records(std::string_view text) {
  auto body = records::CallBody::parse(text);
  if (!body) return;
  take<NodeRef>(*body, "get_node");
  take<RenameRequest>(*body, "rename_node");
  // This is the program's own NewNode, not the test record rt::NewNode that the arguments rows
  // take.
  take<NewNode>(*body, "insert_node");
  take<MoveNodeRequest>(*body, "move_node");
}

void read_encryption_setup_records(std::string_view text) {
  auto body = records::CallBody::parse(text);
  if (!body) return;
  take<BackupRequest>(*body, "backup_encryption_state");
  take<BeginEncryptionRequest>(*body, "begin_backup_encryption");
  take<ConfirmEncryptionRequest>(*body, "confirm_backup_encryption");
  // The passphrase stands beside "req", not inside it. In the row "escapes in a passphrase" the
  // body has no "req" at all, so this is the only take that reaches the long string.
  take<SecretBytes>(*body, "confirm_backup_encryption", "passphrase");
}

// The input as the runner reads it: in reads of 64 KiB, split into lines,
// each line read for what it asks.
void read_headless_lines(std::string_view input) {
  // One splitter serves the whole input, because a line may begin in one read and end in a later
  // one. It is new for each call, so nothing carries over between inputs.
  desktop::InputLines lines;
  const auto read_line = [](const desktop::InputLines::Line& line) {
    // A line can arrive without text, so that is checked before the dereference.
    if (line.text) (void)desktop::read_headless_line(*line.text, false);
  };
  constexpr std::size_t kRead = 64 * kKiB;
  // substr shortens the last read by itself: 150000 bytes are fed as 65536, 65536 and 18928. The
  // loop condition keeps the offset inside the input, and empty input goes straight to finish.
  for (std::size_t at = 0; at < input.size(); at += kRead) {
    lines.feed(input.substr(at, kRead), read_line);
  }
  // Has to follow the last feed. Shapes such as "one long call" and "many dropped paths" end
  // without a line break, so their only line is not complete until the input is declared over.
  lines.finish(read_line);
}

// In these templates "@" marks where fill puts the repeated unit. Here it sits between JSON
// quotes, so the unit has to be valid string content, such as escapes.
constexpr std::string_view kNewNode =
    R"({"req":{"kind":"page","parent_id":"p","name":"@","position":{"type":"append"}}})";
// Has no "req" around it, because the records rows read it as a whole text; the arguments row
// "many entries" wraps the filled manifest in {"req":...} with put. The "@" sits in an array, so
// its units are whole objects joined by commas.
constexpr std::string_view kManifest =
    R"({"format_version":1,"notebook_title":"t","entries":[@],)"
    R"("freshness":{"expected_row_counts":{"nodes":1},"max_updated_at":0}})";
constexpr std::string_view kSaveStore =
    R"({"req":{"nickname":"n","bucket":"b","region":"r","host":"s3.example","addressing":"path",)"
    R"("access_key_id":"AKID","secret_access_key":"@"}})";
// The unit "line\\n" used with this template is six bytes, a backslash and an n after the word.
// The JSON reader thus meets an escape, not a raw line break, which JSON does not allow inside a
// string.
constexpr std::string_view kSetDoc = R"({"req":{"instance_id":"i","data":"@"}})";
constexpr std::string_view kConfirm =
    R"({"req":{"destination":{"kind":"path","path":"/tmp/b"},"transcribed":"@"},"passphrase":"p"})";
// A unit, not a template: it has "#" for a value that differs per copy and no "@". With a
// one-digit id it is 65 bytes, 66 with its break, which does not divide 65536, so reads can end in
// the middle of a line.
constexpr std::string_view kCallLine =
    R"({"id":#,"cmd":"rename_node","args":{"req":{"id":"n","name":"x"}}})";

// Builds one call on a single line with no break, so once it outgrows 64 KiB the line has to be
// pieced together from several reads before it can be parsed.
std::string long_call(std::size_t n) {
  return fill(
      R"({"id":1,"cmd":"set_rich_text_instance_doc","args":{"req":{"instance_id":"i","data":"@"}}})",
      kMixedEscapes, n);
}

// clang-format off
constexpr LinearCase kCases[] = {
  {"json_text", "unicode escapes", kCallCap, [](std::size_t n) { return fill("\"@\"", kUnicodeEscapes, n); }, read_json_text},
  {"json_text", "mixed escapes", kCallCap, [](std::size_t n) { return fill("\"@\"", kMixedEscapes, n); }, read_json_text},
  {"json_text", "surrogate pairs", kCallCap, [](std::size_t n) { return fill("\"@\"", kSurrogatePairs, n); }, read_json_text},
  {"json_text", "letters", kCallCap, [](std::size_t n) { return fill("\"@\"", kLetters, n); }, read_json_text},
  {"json_text", "short escaped strings", kCallCap, [](std::size_t n) { return fill("[@]", R"("\u00e9\n")", n, ","); }, read_json_text},
  {"json_text", "deep nesting", kCallCap, [](std::size_t n) { return fill("[@]", deep(), n, ","); }, read_json_text},
  {"json_text", "tiny elements", kCallCap, [](std::size_t n) { return fill("[@]", "0", n, ","); }, read_json_text},
  {"json_text", "many members", kCallCap, [](std::size_t n) { return fill("{@}", R"("k#":0)", n, ","); }, read_json_text},
  {"json_text", "repeated keys", kCallCap, [](std::size_t n) { return fill("{@}", R"("k":0)", n, ","); }, read_json_text},
  {"json_text", "many lines", kCallCap, [](std::size_t n) { return fill("[@\n]", "\n  {\n    \"a\": 1,\n    \"b\": [\n      true\n    ]\n  }", n, ","); }, read_json_text},
  {"json_text", "long number", kCallCap, [](std::size_t n) { return fill("@", "1", n); }, read_json_text},
  {"json_text", "many numbers", kCallCap, [](std::size_t n) { return fill("[@]", "-12.5e-3", n, ","); }, read_json_text},
  {"records", "many entries", kFileCap, [](std::size_t n) { return fill(kManifest, R"({"path":"p#","size":1})", n, ","); }, read_records},
  {"records", "many map keys", kFileCap, [](std::size_t n) { return fill(R"({"format_version":1,"entries":[],"freshness":{"expected_row_counts":{@},"max_updated_at":0}})", R"("t#":1)", n, ","); }, read_records},
  {"records", "repeated map keys", kFileCap, [](std::size_t n) { return fill(R"({"format_version":1,"entries":[],"freshness":{"expected_row_counts":{},"max_updated_at":0},"labels":{@}})", R"("a":"x")", n, ","); }, read_records},
  {"records", "escapes in a field", kFileCap, [](std::size_t n) { return fill(R"({"format_version":1,"notebook_title":"@","entries":[],"freshness":{"expected_row_counts":{},"max_updated_at":0}})", kMixedEscapes, n); }, read_records},
  {"records", "deep value", kFileCap, [](std::size_t n) { return fill(R"({"format_version":1,"entries":[],"freshness":{"expected_row_counts":{},"max_updated_at":0},"encryption":[@]})", deep(), n, ","); }, read_records},
  {"records", "list of records", kFileCap, [](std::size_t n) { return fill("[@]", R"({"kind":"page","parent_id":null,"name":"n#","position":{"type":"after","sibling_id":"s"}})", n, ","); }, read_records},
  {"records", "unknown members", kFileCap, [](std::size_t n) { return fill(R"({@,"kind":"page","name":"n","position":{"type":"append"}})", R"("x#":[1,"a"])", n, ","); }, read_records},
  {"arguments", "escapes in a name", kCallCap, [](std::size_t n) { return fill(kNewNode, kUnicodeEscapes, n); }, read_arguments},
  {"arguments", "many ids", kCallCap, [](std::size_t n) { return fill(R"({"instanceIds":[@]})", R"("i#")", n, ","); }, read_arguments},
  {"arguments", "repeated keys", kCallCap, [](std::size_t n) { return fill(R"({@,"root":"/r"})", R"("root":"/x")", n, ","); }, read_arguments},
  {"arguments", "repeated nested keys", kCallCap, [](std::size_t n) { return fill(R"({"req":{@,"kind":"page","position":{"type":"append"}}})", R"("name":"n")", n, ","); }, read_arguments},
  {"arguments", "many entries", kCallCap, [](std::size_t n) { return put(R"({"req":@})", fill(kManifest, R"({"path":"p#","size":1})", n, ",")); }, read_arguments},
  {"arguments", "deep settings", kCallCap, [](std::size_t n) { return fill(R"({"settings":[@]})", deep(), n, ","); }, read_arguments},
  {"destination_records", "escapes in a secret", kCallCap, [](std::size_t n) { return fill(kSaveStore, kUnicodeEscapes, n); }, read_destination_records},
  {"destination_records", "repeated keys", kCallCap, [](std::size_t n) { return fill(R"({"req":{@,"nickname":"n","address":"10.0.0.5:9443","short_code":"QMPS1"}})", R"("nickname":"m")", n, ","); }, read_destination_records},
  {"document_records", "escapes in a document", kCallCap, [](std::size_t n) { return fill(kSetDoc, kUnicodeEscapes, n); }, read_document_records},
  {"document_records", "line breaks in a document", kCallCap, [](std::size_t n) { return fill(kSetDoc, "line\\n", n); }, read_document_records},
  {"document_records", "plain document", kCallCap, [](std::size_t n) { return fill(kSetDoc, kLetters, n); }, read_document_records},
  {"tree_records", "escapes in a name", kCallCap, [](std::size_t n) { return fill(R"({"req":{"id":"n","name":"@"}})", kMixedEscapes, n); }, read_tree_records},
  {"tree_records", "repeated keys", kCallCap, [](std::size_t n) { return fill(R"({"req":{@}})", R"("id":"n")", n, ","); }, read_tree_records},
  {"encryption_setup_records", "escapes in a code", kCallCap, [](std::size_t n) { return fill(kConfirm, kMixedEscapes, n); }, read_encryption_setup_records},
  {"encryption_setup_records", "escapes in a passphrase", kCallCap, [](std::size_t n) { return fill(R"({"passphrase":"@"})", kUnicodeEscapes, n); }, read_encryption_setup_records},
  {"headless_line", "many call lines", kCallCap, [](std::size_t n) { return fill("@\n", kCallLine, n, "\n"); }, read_headless_lines},
  {"headless_line", "one long call", kCallCap, long_call, read_headless_lines},
  {"headless_line", "blank lines", kCallCap, [](std::size_t n) { return fill("@", "\n", n); }, read_headless_lines},
  {"headless_line", "many dropped paths", kCallCap, [](std::size_t n) { return fill(R"({"event":"drop","paths":[@]})", R"("/tmp/f#")", n, ","); }, read_headless_lines},
};
// clang-format on

}  // namespace linear_cases_records_detail

// The span views a constant table that lives as long as the program, and takes its length from the
// array type, so an added row is included without a count to update.
std::span<const LinearCase> records_cases() { return linear_cases_records_detail::kCases; }

}  // namespace qm::bench::linear
