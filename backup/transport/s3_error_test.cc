/*
 * Tests the reading of error documents, the conversion of refused responses and the check on
 * bucket names. Small builders make a document from a code and a response from a status and a
 * document; other helpers reduce a result to a word or a debug string, so that most cases are
 * table rows compared as text. The helpers keep no state, so the tests do not depend on their
 * order. The first test also reads two stored documents from the directory given by
 * QM_TRANSPORT_TESTDATA.
 */
#include "backup/transport/s3_error.h"

#include <gtest/gtest.h>

#include <string>

#include "backup/objects/errors/destination.h"
#include "platform/enum_words.h"
#include "testing/test_support.h"

namespace qm::backup::s3_error_test {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Compares by word rather than by enumerator, so a case also checks that the words line up with
// the table of codes.
std::string reason(std::string_view body) {
  return std::string(word_of(s3_error::classify(bytes_of(body))));
}

// The code is pasted in unescaped, so a case can put white space or a reference inside Code.
std::string error_doc(std::string_view code) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) +
         "</Code><Message>m</Message><RequestId>r</RequestId></Error>";
}

// A document of exactly `size` bytes holding AccessDenied, padded with
// white space after the root element.
std::string sized_doc(std::size_t size) {
  std::string doc = error_doc("AccessDenied");
  // Grows the document with spaces; a size below the document's own length would cut it instead.
  // The reader stops at Code's end tag, long before the padding, so the 16384 and 16385 byte cases
  // differ only in which side of the size limit they fall.
  doc.resize(size, ' ');
  return doc;
}

