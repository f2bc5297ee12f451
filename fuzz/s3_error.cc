// An object store's error body, classified as the transport classifies every
// refusal. It never fails; a body over the limit is not read at all.
#include "backup/transport/s3_error.h"

#include "fuzz/fuzz_support.h"

int qm::fuzz::s3_error_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const S3ErrorReason reason = s3_error::classify(std::span(data, size));
  fuzz::expect(static_cast<std::size_t>(reason) < enum_words(reason).size(), "a known reason");
  if (size == 0 || size > s3_error::kMaxErrorBody) {
    fuzz::expect(reason == S3ErrorReason::UnrecognisedError, "an unread body is unrecognised");
  }
  return 0;
}
