// The column type hint's words, read back byte for byte only.
#include "svc-localdb/dataset_records.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(ColumnTypeHintTest, ParsesOnlyItsOwnWordsExactly) {
  for (const auto hint : {ColumnTypeHint::text, ColumnTypeHint::number, ColumnTypeHint::date,
                          ColumnTypeHint::boolean, ColumnTypeHint::unknown}) {
    const ColumnTypeHint h(hint);
    EXPECT_EQ(ColumnTypeHint::parse(h.word()), h) << h.word();
  }
  for (const std::string_view other : {"", "Text", " text", "text ", "TEXT", "bool", "string"}) {
    EXPECT_FALSE(ColumnTypeHint::parse(other).has_value()) << other;
  }
}

}  // namespace
}  // namespace qm
