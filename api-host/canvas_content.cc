/*
 * Builds the message and the audit reason for a canvas whose content was not written, and deletes
 * such a canvas; both texts grow by a suffix when `cleaned_up` is false.
 */
#include "api-host/canvas_content.h"

namespace qm::canvas_content {

std::string failure_message(std::string_view message, ContentNotWritten failure) {
  std::string text(message);
  if (!failure.cleaned_up) text += kCleanupFailedSuffix;
  return text;
}

std::string failure_reason(std::string_view reason, ContentNotWritten failure) {
  std::string word(reason);
  if (!failure.cleaned_up) word += "_cleanup_failed";
  return word;
}

ContentNotWritten remove_contentless(const BundleConnection& conn, std::string_view canvas_id) {
  return {.cleaned_up = instances::delete_instance(conn, canvas_id).has_value()};
}

}  // namespace qm::canvas_content
