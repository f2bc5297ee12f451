#include "svc-file/position_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "svc-file/errors/database.h"
#include "svc-file/errors/node.h"

namespace qm::position_key {
namespace {

std::string reason_of(const SvcFileError& e) {
  const auto* p = e.get<svc_error::InvalidPosition>();
  return p ? p->reason : "<not InvalidPosition: " + e.debug() + ">";
}

template <class T>
std::string reason_of(const SvcResult<T>& r) {
  return r ? "<success>" : reason_of(r.error());
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Byte order of whole keys (body + terminator), independent of the text.
Body key_bytes(const Body& body) {
  Body k = body;
  k.push_back(0x80);
  return k;
}
bool bytes_less(const Body& a, const Body& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// ---- The key operations ----------------------------------------------------

TEST(PositionKeyTest, WorkedExamples) {
  struct Step {
    std::string_view key, want;
  };
  for (const Step& s : std::vector<Step>{{"80", "c080"},
                                         {"c080", "c180"},
                                         {"fe80", "ff80"},
                                         {"ff80", "ffc080"},
                                         {"4080", "80"}}) {
    EXPECT_EQ(after(s.key).value_or("<error>"), s.want) << "after " << s.key;
  }
  for (const Step& s : std::vector<Step>{{"80", "4080"},
                                         {"4080", "3f80"},
                                         {"0180", "0080"},
                                         {"0080", "004080"},
                                         {"c080", "80"}}) {
    EXPECT_EQ(before(s.key).value_or("<error>"), s.want) << "before " << s.key;
  }
  struct Mid {
    std::string_view lo, hi, want;
  };
  for (const Mid& m : std::vector<Mid>{{"2080", "6080", "4080"},
                                       {"4080", "c080", "80"},
                                       {"80", "c080", "bf80"},
                                       {"4080", "4180", "40c080"},
                                       {"80", "8080", "804080"}}) {
    EXPECT_EQ(between(m.lo, m.hi).value_or("<error>"), m.want) << m.lo << " .. " << m.hi;
  }
  EXPECT_EQ(kFirstKey, "80");
}

TEST(PositionKeyTest, ParseAndEncode) {
  EXPECT_EQ(parse("80"), Body{});
  EXPECT_EQ(parse("00ff7f80"), (Body{0x00, 0xFF, 0x7F}));
  EXPECT_EQ(parse("C080"), Body{0xC0});  // upper case is accepted when read
  EXPECT_EQ(encode(Body{}), "80");
  EXPECT_EQ(encode(Body{0xAB, 0x0C}), "ab0c80");  // always written in lower case

  struct Bad {
    std::string_view text, reason;
  };
  for (const Bad& b : std::vector<Bad>{{"8", "unparseable_hex"},
                                       {"zz80", "unparseable_hex"},
                                       {"80 ", "unparseable_hex"},
                                       {"00", "missing_magic_sentinel"},
                                       {"8081", "missing_magic_sentinel"},
                                       {"", "missing_magic_sentinel"}}) {
    EXPECT_EQ(reason_of(parse(b.text)), b.reason) << '"' << b.text << '"';
  }
  const SvcFileError e = parse("zz80").error();
  EXPECT_EQ(e.display(), "invalid position: unparseable_hex");
}

TEST(PositionKeyTest, Validate) {
  EXPECT_TRUE(validate("80"));
  EXPECT_TRUE(validate("C080"));
  EXPECT_TRUE(validate(repeat("ff", 127) + "80"));  // exactly 256 characters

  struct Bad {
    std::string text, reason;
  };
  for (const Bad& b : std::vector<Bad>{{"", "empty"},
                                       {repeat("ff", 128) + "80", "exceeds_length_cap"},
                                       {repeat("zz", 200), "exceeds_length_cap"},
                                       {"8", "unparseable_hex"},
                                       {"g080", "unparseable_hex"},
                                       {"00", "missing_magic_sentinel"}}) {
    EXPECT_EQ(reason_of(validate(b.text)), b.reason) << '"' << b.text << '"';
  }
}

TEST(PositionKeyTest, UpperCaseKeysAreReadAndComparedAsText) {
  EXPECT_EQ(after("C080").value_or("<error>"), "c180");
  EXPECT_EQ(before("C080").value_or("<error>"), "80");
  // 'C' sorts before 'c', and C0 < C1 as bytes: both orders agree.
  EXPECT_EQ(between("C080", "c180").value_or("<error>"), "c0c080");
  // 'c' sorts after 'C', so as text the pair is out of order, whatever the bytes say.
  EXPECT_EQ(reason_of(between("c080", "C180")), "before_must_be_lexicographically_less_than_after");
  // Only mixed case can put two keys in text order but not in byte order.
  EXPECT_EQ(reason_of(between("C080", "c080")), "no_midpoint_between_adjacent_positions");
  EXPECT_EQ(reason_of(between("B080", "a080")), "no_midpoint_between_adjacent_positions");
}

TEST(PositionKeyTest, OperationFailures) {
  struct Case {
    std::string name;
    SvcResult<std::string> got;
    std::string reason;
  };
  const std::string longest_ff = repeat("ff", 127) + "80";
  const std::string longest_00 = repeat("00", 127) + "80";
  const std::vector<Case> cases = {
      {"between equal", between("4080", "4080"),
       "before_must_be_lexicographically_less_than_after"},
      {"between reversed", between("c080", "4080"),
       "before_must_be_lexicographically_less_than_after"},
      // The order is checked before either text is parsed.
      {"between reversed junk", between("zz", "00"),
       "before_must_be_lexicographically_less_than_after"},
      {"between bad lo", between("00", "80"), "missing_magic_sentinel"},
      {"between bad hi", between("4080", "zz80"), "unparseable_hex"},
      {"after bad", after("8"), "unparseable_hex"},
      {"before bad", before("00"), "missing_magic_sentinel"},
      {"after at cap", after(longest_ff), "exceeds_length_cap"},
      {"before at cap", before(longest_00), "exceeds_length_cap"},
      {"between at cap", between(repeat("00", 126) + "4080", repeat("00", 126) + "4180"),
       "exceeds_length_cap"},
  };
  for (const Case& c : cases) EXPECT_EQ(reason_of(c.got), c.reason) << c.name;

  // A result of exactly 256 characters is still allowed.
  EXPECT_EQ(after(repeat("ff", 126) + "fe80").value_or("<error>"), longest_ff);
  EXPECT_EQ(before(repeat("00", 126) + "0180").value_or("<error>"), longest_00);
}

// Bodies drawn mostly from the byte values where the algorithms branch, short
// enough that prefixes and shared runs are common.
Body random_body(std::mt19937& rng) {
  static constexpr std::array<std::uint8_t, 12> kEdges = {0x00, 0x01, 0x3F, 0x40, 0x7E, 0x7F,
                                                          0x80, 0x81, 0xBF, 0xC0, 0xFE, 0xFF};
  Body b(std::uniform_int_distribution<int>(0, 6)(rng));
  for (auto& byte : b) {
    byte = rng() % 2 ? kEdges[rng() % kEdges.size()] : static_cast<std::uint8_t>(rng());
  }
  return b;
}

// A body near `a`: a prefix of it, an extension, or one byte moved by one.
Body nearby_body(const Body& a, std::mt19937& rng) {
  Body b = a;
  switch (rng() % 3) {
    case 0:
      b.resize(rng() % (a.size() + 1));
      break;
    case 1:
      b.push_back(static_cast<std::uint8_t>(rng() % 2 ? 0x80 : rng()));
      break;
    default:
      if (!b.empty()) b[rng() % b.size()] += rng() % 2 ? 1 : -1;
  }
  return b;
}

TEST(PositionKeyTest, RandomKeysStayInOrder) {
  std::mt19937 rng(20240611);
  int pairs = 0;
  for (int n = 0; n < 20000; ++n) {
    Body a = random_body(rng);
    Body b = rng() % 2 ? nearby_body(a, rng) : random_body(rng);
    if (a == b) continue;
    const std::string ta = encode(a), tb = encode(b);
    // Text order of the hex equals the byte order of the keys.
    ASSERT_EQ(ta < tb, bytes_less(key_bytes(a), key_bytes(b))) << ta << " vs " << tb;
    if (tb < ta) std::swap(a, b);
    const std::string lo = encode(a), hi = encode(b);

    const auto m = between(lo, hi);
    ASSERT_TRUE(m) << lo << " .. " << hi << ": " << m.error().display();
    ASSERT_TRUE(lo < *m && *m < hi) << lo << " < " << *m << " < " << hi;
    const Body mb = parse(*m).value();
    ASSERT_TRUE(bytes_less(key_bytes(a), key_bytes(mb)) && bytes_less(key_bytes(mb), key_bytes(b)));
    ASSERT_EQ(encode(mb), *m);  // written in lower case

    const auto up = after(lo), down = before(lo);
    ASSERT_TRUE(up && down) << lo;
    ASSERT_TRUE(*down < lo && lo < *up) << *down << " < " << lo << " < " << *up;
    ++pairs;
  }
  EXPECT_GT(pairs, 15000);  // the seed yields mostly distinct pairs
}

// ---- Resolution among siblings ----------------------------------------------

// The tree's nodes in memory: each parent's children (none: the roots) by key.
class MemoryTree {
 public:
  using Parent = std::optional<std::string>;

  // One sibling list, answering the lookups the way the node table does.
  class List final : public SiblingKeys {
   public:
    List(MemoryTree& tree, Parent parent) : tree_(tree), parent_(std::move(parent)) {}

    SvcResult<std::optional<std::string>> edge_sibling(Edge edge) override {
      const auto& keys = tree_.children_[parent_];
      if (keys.empty()) return std::nullopt;
      return edge == Edge::First ? keys.begin()->first : keys.rbegin()->first;
    }
    SvcResult<std::optional<std::string>> neighbour(std::string_view key,
                                                    Direction direction) override {
      const auto& keys = tree_.children_[parent_];
      const std::string k(key);
      if (direction == Direction::Next) {
        const auto it = keys.upper_bound(k);
        if (it == keys.end()) return std::nullopt;
        return it->first;
      }
      auto it = keys.lower_bound(k);
      if (it == keys.begin()) return std::nullopt;
      return std::prev(it)->first;
    }
    SvcResult<std::optional<std::string>> sibling_position(std::string_view id) override {
      const auto it = tree_.nodes_.find(std::string(id));
      if (it == tree_.nodes_.end() || it->second.parent != parent_) return std::nullopt;
      return it->second.key;
    }

   private:
    MemoryTree& tree_;
    Parent parent_;
  };

  // Places a new node `id` under `parent`; answers its key.
  SvcResult<std::string> place(const Parent& parent, const std::string& id,
                               const NodePosition& position) {
    List list(*this, parent);
    auto key = resolve(position, list);
    if (!key) return key;
    if (!validate(*key)) ADD_FAILURE() << "resolved key fails validation: " << *key;
    if (!children_[parent].emplace(*key, id).second) ADD_FAILURE() << "key taken: " << *key;
    nodes_[id] = {parent, *key};
    return key;
  }

  // The ids of `parent`'s children in key order.
  std::vector<std::string> order(const Parent& parent) {
    std::vector<std::string> ids;
    for (const auto& [key, id] : children_[parent]) ids.push_back(id);
    return ids;
  }

 private:
  struct Node {
    Parent parent;
    std::string key;
  };
  std::map<Parent, std::map<std::string, std::string>> children_;
  std::map<std::string, Node> nodes_;
};

NodePosition append() { return {NodePosition::Type::Append, {}}; }
NodePosition prepend() { return {NodePosition::Type::Prepend, {}}; }
NodePosition after_node(std::string id) { return {NodePosition::Type::After, std::move(id)}; }
NodePosition before_node(std::string id) { return {NodePosition::Type::Before, std::move(id)}; }

TEST(PositionKeyResolveTest, PlacesAmongSiblingsAndRoots) {
  MemoryTree tree;
  const MemoryTree::Parent root;  // none: the root level
  const MemoryTree::Parent book = "book";
  struct Step {
    MemoryTree::Parent parent;
    std::string id;
    NodePosition position;
    std::string want;
  };
  const std::vector<Step> steps = {
      {root, "book", append(), "80"},
      {root, "book2", append(), "c080"},
      {root, "book0", prepend(), "4080"},
      {root, "book1", after_node("book"), "bf80"},   // between 80 and c080
      {root, "book3", after_node("book2"), "c180"},  // last: after c080
      {book, "a", prepend(), "80"},                  // each parent has its own list
      {book, "c", append(), "c080"},
      {book, "b", before_node("c"), "bf80"},  // between 80 and c080
      {book, "0", before_node("a"), "4080"},  // first: before 80
  };
  for (const Step& s : steps) {
    EXPECT_EQ(tree.place(s.parent, s.id, s.position).value_or("<error>"), s.want) << s.id;
  }
  EXPECT_EQ(tree.order(root),
            (std::vector<std::string>{"book0", "book", "book1", "book2", "book3"}));
  EXPECT_EQ(tree.order(book), (std::vector<std::string>{"0", "a", "b", "c"}));

  // A named sibling must share the parent: a root is not a child, a child is
  // not a root, and an unknown id is neither.
  for (const auto& [parent, id] : std::vector<std::pair<MemoryTree::Parent, std::string>>{
           {book, "book2"}, {root, "a"}, {book, "nowhere"}}) {
    EXPECT_EQ(reason_of(tree.place(parent, "x", after_node(id))), "sibling_id_not_under_parent");
    EXPECT_EQ(reason_of(tree.place(parent, "x", before_node(id))), "sibling_id_not_under_parent");
  }
}

TEST(PositionKeyResolveTest, LookupFailuresPassThrough) {
  struct Broken final : SiblingKeys {
    SvcResult<std::optional<std::string>> edge_sibling(Edge) override { return fail(); }
    SvcResult<std::optional<std::string>> neighbour(std::string_view, Direction) override {
      return fail();
    }
    SvcResult<std::optional<std::string>> sibling_position(std::string_view id) override {
      if (id == "known") return std::string("80");
      return fail();
    }
    static SvcResult<std::optional<std::string>> fail() {
      return std::unexpected(svc_error::Sqlite{"disk I/O error"});
    }
  } broken;
  for (const NodePosition& p : {append(), prepend(), after_node("x"), before_node("known")}) {
    const auto got = resolve(p, broken);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "sqlite error: disk I/O error");
  }
}

// Appends and prepends each use up one byte range per key length: appends
// step the last byte through C0..FF, prepends through 40..00, and the body may
// reach 127 bytes (256 characters with the terminator).
TEST(PositionKeyResolveTest, AppendsAndPrependsStopAtTheLengthCap) {
  constexpr int kMaxBodyBytes = (kMaxKeyChars - 2) / 2;
  struct Run {
    NodePosition position;
    int per_length;  // distinct last bytes at each body length
    int expected_count;
  };
  for (const Run& run :
       {Run{append(), 0xFF - 0xC0 + 1, 8129}, Run{prepend(), 0x40 - 0x00 + 1, 8256}}) {
    const int fits = 1 + kMaxBodyBytes * run.per_length;  // "80", then every longer body
    ASSERT_EQ(fits, run.expected_count);
    MemoryTree tree;
    std::string previous;
    for (int n = 1; n <= fits; ++n) {
      const auto key = tree.place("parent", "n" + std::to_string(n), run.position);
      ASSERT_TRUE(key) << "step " << n << ": " << key.error().display();
      if (n > 1) {
        const bool in_order =
            run.position.type == NodePosition::Type::Append ? previous < *key : *key < previous;
        ASSERT_TRUE(in_order) << previous << " then " << *key;
      }
      previous = *key;
    }
    EXPECT_EQ(previous.size(), kMaxKeyChars);
    const auto over = tree.place("parent", "one too many", run.position);
    EXPECT_EQ(reason_of(over), "exceeds_length_cap");
    EXPECT_EQ(over.error().display(), "invalid position: exceeds_length_cap");
  }
}

TEST(PositionKeyResolveTest, RandomPlacementsKeepTheIntendedOrder) {
  std::mt19937 rng(7);
  MemoryTree tree;
  std::vector<std::string> intended;  // the order the placements ask for
  for (int n = 0; n < 4000; ++n) {
    const std::string id = "n" + std::to_string(n);
    const int pick = intended.empty() ? static_cast<int>(rng() % 2) : static_cast<int>(rng() % 4);
    const std::size_t at = intended.empty() ? 0 : rng() % intended.size();
    NodePosition position;
    std::size_t insert_at = 0;
    switch (pick) {
      case 0:
        position = append(), insert_at = intended.size();
        break;
      case 1:
        position = prepend(), insert_at = 0;
        break;
      case 2:
        position = after_node(intended[at]), insert_at = at + 1;
        break;
      default:
        position = before_node(intended[at]), insert_at = at;
    }
    const auto key = tree.place(std::nullopt, id, position);
    ASSERT_TRUE(key) << "step " << n << ": " << key.error().display();
    intended.insert(intended.begin() + static_cast<std::ptrdiff_t>(insert_at), id);
  }
  EXPECT_EQ(tree.order(std::nullopt), intended);
}

}  // namespace
}  // namespace qm::position_key
