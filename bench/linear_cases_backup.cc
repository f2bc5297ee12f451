// The rows of what a backup reads back from a destination or the disk:
// manifests, markers, declarations, leases, watermarks, the registry and the
// key witness, sealed objects, returned databases, listings of generations,
// object keys, stored credentials and recovery codes.
#include <array>
#include <cstdio>
#include <string>

#include "backup/destination/backup_manifest.h"
#include "backup/destination/destination_registry.h"
#include "backup/destination/folder_replica.h"
#include "backup/destination/key_witness.h"
#include "backup/engine/generations.h"
#include "backup/engine/snapshot.h"
#include "backup/engine/snapshot_checks.h"
#include "backup/engine/upload_record.h"
#include "backup/format/credential_blob.h"
#include "backup/format/delete_record.h"
#include "backup/format/encryption_declaration.h"
#include "backup/format/envelope_stream.h"
#include "backup/format/envelope_transport.h"
#include "backup/format/key_material.h"
#include "backup/format/lease.h"
#include "backup/format/reclaim_watermark.h"
#include "backup/format/recovery_code.h"
#include "backup/format/shared_secret.h"
#include "backup/objects/destination_marker.h"
#include "backup/objects/object_key.h"
#include "bench/linear_cases.h"
#include "bench/linear_shapes.h"
#include "platform/fs.h"
#include "svc-file/migrations.h"
#include "testing/backup/memory_transport.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/streams.h"
#include "testing/notebook/sql.h"

