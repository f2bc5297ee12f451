// The id check of `copy_page_canvases`, which answers before the notebook
// guard, and the guard's answer with no notebook open. The copy itself runs
// end to end in desktop/template_headless_test.cc.
#include "api-host/template_dispatch.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::template_dispatch {
namespace {

constexpr char kId[] = "01890000-0000-7000-8000-00000000abcd";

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

TEST(CopyPageCanvases, ChecksBothIdsBeforeTheGuard) {
  NotebookHandle handle;
  EXPECT_EQ(copy_page_canvases(handle, {"short", kId}).error(), "invalid page reference");
  EXPECT_EQ(copy_page_canvases(handle, {kId, "01890000-0000-7000-8000-00000000abcg"}).error(),
            "invalid page reference");
  EXPECT_EQ(copy_page_canvases(handle, {kId, kId}).error(), "no active notebook");
}

}  // namespace
}  // namespace qm::template_dispatch
