#include "svc-file/position_key.h"

#include <algorithm>
#include <utility>

#include "platform/hex.h"
#include "svc-file/errors/node.h"

namespace qm::position_key {
namespace position_key_detail {

constexpr std::uint8_t kTerminator = 0x80;
constexpr std::uint8_t kAfterByte = 0xC0;   // appended when no byte can be raised
constexpr std::uint8_t kBeforeByte = 0x40;  // appended when no byte can be lowered

SvcFileError invalid(std::string reason) { return svc_error::InvalidPosition{std::move(reason)}; }

Body prefix(std::span<const std::uint8_t> bytes, std::size_t n) {
  return Body(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// A body whose key sorts after b's: cut at the first byte below the
// terminator (the shorter key then wins at that byte), or raise the first
// byte that is not 0xFF; failing both, grow by 0xC0.
Body body_after(std::span<const std::uint8_t> b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] < kTerminator) return prefix(b, i);
    if (b[i] == 0xFF) continue;
    Body a = prefix(b, i + 1);
    ++a.back();
    return a;
  }
  Body a(b.begin(), b.end());
  a.push_back(kAfterByte);
  return a;
}

// The mirror image: cut at the first byte at or above the terminator, or
// lower the first byte that is not 0x00; failing both, grow by 0x40.
Body body_before(std::span<const std::uint8_t> b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] >= kTerminator) return prefix(b, i);
    if (b[i] == 0x00) continue;
    Body a = prefix(b, i + 1);
    --a.back();
    return a;
  }
  Body a(b.begin(), b.end());
  a.push_back(kBeforeByte);
  return a;
}

// `head` followed by `tail`.
Body join(Body head, const Body& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A body between l and r, or none when l's key does not sort before r's.
std::optional<Body> body_between(std::span<const std::uint8_t> l, std::span<const std::uint8_t> r) {
  const std::size_t common = std::min(l.size(), r.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (l[i] == r[i]) continue;
    if (l[i] > r[i]) return std::nullopt;
    if (l[i] < kTerminator && r[i] >= kTerminator) return prefix(l, i);
    if (l[i] + 1 < r[i]) {
      Body m = prefix(l, i);
      m.push_back(static_cast<std::uint8_t>(l[i] + (r[i] - l[i]) / 2));
      return m;
    }
    // Adjacent bytes: keep one side's byte and step away from that side.
    if (l.size() > r.size()) return join(prefix(r, i + 1), body_before(r.subspan(i + 1)));
    return join(prefix(l, i + 1), body_after(l.subspan(i + 1)));
  }
  if (l.size() == r.size()) return std::nullopt;
  if (l.size() > r.size()) {  // r is a proper prefix of l
    const std::size_t n = r.size();
    const std::uint8_t d = l[n];
    if (d >= kTerminator) return std::nullopt;
    if (d == 0x7F) return join(prefix(l, n + 1), body_after(l.subspan(n + 1)));
    Body m = prefix(r, n);
    m.push_back(static_cast<std::uint8_t>(d + 1));
    return m;
  }
  const std::size_t n = l.size();  // l is a proper prefix of r
  const std::uint8_t d = r[n];
  if (d < kTerminator) return std::nullopt;
  if (d == kTerminator) return join(prefix(r, n + 1), body_before(r.subspan(n + 1)));
  Body m = prefix(l, n);
  m.push_back(static_cast<std::uint8_t>(d - 1));
  return m;
}

SvcResult<std::string> encode_capped(std::span<const std::uint8_t> body) {
  std::string key = encode(body);
  if (key.size() > kMaxKeyChars) return std::unexpected(invalid("exceeds_length_cap"));
  return key;
}

SvcResult<std::string> sibling_key(SiblingKeys& siblings, std::string_view sibling_id) {
  auto key = siblings.sibling_position(sibling_id);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(invalid("sibling_id_not_under_parent"));
  return std::move(**key);
}

}  // namespace position_key_detail

SvcResult<Body> parse(std::string_view key) {
  using namespace position_key_detail;
  auto bytes = from_hex(key);
  if (!bytes) return std::unexpected(invalid("unparseable_hex"));
  if (bytes->empty() || bytes->back() != kTerminator) {
    return std::unexpected(invalid("missing_magic_sentinel"));
  }
  bytes->pop_back();
  return std::move(*bytes);
}

std::string encode(std::span<const std::uint8_t> body) {
  std::string key = to_hex(body);
  key += "80";
  return key;
}

SvcResult<std::string> after(std::string_view key) {
  using namespace position_key_detail;
  auto body = parse(key);
  if (!body) return std::unexpected(std::move(body.error()));
  return encode_capped(body_after(*body));
}

SvcResult<std::string> before(std::string_view key) {
  using namespace position_key_detail;
  auto body = parse(key);
  if (!body) return std::unexpected(std::move(body.error()));
  return encode_capped(body_before(*body));
}

SvcResult<std::string> between(std::string_view lo, std::string_view hi) {
  using namespace position_key_detail;
  if (!(lo < hi)) {
    return std::unexpected(invalid("before_must_be_lexicographically_less_than_after"));
  }
  auto l = parse(lo);
  if (!l) return std::unexpected(std::move(l.error()));
  auto r = parse(hi);
  if (!r) return std::unexpected(std::move(r.error()));
  // Text and byte order differ only for keys of mixed letter case.
  const auto m = body_between(*l, *r);
  if (!m) return std::unexpected(invalid("no_midpoint_between_adjacent_positions"));
  return encode_capped(*m);
}

SvcResult<void> validate(std::string_view key) {
  using namespace position_key_detail;
  if (key.empty()) return std::unexpected(invalid("empty"));
  if (key.size() > kMaxKeyChars) return std::unexpected(invalid("exceeds_length_cap"));
  auto body = parse(key);
  if (!body) return std::unexpected(std::move(body.error()));
  return {};
}

SvcResult<std::string> resolve(const NodePosition& position, SiblingKeys& siblings) {
  using namespace position_key_detail;
  using Type = NodePosition::Type;
  switch (position.type) {
    case Type::Append:
    case Type::Prepend: {
      const bool append = position.type == Type::Append;
      auto edge = siblings.edge_sibling(append ? Edge::Last : Edge::First);
      if (!edge) return std::unexpected(std::move(edge.error()));
      if (!*edge) return std::string(kFirstKey);
      return append ? after(**edge) : before(**edge);
    }
    case Type::After:
    case Type::Before: {
      const bool after_it = position.type == Type::After;
      auto s = sibling_key(siblings, position.sibling_id);
      if (!s) return s;
      auto next = siblings.neighbour(*s, after_it ? Direction::Next : Direction::Previous);
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) return after_it ? after(*s) : before(*s);
      return after_it ? between(*s, **next) : between(**next, *s);
    }
  }
  std::unreachable();
}

}  // namespace qm::position_key
