/*
 * Turns an object store's answer into success or a service error. A body of acceptable size is
 * walked with a fresh CodeReader, which ends the walk once it holds the code, and the code's place
 * in a table gives the reason. The status check accepts 2xx first, then picks out a missing
 * bucket, then treats other 404s as a missing object, and leaves the rest to the general
 * conversion. The bucket name check at the end stands apart from this path.
 */
#include "backup/transport/s3_error.h"

#include "backup/objects/errors/destination.h"
#include "backup/transport/xml_events.h"
#include "platform/enum_words.h"
#include "platform/text.h"

namespace qm {
namespace s3_error_detail {

// Same order as S3ErrorReason, because classify casts the index: SlowDown, at index 6, must be
// enumerator 6. UnrecognisedError comes last in the enum and has no entry here.
constexpr std::array<std::string_view, 8> kCodes = {
    "AccessDenied", "InvalidAccessKeyId", "SignatureDoesNotMatch",
    "NoSuchBucket", "NoSuchKey",          "RequestTimeTooSkewed",
    "SlowDown",     "EntityTooLarge"};

// Captures the text of the first Code element, up to the first end tag met
// inside it. A reference in it stands as U+FFFD, so that no code spelled
// with one matches.
class CodeReader final : public xml_events::Handler {
 public:
  bool start(std::string_view name) override {
    if (name == "Code") {
      inside_ = true;
      text_.clear();
    }
    return true;
  }
  bool text(std::string_view raw) override {
    if (!inside_) return true;
    // The comma expressions yield true, so a false result comes from split_references itself.
    const bool whole = xml_events::split_references(
        raw, [&](std::string_view plain) { return text_ += to_lossy_utf8(plain), true; },
        [&](std::string_view) { return text_ += "\xEF\xBF\xBD", true; });
    if (!whole) broken_ = true;
    return whole;
  }
  bool end(std::string_view) override {
    if (!inside_) return true;
    code_ = std::string(xml_events::trim(text_));
    // False ends the walk, which classify sees as Outcome::stopped and requires before it believes
    // the code.
    return false;
  }

  std::optional<std::string> code() const { return broken_ ? std::nullopt : code_; }

 private:
  bool inside_ = false;
  bool broken_ = false;
  std::string text_;
  std::optional<std::string> code_;
};

}  // namespace s3_error_detail

namespace s3_error {

S3ErrorReason classify(std::span<const std::uint8_t> body) {
  using namespace s3_error_detail;
  if (body.empty() || body.size() > kMaxErrorBody) return S3ErrorReason::UnrecognisedError;
  CodeReader reader;
  const auto outcome = xml_events::walk(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), reader);
  const auto code = reader.code();
  if (outcome != xml_events::Outcome::stopped || !code) return S3ErrorReason::UnrecognisedError;
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (*code == kCodes[i]) return static_cast<S3ErrorReason>(i);
  }
  return S3ErrorReason::UnrecognisedError;
}

SvcFileError to_service_error(const ObjectStoreResponse& response,
                              std::optional<std::string_view> key) {
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&response.body);
  const S3ErrorReason reason = bytes ? classify(*bytes) : S3ErrorReason::UnrecognisedError;
  // A listing passes no key, so its NoSuchKey falls through to DestinationUnavailable.
  if (key && reason == S3ErrorReason::NoSuchKey) {
    return svc_error::DestinationObjectMissing{std::string(*key)};
  }
  return svc_error::DestinationUnavailable{
      .reason = std::string(word_of(reason)),
      .cause = svc_error::ObjectStoreRefusal{response.status, reason == S3ErrorReason::SlowDown}};
}

bool bucket_missing(const ObjectStoreResponse& response) {
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&response.body);
  return response.status == 404 && bytes && classify(*bytes) == S3ErrorReason::NoSuchBucket;
}

SvcResult<void> check_status(const ObjectStoreResponse& response, std::string_view key) {
  if (response.status >= 200 && response.status <= 299) return {};
  // Must come before the plain 404 test, which would otherwise report a missing bucket as a
  // missing object.
  if (bucket_missing(response)) {
    return std::unexpected(svc_error::DestinationUnavailable{
        .reason = std::string(word_of(S3ErrorReason::NoSuchBucket)),
        .cause = svc_error::ObjectStoreRefusal{response.status}});
  }
  if (response.status == 404) {
    return std::unexpected(svc_error::DestinationObjectMissing{std::string(key)});
  }
  // No 404 gets here, yet a 400 whose code is NoSuchKey still becomes DestinationObjectMissing.
  return std::unexpected(to_service_error(response, key));
}

}  // namespace s3_error

bool bucket_is_dns_safe(std::string_view bucket) {
  // Checked first because front() and back() need a non-empty string.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (bucket.front() == '-' || bucket.back() == '-') return false;
  for (const char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace qm
