// The conformance suite of the object interface: one typed GoogleTest suite
// that holds every transport, plain or sealed, to the same contract.
//
// A transport's tests instantiate it with destination types, each of which
// gives a fresh empty destination when built:
//
//   struct MyDestination {
//     static std::uint64_t size_limit();  // the largest body
//     Transport& transport();             // what is tested
//   };
//   using MyDestinations = ::testing::Types<MyDestination>;
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, TransportConformance, MyDestinations);
//
// A transport that binds a run (BindsRun) is handed over bound to one; a
// destination that also counts the requests its transport sent offers
// `std::uint64_t requests()`. A sealed destination (sealed_destination.h)
// also offers `inner()`, the transport that stores the sealed objects, for
// the cases that look at what is stored. A destination whose delete of an
// absent object reports it missing (the paired host's does) says so with
// `static constexpr bool kDeleteReportsMissing = true`. Keys here stay ASCII
// and URL-safe; each transport's own tests cover the rest.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backup/format/envelope_size.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "backup/objects/object_interface.h"
#include "backup/objects/object_key.h"
#include "platform/sha256.h"
#include "testing/backup/object_text.h"
#include "testing/backup/streams.h"

namespace qm::testing {

template <class Destination>
class TransportConformance : public ::testing::Test {
 protected:
  auto& transport() { return destination_.transport(); }
  Destination& destination() { return destination_; }

  // Puts `body` under `key`, failing the test when that fails.
  void put_text(const std::string& key, std::string_view body) {
    auto put = transport().put(key_of(key), byte_span(body));
    ASSERT_TRUE(put.has_value()) << key << ": " << put.error().debug();
  }
  // The object's bytes as text, or the error's debug form.
  std::string get_text(const std::string& key) {
    auto got = transport().get(key_of(key));
    if (!got) return "error: " + got.error().debug();
    return {got->begin(), got->end()};
  }
  // The listing as a set of {key, size}, or an empty set and a failure.
  std::set<std::pair<std::string, std::uint64_t>> listed(std::string_view prefix) {
    std::set<std::pair<std::string, std::uint64_t>> out;
    auto listing = transport().list(prefix);
    EXPECT_TRUE(listing.has_value()) << listing.error().debug();
    if (listing) {
      for (const auto& meta : *listing) out.emplace(meta.key, meta.size);
    }
    return out;
  }