namespace qm::bench::linear {

namespace linear_cases_backup_detail {

// A typed recovery code: refused past a few lines, measured to 1 MiB.
constexpr std::size_t kTextCap = kMiB;
// The chunk size shared by sealing and opening: sealed_object, open_in_pieces and both envelope
// transports take it from here, so changing it moves the writer and its readers together.
constexpr std::size_t kChunk = 65'536;

// A view, not a copy: the text must outlive the span. Bytes of 0x80 and above keep their value,
// and a NUL does not end the view, since the length comes from the text.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies the bytes, so the result stays valid after the sealed buffer it came from is gone. The
// explicit length keeps NUL bytes, which sealed data may hold anywhere.
std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The key of the opening rows: bytes 0, 1, ..., 31.
constexpr std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}();

// The result is dropped, a refusal included: a reader here is run for the work it does on the
// text, and a refused text is as valid an input as an accepted one.
void read_backup_manifest(std::string_view text) { (void)destination::BackupManifest::parse(text); }

void read_marker(std::string_view text) { (void)DestinationMarker::parse(text); }

// Serves two kinds of row. The whole text is decoded as base64 first, for the row that is bare
// base64; the JSON rows then go through the parser, the checks and the decoding of their two
// base64 members.
void read_declaration(std::string_view text) {
  (void)key_material::base64_decode(text);
  auto declaration = EncryptionDeclaration::from_json(text);
  // The steps below need a parsed declaration. The bare base64 row ends here, as a run of "QUJD"
  // is no JSON.
  if (!declaration) return;
  (void)EncryptionDeclaration::accept(text);
  (void)AeadDeclaration::check(*declaration);
  (void)key_material::base64_decode(declaration->kdf.salt);
  (void)key_material::base64_decode(declaration->wrapped_dek);
}

// The rows come in three shapes: JSON with an access key, JSON with a shared secret, and bare hex.
// Each text goes to all three readers, so the cost of turning away a foreign shape is run along
// with the cost of reading the right one.
void read_credential_blob(std::string_view text) {
  (void)CredentialBlob::decode(bytes_of(text));
  (void)HostCredentialBlob::decode(bytes_of(text));
  (void)shared_secret::parse_hex(text);
}

// Takes the opened bytes and keeps none of them, so that storing the output adds nothing to the
// cost of opening.
class Discard final : public ByteWriter {
 public:
  // Reports the full length as written; a smaller count would read as a short write.
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
  IoResult<void> flush() override { return {}; }
};

// A sealed object written to an opening in pieces of `piece` bytes, then
// opened whole and into secure memory.
void open_in_pieces(std::string_view sealed, std::size_t piece) {
  // Declared before the sink that writes to it, so it is destroyed after it.
  Discard out;
  envelope::OpeningSink sink(kKey, kChunk, out);
  // `piece` must be above 0, or `at` would never advance. The last piece is what remains: 250
  // bytes in pieces of 100 are written as 100, 100 and 50, because substr stops at the end of the
  // text.
  for (std::size_t at = 0; at < sealed.size(); at += piece) {
    // A failed write ends the feeding, but finish below still runs, and so do the two whole
    // openings, which start again from the full text.
    if (!sink.write(bytes_of(sealed.substr(at, piece)))) break;
  }
  (void)std::move(sink).finish();
  (void)envelope::open_to_vec(kChunk, kKey, bytes_of(sealed));
  (void)envelope::open_to_secret(kChunk, kKey, bytes_of(sealed));
}

// The plain text is 100 bytes shorter than asked, an allowance for what the envelope adds, so the
// sealed size is about `bytes` and not exactly it. For 1 MiB, 1,048,476 bytes are sealed. At 100
// or less the subtraction would reach zero or wrap round, so one byte is sealed instead.
std::string sealed_object(std::size_t bytes) {
  const std::string plain = noise(bytes > 100 ? bytes - 100 : 1);
  // The key and chunk size must be those open_in_pieces uses; with another key the row would time
  // a refusal in place of an opening.
  auto sealed = envelope::seal_whole(bytes_of(plain), kKey, kChunk, "bench");
  // Throwing here keeps a row from being run on an object that was never made.
  if (!sealed) throw std::runtime_error("cannot seal an object");
  return text_of(*sealed);
}

// Must be a key that ObjectKey::parse accepts, since its value is taken unchecked below. An object
// sealed under it is also planted under it when read back.
constexpr std::string_view kObjectKey = "objects/bench";

// An object sealed by the envelope transport with the tests' key 0.
std::string transport_sealed(std::size_t bytes) {
  // The envelope transport is instantiated over a reference, so this must be declared first and
  // outlive it.
  qm::testing::MemoryTransport memory;
  EnvelopeTransport<qm::testing::MemoryTransport&> sealed(memory, qm::testing::test_backup_key(0),
                                                          kChunk);
  const std::string plain = noise(bytes > 100 ? bytes - 100 : 1);
  // Goes in through the envelope, which seals it on the way to `memory`.
  if (!sealed.put(ObjectKey::parse(std::string(kObjectKey)).value(), bytes_of(plain))) {
    throw std::runtime_error("cannot seal an object");
  }
  // Read from the inner transport, past the envelope, which gives the sealed bytes as stored; a
  // get through `sealed` would give the plain text back.
  return memory.stored(kObjectKey);
}

// Reads one stored object in three ways: whole, into a sink and by its head. The transport is
// built anew on each call, so nothing carries over from one run to the next. The key number and
// chunk size must match those in transport_sealed.
void read_envelope_transport(std::string_view stored) {
  const auto key = ObjectKey::parse(std::string(kObjectKey)).value();
  qm::testing::MemoryTransport memory;
  // Planted directly in the inner transport, because the bytes are sealed already and a put
  // through the envelope would seal them a second time.
  memory.plant(key.text(), std::string(stored));
  EnvelopeTransport<qm::testing::MemoryTransport&> sealed(memory, qm::testing::test_backup_key(0),
                                                          kChunk);
  (void)sealed.get(key);
  qm::testing::TestSink sink;
  (void)sealed.get_to_sink(key, sink);
  (void)sealed.head(key);
}

void read_recovery_code(std::string_view text) { (void)recovery::parse_code(text); }

void read_lease(std::string_view text) { (void)Lease::parse(bytes_of(text)); }

void read_watermark(std::string_view text) { (void)ReclaimWatermark::from_json(text); }

void read_delete_record(std::string_view text) { (void)DeleteRecord::from_json(text); }

void read_key_witness(std::string_view text) { (void)destination::key_witness::read_text(text); }

void read_upload_record(std::string_view text) {
  (void)backup_run::upload_record::read_lines(text);
}

// One record line whose key's digits are numbered (some odd, some even).
constexpr std::string_view kRecordLine =
    "1048576 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 626c6f6273 "
    "626c6f6273# .\n";

// The registry is read from a path, so the text is put in a file first, and a run of this row
// includes that step.
void read_registry(std::string_view text) {
  (void)destination::DestinationRegistry::read_file(file_holding("backup-destinations.json", text));
}

// The marker in a folder of its own: a folder destination is the folder.
void read_folder_replica(std::string_view text) {
  // The file must bear the marker's own key as its name; the folder around it is what gets opened.
  const auto folder = file_holding(DestinationMarker::kObjectKey, text).parent_path();
  (void)destination::open_folder_replica(folder.string());
}

void read_replica(std::string_view bytes) {
  // Both reads below use this one file. The version passed to verify_replica is the one
  // notebook_database creates its file at; keep the two the same, or the row measures a version
  // mismatch.
  const auto path = file_holding("replica.db", bytes);
  (void)snapshot::verify_replica(path, migrations::kLatestVersion);
  (void)snapshot::read_freshness(path);
}

// A notebook database of about `bytes`: pages under a root.
std::string notebook_database(std::size_t bytes) {
  // The size is part of the name, so databases of different sizes do not share a folder: 1 MiB
  // gives "replica-1048576".
  const auto dir = scratch_folder() / ("replica-" + std::to_string(bytes));
  // Clears what an interrupted run may have left; the root below has a fixed id, and inserting it
  // into an old database would collide.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    // The inner block closes the connection before the file is read. SQLite may still hold changes
    // in a side file while a connection is open, and only notebook.db is read back.
    auto conn = qm::testing::open_notebook_at(dir, migrations::kLatestVersion);
    // The root goes in first, as the pages of the next statement hang under it.
    qm::testing::exec_sql(
        conn,
        "INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) "
        "VALUES ('00000000-0000-7000-8000-000000000000', 'notebook', NULL, 'Root', 'a0', 1, 1)");
    // Reckons about 700 bytes to a page: 1 MiB gives 1,497 pages. Below 700 bytes the division
    // gives 0, so at least one page is asked for.
    qm::testing::exec_sql(conn, qm::testing::insert_pages_under_root_sql(
                                    static_cast<int>(std::max<std::size_t>(bytes / 700, 1))));
    // Rewrites the file without free pages, so that its size follows its rows.
    qm::testing::exec_sql(conn, "VACUUM");
  }
  std::string out = read_file(dir / "notebook.db").value();
  std::filesystem::remove_all(dir);
  return out;
}

