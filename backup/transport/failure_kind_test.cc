// What a failed exchange hands its readers as values beside its words: the
// transport's kind of failure, the status of a refusing answer, and whether
// a file step's failure is a full disk.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "backup/objects/errors/destination.h"
#include "backup/transport/host_tls.h"
#include "backup/transport/host_transport.h"
#include "backup/transport/transport_attempts.h"
#include "platform/io_error.h"

namespace qm::backup::failure_kind_test {

const svc_error::DestinationUnavailable& unavailable_of(const SvcFileError& error) {
  const auto* unavailable = error.get<svc_error::DestinationUnavailable>();
  EXPECT_NE(unavailable, nullptr) << error.debug();
  static const svc_error::DestinationUnavailable none{"not unavailable"};
  return unavailable ? *unavailable : none;
}

// Every kind travels as itself, under its word, and with no status; the
// debug form shows it.
TEST(FailureKind, AnAttemptsFailureCarriesItsKind) {
  for (std::uint8_t n = 0; n < enum_words(TransportErrorKind{}).size(); ++n) {
    const auto kind = static_cast<TransportErrorKind>(n);
    const SvcFileError error = transport_attempts::unavailable(kind);
    const auto& failed = unavailable_of(error);
    EXPECT_EQ(failed.cause, svc_error::UnavailableCause(kind)) << word_of(kind);
    EXPECT_EQ(failed.reason, word_of(kind));
    EXPECT_FALSE(failed.out_of_space());
  }
  EXPECT_EQ(transport_attempts::unavailable(TransportErrorKind::Timeout).debug(),
            "DestinationUnavailable { reason: \"timeout\", transport_kind: timeout }");
}

// An endpoint refused before any attempt is that kind of failure too.
TEST(FailureKind, ARefusedEndpointCarriesItsKind) {
  const struct {
    std::string_view address;
    TransportErrorKind kind;
  } cases[] = {
      {"http://192.0.2.1:9443", TransportErrorKind::EndpointInsecure},
      {"https://192.0.2.1:9443/a/path", TransportErrorKind::EndpointInvalid},
  };
  for (const auto& c : cases) {
    auto created = HostTransport::create(c.address, SecretBytes::from_text("secret"), "id",
                                         host_tls::pinned_config(CertificatePin{}).value());
    ASSERT_FALSE(created.has_value()) << c.address;
    const auto& failed = unavailable_of(created.error());
    EXPECT_EQ(failed.cause, svc_error::UnavailableCause(c.kind)) << c.address;
    EXPECT_EQ(failed.reason, word_of(c.kind)) << c.address;
  }
}

// A host's refusing answer carries its status beside its word, as its
// cause: the exchange itself went through.
TEST(FailureKind, AHostsRefusalCarriesItsStatus) {
  const struct {
    std::uint16_t status;
    std::string_view word;
  } cases[] = {
      {400, "host_rejected_request"},
      {401, "host_refused_signature"},
      {404, "host_no_such_route"},
      {405, "host_no_such_route"},
      {422, "host_refused_operation"},
      {503, "host_not_a_destination"},
      {500, "host_failed"},
  };
  for (const auto& c : cases) {
    const auto judged = host_error::from_status(c.status, {}, std::nullopt);
    ASSERT_FALSE(judged.has_value()) << c.status;
    const auto& failed = unavailable_of(judged.error());
    EXPECT_EQ(failed.cause, svc_error::UnavailableCause(svc_error::RefusedStatus{c.status}));
    EXPECT_EQ(failed.reason, c.word);
  }
  EXPECT_EQ(host_error::from_status(401, {}, std::nullopt).error().debug(),
            "DestinationUnavailable { reason: \"host_refused_signature\", refused_status: 401 }");
}

// A full disk is its I/O kind, whatever the words: no space, or the quota
// spent.
TEST(FailureKind, AFullDiskIsKnownByItsKindAlone) {
  const struct {
    IoErrorKind kind;
    bool full;
  } cases[] = {
      {IoErrorKind::StorageFull, true},
      {IoErrorKind::FilesystemQuotaExceeded, true},
      {IoErrorKind::PermissionDenied, false},
      {IoErrorKind::NotFound, false},
      {IoErrorKind::Other, false},
      {IoErrorKind::Uncategorized, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_out_of_space(c.kind), c.full) << io_error_kind_name(c.kind);
    const svc_error::DestinationUnavailable failed{"no space left on device", c.kind};
    EXPECT_EQ(failed.out_of_space(), c.full) << io_error_kind_name(c.kind);
  }
  EXPECT_FALSE((svc_error::DestinationUnavailable{"StorageFull"}.out_of_space()));
}

}  // namespace qm::backup::failure_kind_test
