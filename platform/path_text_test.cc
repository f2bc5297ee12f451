/*
 * Tables of texts and paths are run through the conversions: paths to text and back, the accepted
 * spellings of a file URI, and the refusals with their reasons. The refusal test also puts each
 * text through path_from_text, so the two readers cannot drift apart.
 */
#include "platform/path_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qm {
namespace {

using namespace std::string_view_literals;

TEST(PathTextTest, PathsThatAreNotUtf8TravelAsFileUrisAndComeBackAsTheirBytes) {
  // The first two paths are valid UTF-8 and stay as they are, space included. In the others a
  // single bad byte turns the whole path into a URI: byte E9 becomes %E9, and a literal percent
  // sign becomes %25 so that decoding restores it.
  const struct {
    std::string path;
    const char* text;
  } cases[] = {
      {"/tmp/a b.csv", "/tmp/a b.csv"},
      {"/tmp/é.png", "/tmp/é.png"},
      {"/tmp/caf\xe9 \xff.png", "file:///tmp/caf%E9%20%FF.png"},
      {"/tmp/100%\xfe/#?.ics", "file:///tmp/100%25%FE/%23%3F.ics"},
      {"/tmp/\xfe;[a]{b}<c>\\\"d^`|", "file:///tmp/%FE%3B%5Ba%5D%7Bb%7D%3Cc%3E%5C%22d%5E%60%7C"},
      {"/tmp/\xfe!$&'()*+,-.:=@_~", "file:///tmp/%FE!$&'()*+,-.:=@_~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_text(c.path), c.text) << c.text;
    EXPECT_EQ(path_from_text(c.text).value_or("(none)").native(), c.path) << c.text;
  }
  EXPECT_EQ(path_text(std::string("rel\xff")), std::nullopt);
}

TEST(PathTextTest, FileUrisOfThisMachineAreReadInEveryForm) {
  // Escapes are read in lower-case hex too, and a question mark starts no query but stays in the
  // name.
  const struct {
    std::string_view text;
    std::string path;
  } cases[] = {
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:/tmp/x", "/tmp/x"},
      {"FILE:///tmp/%c3%a9", "/tmp/\xc3\xa9"},
      {"file:///tmp/a?b", "/tmp/a?b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_from_text(c.text).value_or("(none)").native(), c.path) << c.text;
  }
}

TEST(PathTextTest, ATextThatNamesNoLocalFileSaysWhy) {
  // The sv suffix keeps the bytes from a NUL on; as a plain C string "rel\0" would shrink to "rel"
  // and give not_local. That row also shows that the NUL is looked for before the form.
  const struct {
    std::string_view text;
    PathTextError why;
  } cases[] = {
      {"tmp/a.csv"sv, PathTextError::not_local},
      {""sv, PathTextError::not_local},
      {"file://other.host/tmp/x"sv, PathTextError::not_local},
      {"file:tmp/x"sv, PathTextError::not_local},
      {"file://localhost"sv, PathTextError::not_local},
      {"https://example.com/a.csv"sv, PathTextError::not_local},
      {"sftp://host/a.csv"sv, PathTextError::not_local},
      {"file:///tmp/a#frag"sv, PathTextError::not_local},
      {"file:///tmp/a%2Fb"sv, PathTextError::not_local},
      {"file:///tmp/a%2"sv, PathTextError::not_local},
      {"file:///tmp/a%zz"sv, PathTextError::not_local},
      // A NUL, written or escaped, would make the system read a shorter path.
      {"/tmp/a\0/../b"sv, PathTextError::holds_nul},
      {"file:///tmp/a%00b"sv, PathTextError::holds_nul},
      {"rel\0"sv, PathTextError::holds_nul},
  };
  for (const auto& c : cases) {
    const auto path = local_path_from_text(c.text);
    // The test must stop here on a value, because error() may only be called when there is none.
    ASSERT_FALSE(path.has_value()) << c.text;
    EXPECT_EQ(path.error(), c.why) << c.text;
    EXPECT_EQ(path_from_text(c.text), std::nullopt) << c.text;
  }
}

}  // namespace
}  // namespace qm
