/*
 * Pins down the edges of the object interface: the size limit to the byte, the in-memory reader's
 * pieces and end, and the words of the transport errors. No transport is needed for any of it.
 */
#include "backup/objects/object_interface.h"

#include <gtest/gtest.h>

#include <string>

#include "backup/objects/errors/destination.h"
#include "testing/backup/streams.h"

namespace qm::backup::object_interface_test {

TEST(ObjectSizeLimit, RefusesOnlyWhatIsAboveTwoToTheThirtyFirst) {
  EXPECT_TRUE(object_interface::check_size(0).has_value());
  // Together with the next call this fixes the boundary: 2^31 passes and one byte more is refused.
  EXPECT_TRUE(object_interface::check_size(2'147'483'648).has_value());
  auto refused = object_interface::check_size(2'147'483'649);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "notebook is too large to back up (2147483649 bytes, limit 2147483648)");
}

TEST(SpanReader, GivesTheBufferInTheAskedPiecesThenEnds) {
  // A named string, because the reader keeps only a view of it and reads from it until the loop
  // ends.
  const std::string text = "0123456789";
  SpanReader reader(testing::byte_span(text));
  EXPECT_EQ(reader.declared(), 10u);
  std::string got;
  std::uint8_t piece[4];
  // Ten bytes through a buffer of four arrive as 4, 4 and 2; the fourth read gives 0 and ends the
  // loop.
  for (;;) {
    auto n = reader.read(piece);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(piece), *n);
  }
  EXPECT_EQ(got, text);
}

TEST(TransportErrorKind, HasTheElevenWordsInOrder) {
  const std::string_view words[] = {
      "endpoint_insecure",  "endpoint_invalid",       "timeout",           "deadline_exceeded",
      "connection",         "response_too_large",     "short_read",        "redirect_refused",
      "method_unsupported", "certificate_not_pinned", "stream_interrupted"};
  // Casting the index ties each word to its enumerator's numeric value, so reordering the
  // enumerators fails here.
  for (std::size_t i = 0; i < std::size(words); ++i) {
    EXPECT_EQ(word_of(static_cast<TransportErrorKind>(i)), words[i]);
  }
  // One past the last value has no word. A twelfth enumerator with a word of its own would fail
  // this line until the list above is extended.
  EXPECT_EQ(word_of(static_cast<TransportErrorKind>(std::size(words))), "");
}

}  // namespace qm::backup::object_interface_test