// Lines of a key, a tab and the object's bytes (the generation listing's
// rows): `count` generations with small manifests.
std::string generations(std::size_t bytes) {
  std::string out;
  // The fixed prefix is 24 characters and the number is padded to 12, so an id takes 36 and a NUL.
  // Even a 20-digit number would fit.
  char id[64];
  // The size is tested before a line is added, so the last line may run past `bytes`, and a size
  // of 0 gives an empty text.
  for (std::size_t i = 1; out.size() < bytes; ++i) {
    // The number fills the last group of a UUID: 1 becomes 000000000001. It is also the manifest's
    // ordinal, so no two generations share an id or an ordinal.
    std::snprintf(id, sizeof id, "0190a3c4-7b2e-7c11-9d4f-%012zu", i);
    out.append("generations/" + std::string(id) + "/manifest.json\t");
    out.append(
        R"({"format_version":1,"notebook_id":"nb","created_at":5,"source":{"schema_version":1,)"
        R"("app_version":"1"},"snapshot":{"path":"notebook.db","size":1,"sha256":")" +
        std::string(64, 'a') +
        R"("},"entries":[],"freshness":{"expected_row_counts":{"nodes":1},"max_updated_at":0},"ordinal":)" +
        std::to_string(i) + "}\n");
  }
  return out;
}

