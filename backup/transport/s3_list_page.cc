/*
 * Builds a listing page from XML events in a single pass. PageReader gathers the text between
 * tags, keeps a key and a size aside until their Contents element closes, then checks both and
 * adds an entry. A refusal is stored and ends the walk; finish then looks at the walk's outcome
 * and the stored refusal and hands out either the page or an error, so entries gathered before a
 * refusal are not returned.
 */
#include "backup/transport/s3_list_page.h"

#include <string_view>

#include "backup/objects/errors/destination.h"
#include "backup/objects/object_key.h"
#include "backup/transport/decimal_size.h"
#include "backup/transport/xml_events.h"
#include "platform/text.h"

namespace qm::s3_xml {
namespace s3_list_page_detail {

constexpr std::string_view kNotWellFormed = "destination listing is not well-formed XML";
constexpr std::string_view kDtd = "destination listing declared a DTD";
constexpr std::string_view kNotUtf8 = "destination listing is not valid UTF-8";
constexpr std::string_view kUnknownEntity = "destination listing used an unknown XML entity";
constexpr std::string_view kNoKey = "destination listing entry carried no object key";
constexpr std::string_view kNoSize = "destination listing entry carried no object size";
constexpr std::string_view kBadSize = "destination listing reported an unreadable object size";

// A numeric reference matches none of the five names, so the caller refuses it as unknown.
std::optional<char> named_reference(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  return std::nullopt;
}

std::optional<std::uint64_t> object_size(std::string_view text) {
  return transport::decimal_size(text);
}

class PageReader final : public xml_events::Handler {
 public:
  bool start(std::string_view name) override {
    if (name == "Contents") {
      // Clearing both values here keeps one entry's key or size from completing the next.
      ++contents_open_;
      pending_key_.reset();
      pending_size_.reset();
    }
    // Drops text standing before a child element, so that the child's own text starts empty.
    text_.clear();
    return true;
  }

  bool text(std::string_view raw) override {
    if (!is_valid_utf8(raw)) return fail(svc_error::DestinationUnavailable{std::string(kNotUtf8)});
    const bool whole = xml_events::split_references(
        raw, [&](std::string_view plain) { return text_.append(plain), true; },
        [&](std::string_view name) {
          const auto decoded = named_reference(name);
          if (!decoded) return fail(svc_error::DestinationUnavailable{std::string(kUnknownEntity)});
          text_ += *decoded;
          return true;
        });
    // A refused reference and a split that fails by itself both give false; the failure_ test
    // keeps the unknown-entity reason from being overwritten by the more general one.
    if (!whole && !failure_) fail(svc_error::DestinationUnavailable{std::string(kNotWellFormed)});
    return whole;
  }

  bool end(std::string_view name) override {
    std::string text(xml_events::trim(text_));
    text_.clear();
    // The names exclude one another, so text is moved from at most once.
    if (name == "Key" && contents_open_ > 0) pending_key_ = std::move(text);
    if (name == "Size" && contents_open_ > 0) pending_size_ = std::move(text);
    if (name == "IsTruncated") page_.is_truncated = text == "true";
    if (name == "NextContinuationToken") page_.next_continuation_token = std::move(text);
    if (name == "Contents") {
      --contents_open_;
      return complete_entry();
    }
    return true;
  }

  // Call once, after the walk, because it moves the page or the stored failure out. A DTD or
  // ill-formed document is reported ahead of failure_.
  SvcResult<ListPage> finish(xml_events::Outcome outcome) {
    using xml_events::Outcome;
    if (outcome == Outcome::declared_dtd) return unavailable(kDtd);
    if (outcome == Outcome::not_well_formed) return unavailable(kNotWellFormed);
    if (failure_) return std::unexpected(std::move(*failure_));
    return std::move(page_);
  }

 private:
  static SvcResult<ListPage> unavailable(std::string_view reason) {
    return std::unexpected(svc_error::DestinationUnavailable{std::string(reason)});
  }
  bool fail(SvcFileError error) {
    failure_ = std::move(error);
    return false;
  }

  bool complete_entry() {
    // Only presence is tested here and on the next line: an empty Size element has set an empty
    // string, which is left to object_size to judge.
    if (!pending_key_) return fail(svc_error::DestinationUnavailable{std::string(kNoKey)});
    if (!pending_size_) return fail(svc_error::DestinationUnavailable{std::string(kNoSize)});
    const auto size = object_size(*pending_size_);
    if (!size) return fail(svc_error::DestinationUnavailable{std::string(kBadSize)});
    auto key = ObjectKey::parse(std::move(*pending_key_));
    if (!key) return fail(std::move(key.error()));
    page_.entries.push_back(ObjectMeta{key->text(), std::nullopt, *size});
    pending_key_.reset();
    pending_size_.reset();
    return true;
  }

  ListPage page_;
  std::string text_;
  int contents_open_ = 0;
  std::optional<std::string> pending_key_;
  std::optional<std::string> pending_size_;
  std::optional<SvcFileError> failure_;
};

}  // namespace s3_list_page_detail

SvcResult<ListPage> parse_list_page(std::span<const std::uint8_t> body) {
  s3_list_page_detail::PageReader reader;
  const auto outcome = xml_events::walk(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), reader);
  return reader.finish(outcome);
}

}  // namespace qm::s3_xml
