/*
 * Turns pieces of any size into records for the sink. `feed` cuts them at each LF and gathers an
 * unfinished line in `line_` across calls; `end_line` parses it. `finish` must follow the last
 * `feed`, or a line without LF is lost. After a failure, further bytes are ignored.
 */
#include "svc-file/node_archive_lines.h"

#include <utility>

#include "records/json_text.h"
#include "svc-file/errors/archive.h"

namespace qm::node_archive {

NodeLineReader::NodeLineReader(NodeSink& sink) : sink_(sink) { sink_.restart(); }

void NodeLineReader::feed(std::string_view bytes) {
  while (!failure_ && !bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    take(bytes.substr(0, lf));
    if (lf == std::string_view::npos) return;
    end_line();
    bytes.remove_prefix(lf + 1);
  }
}

void NodeLineReader::finish() {
  // An empty last line is skipped, like any other: "a\n" holds one record.
  if (!failure_ && (overlong_ || !line_.empty())) end_line();
}

void NodeLineReader::take(std::string_view piece) {
  if (overlong_) return;
  // `line_` never exceeds the cap, so the subtraction cannot wrap.
  if (piece.size() > kMaxNodeLineBytes - line_.size()) {
    overlong_ = true;
    // Swapping releases the memory, which `clear()` would normally keep.
    std::string().swap(line_);
    return;
  }
  line_.append(piece);
}

void NodeLineReader::end_line() {
  // Counted before any return: in "a\n\nb" the last line has index 2.
  const std::size_t index = index_++;
  if (overlong_) {
    failure_ = svc_error::concat("nodes_parse@", index, ": the line is longer than ",
                                 kMaxNodeLineBytes, " bytes");
    return;
  }
  if (line_.empty()) return;
  auto node = records::read_text<ArchivedNode>(line_);
  line_.clear();
  if (!node) {
    failure_ = svc_error::concat("nodes_parse@", index, ": ", node.error().to_string());
    return;
  }
  sink_.add(std::move(*node));
}

}  // namespace qm::node_archive
