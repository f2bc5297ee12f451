// The destination requests as the program takes them from a call's `req`
// (optional and missing fields, secrets of the wrong type), and the replies
// as the front end reads them, keys in their order.
#include "api-host/backup/destination_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "records/reply.h"
#include "testing/records/requests.h"

namespace qm::destination_records_test {

using testing::args_error;
using testing::take_req;

// Copies the secret's bytes into an ordinary string so that gtest can compare it and print it on a
// mismatch. The length comes from `size()`, so a zero byte inside the secret would not cut the
// text short.
std::string text_of(const SecretBytes& secret) {
  return {reinterpret_cast<const char*>(secret.bytes().data()), secret.size()};
}

// Each request is taken once with its optional fields left out or null, then again with a required
// field missing. The refusal is compared as whole text, so it must name the missing field exactly.
TEST(DestinationRecords, OptionalFieldsMayBeAbsentOrNullAndRequiredOnesMayNot) {
  const auto host = take_req<SaveHostDestinationRequest>(
      "save_host_destination", R"({"req":{"nickname":"den","pairing_code":null}})");
  ASSERT_TRUE(host.has_value()) << host.error();
  EXPECT_EQ(host->entry_id, std::nullopt);
  EXPECT_FALSE(host->pairing_code.has_value());
  // The null `pairing_code` is acceptable here too, so the missing nickname is what gets reported.
  EXPECT_EQ(take_req<SaveHostDestinationRequest>("save_host_destination",
                                                 R"({"req":{"pairing_code":null}})")
                .error(),
            args_error("save_host_destination", "missing field `nickname`"));

  // The key `other` belongs to no field and is ignored rather than refused. Leaving out
  // `secret_access_key` is accepted and gives an empty optional.
  const auto store = take_req<SaveObjectStoreDestinationRequest>(
      "save_object_store_destination",
      R"({"req":{"nickname":"n","bucket":"b","region":"r","host":"h","addressing":"path",)"
      R"("access_key_id":"AKID","other":1}})");
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_EQ(store->addressing, ObjectStoreAddressing::Path);
  EXPECT_FALSE(store->secret_access_key.has_value());
  // The reverse case: the secret is sent without its id, and the id is still required.
  EXPECT_EQ(take_req<SaveObjectStoreDestinationRequest>(
                "save_object_store_destination",
                R"({"req":{"nickname":"n","bucket":"b","region":"r","host":"h",)"
                R"("addressing":"path","secret_access_key":"s"}})")
                .error(),
            args_error("save_object_store_destination", "missing field `access_key_id`"));

  const auto pair = take_req<PairWithShortCodeRequest>(
      "pair_with_short_code",
      R"({"req":{"nickname":"n","address":"10.0.0.5:9443","short_code":" qmps1-abc ","x":[]}})");
  ASSERT_TRUE(pair.has_value()) << pair.error();
  EXPECT_EQ(text_of(pair->short_code), " qmps1-abc ");  // taken raw
  // Each round starts from a complete request and erases one key, so just one field is missing.
  // Erasing `address`, for example, leaves `nickname` and `short_code` and expects "missing field
  // `address`".
  for (const std::string_view missing : {"nickname", "address", "short_code"}) {
    nlohmann::ordered_json req = {{"nickname", "n"}, {"address", "a"}, {"short_code", "c"}};
    req.erase(std::string(missing));
    const auto refused = take_req<PairWithShortCodeRequest>(
        "pair_with_short_code", nlohmann::ordered_json{{"req", req}}.dump());
    EXPECT_EQ(refused.error(),
              args_error("pair_with_short_code", "missing field `" + std::string(missing) + "`"));
  }
}

// A secret sent as the wrong JSON type is refused by its type alone: the
// value may be the secret itself and never reaches the error text.
TEST(DestinationRecords, ASecretOfTheWrongTypeIsRefusedWithoutItsText) {
  // Pairs raw JSON text with the type word the error must use: a negative number is still
  // "integer", an array is "sequence" and an object is "map". The last two carry text inside them,
  // which must not surface either.
  const struct {
    std::string_view value;
    std::string_view type;
  } cases[] = {
      {"987654321", "integer"},       {"-98765", "integer"},       {"98.765", "floating point"},
      {R"(["hunter2"])", "sequence"}, {R"({"hunter2":1})", "map"}, {"true", "boolean"},
  };
  for (const auto& c : cases) {
    // The value is spliced in without quotes, so the parser meets a real number, array, object or
    // boolean. The first case gives {"req":{"nickname":"n","pairing_code":987654321}}.
    const std::string call =
        R"({"req":{"nickname":"n","pairing_code":)" + std::string(c.value) + "}}";
    const auto refused = take_req<SaveHostDestinationRequest>("save_host_destination", call);
    ASSERT_FALSE(refused.has_value()) << c.value;
    // Comparing the full message is what shows that the value is not echoed: any added text would
    // fail the test.
    EXPECT_EQ(refused.error(),
              args_error("save_host_destination",
                         "invalid type: " + std::string(c.type) + ", expected a string"))
        << c.value;
  }
}

// Whole strings are compared, so a renamed, reordered or dropped key fails here. The three replies
// cover a host problem, an object store problem and none.
TEST(DestinationRecords, AConnectionTestIsWrittenInItsKeyOrder) {
  // The alternative held by the problem decides the outer "kind", and its own kind becomes the
  // nested "problem" text.
  const ConnectionTestDto timed_out{false, "10.0.0.5:9443", HostProblem{HostProblemKind::timed_out},
                                    "stopped"};
  EXPECT_EQ(records::write_reply(timed_out),
            R"({"reachable":false,"host":"10.0.0.5:9443",)"
            R"("problem":{"kind":"host","problem":"timed_out"},"message":"stopped"})");
  const ConnectionTestDto skewed{false, "s3.example",
                                 ObjectStoreProblem{ObjectStoreProblemKind::clock_skew}, "clock"};
  EXPECT_EQ(records::write_reply(skewed),
            R"({"reachable":false,"host":"s3.example",)"
            R"("problem":{"kind":"object_store","problem":"clock_skew"},"message":"clock"})");
  // With no problem the key stays in the reply and its value is null.
  const ConnectionTestDto fine{true, "h", std::nullopt, "answered"};
  EXPECT_EQ(records::write_reply(fine),
            R"({"reachable":true,"host":"h","problem":null,"message":"answered"})");
}

TEST(DestinationRecords, TheListAndTheDisclosureAreWrittenInTheirKeyOrder) {
  DestinationListDto list;
  // The empty optionals must all appear as null in the expected text. The location's "kind" is
  // written beside its own fields, ahead of `bucket`.
  list.destinations.push_back(
      {.entry_id = "e",
       .nickname = "n",
       .location = destination::ObjectStoreLocation{"b", "r", "h", ObjectStoreAddressing::Path},
       .cost = {.incurs_vendor_charges = true,
                .leaves_local_network = true,
                .reach = std::nullopt,
                .local_address = std::nullopt,
                .same_segment = std::nullopt,
                .summary = "s",
                .caution = std::nullopt},
       .credential_state = CredentialState::Unreadable,
       .cached_destination_id = std::nullopt});
  // This is 2^32 - 1, the largest 32-bit unsigned value; it must come out as those digits, not as
  // -1.
  list.skipped_rows = 4294967295;
  EXPECT_EQ(records::write_reply(list),
            R"({"destinations":[{"entry_id":"e","nickname":"n","location":{"kind":"object_store",)"
            R"("bucket":"b","region":"r","host":"h","addressing":"path"},)"
            R"("cost":{"incurs_vendor_charges":true,"leaves_local_network":true,"reach":null,)"
            R"("local_address":null,"same_segment":null,"summary":"s","caution":null},)"
            R"("credential_state":"unreadable","cached_destination_id":null}],)"
            R"("skipped_rows":4294967295})");
  // Initialised by position, so the order of the struct's members matters: "h/b" lands in
  // `bucket`, and its slash is written unescaped.
  const RemovalDisclosureDto disclosure{"e", "n", "h/b", CredentialState::NotSaved, true};
  EXPECT_EQ(records::write_reply(disclosure),
            R"({"entry_id":"e","nickname":"n","bucket":"h/b","credential_state":"not_saved",)"
            R"("ever_opened":true})");
}

}  // namespace qm::destination_records_test
