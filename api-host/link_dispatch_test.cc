// The link command over the shipped blocklist, row by row: the reply, what
// the opener is handed, and the audit event as the audit trail writes it.
#include "api-host/link_dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api-host/link_open/link_open.h"
#include "testing/link_open/link_cases.h"
#include "testing/test_support.h"

namespace qm::link_dispatch {
namespace {

using testing::link_command_cases;
using testing::LinkCommandCase;

// Records every target and answers as told.
class RecordingOpener final : public LinkOpener {
 public:
  explicit RecordingOpener(bool fails) : fails_(fails) {}
  std::expected<void, std::string> open(std::string_view target) override {
    targets.emplace_back(target);
    if (fails_) return std::unexpected(std::string("no handler for this target"));
    return {};
  }
  std::vector<std::string> targets;

 private:
  bool fails_;
};

// The audit lines of the link stream.
std::vector<std::string> link_lines(const qm::testing::LogCapture& capture) {
  return capture.lines_with("stream=\"quillmark.link_interaction\"");
}

TEST(OpenExternalLink, EachRowGetsItsReplyItsOpenerCallAndOneAuditEvent) {
  for (const LinkCommandCase& c : link_command_cases()) {
    SCOPED_TRACE("href: " + c.href);
    qm::testing::LogCapture capture;
    RecordingOpener opener(c.opener_fails);

    const auto reply = open_external_link(c.href, opener);

    EXPECT_EQ(reply.has_value(), c.error.empty());
    EXPECT_EQ(reply ? "" : reply.error(), c.error);
    EXPECT_EQ(opener.targets,
              c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened});
    const auto lines = link_lines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(qm::testing::audit_event(lines[0]), c.audit);
    const bool opened = c.error.empty();
    EXPECT_NE(lines[0].find(opened ? " INFO quillmark.audit: " : " WARN quillmark.audit_failed: "),
              std::string::npos)
        << lines[0];
  }
}

TEST(OpenExternalLink, TheTablesListedHostIsInTheShippedList) {
  for (const std::string_view host :
       {testing::kListedHost, testing::kListedAddress, testing::kListedIdn}) {
    EXPECT_TRUE(link_open::host_is_blocklisted(host))
        << "the shipped list no longer holds " << host
        << ": name another of its kind in testing/link_open/link_cases.h";
  }
}

TEST(OpenExternalLink, TheAuditLineHasTheFieldsInTheirOrder) {
  qm::testing::LogCapture capture;
  RecordingOpener opener(false);
  EXPECT_EQ(open_external_link("javascript:alert(1)", opener).error(), "unsafe_scheme");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].ends_with(
      " WARN quillmark.audit_failed: op=\"link_blocked\" stream=\"quillmark.link_interaction\" "
      "fields=scheme=javascript reason=unsafe_scheme\n"))
      << capture.lines()[0];
}

}  // namespace
}  // namespace qm::link_dispatch
