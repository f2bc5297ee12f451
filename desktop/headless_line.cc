/*
 * Turns one line of JSON text into a typed HeadlessLine, or into the text that says why it was
 * refused. read_headless_line parses the line and checks its outer shape, then passes a call to
 * read_call and an event through read_event to the reader for its kind. Those readers rely on that
 * check for the key they were chosen by. The parsed message is wiped after the reader returns, so
 * a result has to own whatever it keeps.
 */
#include "desktop/headless_line.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/path_text.h"
#include "records/json_text.h"
#include "records/json_writer.h"
#include "records/record.h"

namespace qm::desktop {
namespace headless_line_detail {

using records::JsonNode;
using OJson = nlohmann::ordered_json;
using LineResult = std::expected<HeadlessLine, std::string>;

std::string dump(const OJson& value) { return records::to_json_text(value); }
std::string dump(const JsonNode& value) { return records::to_text(value); }

LineResult refuse(std::string text) { return std::unexpected(std::move(text)); }

// An empty list passes, so a drop with no paths is accepted.
bool all_strings(const JsonNode& list) {
  if (!list.is_array()) return false;
  for (const JsonNode& item : list.items()) {
    if (!item.is_string()) return false;
  }
  return true;
}

// The arguments are moved out of `message`, never copied: they may hold a
// secret, which the body wipes when the call ends.
LineResult read_call(JsonNode& message) {
  const JsonNode* id = message.find("id");
  const JsonNode* cmd = message.find("cmd");
  // Only the id needs a null check: read_call is reached once "cmd" has been found.
  if (!id) return refuse("a call needs an \"id\"");
  if (!cmd->is_string()) return refuse("\"cmd\" must be a string");
  // "bytes" is looked at before "args", so a line with both becomes a bytes call. The body only
  // records that kind; the string itself stays in the message and is wiped with it.
  if (const JsonNode* bytes = message.find("bytes")) {
    if (!bytes->is_string()) return refuse("\"bytes\" must be a string");
    return CallLine{dump(*id), cmd->as_string(), records::CallBody::bytes()};
  }
  if (JsonNode* args = message.find("args")) {
    return CallLine{dump(*id), cmd->as_string(), records::CallBody::json(std::move(*args))};
  }
  // Without "args" the body is an empty object, so a command can look up arguments the same way in
  // either case.
  return CallLine{dump(*id), cmd->as_string(), records::CallBody::json(JsonNode::object({}))};
}

LineResult read_drop(const JsonNode& message) {
  const JsonNode* paths = message.find("paths");
  if (!paths || !all_strings(*paths)) return refuse("a drop needs \"paths\", a list of strings");
  DropLine out;
  OJson told = OJson::array();  // the paths as the page would get them
  for (const JsonNode& p : paths->items()) {
    auto path = path_from_text(p.as_string());
    // One unusable path refuses the whole drop: ["/a","rel"] gives an error naming "rel", not a
    // drop of "/a" alone.
    if (!path) return refuse("a dropped path is absolute or a file: URI: " + dump(p));
    // A path without a text form still adds an entry, so the told list keeps the length and order
    // of the dropped paths.
    told.push_back(path_text(*path).value_or(""));
    out.drop.paths.push_back(std::move(*path));
  }
  out.told_line = dump(OJson{{"event", "quillmark:drop"}, {"paths", told}});
  return out;
}

LineResult read_dialog_answer(const JsonNode& message) {
  const JsonNode* answer = message.find("answer");
  if (!answer || !(answer->is_null() || answer->is_string())) {
    return refuse("a dialog answer is a path or null");
  }
  // Null is a cancelled dialog, told by an empty item; a missing answer was refused above.
  if (answer->is_null()) return DialogAnswerLine{};
  const std::string& text = answer->as_string();
  // An absolute path or a local file: URI is a file; anything else stands
  // for a location that is not a local file.
  if (auto path = path_from_text(text)) return DialogAnswerLine{PickedItem{std::move(*path)}};
  return DialogAnswerLine{PickedItem{text}};
}

LineResult read_opener_answer(const JsonNode& message) {
  const JsonNode* answer = message.find("answer");
  // A missing or non-string answer is turned into text that matches neither word, so it gets the
  // same refusal as a wrong word.
  const std::string_view word =
      answer && answer->is_string() ? std::string_view(answer->as_string()) : "";
  if (word == "ok") return OpenerAnswerLine{false};
  if (word == "fail") return OpenerAnswerLine{true};
  return refuse("an opener answer is \"ok\" or \"fail\"");
}

LineResult read_event(const JsonNode& message, bool test_release) {
  const JsonNode& event = *message.find("event");
  const std::string_view name = event.is_string() ? std::string_view(event.as_string()) : "";
  if (name == "drop") return read_drop(message);
  if (name == "close") return CloseLine{};
  if (name == "dialog") return read_dialog_answer(message);
  if (name == "opener") return read_opener_answer(message);
  // Without test hooks this falls through to the unknown event error, like any other unfamiliar
  // name.
  if (name == "test_release" && test_release) return TestReleaseLine{};
  return refuse("unknown event " + dump(event));
}

}  // namespace headless_line_detail

std::expected<HeadlessLine, std::string> read_headless_line(std::string_view line,
                                                            bool test_release) {
  using namespace headless_line_detail;
  // An empty line counts as blank too. This comes before parsing, which would report it as bad
  // JSON.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return BlankLine{};
  records::ParseOptions options;
  options.merge_repeated_keys = true;
  options.strings_on_heap = true;  // moved, never copied, until wiped below
  auto message = records::parse_json_text(line, options);
  if (!message) return refuse("not a JSON value: " + message.error().to_string());
  // The lambda gathers every outcome, refusals included, into one value, so no early return can
  // skip the wipe below.
  auto read = [&]() -> LineResult {
    if (!message->is_object()) return refuse("expected a JSON object");
    // "cmd" is tried first, so a line that also has "event" is read as a call.
    if (message->find("cmd")) return read_call(*message);
    if (message->find("event")) return read_event(*message, test_release);
    return refuse("expected a \"cmd\" or an \"event\" key");
  }();
  message->wipe_strings();  // what the call did not take, a secret sent elsewhere too
  return read;
}

}  // namespace qm::desktop
