// The id checks of the page-copy and template commands, which answer before
// the notebook guard, the guard's answer with no notebook open, and the
// names of templates. The commands run end to end in
// desktop/template_headless_test.cc, template_pages_headless_test.cc and
// template_settings_headless_test.cc.
#include "api-host/template_dispatch.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::template_dispatch {
namespace {

// 36 bytes that pass the id check; the tests below spoil it by one byte at a time.
constexpr char kId[] = "01890000-0000-7000-8000-00000000abcd";

// Length and byte class are tested apart. The cases of 35 and 37 bytes hold valid bytes and fail
// by length alone, while those with "g", a trailing space or "_" are still 36 bytes and fail by
// one byte. The rows of bare hyphens and of no hyphens pass because grouping is not looked at.
TEST(PageReference, Is36HexDigitsOrHyphensAnywhere) {
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {kId, true},
      {"01890000-0000-7000-8000-00000000ABCD", true},
      {"------------------------------------", true},
      {"018900000000700080000000000000abcdef", true},
      {"01890000-0000-7000-8000-00000000abc", false},    // 35
      {"01890000-0000-7000-8000-00000000abcde", false},  // 37
      {"01890000-0000-7000-8000-00000000abcg", false},
      {"01890000-0000-7000-8000-00000000abc ", false},
      {"01890000_0000-7000-8000-00000000abcd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_page_reference(c.id), c.ok) << c.id;
}

// With no notebook open, the answer shows how far a call got: a bad id is answered with the id
// error, and a pair of good ones reaches the guard. Each position is spoiled once, so dropping
// either check fails the test.
TEST(CopyPageCanvases, ChecksBothIdsBeforeTheGuard) {
  NotebookHandle handle;
  EXPECT_EQ(copy_page_canvases(handle, {"short", kId}).error(), "invalid page reference");
  EXPECT_EQ(copy_page_canvases(handle, {kId, "01890000-0000-7000-8000-00000000abcg"}).error(),
            "invalid page reference");
  // The same id twice passes the id check, which does not compare the two.
  EXPECT_EQ(copy_page_canvases(handle, {kId, kId}).error(), "no active notebook");
}

TEST(TemplateCommands, CheckTheirIdsBeforeTheGuard) {
  NotebookHandle handle;
  // Dropping the first byte leaves 35 valid ones, so the length alone is at fault.
  const std::string short_id = std::string(kId).substr(1);
  EXPECT_EQ(make_template(handle, {short_id}).error(), "invalid page reference");
  EXPECT_EQ(make_template(handle, {kId}).error(), "no active notebook");
  EXPECT_EQ(new_from_template(handle, {short_id, kId}).error(), "invalid reference");
  EXPECT_EQ(new_from_template(handle, {kId, short_id}).error(), "invalid reference");
  EXPECT_EQ(new_from_template(handle, {kId, kId}).error(), "no active notebook");
  EXPECT_EQ(set_node_settings(handle, {kId, std::nullopt}).error(), "no active notebook");
  EXPECT_EQ(set_template_flag(handle, {kId, true}).error(), "no active notebook");
}

// The suffix is matched byte for byte, with its leading space and in its own case. "(template)"
// has 10 bytes against the suffix's 11 and stays whole, " (template)" is all suffix and leaves an
// empty name, and a trailing space hides the suffix.
TEST(TemplateNames, TheSuffixIsAddedAndOneTrailingOneRemoved) {
  EXPECT_EQ(template_name("Week"), "Week (template)");
  EXPECT_EQ(template_name(""), " (template)");
  const struct {
    std::string name, page;
  } cases[] = {
      {"Week (template)", "Week"},
      {"Week (template) (template)", "Week (template)"},
      {"Week", "Week"},
      {"Week (Template)", "Week (Template)"},
      {"Week (template) ", "Week (template) "},
      {"(template)", "(template)"},
      {" (template)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(name_from_template(c.name), c.page) << c.name;
}

}  // namespace
}  // namespace qm::template_dispatch