// Undoes the line format of `generations`: each line becomes one object in a fresh memory
// transport, which is then listed. Planting is part of what is run.
void read_generation_listing(std::string_view text) {
  qm::testing::MemoryTransport destination;
  while (!text.empty()) {
    // Without a line feed, find gives npos, and min turns that into the end of the text, so a last
    // line without one is still read.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // Drops the line and its line feed. At least one byte goes each time, even for a blank line,
    // so the loop ends.
    text.remove_prefix(std::min(end + 1, text.size()));
    // A line with no tab is all key, and its object is empty.
    const std::size_t tab = std::min(line.find('\t'), line.size());
    // In "blobs/ab/1\tx" the tab is at 10: the key is the 10 characters before it and the object
    // is "x".
    destination.plant(std::string(line.substr(0, tab)),
                      std::string(line.substr(std::min(tab + 1, line.size()))));
  }
  (void)generations::list_with_unreadable(destination);
}

void read_object_key(std::string_view text) {
  (void)ObjectKey::parse(std::string(text));
  (void)object_key::fault(text);
}

// The title alone grows, at the "@"; the other members keep their size, so the growth falls on one
// string.
constexpr std::string_view kBackupManifest =
    R"({"format_version":1,"notebook_id":"0190a3c4-7b2e-7c11-9d4f-5e6a7b8c9d0e","notebook_title":"@",)"
    R"("created_at":1760000000,"source":{"schema_version":18,"app_version":"0.9.3"},)"
    R"("snapshot":{"path":"notebook.db","size":4096,"sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},)"
    R"("entries":[],"freshness":{"expected_row_counts":{"nodes":12},"max_updated_at":0},"ordinal":1})";
constexpr std::string_view kManifestEntries =
    R"({"format_version":1,"notebook_id":"n","created_at":1,"source":{"schema_version":18,"app_version":"0.9.3"},)"
    R"("snapshot":{"path":"notebook.db","size":4096,"sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},)"
    R"("entries":[@],"freshness":{"expected_row_counts":{"nodes":12},"max_updated_at":0},"ordinal":1})";
constexpr std::string_view kManifestRowCounts =
    R"({"format_version":1,"notebook_id":"n","created_at":1,"source":{"schema_version":18,"app_version":"0.9.3"},)"
    R"("snapshot":{"path":"notebook.db","size":4096,"sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},)"
    R"("entries":[],"freshness":{"expected_row_counts":{@},"max_updated_at":0},"ordinal":1})";
// The "#" is numbered, so the paths differ from entry to entry while size and digest repeat.
constexpr std::string_view kEntry =
    R"({"path":"blobs/#","size":7,"sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})";
constexpr std::string_view kDeclaration =
    R"({"declaration_version":2,"kdf":{"id":"argon2id","version":"0x13","m_cost_kib":19456,"t_cost":2,)"
    R"("p_cost":1,"salt":"@"},"aead":{"id":"xchacha20poly1305","nonce_len":19,"tag_len":16,)"
    R"("overhead":35,"chunk_bytes":1048576},"nonce_scheme":"stream-chunk-counter",)"
    R"("key_naming":{"scheme":"form-ii-hmac-sha256-content-leaves"},"wrapped_dek":"ZGVmZ2hp"})";
// A row with its fields filled in, numbered by id; the "many broken rows" case uses rows holding
// an id alone.
constexpr std::string_view kRegistryRow =
    R"({"id":"s#","nickname":"n","kind":"object-store","bucket":"b","region":"r","host":"h","addressing":"path"})";
// A header and seven numbered lines. The "blank lines" case puts this after its filler and takes
// its length off the size asked for, so that size must not be smaller than this text.
constexpr std::string_view kRecoveryCode =
    "QMRC01\n1: 000G 40R4 4H\n2: 0M30 E209 TW\n3: 185G R38E N0\n4: 1W81 24GK D5\n"
    "5: 2GAH C5RR MX\n6: 34D1 P70X Z4\n7: 3RFT 5WF7 TP\n";