 private:
  Destination destination_;
};

TYPED_TEST_SUITE_P(TransportConformance);

TYPED_TEST_P(TransportConformance, AbsenceIsAnsweredPerOperation) {
  using Transport = std::remove_reference_t<decltype(this->transport())>;
  const auto key = key_of("snapshots/absent");
  this->put_text("snapshots/present", "here");

  auto got = this->transport().get(key);
  ASSERT_FALSE(got.has_value());
  const auto* missing = got.error().template get<svc_error::DestinationObjectMissing>();
  ASSERT_NE(missing, nullptr) << got.error().debug();
  EXPECT_EQ(missing->key, "snapshots/absent");

  TestSink sink;
  auto streamed = this->transport().get_to_sink(key, sink);
  ASSERT_FALSE(streamed.has_value());
  EXPECT_TRUE(streamed.error().template is<svc_error::DestinationObjectMissing>())
      << streamed.error().debug();
  EXPECT_EQ(sink.bytes(), "");

  auto head = this->transport().head(key);
  ASSERT_TRUE(head.has_value()) << head.error().debug();
  EXPECT_EQ(*head, std::nullopt);
  EXPECT_EQ(this->listed("snapshots/"),
            (std::set<std::pair<std::string, std::uint64_t>>{{"snapshots/present", 4}}));
  if constexpr (DeletesObjects<Transport>) {
    auto deleted = this->transport().delete_object(key);
    if constexpr (requires { TypeParam::kDeleteReportsMissing; }) {
      ASSERT_FALSE(deleted.has_value());
      const auto* gone = deleted.error().template get<svc_error::DestinationObjectMissing>();
      ASSERT_NE(gone, nullptr) << deleted.error().debug();
      EXPECT_EQ(gone->key, "snapshots/absent");
    } else {
      EXPECT_TRUE(deleted.has_value()) << deleted.error().debug();
    }
  }
}

TYPED_TEST_P(TransportConformance, PutReplacesTheObject) {
  this->put_text("a/object", "the first body");
  this->put_text("a/object", "2nd");
  EXPECT_EQ(this->get_text("a/object"), "2nd");
  auto head = this->transport().head(key_of("a/object"));
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ((*head)->size, 3u);
  EXPECT_EQ(this->listed("a/"), (std::set<std::pair<std::string, std::uint64_t>>{{"a/object", 3}}));
}

// Every body size that sits on a chunk boundary, through every way in and
// out: put and put_stream, get and get_to_sink (whose count must match).
TYPED_TEST_P(TransportConformance, BodiesRoundTripEveryWay) {
  const std::uint64_t sizes[] = {0, 1, 65'535, 65'536, 65'537, 3 * 1'048'576 + 5};
  for (const auto size : sizes) {
    SCOPED_TRACE(size);
    const std::string body = TestSource::generated_text(size);
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "put_stream" : "put");
      const auto key = key_of("objects/" + std::to_string(size));
      if (streamed) {
        auto source = std::move(TestSource(body).in_pieces_of(40'961));
        auto put = this->transport().put_stream(key, source, size);
        ASSERT_TRUE(put.has_value()) << put.error().debug();
        EXPECT_EQ(source.taken(), size);
      } else {
        this->put_text(key.text(), body);
      }
      EXPECT_EQ(this->get_text(key.text()), body);
      TestSink sink;
      auto count = this->transport().get_to_sink(key, sink);
      ASSERT_TRUE(count.has_value()) << count.error().debug();
      EXPECT_EQ(*count, size);
      EXPECT_TRUE(sink.bytes() == body);
      auto head = this->transport().head(key);
      ASSERT_TRUE(head.has_value() && head->has_value());
      EXPECT_EQ((*head)->size, size);
      // A digest describes the stored bytes: through the envelope, the
      // sealed ones.
      if ((*head)->sha256) {
        std::string stored = body;
        if constexpr (requires { this->destination().inner(); }) {
          auto sealed = this->destination().inner().get(key);
          ASSERT_TRUE(sealed.has_value()) << sealed.error().debug();
          stored.assign(sealed->begin(), sealed->end());
        }
        EXPECT_EQ(*(*head)->sha256, sha256_hex(stored));
      }
    }
  }
}

TYPED_TEST_P(TransportConformance, AReaderOfAnotherLengthFailsAndKeepsTheOldObject) {
  this->put_text("kept", "old bytes");
  const std::uint64_t declared = 70'000;
  for (const std::uint64_t given : {declared - 1, declared + 1}) {
    SCOPED_TRACE(given);
    auto source = TestSource::generated(given);
    auto put = this->transport().put_stream(key_of("kept"), source, declared);
    ASSERT_FALSE(put.has_value());
    const auto* io = put.error().template get<svc_error::BackupIo>();
    ASSERT_NE(io, nullptr) << put.error().debug();
    EXPECT_TRUE(io->reason.ends_with(" bytes arrived, not the 70000 declared")) << io->reason;
    if (given < declared) {
      EXPECT_EQ(io->reason, "69999 bytes arrived, not the 70000 declared");
    }
    EXPECT_EQ(this->get_text("kept"), "old bytes");
  }
  EXPECT_EQ(this->listed(""), (std::set<std::pair<std::string, std::uint64_t>>{{"kept", 9}}));
}

TYPED_TEST_P(TransportConformance, TheSizeLimitIsCheckedBeforeTheReader) {
  const std::uint64_t kLimit = TypeParam::size_limit();
  // One byte over: refused without a read.
  auto over = std::move(TestSource::generated(0).failing_after(0, IoError::from_errno(EIO)));
  auto refused = this->transport().put_stream(key_of("big"), over, kLimit + 1);
  ASSERT_FALSE(refused.has_value());
  const auto* large = refused.error().template get<svc_error::DestinationObjectTooLarge>();
  ASSERT_NE(large, nullptr) << refused.error().debug();
  EXPECT_EQ(large->size, kLimit + 1);
  EXPECT_EQ(large->limit, kLimit);
  EXPECT_EQ(over.failures(), 0);

  // The limit itself passes the size check: the reader is asked, and its
  // failure is what comes back.
  auto at = std::move(TestSource::generated(0).failing_after(0, IoError::from_errno(EIO)));
  auto failed = this->transport().put_stream(key_of("big"), at, kLimit);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().template is<svc_error::DestinationObjectTooLarge>());
  EXPECT_EQ(at.failures(), 1) << failed.error().debug();
  auto head = this->transport().head(key_of("big"));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, std::nullopt);
}

