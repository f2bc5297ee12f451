// The pruned EXIF block against the whole one: the summary exiv2 gives from
// the block the capture hands it (exif_block::prune_to_summary_fields) must
// be the summary exiv2 gives from the block as the picture holds it, for
// hostile blocks written by hand (huge counts, every pointer type, a second
// Exif directory read as a GPS one, loops, values over directories) and for
// thousands of seeded random ones built of the same parts.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api-host/tag_sync_exif.h"
#include "svc-file/exif_block.h"

namespace qm::api_host::tag_sync_exif_prune_test {

using tag_sync::exif_summary_of_block;
using tag_sync::ExifSummary;

// TIFF type codes. An entry's count is in values of its type, not in bytes: a RATIONAL takes eight
// bytes, so a count of 3 names 24, and an ASCII count takes in the closing NUL when there is one.
constexpr std::uint16_t kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSignedLong = 9,
                        kIfd = 13;
// Tags whose values are offsets of further directories, which lets the cases make one directory
// reachable by several paths.
constexpr std::uint16_t kExifPointer = 0x8769, kGpsPointer = 0x8825, kInteropPointer = 0xA005,
                        kSubImages = 0x014A;

// A TIFF block written byte by byte at given offsets, in either byte order;
// what is written later covers what was there.
class Block {
 public:
  // The size is settled here, since later writes drop what falls outside instead of growing the
  // block. The two order marks are written unchecked, so `size` must be at least 2; the 42 goes
  // through put to land in the chosen byte order.
  Block(bool little, std::size_t size) : little_(little), bytes_(size, 0) {
    bytes_[0] = bytes_[1] = little ? 'I' : 'M';
    put(2, 2, 42);
  }

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

  // Writes from the low byte up. In big-endian order the low byte goes to the field's far end:
  // put(4, 4, 200) sets byte 7 in an MM block and byte 4 in an II one. That far end can lie past
  // the block while `at + i` does not, hence the second bounds test.
  void put(std::size_t at, std::size_t width, std::uint32_t value) {
    for (std::size_t i = 0; i < width && at + i < bytes_.size(); ++i) {
      const std::size_t byte = little_ ? at + i : at + width - 1 - i;
      if (byte < bytes_.size()) bytes_[byte] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }
  // Copies exactly the characters given and adds no NUL, which is why callers that want one pass a
  // literal with an explicit length.
  void text(std::size_t at, std::string_view text) {
    for (std::size_t i = 0; i < text.size() && at + i < bytes_.size(); ++i) {
      bytes_[at + i] = static_cast<std::uint8_t>(text[i]);
    }
  }
  void first(std::uint32_t offset) { put(4, 4, offset); }

  // Nothing ties type, count and value to each other, so a case can claim a count that its value
  // does not have.
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;  // the value inline or its offset
  };
  // A directory of `entries` at `at`, then `next`.
  void directory(std::size_t at, const std::vector<Entry>& entries, std::uint32_t next = 0) {
    // The count matches the entries given. A case that wants a false count overwrites these two
    // bytes afterwards, so its put must come after this call.
    put(at, 2, static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) entry(at + 2 + 12 * i, entries[i]);
    // Two entries at 8 stand at 10 and 22, and the next offset at 34.
    put(at + 2 + 12 * entries.size(), 4, next);
  }
  void entry(std::size_t at, const Entry& e) {
    put(at, 2, e.tag);
    put(at + 2, 2, e.type);
    put(at + 4, 4, e.count);
    put(at + 8, 4, e.value);
  }
  // An inline text of up to four bytes: its bytes as the value field.
  std::uint32_t inline_text(std::string_view text) const {
    // entry() writes the value field as a number, which put reorders, so the characters are packed
    // to come out in reading order: "S" becomes 0x00000053 for II and 0x53000000 for MM, both
    // stored as 53 00 00 00. Characters after the fourth are dropped.
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint32_t byte = i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
      value |= little_ ? byte << (8 * i) : byte << (8 * (3 - i));
    }
    return value;
  }

