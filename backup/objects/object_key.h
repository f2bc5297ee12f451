// ObjectKey: the name of one object at a backup destination, checked once
// when it is made, so that no transport, envelope or manifest reader ever
// handles an unchecked name. Compared byte for byte: no case folding, no
// normalisation, no length limit.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace qm {

class ObjectKey {
 public:
  // The text as the key, or `DestinationKeyInvalid` naming the first rule
  // it breaks, in this order: empty; a NUL byte anywhere; a backslash
  // anywhere; a leading "/"; a trailing "/"; an ASCII letter and ":" as its
  // first two bytes; then, segment by segment between "/", the first that
  // is empty, "." or "..".
  static SvcResult<ObjectKey> parse(std::string text);

  const std::string& text() const { return text_; }

  friend bool operator==(const ObjectKey&, const ObjectKey&) = default;
  friend std::strong_ordering operator<=>(const ObjectKey&, const ObjectKey&) = default;

 private:
  explicit ObjectKey(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

namespace object_key {

// The reason ObjectKey::parse would give for `text`, or none when it passes.
std::optional<FixedText> fault(std::string_view text);

}  // namespace object_key
}  // namespace qm
