// The records of a sidecar's "nodes.jsonl", read as its bytes arrive: the
// verifier feeds each piece of the member it inflates, so no more than one
// line is ever held, whatever the member's size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "svc-file/node_archive.h"

namespace qm::node_archive {

// Splits the member at each LF (a final line without LF counts as a line),
// skips empty lines, parses each other line as one `ArchivedNode` and hands
// it to the sink. The first line that fails ends the parsing: it is kept as
// "nodes_parse@{index}: {message}", the index counting every line from 0,
// empty ones included. A line longer than kMaxNodeLineBytes fails with the
// message "the line is longer than {cap} bytes" and is not held.
class NodeLineReader {
 public:
  // Starts a member: the sink drops what an earlier one gave it.
  explicit NodeLineReader(NodeSink& sink);

  void feed(std::string_view bytes);
  // The member has ended: its last line, if it has no LF, is read.
  void finish();
  // The first failure, once fed or finished.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // Appends to the line being read, as far as the cap allows.
  void take(std::string_view piece);
  // Reads the line being read and starts the next.
  void end_line();

  NodeSink& sink_;
  std::string line_;
  bool overlong_ = false;
  std::size_t index_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace qm::node_archive
