/*
 * Checks audit events at two levels: first the `fields` text alone, then whole log lines as the
 * emitters write them. The rendering test compares full strings from a table, so a change in
 * quoting or spacing fails the row that shows it. The emit tests read their lines back from a log
 * capture. The last test takes the process-wide logger away and must put it back.
 */
#include "toolkit/audit_emit.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace qm::audit_emit {
namespace {

struct FieldsCase {
  const char* name;
  std::vector<AuditField> fields;
  std::string expected;
};

TEST(FormatFields, RendersEachValueAsTheTrailReadsIt) {
  // The literals holding \x01 and \xFF are split because a hex escape takes every hex digit after
  // it: unsplit, the following `b` would become part of the escape.
  const FieldsCase cases[] = {
      {"empty list", {}, ""},
      {"plain pairs", {{"kind", "page"}, {"count", 3}}, "kind=page count=3"},
      {"booleans and negatives",
       {{"ok", true}, {"n", -7}, {"big", 18446744073709551615ull}},
       "ok=true n=-7 big=18446744073709551615"},
      {"space quoted", {{"name", "Trip notes"}}, "name=\"Trip notes\""},
      {"no-break space quoted", {{"v", "a\u00a0b"}}, "v=\"a\u00a0b\""},
      {"ideographic space quoted", {{"v", "a\u3000b"}}, "v=\"a\u3000b\""},
      {"zero-width space not quoted", {{"v", "a\u200bb"}}, "v=a\u200bb"},
      // A quote or backslash is always quoted and escaped, so a value can
      // neither end early nor swallow the fields after it.
      {"quote without space quoted", {{"v", "say\"hi"}}, "v=\"say\\\"hi\""},
      {"a leading quote cannot swallow the next fields",
       {{"notebook_id", "\"x"}, {"observed", 19}, {"max_supported", 1}},
       "notebook_id=\"\\\"x\" observed=19 max_supported=1"},
      {"quote with space escaped", {{"v", "say \"hi\""}}, "v=\"say \\\"hi\\\"\""},
      {"backslashes escaped", {{"p", "C:\\My Notes\\a"}}, "p=\"C:\\\\My Notes\\\\a\""},
      {"backslash without space quoted", {{"v", "a=b\\c"}}, "v=\"a=b\\\\c\""},
      {"a trailing backslash cannot escape the closing quote",
       {{"v", "a b\\"}, {"w", "x"}},
       "v=\"a b\\\\\" w=x"},
      {"equals unquoted", {{"v", "a=b"}}, "v=a=b"},
      {"empty value", {{"a", ""}, {"b", "x"}}, "a= b=x"},
      {"key never quoted", {{"odd key=", "v"}}, "odd key==v"},
      // Control characters never reach the file raw: a value can never begin
      // a line of its own.
      {"line feed escaped inside quotes", {{"v", "one\ntwo"}}, "v=\"one\\ntwo\""},
      {"carriage return and tab", {{"v", "a\rb\tc"}}, "v=\"a\\rb\\tc\""},
      {"other C0 control quoted",
       {{"v",
         "a\x01"
         "b"}},
       "v=\"a\\u{1}b\""},
      {"C1 control", {{"v", "a\u0085b"}}, "v=\"a\\u{85}b\""},
      {"DEL", {{"v", "a\x7f"}}, "v=\"a\\u{7f}\""},
      {"line and paragraph separators escaped",
       {{"v", "a\u2028b\u2029c"}},
       "v=\"a\\u{2028}b\\u{2029}c\""},
      {"ill-formed bytes replaced",
       {{"v",
         "a\xFF"
         "b c"}},
       "v=\"a\uFFFDb c\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_fields(c.fields), c.expected) << c.name;
  }
}

struct EmitCase {
  // Picks the emitter, and with it the level; the target's own suffix has no say in it.
  bool success;
  const char* target;
  std::string expected_suffix;  // the line after the timestamp
};

// A target is known only for its own level and in its exact spelling. So a `_failed` target sent
// as a success falls back to `quillmark.audit`, as does one with a capital H, and `stream` keeps
// what the caller gave.
TEST(Emit, RoutesKnownAreasAndFallsBackToTheGeneralTargets) {
  const EmitCase cases[] = {
      {true, "quillmark.hierarchy_mutation",
       "  INFO quillmark.hierarchy_mutation: op=\"node_deleted\" fields=kind=page\n"},
      {false, "quillmark.tag_mutation_failed",
       "  WARN quillmark.tag_mutation_failed: op=\"node_deleted\" fields=kind=page\n"},
      {false, "quillmark.host_request_refused",
       "  WARN quillmark.host_request_refused: op=\"node_deleted\" fields=kind=page\n"},
      {false, "quillmark.settings_mutation",
       "  WARN quillmark.audit_failed: op=\"node_deleted\" stream=\"quillmark.settings_mutation\" "
       "fields=kind=page\n"},
      {true, "quillmark.blob_mutation_failed",
       "  INFO quillmark.audit: op=\"node_deleted\" stream=\"quillmark.blob_mutation_failed\" "
       "fields=kind=page\n"},
      {true, "quillmark.Hierarchy_mutation",
       "  INFO quillmark.audit: op=\"node_deleted\" stream=\"quillmark.Hierarchy_mutation\" "
       "fields=kind=page\n"},
  };
  for (const auto& c : cases) {
    testing::LogCapture capture;
    if (c.success) {
      emit_success(c.target, "node_deleted", {{"kind", "page"}});
    } else {
      emit_failure(c.target, "node_deleted", {{"kind", "page"}});
    }
    const auto lines = capture.lines();
    // Stops the test before `lines[0]` could be read from an empty list.
    ASSERT_EQ(lines.size(), 1u) << c.target;
    // The timestamp takes 27 characters: 10 for the date, 1 for T, 8 for the time, 7 for the point
    // and microseconds, 1 for Z. The suffix therefore starts at the two spaces before the level.
    EXPECT_EQ(lines[0].substr(27), c.expected_suffix) << c.target;
  }
}

TEST(Emit, EmptyFieldsEndTheLineAfterTheEqualsSign) {
  testing::LogCapture capture;
  emit_success("quillmark.bundle_lifecycle", "notebook_catalog.refreshed", {});
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].ends_with(" op=\"notebook_catalog.refreshed\" fields=\n"));
}

// There is no expectation here: the test passes when the call returns without a crash.
TEST(Emit, NothingHappensWithoutALogger) {
  auto previous = log::replace_for_testing(nullptr);
  emit_success("quillmark.bundle_lifecycle", "x", {{"a", 1}});
  // Without this, whatever runs next in the process would find no logger.
  log::replace_for_testing(previous);
}

}  // namespace
}  // namespace qm::audit_emit