 private:
  bool little_;
  std::vector<std::uint8_t> bytes_;
};

std::string describe(const ExifSummary& s) {
  return (s.capture ? s.capture->iso8601 : "-") + " " +
         (s.position ? std::to_string(s.position->lat) + "," + std::to_string(s.position->lon)
                     : "-") +
         " " + s.camera.value_or("-");
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

// Whether the pruned block gives the whole block's summary; says what
// differs when not.
::testing::AssertionResult same_summary(const std::vector<std::uint8_t>& block) {
  // The same reader runs over both blocks and no expected summary is written down, so this shows
  // that pruning changes nothing, not that the summary is right. Two empty summaries count as
  // equal.
  const ExifSummary whole = exif_summary_of_block(block);
  const std::vector<std::uint8_t> pruned = exif_block::prune_to_summary_fields(block);
  const ExifSummary kept = exif_summary_of_block(pruned);
  if (whole == kept) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "whole: " << describe(whole) << "\npruned: " << describe(kept)
         << "\nblock: " << hex(block);
}

// ---- the hostile blocks, one shape each ----

// The texts and rationals of a tagged photo, written at the end of a block
// of `size`: their offsets.
struct Values {
  std::uint32_t make, model, date, offset, lat, lon;
};

// Needs a block of at least 200 bytes, or the subtraction wraps. In the 1024-byte hostile blocks
// the values run from 824 to 936, so directories written below 824 leave them whole.
Values write_values(Block& b) {
  const auto at = static_cast<std::uint32_t>(b.size() - 200);
  b.text(at, std::string("Examplecam\0", 11));
  b.text(at + 16, std::string("Fieldbook 7\0", 12));
  b.text(at + 32, std::string("2021:06:01 12:00:00\0", 20));
  b.text(at + 56, std::string("+02:00\0", 7));
  // Each coordinate is degrees, minutes and seconds over 1: 33, 30, 0 is 33.5 degrees and 151, 15,
  // 0 is 151.25.
  for (std::uint32_t i = 0; i < 3; ++i) {
    b.put(at + 64 + 8 * i, 4, i == 0 ? 33 : i == 1 ? 30 : 0);
    b.put(at + 68 + 8 * i, 4, 1);
    b.put(at + 88 + 8 * i, 4, i == 0 ? 151 : i == 1 ? 15 : 0);
    b.put(at + 92 + 8 * i, 4, 1);
  }
  return {at, at + 16, at + 32, at + 56, at + 64, at + 88};
}

// The counts include the NUL: "Examplecam" is ten characters, so 11.
std::vector<Block::Entry> camera(const Values& v) {
  return {{0x010F, kAscii, 11, v.make}, {0x0110, kAscii, 12, v.model}};
}
std::vector<Block::Entry> when(const Values& v) {
  return {{0x9003, kAscii, 20, v.date}, {0x9011, kAscii, 7, v.offset}};
}
// A reference of two bytes fits the value field and is stored there, which needs the block's byte
// order; three rationals take 24 bytes and are named by offset.
std::vector<Block::Entry> where(const Block& b, const Values& v) {
  return {{0x0001, kAscii, 2, b.inline_text("S")},
          {0x0002, kRational, 3, v.lat},
          {0x0003, kAscii, 2, b.inline_text("E")},
          {0x0004, kRational, 3, v.lon}};
}

// Keeps the order of the arguments, which matters because several cases turn on which entry comes
// first. A bare braced list cannot be deduced for the pack, so callers spell out the vector type.
template <typename... Lists>
std::vector<Block::Entry> join(Lists... lists) {
  std::vector<Block::Entry> out;
  (out.insert(out.end(), lists.begin(), lists.end()), ...);
  return out;
}

struct HostileCase {
  std::string name;
  std::vector<std::uint8_t> block;
};

std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> cases;
  // Values go in before the directories, so `build` may lay a directory or a text over them. The
  // first directory's offset is preset to 8, where each case then writes it.
  auto add = [&](std::string name, bool little, auto build) {
    Block b(little, 1024);
    const Values v = write_values(b);
    b.first(8);
    build(b, v);
    cases.push_back({std::move(name), std::move(b.bytes())});
  };
  for (const bool little : {true, false}) {
    const std::string order = little ? " (II)" : " (MM)";
    // All three types are four bytes wide, so the offsets 200 and 300 are stored alike under each
    // and the type code alone differs.
    for (const std::uint16_t type : {kLong, kSignedLong, kIfd}) {
      add("pointers of type " + std::to_string(type) + order, little,
          [&](Block& b, const Values& v) {
            b.directory(8, join(camera(v), std::vector<Block::Entry>{{kExifPointer, type, 1, 200},
                                                                     {kGpsPointer, type, 1, 300}}));
            b.directory(200, when(v));
            b.directory(300, where(b, v));
          });
    }
    // The value is still written as four bytes, so a reader taking two would get 200 in an II
    // block and 0 in an MM one. The GPS pointer stays LONG, leaving a position to compare.
    add("a pointer of type SHORT is not followed" + order, little, [&](Block& b, const Values& v) {
      b.directory(8, join(camera(v), std::vector<Block::Entry>{{kExifPointer, kShort, 1, 200},
                                                               {kGpsPointer, kLong, 1, 300}}));
      b.directory(200, when(v));
      b.directory(300, where(b, v));
    });
    // This case and the next sit either side of a bound, with counts 0x10000000 and 0x0FFFFFFF. In
    // both, the first Make names the model's text and the second the make's, so choosing the wrong
    // entry would pick a different text.
    add("a first Make of 2^28 values is skipped, the second kept" + order, little,
        [&](Block& b, const Values& v) {
          b.directory(8, {{0x010F, kAscii, 0x10000000, v.model}, {0x010F, kAscii, 11, v.make}});
        });
    add("a first Make of 2^28 - 1 values is emptied, the second hidden" + order, little,
        [&](Block& b, const Values& v) {
          b.directory(8, {{0x010F, kAscii, 0x0FFFFFFF, v.model},
                          {0x010F, kAscii, 11, v.make},
                          {0x0110, kAscii, 12, v.model}});
        });
    add("a first Exif pointer of 2^28 offsets is skipped, the second followed" + order, little,
        [&](Block& b, const Values& v) {
          b.directory(8, {{kExifPointer, kLong, 0x10000000, 100}, {kExifPointer, kLong, 1, 200}});
          b.directory(200, when(v));
        });
    add("a second Exif offset names a GPS directory" + order, little,
        [&](Block& b, const Values& v) {
          // Two LONGs take eight bytes, more than the value field holds, so 100 is the offset of a
          // list naming 200 and then 300. No GPS pointer names 300 here: its position can be
          // reached through the Exif pointer alone.
          b.put(100, 4, 200);
          b.put(104, 4, 300);
          b.directory(8, {{kExifPointer, kLong, 2, 100}});
          b.directory(200, when(v));
          b.directory(300, where(b, v));
        });
    // The pointer names the directory that holds it, a loop of one step, and the date entries are
    // placed there to show whether it gets read again as an Exif directory.
    add("an Exif pointer to the first directory names nothing" + order, little,
        [&](Block& b, const Values& v) {
          b.directory(
              8, join(camera(v), when(v), std::vector<Block::Entry>{{kExifPointer, kLong, 1, 8}}));
        });
    add("Exif and GPS pointers to one directory: the first read wins" + order, little,
        [&](Block& b, const Values& v) {
          // Directory 200 holds both date and position entries, so the name it is read under
          // decides which of them the summary can get.
          b.directory(8, {{kGpsPointer, kLong, 1, 200}, {kExifPointer, kLong, 1, 200}});
          b.directory(200, join(when(v), where(b, v)));
        });
    add("an interoperability directory read first hides the GPS one" + order, little,
        [&](Block& b, const Values& v) {
          b.directory(8, {{kExifPointer, kLong, 1, 200}, {kGpsPointer, kLong, 1, 300}});
          // Directory 300 is named both from inside the Exif directory and by the GPS pointer. If
          // the first of these claims it, a pruner that merely dropped the interoperability entry
          // would bring back a position that the whole block does not give.
          b.directory(200,
                      join(when(v), std::vector<Block::Entry>{{kInteropPointer, kLong, 1, 300}}));
          b.directory(300, where(b, v));
        });
    add("a sub-image directory read first hides the Exif one" + order, little,
        [&](Block& b, const Values& v) {
          b.directory(8, {{kSubImages, kLong, 1, 200}, {kExifPointer, kLong, 1, 200}});
          b.directory(200, when(v));
        });
    add("a GPS directory of 257 entries is not read" + order, little,
        [&](Block& b, const Values& v) {
          b.directory(8, join(camera(v), std::vector<Block::Entry>{{kGpsPointer, kLong, 1, 200}}));
          b.directory(200, where(b, v));
          // One more than kMaxEntries, written over the true count of 4 that directory() has just
          // stored.
          b.put(200, 2, 257);
        });
    add("a GPS directory cut by the block's end keeps its whole entries" + order, little,
        [&](Block& b, const Values& v) {
          // Six entries named, four whole before the end.
          const auto start = static_cast<std::uint32_t>(b.size() - 2 - 4 * 12 - 6);
          // The start is 1024 - 56 = 968. Four entries end at 1018, leaving six bytes, half of the
          // fifth entry.
          b.directory(8, {{kGpsPointer, kLong, 1, start}});
          b.directory(start, where(b, v));
          b.put(start, 2, 6);
        });
    add("a Make whose text is an entry of the Exif directory" + order, little,
        [&](Block& b, const Values& v) {
          // Offset 202 is the first entry of directory 200, so bytes 202 to 212 are both an entry
          // and the Make's text. Clearing that entry's count in place, at 206 to 209, would spoil
          // the Make; the real date entries start at 214.
          b.directory(8, {{0x010F, kAscii, 11, 202}, {kExifPointer, kLong, 1, 200}});
          b.directory(200, join(std::vector<Block::Entry>{{0x1234, kLong, 1, 0}}, when(v)));
          b.text(202, std::string("Examplecam\0", 11));
        });
    add("a value outside the block is read empty and hides the next" + order, little,
        [&](Block& b, const Values& v) {
          // The first Make starts outside the 1024 bytes. The first Model starts inside, at 1004,
          // but its 40 bytes would end at 1044. Each is followed by a good entry of the same tag,
          // to show whether the bad one still takes its place.
          b.directory(8, {{0x010F, kAscii, 11, 5000},
                          {0x010F, kAscii, 11, v.make},
                          {0x0110, kAscii, 40, static_cast<std::uint32_t>(b.size() - 20)},
                          {0x0110, kAscii, 12, v.model}});
        });
    add("a value at offset 0 is read empty" + order, little, [&](Block& b, const Values& v) {
      b.directory(8, {{0x010F, kAscii, 11, 0}, {0x0110, kAscii, 12, v.model}});
    });
    add("a pointer's offset past the block ends its list" + order, little,
        [&](Block& b, const Values& v) {
          // Were the list read on after 5000, directory 300 would be taken as an Exif one before
          // the GPS pointer reaches it.
          b.put(100, 4, 5000);
          b.put(104, 4, 300);
          b.directory(8, {{kExifPointer, kLong, 2, 100}, {kGpsPointer, kLong, 1, 300}});
          b.directory(300, where(b, v));
        });
    // Offset 1024 is the first one outside the block, with no room even for a directory's count.
    add("a pointer to the block's very end" + order, little, [&](Block& b, const Values& v) {
      b.directory(
          8, join(camera(v), std::vector<Block::Entry>{
                                 {kExifPointer, kLong, 1, static_cast<std::uint32_t>(b.size())}}));
    });
    add("ten offsets of one pointer: the tenth is not read" + order, little,
        [&](Block& b, const Values& v) {
          // The first nine offsets are 150, 152 up to 166, all different and all on zero bytes, so
          // each names an empty directory. The tenth names the GPS directory, which would be
          // claimed as a sub-image if it were read.
          for (std::uint32_t i = 0; i < 10; ++i) b.put(100 + 4 * i, 4, i == 9 ? 300 : 150 + 2 * i);
          b.directory(8, {{kSubImages, kLong, 10, 100}, {kGpsPointer, kLong, 1, 300}});
          b.directory(300, where(b, v));
        });
    add("texts of another type and a GPS value of signed rationals" + order, little,
        [&](Block& b, const Values& v) {
          b.directory(8, {{0x010F, 7, 11, v.make},
                          {0x0110, kAscii, 12, v.model},
                          {kExifPointer, kLong, 1, 200},
                          {kGpsPointer, kLong, 1, 300}});
          // DateTimeOriginal holds a number while DateTimeDigitized holds a proper date, so the
          // case also covers which of the two the summary uses.
          b.directory(200, {{0x9003, kLong, 1, 5}, {0x9004, kAscii, 20, v.date}});
          b.directory(300, {{0x0001, kAscii, 2, b.inline_text("S")},
                            {0x0002, 10, 3, v.lat},
                            {0x0003, kAscii, 2, b.inline_text("E")},
                            {0x0004, kRational, 3, v.lon}});
        });
    add("a text without a NUL and one of 40,000 repeats" + order, little,
        [&](Block& b, const Values& v) {
          // The Make's count stops just before its NUL, and the Model's runs from 840 far past the
          // block's end.
          b.directory(8, {{0x010F, kAscii, 10, v.make}, {0x0110, kAscii, 40'000, v.model}});
        });
  }
  return cases;
}

TEST(ExifPrune, HostileBlocksGiveTheFieldsOfTheWholeBlock) {
  for (const HostileCase& c : hostile_cases()) {
    EXPECT_TRUE(same_summary(c.block)) << c.name;
  }
}

// Every text field of the summary naming one text as long as the block
// allows: the rebuilt block keeps of each only what the summary reads (a
// date's 20 bytes, an offset's 7, a reference's 2, a few KiB of the make
// and the model), so it stays small, and gives the whole block's summary.
TEST(ExifPrune, TextFieldsNamingOneLongTextKeepWhatTheSummaryReads) {
  const std::string date = "2021:06:01 12:00:00";
  // One text serves all ten fields, so the heads vary which of them can make sense of it: a plain
  // date, one behind a reference letter, one followed by an offset, one behind blanks.
  const std::vector<std::string> heads = {date, "S" + date, date + "+02:00", "   \t" + date};
  for (const bool little : {true, false}) {
    for (const std::string& head : heads) {
      for (const std::size_t length : {std::size_t{64}, std::size_t{5000}, std::size_t{20'000}}) {
        // The three directories end by 254, clear of the text, which fills the block from 400 to
        // its last byte.
        Block b(little, 400 + length);
        const auto text = static_cast<std::uint32_t>(b.size() - length);
        b.text(text, head);
        // The filler has no NUL, so the count alone ends the text.
        for (std::size_t i = head.size(); i < length; ++i) {
          b.bytes()[text + i] = static_cast<std::uint8_t>("Fieldbook 7 "[i % 12]);
        }
        b.first(8);
        const auto count = static_cast<std::uint32_t>(length);
        b.directory(8, {{0x010F, kAscii, count, text},
                        {0x0110, kAscii, count, text},
                        {kExifPointer, kLong, 1, 100},
                        {kGpsPointer, kLong, 1, 200}});
        b.directory(100, {{0x9003, kAscii, count, text},
                          {0x9004, kAscii, count, text},
                          {0x9011, kAscii, count, text},
                          {0x9012, kAscii, count, text}});
        b.directory(200, {{0x0001, kAscii, count, text},
                          {0x0002, kAscii, count, text},
                          {0x0003, kAscii, count, text},
                          {0x0004, kAscii, count, text}});
        const std::string name = head + " " + std::to_string(length) + (little ? " II" : " MM");
        EXPECT_TRUE(same_summary(b.bytes())) << name;
        // Room for the make and the model at their limit, and 400 bytes for everything else.
        // Copied whole for each of the ten fields, the 20,000-byte text would take 200,000.
        EXPECT_LT(exif_block::prune_to_summary_fields(b.bytes()).size(),
                  2 * exif_block::kMaxCameraTextBytes + 400)
            << name;
      }
    }
  }
}

// ---- seeded random blocks ----

// A block of the parts above put together at random: directories at random
// offsets (over each other and over values at times), entries of the
// summary's tags, of the pointers and of other tags; mostly of their own
// type and naming a value of their kind, else of any type, with small,
// large and huge counts, their values inline, inside, across the end of or
// outside the block; pointers of every type naming one or several
// directories, some already read, some past the end.
class RandomBlock {
 public:
  // Keeps a reference, so the generator must outlive this object. Use an object for one make()
  // call: the lists of offsets are added to and not cleared.
  explicit RandomBlock(std::mt19937& random) : random_(random) {}

  std::vector<std::uint8_t> make() {
    const std::size_t size = 96 + pick(2000);
    Block b(coin(), size);
    for (std::size_t i = 8; i < size; ++i) b.bytes()[i] = static_cast<std::uint8_t>(random_());
    b.put(2, 2, 42);
    const std::size_t directories = 1 + pick(7);
    // The starts must be chosen before write_values, whose pointer lists draw from them; pick on
    // an empty list would divide by zero.
    for (std::size_t d = 0; d < directories; ++d) starts_.push_back(offset(b));
    // Values come before directories, so where the two overlap the directory's bytes win and its
    // entries stay as drawn.
    write_values(b);
    b.first(one_in(30) ? static_cast<std::uint32_t>(random_()) : starts_[0]);
    for (const std::uint32_t start : starts_) directory(b, start);
    return std::move(b.bytes());
  }

 private:
  // The first four kinds index the rows of kTexts, so their order must match it; kKinds is the
  // number of kinds.
  enum Kind { kCamera, kDate, kOffset, kRef, kCoordinate, kList, kKinds };

  // `n` must not be zero. The plain remainder keeps the blocks the same under every standard
  // library, which the standard distributions do not promise.
  std::size_t pick(std::size_t n) { return random_() % n; }
  bool coin() { return random_() % 2 == 0; }
  bool one_in(std::size_t n) { return random_() % n == 0; }

  std::uint32_t offset(const Block& b) {
    // One offset in twelve falls from 15 bytes before the end to the end itself; the others start
    // at 8, so the header is not overwritten.
    if (one_in(12)) return static_cast<std::uint32_t>(b.size() - pick(16));
    return static_cast<std::uint32_t>(8 + pick(b.size() - 8));
  }

  // Values of each kind at random offsets: texts of a camera, a date, an
  // offset and a reference; rationals; lists of directory offsets.
  void write_values(Block& b) {
    // Each row mixes well-formed texts with awkward ones: some lack the NUL, so whatever bytes
    // follow run on from them, one date is blank and one offset is a digit short.
    static constexpr std::string_view kTexts[][3] = {
        {std::string_view("Examplecam\0", 11), std::string_view("Fieldbook 7\0", 12),
         std::string_view("  Othercam  ")},
        {std::string_view("2021:06:01 12:00:00\0", 20), std::string_view("2020:02:29 10:00:00", 19),
         std::string_view("    :  :     :  :  \0", 20)},
        {std::string_view("+02:00\0", 7), std::string_view("-05:30\0", 7),
         std::string_view("+2:00\0", 6)},
        {std::string_view("S\0", 2), std::string_view("e\0", 2), std::string_view("N", 1)},
    };
    for (int kind = kCamera; kind <= kRef; ++kind) {
      for (int i = 0; i < 3; ++i) {
        const std::uint32_t at = offset(b);
        b.text(at, kTexts[kind][pick(3)]);
        values_[kind].push_back(at);
      }
    }
    for (int i = 0; i < 3; ++i) {
      const std::uint32_t at = offset(b);
      // Four rationals, since fitting() gives counts of up to four. Denominators run from 0 to 3,
      // so division by zero comes up too.
      for (std::uint32_t r = 0; r < 4; ++r) {
        b.put(at + 8 * r, 4, static_cast<std::uint32_t>(pick(90)));
        b.put(at + 8 * r + 4, 4, static_cast<std::uint32_t>(pick(4)));
      }
      values_[kCoordinate].push_back(at);
    }
    for (int i = 0; i < 2; ++i) {
      const std::uint32_t at = offset(b);
      // Ten offsets, the most that fitting() counts in a list.
      for (std::uint32_t k = 0; k < 10; ++k) b.put(at + 4 * k, 4, pointed(b));
      values_[kList].push_back(at);
    }
  }

  // Where a pointer points: mostly a directory, at times anywhere, the
  // block's very end or past it.
  std::uint32_t pointed(const Block& b) {
    // Eight in ten name a chosen directory, which readily gives loops and directories with several
    // names; one in ten is the block's size or one more.
    switch (pick(10)) {
      case 0:
        return static_cast<std::uint32_t>(b.size() + pick(2));
      case 1:
        return offset(b);
      default:
        return starts_[pick(starts_.size())];
    }
  }

  std::uint16_t any_type() {
    static constexpr std::uint16_t kTypes[] = {kAscii, kRational, kLong, kSignedLong, kIfd,
                                               kShort, 7,         10,    1,           0};
    if (one_in(8)) return static_cast<std::uint16_t>(random_());
    return kTypes[pick(std::size(kTypes))];
  }

  std::uint32_t any_count() {
    // Half the counts are 1 to 40. The rest are zero, arbitrary, or close to 2^28 on either side,
    // the bound the hostile cases probe.
    switch (pick(8)) {
      case 0:
        return 0x10000000 + static_cast<std::uint32_t>(pick(3));
      case 1:
        return 0x0FFFFFFF;
      case 2:
        return static_cast<std::uint32_t>(random_());
      case 3:
        return 0;
      default:
        return 1 + static_cast<std::uint32_t>(pick(40));
    }
  }

  std::uint32_t any_value(const Block& b) {
    switch (pick(6)) {
      case 0:
        return static_cast<std::uint32_t>(random_());
      case 1:
        return 0;
      case 2:
        return static_cast<std::uint32_t>(b.size() - pick(8));
      case 3:
        return starts_[pick(starts_.size())];
      default:
        return values_[pick(kKinds)][0];
    }
  }

  std::uint32_t value_of(Kind kind) { return values_[kind][pick(values_[kind].size())]; }

  // An entry of `tag` as a writer of its field would make it.
  Block::Entry fitting(std::uint16_t tag, const Block& b) {
    switch (tag) {
      case 0x010F:
      case 0x0110:
        // Counts of 1 to 14 cut the text short, match it or run past its NUL into whatever
        // follows.
        return {tag, kAscii, 1 + static_cast<std::uint32_t>(pick(14)), value_of(kCamera)};
      case 0x9003:
      case 0x9004:
        return {tag, kAscii, 19 + static_cast<std::uint32_t>(pick(3)), value_of(kDate)};
      case 0x9011:
      case 0x9012:
        return {tag, kAscii, 6 + static_cast<std::uint32_t>(pick(2)), value_of(kOffset)};
      case 0x0001:
      case 0x0003:
        // One or two bytes are read from the value field itself, so the offset given by
        // value_of(kRef) acts as a stray reference letter.
        return {tag, kAscii, 1 + static_cast<std::uint32_t>(pick(2)),
                coin() ? b.inline_text(coin() ? "S" : "w") : value_of(kRef)};
      case 0x0002:
      case 0x0004:
        return {tag, kRational, 1 + static_cast<std::uint32_t>(pick(4)), value_of(kCoordinate)};
      default: {
        static constexpr std::uint16_t kPointerTypes[] = {kLong, kSignedLong, kIfd, kShort};
        const std::uint16_t type = kPointerTypes[pick(std::size(kPointerTypes))];
        // Several offsets need a list, so the value names one; the single offset below stands in
        // the value field.
        if (one_in(4)) return {tag, type, 2 + static_cast<std::uint32_t>(pick(9)), value_of(kList)};
        return {tag, type, 1, pointed(b)};
      }
    }
  }

  Block::Entry entry(const Block& b) {
    // The Exif and GPS pointers are listed twice to double their share, since the dates and the
    // position lie behind them.
    static constexpr std::uint16_t kTags[] = {
        0x010F,      0x0110,      0x9003,          0x9004,    0x9011,       0x9012,
        0x0001,      0x0002,      0x0003,          0x0004,    kExifPointer, kExifPointer,
        kGpsPointer, kGpsPointer, kInteropPointer, kSubImages};
    if (one_in(10)) {
      static constexpr std::uint16_t kOthers[] = {0x02BC, 0x83BB, 0x0132, 0x0111, 0x927C};
      const std::uint16_t tag =
          coin() ? kOthers[pick(std::size(kOthers))] : static_cast<std::uint16_t>(random_());
      // Braced initializers are evaluated left to right, so the draws come in a fixed order; as
      // function arguments they might not.
      return {tag, any_type(), any_count(), any_value(b)};
    }
    const std::uint16_t tag = kTags[pick(std::size(kTags))];
    if (one_in(4)) return {tag, any_type(), any_count(), any_value(b)};
    return fitting(tag, b);
  }

  void directory(Block& b, std::uint32_t start) {
    std::vector<Block::Entry> entries;
    const std::size_t n = 1 + pick(12);
    for (std::size_t i = 0; i < n; ++i) entries.push_back(entry(b));
    // Twelve entries take 150 bytes, more than the smallest block of 96, so a directory can run
    // off the end, where put drops the rest. One in four names a next directory.
    b.directory(start, entries, one_in(4) ? pointed(b) : 0);
    if (one_in(25)) b.put(start, 2, 257);
  }

  std::mt19937& random_;
  std::vector<std::uint32_t> starts_;
  std::array<std::vector<std::uint32_t>, kKinds> values_;
};

TEST(ExifPrune, SeededRandomBlocksGiveTheFieldsOfTheWholeBlock) {
  // The fixed seed makes every run test the same blocks. One generator serves them all, so adding
  // or removing a draw in RandomBlock changes the blocks that follow.
  std::mt19937 random(141);
  int with_fields = 0, differing = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::vector<std::uint8_t> block = RandomBlock(random).make();
    const ::testing::AssertionResult same = same_summary(block);
    if (!same) {
      // Five failures are printed in full; later ones are just counted, for the check after the
      // loop.
      if (++differing <= 5) ADD_FAILURE() << "block " << i << ": " << same.message();
      continue;
    }
    // Counts the blocks whose summary holds something, because two empty summaries also compare
    // equal.
    with_fields += exif_summary_of_block(block) != ExifSummary{};
  }
  EXPECT_EQ(differing, 0);
  RecordProperty("with_fields", with_fields);
  // The blocks reach the summary's fields often enough to mean something.
  EXPECT_GT(with_fields, 300);
}

}  // namespace qm::api_host::tag_sync_exif_prune_test
