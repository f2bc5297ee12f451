// The notebook family's request records as the front end sends them: the
// optional `quick` of a health check and the required flags of a repair plan.
#include "api-host/notebook_records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "records/json_text.h"

namespace qm {
namespace {

// The record read from `text` and written back, or "error: " and the reason.
template <class T>
std::string outcome(std::string_view text) {
  records::ParseOptions options;
  options.merge_repeated_keys = true;  // as command arguments are parsed
  auto node = records::parse_json_text(text, options);
  if (!node) return "parse error: " + node.error().to_string();
  auto value = records::read<T>(*node);
  if (!value) return "error: " + value.error().reason;
  return records::to_text(*value);
}

TEST(NotebookRecords, QuickIsOptionalAndTakesItsPlaceInTheArrayForm) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {R"({})", R"({"quick":null})"},
      {R"({"quick":null})", R"({"quick":null})"},
      {R"({"quick":true})", R"({"quick":true})"},
      {R"({"quick":false,"other":1})", R"({"quick":false})"},
      {R"({"quick":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
      {R"([null])", R"({"quick":null})"},
      {R"([true])", R"({"quick":true})"},
      {R"([])",
       "error: invalid length 0, expected struct CheckNotebookHealthRequest with 1 element"},
      {R"([true,true])", "error: invalid length 2, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<CheckNotebookHealthRequest>(c.text), c.want) << c.text;
  }
}

TEST(NotebookRecords, EveryRepairFlagIsRequired) {
  EXPECT_EQ(outcome<RepairPlanDto>(R"({"recompute_refcounts":true,"vacuum":null})"),
            "error: invalid type: unit value, expected a boolean");
  EXPECT_EQ(outcome<RepairPlanDto>(R"([true,false,true])"),
            "error: invalid length 3, expected struct RepairPlanDto with 4 elements");
}

}  // namespace
}  // namespace qm
