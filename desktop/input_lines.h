// The headless runner's input, cut into lines as its bytes arrive. Each byte
// is looked at once, however a line is split across reads, and a line longer
// than the cap is never held: its bytes are dropped up to its end and only its
// number is kept, so one endless line cannot take the process's memory.
// A line may hold a secret: the buffer it grows in is wiped as it grows, and
// the reader wipes each line once it has acted on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "records/json_node.h"

namespace qm::desktop {

class InputLines {
 public:
  // The longest line kept, without its line feed.
  static constexpr std::size_t kDefaultMaxLineBytes = std::size_t{64} << 20;

  // A line as handed on: its number (from 1) and its text, or no text when
  // it was longer than the cap.
  struct Line {
    std::size_t number = 0;
    std::optional<std::string> text;
  };

  explicit InputLines(std::size_t max_line_bytes = kDefaultMaxLineBytes)
      : max_line_bytes_(max_line_bytes) {}

  // Takes the next bytes of the input; `emit(Line)` is called for every line
  // they complete.
  template <class Emit>
  void feed(std::string_view bytes, Emit&& emit) {
    for (;;) {
      const std::size_t nl = bytes.find('\n');
      take(bytes.substr(0, nl));
      if (nl == std::string_view::npos) return;
      emit(end_line());
      bytes.remove_prefix(nl + 1);
    }
  }

  // At the end of the input: emits the last line when it has no line feed.
  template <class Emit>
  void finish(Emit&& emit) {
    if (!pending_.empty() || overlong_) emit(end_line());
  }

 private:
  // Adds bytes of the current line, or drops them once it is over the cap.
  void take(std::string_view part) {
    if (overlong_) return;
    if (part.size() > max_line_bytes_ - pending_.size()) {
      overlong_ = true;
      std::string().swap(pending_);  // gives the memory back at once
      return;
    }
    if (part.size() > pending_.capacity() - pending_.size()) grow(pending_.size() + part.size());
    pending_.append(part);
  }

  // A line may hold a secret: a buffer outgrown is wiped, never just freed.
  void grow(std::size_t needed) {
    std::string larger;
    larger.reserve(std::max(needed, 2 * pending_.capacity()));
    larger.append(pending_);
    records::wipe_text(pending_);
    pending_.swap(larger);
  }

  Line end_line() {
    Line line{++number_, std::nullopt};
    if (!overlong_) line.text = std::exchange(pending_, std::string());
    overlong_ = false;
    return line;
  }

  const std::size_t max_line_bytes_;
  std::string pending_;
  bool overlong_ = false;
  std::size_t number_ = 0;
};

}  // namespace qm::desktop