// The rows cover known codes, spelling, document structure and both sides of the size limit. A row
// expecting s3_unrecognised_error does not show which check refused it: "not XML" and "an unknown
// code" give the same word.
TEST(S3Error, ClassifiesErrorBodies) {
  const struct {
    std::string name, body, word;
  } cases[] = {
      {"AccessDenied", error_doc("AccessDenied"), "s3_access_denied"},
      {"InvalidAccessKeyId", error_doc("InvalidAccessKeyId"), "s3_invalid_access_key_id"},
      {"SignatureDoesNotMatch", error_doc("SignatureDoesNotMatch"), "s3_signature_does_not_match"},
      {"NoSuchBucket", error_doc("NoSuchBucket"), "s3_no_such_bucket"},
      {"NoSuchKey", error_doc("NoSuchKey"), "s3_no_such_key"},
      {"RequestTimeTooSkewed", error_doc("RequestTimeTooSkewed"), "s3_request_time_too_skewed"},
      {"EntityTooLarge", error_doc("EntityTooLarge"), "s3_entity_too_large"},
      {"padded SlowDown", error_doc(" SlowDown\n\t"), "s3_slow_down"},
      {"lower-case slowdown", error_doc("slowdown"), "s3_unrecognised_error"},
      {"an unknown code", error_doc("InternalError"), "s3_unrecognised_error"},
      {"16384 bytes", sized_doc(16'384), "s3_access_denied"},
      {"16385 bytes", sized_doc(16'385), "s3_unrecognised_error"},
      {"empty body", "", "s3_unrecognised_error"},
      {"a reference inside Code", error_doc("Slow&amp;Down"), "s3_unrecognised_error"},
      {"a numeric reference inside Code", error_doc("&#83;lowDown"), "s3_unrecognised_error"},
      {"a reference outside Code",
       "<Error><Message>a &amp; b</Message><Code>NoSuchKey</Code></Error>", "s3_no_such_key"},
      {"a prefixed Code", "<s3:Error xmlns:s3=\"x\"><s3:Code>NoSuchKey</s3:Code></s3:Error>",
       "s3_no_such_key"},
      {"no Code", "<Error><Message>SlowDown</Message></Error>", "s3_unrecognised_error"},
      {"a DTD", "<!DOCTYPE Error><Error><Code>SlowDown</Code></Error>", "s3_unrecognised_error"},
      {"not XML", "SlowDown", "s3_unrecognised_error"},
      {"mismatched tags", "<Error><Code>SlowDown</Message></Error>", "s3_unrecognised_error"},
      {"an HTML page", "<html><body>503 Service Unavailable</body></html>",
       "s3_unrecognised_error"},
      {"the first Code counts", "<Error><Code>SlowDown</Code><Code>AccessDenied</Code></Error>",
       "s3_slow_down"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(c.body), c.word) << c.name;

  const std::string dir = std::string(QM_TRANSPORT_TESTDATA) + "/moto/";
  EXPECT_EQ(reason(qm::testing::read_text(dir + "no-such-key.xml")), "s3_no_such_key");
  EXPECT_EQ(reason(qm::testing::read_text(dir + "no-such-bucket.xml")), "s3_no_such_bucket");
}

// Holds the vector alternative even for an empty body; the streamed cases build
// ObjectStoreResponse directly with a uint64_t.
ObjectStoreResponse response(std::uint16_t status, std::string_view body) {
  return {status, {}, bytes_of(body)};
}

// Flattens success and error into one string, so a single comparison covers the error's type,
// reason, status and slow-down flag. The default key is the one expected in the
// DestinationObjectMissing strings.
std::string status_outcome(const ObjectStoreResponse& r, std::string_view key = "generations/x") {
  auto checked = s3_error::check_status(r, key);
  return checked ? "accepted" : checked.error().debug();
}

TEST(S3Error, RefusedResponsesBecomeServiceErrors) {
  EXPECT_EQ(status_outcome(response(200, "")), "accepted");
  EXPECT_EQ(status_outcome(response(204, "")), "accepted");
  EXPECT_EQ(status_outcome(response(299, "")), "accepted");
  // An empty body classifies as UnrecognisedError, so the 404 status alone decides here.
  EXPECT_EQ(status_outcome(response(404, "")),
            R"(DestinationObjectMissing { key: "generations/x" })");
  // A HEAD is answered without a body.
  EXPECT_EQ(status_outcome(response(403, "")),
            R"(DestinationUnavailable { reason: "s3_unrecognised_error", refused_status: 403 })");
  EXPECT_EQ(status_outcome(response(403, error_doc("AccessDenied"))),
            R"(DestinationUnavailable { reason: "s3_access_denied", refused_status: 403 })");
  // The status is not 404, so to_service_error decides, and the NoSuchKey code outweighs the 400.
  EXPECT_EQ(status_outcome(response(400, error_doc("NoSuchKey"))),
            R"(DestinationObjectMissing { key: "generations/x" })");
  EXPECT_EQ(
      status_outcome(response(503, error_doc("SlowDown"))),
      R"(DestinationUnavailable { reason: "s3_slow_down", refused_status: 503, slow_down: true })");
  // The uint64_t alternative counts streamed bytes; with no vector to read, the reason falls back
  // to s3_unrecognised_error.
  EXPECT_EQ(status_outcome(ObjectStoreResponse{500, {}, std::uint64_t{12}}),
            R"(DestinationUnavailable { reason: "s3_unrecognised_error", refused_status: 500 })");

  // A 404 is a missing object unless its document says the bucket is gone;
  // a streamed 404 has no document to say so.
  const struct {
    std::string name;
    ObjectStoreResponse refused;
    std::string outcome;
  } not_found[] = {
      {"NoSuchBucket", response(404, error_doc("NoSuchBucket")),
       R"(DestinationUnavailable { reason: "s3_no_such_bucket", refused_status: 404 })"},
      {"NoSuchKey", response(404, error_doc("NoSuchKey")),
       R"(DestinationObjectMissing { key: "generations/x" })"},
      {"another code", response(404, error_doc("AccessDenied")),
       R"(DestinationObjectMissing { key: "generations/x" })"},
      {"no document", response(404, "<Error><Code>NoSuchBucket"),
       R"(DestinationObjectMissing { key: "generations/x" })"},
      {"streamed", ObjectStoreResponse{404, {}, std::uint64_t{0}},
       R"(DestinationObjectMissing { key: "generations/x" })"},
      {"NoSuchBucket on 400", response(400, error_doc("NoSuchBucket")),
       R"(DestinationUnavailable { reason: "s3_no_such_bucket", refused_status: 400 })"},
  };
  for (const auto& c : not_found) {
    EXPECT_EQ(status_outcome(c.refused), c.outcome) << c.name;
    // The row's name is part of the check, so renaming it would break the test. The same code on a
    // 400 gives the same reason word but does not count as bucket_missing, which needs the 404
    // too.
    EXPECT_EQ(s3_error::bucket_missing(c.refused), c.name == "NoSuchBucket") << c.name;
  }

  // NoSuchKey names the key only when the request had one (not a listing).
  EXPECT_EQ(s3_error::to_service_error(response(404, error_doc("NoSuchKey")), "k").debug(),
            R"(DestinationObjectMissing { key: "k" })");
  EXPECT_EQ(s3_error::to_service_error(response(404, error_doc("NoSuchKey")), std::nullopt).debug(),
            R"(DestinationUnavailable { reason: "s3_no_such_key", refused_status: 404 })");
}

// The refusal travels as a value beside its word: the status, and whether
// the store asked to slow down, read from the document's code alone.
TEST(S3Error, ARefusalCarriesItsStatusAndWhetherToSlowDown) {
  // SlowDown on a 400 sets the flag, while a 503 that mentions SlowDown only in its Message does
  // not: the status plays no part in it.
  const struct {
    ObjectStoreResponse refused;
    svc_error::ObjectStoreRefusal cause;
  } cases[] = {
      {response(503, error_doc("SlowDown")), {503, true}},
      {response(400, error_doc("SlowDown")), {400, true}},
      {response(503, "<Error><Message>SlowDown</Message></Error>"), {503, false}},
      {response(500, error_doc("InternalError")), {500, false}},
      {response(403, error_doc("AccessDenied")), {403, false}},
      {ObjectStoreResponse{502, {}, std::uint64_t{0}}, {502, false}},
  };
  for (const auto& c : cases) {
    const SvcFileError error = s3_error::to_service_error(c.refused, "k");
    const auto* unavailable = error.get<svc_error::DestinationUnavailable>();
    // An error of another type gives a null pointer, so the test has to stop here before the next
    // line reads through it.
    ASSERT_NE(unavailable, nullptr) << error.debug();
    EXPECT_EQ(unavailable->cause, svc_error::UnavailableCause(c.cause)) << error.debug();
  }
}

// Rows sit on both sides of the length limits, 2 and 3 bytes, 63 and 64. "abé" is long enough but
// fails on the bytes of its last letter, which lie outside the allowed ASCII ranges.
TEST(S3Error, DnsSafeBucketNames) {
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"abc", true},        {"my-bucket-01", true}, {std::string(63, 'a'), true},
      {"0ab", true},        {"ab", false},          {std::string(64, 'a'), false},
      {"-abc", false},      {"abc-", false},        {"a.b", false},
      {"my.bucket", false}, {"My-Bucket", false},   {"a_b", false},
      {"", false},          {"ab c", false},        {"abé", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bucket_is_dns_safe(c.name), c.safe) << c.name;
}

}  // namespace qm::backup::s3_error_test