TYPED_TEST_P(TransportConformance, ListsByBytePrefix) {
  using Listing = std::set<std::pair<std::string, std::uint64_t>>;
  const std::pair<std::string, std::string> objects[] = {
      {"snapshots/one", "1"}, {"snapshots/two/deep", "22"},
      {"snapshotsX", "333"},  {"other/snapshots/x", "4444"},
      {".lease", "lease"},    {".quillmark-backup-destination.json", "{}"},
  };
  for (const auto& [key, body] : objects) this->put_text(key, body);

  EXPECT_EQ(this->listed("snapshots/"), (Listing{{"snapshots/one", 1}, {"snapshots/two/deep", 2}}));
  EXPECT_EQ(this->listed("snapshots"),
            (Listing{{"snapshots/one", 1}, {"snapshots/two/deep", 2}, {"snapshotsX", 3}}));
  EXPECT_EQ(this->listed("nothing"), Listing{});
  Listing all;
  for (const auto& [key, body] : objects) all.emplace(key, body.size());
  EXPECT_EQ(this->listed(""), all);
}

TYPED_TEST_P(TransportConformance, RunBinding) {
  using Transport = std::remove_reference_t<decltype(this->transport())>;
  if constexpr (BindsRun<Transport>) {
    auto& transport = this->transport();
    transport.bind_run("first-run");
    transport.bind_run("second-run");
    EXPECT_EQ(transport.current_run_id(), "second-run");
    transport.unbind_run();
    EXPECT_EQ(transport.current_run_id(), std::nullopt);

    std::uint64_t before = 0;
    if constexpr (requires { this->destination().requests(); }) {
      before = this->destination().requests();
    }
    auto got = transport.get(key_of("anything"));
    ASSERT_FALSE(got.has_value());
    const auto* unavailable = got.error().template get<svc_error::DestinationUnavailable>();
    ASSERT_NE(unavailable, nullptr) << got.error().debug();
    EXPECT_EQ(unavailable->reason, object_interface::kNoRunBound);
    if constexpr (requires { this->destination().requests(); }) {
      EXPECT_EQ(this->destination().requests(), before);
    }
  } else {
    GTEST_SKIP() << "this transport binds no run";
  }
}

// Sealed destinations only: the control objects are stored byte for byte,
// every other object at its sealed size, whichever way it went in.
TYPED_TEST_P(TransportConformance, OnlyControlObjectsAreStoredInTheClear) {
  if constexpr (requires { this->destination().inner(); }) {
    auto& inner = this->destination().inner();
    const std::uint32_t chunk = this->transport().chunk_size();
    const std::string controls[] = {
        ".lease", ".quillmark-backup-reserve", ".quillmark-backup-reclaim.json",
        ".quillmark-backup-encryption.json", ".quillmark-backup-destination.json"};
    for (const auto& key : controls) {
      SCOPED_TRACE(key);
      this->put_text(key, "clear " + key);
      auto stored = inner.get(key_of(key));
      ASSERT_TRUE(stored.has_value()) << stored.error().debug();
      EXPECT_EQ(*stored, bytes_of("clear " + key));
    }
    const std::string body = TestSource::generated_text(150'000);
    this->put_text("data/put", body);
    auto source = TestSource(body);
    ASSERT_TRUE(this->transport().put_stream(key_of("data/streamed"), source, body.size()));
    auto listing = inner.list("data/");
    ASSERT_TRUE(listing.has_value()) << listing.error().debug();
    ASSERT_EQ(listing->size(), 2u);
    for (const auto& meta : *listing) {
      EXPECT_EQ(meta.size, envelope::sealed_size(body.size(), chunk)) << meta.key;
      auto stored = inner.get(key_of(meta.key));
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(std::search(stored->begin(), stored->end(), body.begin(), body.begin() + 64),
                stored->end())
          << meta.key << " holds plaintext";
    }
  } else {
    GTEST_SKIP() << "this destination stores objects as given";
  }
}

REGISTER_TYPED_TEST_SUITE_P(TransportConformance, AbsenceIsAnsweredPerOperation,
                            PutReplacesTheObject, BodiesRoundTripEveryWay,
                            AReaderOfAnotherLengthFailsAndKeepsTheOldObject,
                            TheSizeLimitIsCheckedBeforeTheReader, ListsByBytePrefix, RunBinding,
                            OnlyControlObjectsAreStoredInTheClear);

}  // namespace qm::testing