// clang-format off
constexpr LinearCase kCases[] = {
  {"backup_manifest", "many entries", kBufferedObjectLimit, [](std::size_t n) { return fill(kManifestEntries, kEntry, n, ","); }, read_backup_manifest},
  {"backup_manifest", "escapes in the title", kBufferedObjectLimit, [](std::size_t n) { return fill(kBackupManifest, kMixedEscapes, n); }, read_backup_manifest},
  {"backup_manifest", "many row counts", kBufferedObjectLimit, [](std::size_t n) { return fill(kManifestRowCounts, R"("t#":1)", n, ","); }, read_backup_manifest},
  {"destination_marker", "escapes in the id", kBufferedObjectLimit, [](std::size_t n) { return fill(R"({"format_version":1,"destination_id":"@"})", kUnicodeEscapes, n); }, read_marker},
  {"destination_marker", "white space lines", kBufferedObjectLimit, [](std::size_t n) { return fill(R"({@"format_version":1,"destination_id":"d"})", "\n  ", n); }, read_marker},
  {"encryption_declaration", "long salt", kBufferedObjectLimit, [](std::size_t n) { return fill(kDeclaration, "QUJD", n); }, read_declaration},
  {"encryption_declaration", "escapes in the salt", kBufferedObjectLimit, [](std::size_t n) { return fill(kDeclaration, "\\u0041", n); }, read_declaration},
  {"encryption_declaration", "base64 text", kBufferedObjectLimit, [](std::size_t n) { return fill("@", "QUJD", n); }, read_declaration},
  {"credential_blob", "escapes in a key", kMaxCredentialBlobBytes, [](std::size_t n) { return fill(R"({"v":1,"access_key_id":"@","secret_access_key":"s"})", kMixedEscapes, n); }, read_credential_blob},
  {"credential_blob", "long hex", kMaxCredentialBlobBytes, [](std::size_t n) { return fill("@", "00ffab10", n); }, read_credential_blob},
  {"credential_blob", "long host secret", kMaxCredentialBlobBytes, [](std::size_t n) { return fill(R"({"v":1,"shared_secret":"@"})", "00ffab10", n); }, read_credential_blob},
  {"opening_sink", "writes of 64 KiB", kBufferedObjectLimit, sealed_object, [](std::string_view s) { open_in_pieces(s, 64 * kKiB); }},
  {"opening_sink", "writes of 100 bytes", kBufferedObjectLimit, sealed_object, [](std::string_view s) { open_in_pieces(s, 100); }},
  {"envelope_transport", "sealed object", kBufferedObjectLimit, transport_sealed, read_envelope_transport},
  {"recovery_code", "blank lines", kTextCap, [](std::size_t n) { return fill("@", "\r\n  ", n - kRecoveryCode.size()) + std::string(kRecoveryCode); }, read_recovery_code},
  {"recovery_code", "long line", kTextCap, [](std::size_t n) { return fill("QMRC01\n1: 000G@ 40R4 4H\n", " ", n); }, read_recovery_code},
  {"recovery_code", "many lines", kTextCap, [](std::size_t n) { return fill("@", "8: 3RFT 5WF7 TP\n", n); }, read_recovery_code},
  {"lease", "escapes in the run id", kBufferedObjectLimit, [](std::size_t n) { return fill(R"({"run_id":"@","acquired_at":1800000000})", kMixedEscapes, n); }, read_lease},
  {"lease", "unknown members", kBufferedObjectLimit, [](std::size_t n) { return fill(R"({@,"run_id":"r","acquired_at":1800000000})", R"("x#":[1,{"a":null}])", n, ","); }, read_lease},
  {"reclaim_watermark", "unknown members", kBufferedObjectLimit, [](std::size_t n) { return fill(R"({@,"format_version":1,"highest_reserved":7,"highest_committed":7,"live_committed":5})", R"("x#":0)", n, ","); }, read_watermark},
  {"reclaim_watermark", "white space lines", kBufferedObjectLimit, [](std::size_t n) { return fill(R"({@"format_version":1,"highest_reserved":7,"highest_committed":7,"live_committed":5})", "\n  ", n); }, read_watermark},
  {"delete_record", "unknown members", kFileCap, [](std::size_t n) { return fill(R"({@,"format_version":1,"destination_id":"d","owner_pid":7,"owner_started":9,"stored_highest_committed":3,"stored_live_committed":2,"observed_highest":2,"observed_count":1})", R"("x#":[1,{"a":null}])", n, ","); }, read_delete_record},
  {"delete_record", "escapes in the id", kFileCap, [](std::size_t n) { return fill(R"({"format_version":1,"destination_id":"@","owner_pid":7,"owner_started":9,"stored_highest_committed":3,"stored_live_committed":2,"observed_highest":2,"observed_count":1})", kMixedEscapes, n); }, read_delete_record},
  {"key_witness", "many destinations", kFileCap, [](std::size_t n) { return fill(R"({"schema_version":1,"payload":{"destinations":[@]}})", R"({"destination_id":"d#","backend":"windows-native-credential"})", n, ","); }, read_key_witness},
  {"key_witness", "escapes in an id", kFileCap, [](std::size_t n) { return fill(R"({"schema_version":1,"payload":{"destinations":[{"destination_id":"@"}]}})", kUnicodeEscapes, n); }, read_key_witness},
  {"destination_registry", "many destinations", kFileCap, [](std::size_t n) { return fill(R"({"schema_version":2,"destinations":[@]})", kRegistryRow, n, ","); }, read_registry},
  {"destination_registry", "many broken rows", kFileCap, [](std::size_t n) { return fill(R"({"schema_version":2,"destinations":[@]})", R"({"id":"b#"})", n, ","); }, read_registry},
  {"destination_registry", "escapes in a nickname", kFileCap, [](std::size_t n) { return fill(R"({"schema_version":2,"destinations":[{"id":"s","nickname":"@","kind":"object-store","bucket":"b","region":"r","host":"h","addressing":"path"}]})", kUnicodeEscapes, n); }, read_registry},
  {"folder_replica", "escapes in the id", destination::kMaxMarkerBytes, [](std::size_t n) { return fill(R"({"format_version":1,"destination_id":"@"})", kUnicodeEscapes, n); }, read_folder_replica},
  {"replica", "many pages", kFileCap, notebook_database, read_replica},
  {"generation_listing", "many generations", kListingBytesLimit, generations, read_generation_listing},
  {"generation_listing", "many other keys", kListingBytesLimit, [](std::size_t n) { return fill("@", "blobs/ab/#\tx\n", n); }, read_generation_listing},
  {"generation_listing", "one large manifest", kBufferedObjectLimit, [](std::size_t n) { return "generations/0190a3c4-7b2e-7c11-9d4f-000000000001/manifest.json\t" + fill(kManifestEntries, kEntry, n, ","); }, read_generation_listing},
  {"upload_record", "many lines", kFileCap, [](std::size_t n) { return fill("@", kRecordLine, n); }, read_upload_record},
  {"upload_record", "one line of many fields", kFileCap, [](std::size_t n) { return fill("@\n", "6262 ", n); }, read_upload_record},
  {"upload_record", "a long key", kFileCap, [](std::size_t n) { return fill("3 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 62 @ .\n", "62", n); }, read_upload_record},
  {"upload_record", "a cut line", kFileCap, [](std::size_t n) { return fill("@", "62", n); }, read_upload_record},
  {"object_key", "many segments", 64 * kKiB, [](std::size_t n) { return fill("@x", "ab/", n); }, read_object_key},
  {"object_key", "long segment", 64 * kKiB, [](std::size_t n) { return fill("blobs/@", kLetters, n); }, read_object_key},
};
// clang-format on

}  // namespace linear_cases_backup_detail

// The span views a constexpr array of static storage, so it stays valid for the whole program, and
// its length follows the table when a row is added.
std::span<const LinearCase> backup_cases() { return linear_cases_backup_detail::kCases; }

}  // namespace qm::bench::linear
