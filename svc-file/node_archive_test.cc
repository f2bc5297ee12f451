// Node archive sidecars on files in temporary folders. What we write is
// checked by real readers (GNU tar, gzip, sha256sum, Python's tarfile and
// json); what we read comes from Python's tarfile, gzip and zipfile
// (testdata/node_archive/hostile.py), each file with one thing wrong.
#include "svc-file/node_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/hex.h"
#include "platform/sha256.h"
#include "records/json_text.h"
#include "svc-file/errors/archive.h"
#include "svc-file/node_archive_lines.h"
#include "svc-file/node_archive_tar.h"
#include "testing/peak_memory.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

#define ZLIB_CONST
#include <zlib.h>

namespace qm::node_archive {
namespace {

namespace fs = std::filesystem;
using svc_error::ArchiveCorrupt;
using svc_error::ArchiveFormatTooNew;
using svc_error::ArchiveIo;

// The ids differ in their last digit alone, so in byte order the root sorts before the child. Each
// is 36 characters long, and that length is counted in the fixed member sizes of 244 and 426 bytes
// that the tests below expect.
constexpr std::string_view kRootId = "0190a0c0-0000-7000-8000-000000000001";
constexpr std::string_view kChildId = "0190a0c0-0000-7000-8000-000000000002";

// The nodes of hostile.py and of the golden header fixture, child first so
// that the writer has to sort them.
std::vector<ArchivedNode> two_nodes() {
  // A test that compares these nodes with what the verifier returns must swap the two first,
  // because the archive holds them sorted by id. The 426 bytes expected of "nodes.jsonl" depend on
  // each value here.
  return {
      {std::string(kChildId), NodeKind::page, std::string(kRootId), "Child", "a1", false, false,
       1700000000, 1700000001},
      {std::string(kRootId), NodeKind::group, std::nullopt, "Root", "a0", false, false, 1700000000,
       1700000001},
  };
}

// The parent is kRootId whatever the id is, even when that root is not among the nodes written or
// is the node itself; the round trips below pass with both. The true flags and the negative
// creation time complement two_nodes(), which has false flags and positive times.
ArchivedNode node(std::string id, std::string name = "n") {
  return {
      std::move(id), NodeKind::page, std::string(kRootId), std::move(name), "a0", true, true, -5,
      1700000000};
}

std::string hex(std::string_view bytes) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

fs::path fixtures() { return fs::path(QM_NODE_ARCHIVE_FIXTURES); }

// The status stays -1 until run() has waited for the child, so a run that never got that far is
// not taken for a success.
struct ProgramRun {
  int status = -1;
  std::string out;
};

// Runs a program (no shell unless asked) and collects its standard output.
ProgramRun run(std::vector<std::string> argv) {
  // With the zone fixed to UTC, tar prints time zero as 1970-01-01 00:00 on a machine in any zone.
  testing::ChildProcess child(std::move(argv), {{"TZ", "UTC"}});
  ProgramRun result;
  while (auto line = child.read_line()) result.out += *line + "\n";
  // The wait comes after the output has been read to its end: a child that fills its pipe blocks
  // until someone reads, so waiting first could hang both sides.
  result.status = child.wait();
  return result;
}

ProgramRun python(std::string_view script, const fs::path& file) {
  // With -c, Python puts the arguments after the script from sys.argv[1] on, which is where the
  // scripts below look for the file.
  return run({"python3", "-c", std::string(script), file.string()});
}

// The bytes of a gzip member, inflated by zlib.
std::string gunzip(std::string_view gz) {
  // The zeroed struct leaves zlib's allocator fields null, which makes it use its default
  // allocator; inflateInit2 also reads next_in and avail_in, so they must not be indeterminate.
  z_stream s{};
  // 15 is the largest window, 32 KiB, and the added 16 makes zlib accept a gzip wrapper and
  // nothing else, so a bare zlib stream would fail here.
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  s.next_in = reinterpret_cast<const Bytef*>(gz.data());
  s.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int rc = Z_OK;
  // The loop goes on while inflate returns Z_OK. It ends with Z_STREAM_END once the trailer's CRC
  // and length have matched, or with an error; on a cut input inflate makes no progress and
  // returns Z_BUF_ERROR, so the loop cannot spin. Bytes after the first member are left unread.
  while (rc == Z_OK) {
    char buf[16384];
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is the count of bytes it produced
    // in this round.
    out.append(buf, sizeof buf - s.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&s);
  return out;
}

// A gzip member of what is fed to it, at zlib's fastest level: for tar
// streams made by hand.
class Gzipper {
 public:
  // The 31 window bits again mean a 32 KiB window with a gzip wrapper. A Gzipper has to stay where
  // it was built, because zlib's state points back to its z_stream and rejects a copy at another
  // address; the helpers therefore take it by reference.
  Gzipper() { EXPECT_EQ(deflateInit2(&s_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK); }
  ~Gzipper() { deflateEnd(&s_); }
  // Without a flush zlib may keep the input to itself for a while, so out_ is not a complete
  // stream until finish() has run.
  void add(std::string_view bytes) { pump(bytes, Z_NO_FLUSH); }
  std::string finish() {
    // Empty input with Z_FINISH makes deflate write its last block and the gzip trailer. The bytes
    // are then moved out, so finish() is the last call on the object and is made once.
    pump({}, Z_FINISH);
    return std::move(out_);
  }

 private:
  void pump(std::string_view bytes, int flush) {
    s_.next_in = reinterpret_cast<const Bytef*>(bytes.data());
    s_.avail_in = static_cast<uInt>(bytes.size());
    // A full buffer (avail_out of 0) means that deflate may hold more output, so it is called
    // again; room left over means that it has taken all the input. If the output ends exactly at
    // 65536 bytes, the extra call yields nothing and the loop stops.
    do {
      char buf[65536];
      s_.next_out = reinterpret_cast<Bytef*>(buf);
      s_.avail_out = sizeof buf;
      deflate(&s_, flush);
      out_.append(buf, sizeof buf - s_.avail_out);
    } while (s_.avail_out == 0);
  }
  z_stream s_{};
  std::string out_;
};

std::string header_text(std::string_view name, std::uint64_t size) {
  auto header = tar_header(name, size);
  EXPECT_TRUE(header.has_value()) << name;
  // A refused name gives an empty string after the failed expectation, so the test reports the
  // name instead of reading a header that is not there.
  return header ? std::string(header->data(), header->size()) : std::string();
}

SvcResult<std::vector<ArchivedNode>> verify_bytes(std::string_view bytes,
                                                  std::uint64_t max = kMaxTarStreamBytes) {
  // The source reads from the caller's bytes, which must live until the verification returns. A
  // temporary passed as the argument does, since it lasts to the end of the full expression.
  MemorySource source(bytes);
  return verify_sidecar(source, max);
}

// The reason of an ArchiveCorrupt or ArchiveIo, or a word on what came instead.
std::string reason(const SvcResult<std::vector<ArchivedNode>>& r) {
  // Success becomes a word too, so that a table of cases can hold one expected string for both
  // outcomes, and an unexpected success shows up as a plain text difference.
  if (r) return "verified";
  if (const auto* c = r.error().get<ArchiveCorrupt>()) return c->reason;
  return "not ArchiveCorrupt: " + r.error().display();
}
// This is a template because the archive calls return different values on success (a string, a
// path or nothing). Since the error's type then depends on T, the call to get needs the word
// "template" to parse.
template <class T>
std::string io_reason(const SvcResult<T>& r) {
  if (r) return "succeeded";
  if (const auto* io = r.error().template get<ArchiveIo>()) return io->reason;
  return "not ArchiveIo: " + r.error().display();
}

// The order of the nodes is kept, so comparing the ids also checks the sorting.
std::vector<std::string> ids_of(const std::vector<ArchivedNode>& nodes) {
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n.id);
  return ids;
}

// --- the bytes written, as real readers see them ---------------------------

class SidecarOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bytes = write_sidecar(two_nodes(), kRootId);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests may rely
    // on the file and on bytes_ being there.
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    bytes_ = std::move(*bytes);
    testing::write_text(file(), bytes_);
  }
  fs::path file() const { return dir_ / "sidecar.tar.gz"; }

  testing::TempDir dir_;
  std::string bytes_;
};

TEST_F(SidecarOnDisk, HasTheFixedGzipHeaderAndPassesGzipTest) {
  EXPECT_EQ(hex(bytes_.substr(0, 10)), "1f8b08000000000000ff");
  // gzip -t inflates the whole stream and compares the CRC and the length in the trailer, which
  // the ten header bytes above say nothing about.
  EXPECT_EQ(run({"gzip", "-t", file().string()}).status, 0);
}

TEST_F(SidecarOnDisk, TarListsBothMembersOwnedByRootAtTimeZero) {
  // The path is handed to the shell as "$1" (the second "sh" is $0), so characters in it are not
  // parsed as shell text. tr squeezes the spaces with which tar aligns its columns. The pipe's
  // status is that of tr, so a failure of tar shows in the listing compared below.
  const ProgramRun listing =
      run({"sh", "-c", "tar -tvzf \"$1\" | tr -s ' '", "sh", file().string()});
  EXPECT_EQ(listing.status, 0);
  // The 244 bytes of the manifest include a 36-character root id, the three digits of 426 and a
  // 64-digit digest. An id or name of another length in two_nodes() changes these numbers here and
  // in the next test.
  EXPECT_EQ(listing.out,
            "-rw-r--r-- 0/0 244 1970-01-01 00:00 manifest.json\n"
            "-rw-r--r-- 0/0 426 1970-01-01 00:00 nodes.jsonl\n");
}

TEST_F(SidecarOnDisk, PythonTarfileReadsBothMembers) {
  const ProgramRun read = python(R"(
import hashlib, sys, tarfile
with tarfile.open(sys.argv[1], "r:gz") as t:
    for m in t.getmembers():
        data = t.extractfile(m).read()
        print(m.name, oct(m.mode), m.uid, m.gid, repr(m.uname), repr(m.gname), m.mtime,
              m.isreg(), len(data), hashlib.sha256(data).hexdigest())
)",
                                 file());
  ASSERT_EQ(read.status, 0);
  auto jsonl = nodes_jsonl(two_nodes());
  ASSERT_TRUE(jsonl.has_value());
  // The manifest is spelt out as text and not built with the Manifest type, so a change in the
  // writer's key order or spacing alters the digest compared below.
  const std::string manifest =
      R"({"format_version":1,"app":"quillmark","checksum_algorithm":"sha256","root_node_id":")" +
      std::string(kRootId) + R"(","entries":[{"path":"nodes.jsonl","size":426,"sha256":")" +
      qm::sha256_hex(*jsonl) + R"("}]})";
  EXPECT_EQ(read.out, "manifest.json 0o644 0 0 '' '' 0 True 244 " + qm::sha256_hex(manifest) +
                          "\nnodes.jsonl 0o644 0 0 '' '' 0 True 426 " + qm::sha256_hex(*jsonl) +
                          "\n");
}

TEST_F(SidecarOnDisk, Sha256sumOfTheExtractedNodesMatchesTheManifest) {
  // -O sends the extracted member to standard output, so sha256sum hashes the bytes as tar
  // delivers them; cut drops the file name column.
  const ProgramRun sum =
      run({"sh", "-c", "tar -xOzf \"$1\" nodes.jsonl | sha256sum | cut -d' ' -f1", "sh",
           file().string()});
  const ProgramRun listed = python(R"(
import json, sys, tarfile
with tarfile.open(sys.argv[1], "r:gz") as t:
    print(json.loads(t.extractfile("manifest.json").read())["entries"][0]["sha256"])
)",
                                   file());
  ASSERT_EQ(sum.status, 0);
  // 64 hex digits and a newline make 65. Without this check, two commands that both printed
  // nothing would compare as equal.
  ASSERT_EQ(sum.out.size(), 65u);
  EXPECT_EQ(sum.out, listed.out);
}

TEST_F(SidecarOnDisk, HeaderBlocksEqualTheGoldenFixture) {
  // headers.bin was laid out field by field from the header table
  // (golden_headers.py); the manifest takes one data block, so the second
  // header starts at block 2.
  const std::string tar = gunzip(bytes_);
  const std::string golden = testing::read_text(fixtures() / "headers.bin");
  ASSERT_EQ(golden.size(), 1024u);
  // The length is asserted first because substr throws when its start lies past the end of the
  // string.
  ASSERT_GE(tar.size(), 2048u);
  // The fixture holds the two headers back to back, at 0 and 512. In the stream the second stands
  // at 1024, after the first header and the 244 manifest bytes padded to 512. Its 426 data bytes
  // begin at 1536 and are padded to 2048, where the end marker starts.
  EXPECT_EQ(hex(tar.substr(0, 512)), hex(golden.substr(0, 512)));
  EXPECT_EQ(hex(tar.substr(1024, 512)), hex(golden.substr(512, 512)));
  // manifest, nodes (one block each), then two zero blocks and nothing else
  EXPECT_EQ(tar.size(), 4u * 512 + 1024);
  EXPECT_EQ(tar.substr(2048), std::string(1024, '\0'));
}

TEST_F(SidecarOnDisk, ReadsBackThroughAFileDescriptor) {
  // The descriptor is declared before the source that reads through it, so it is closed after the
  // source is gone.
  UniqueFd fd(::open(file().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  FdSource source(fd.get());
  auto nodes = verify_sidecar(source);
  ASSERT_TRUE(nodes.has_value()) << nodes.error().display();
  std::vector<ArchivedNode> sorted = two_nodes();
  std::swap(sorted[0], sorted[1]);
  EXPECT_EQ(*nodes, sorted);
}

// --- nodes.jsonl -----------------------------------------------------------

TEST(NodesJsonl, OneNodeIsOneLineWhoseLengthTheManifestGives) {
  const std::vector<ArchivedNode> one = {node(std::string(kRootId))};
  auto jsonl = nodes_jsonl(one);
  ASSERT_TRUE(jsonl.has_value());
  // The line is compared as literal text, which fixes the order of the keys, the lack of spaces,
  // the bare negative number and the LF at the end.
  EXPECT_EQ(*jsonl, R"({"id":")" + std::string(kRootId) + R"(","kind":"page","parent_id":")" +
                        std::string(kRootId) +
                        R"(","name":"n","position":"a0","is_archived":true,"is_template":true,)"
                        R"("created_at":-5,"updated_at":1700000000})"
                        "\n");

  testing::TempDir dir;
  auto bytes = write_sidecar(one, kRootId);
  ASSERT_TRUE(bytes.has_value());
  testing::write_text(dir / "one.tar.gz", *bytes);
  // The size the manifest gives and the length of the extracted member must both equal the length
  // of the line with its LF; the count of 1 shows that no second newline was added.
  const ProgramRun read = python(R"(
import json, sys, tarfile
with tarfile.open(sys.argv[1], "r:gz") as t:
    data = t.extractfile("nodes.jsonl").read()
    size = json.loads(t.extractfile("manifest.json").read())["entries"][0]["size"]
print(size, len(data), data.count(b"\n"), data.endswith(b"\n"))
)",
                                 dir / "one.tar.gz");
  EXPECT_EQ(read.out,
            std::to_string(jsonl->size()) + " " + std::to_string(jsonl->size()) + " 1 True\n");
}

TEST(NodesJsonl, SortsByIdInByteOrder) {
  const std::vector<ArchivedNode> nodes = {node("b"), node("B"), node("a"), node("0")};
  auto jsonl = nodes_jsonl(nodes);
  ASSERT_TRUE(jsonl.has_value());
  auto back = verify_bytes(*write_sidecar(nodes, "b"));
  ASSERT_TRUE(back.has_value()) << reason(back);
  // The bytes are 0x30, 0x42, 0x61 and 0x62, so the capital comes before both small letters. A
  // sort by locale or without regard to case would put "B" next to "b".
  EXPECT_EQ(ids_of(*back), (std::vector<std::string>{"0", "B", "a", "b"}));
}

TEST(NodesJsonl, NamesWithQuotesControlsAndLettersReadBackThroughPythonJson) {
  const std::vector<std::string> names = {"say \"hi\" \\ back", "tab\there\nnew line\r\x01\x1f\x7f",
                                          "Grüße, Ærø, 日本語, 😀", ""};
  std::vector<ArchivedNode> nodes;
  // The ids are the digits 0 to 3, so sorting by id keeps the order of the list, and both
  // comparisons below depend on that. With more than ten names "10" would sort before "2".
  for (std::size_t i = 0; i < names.size(); ++i) nodes.push_back(node(std::to_string(i), names[i]));
  testing::TempDir dir;
  auto bytes = write_sidecar(nodes, "0");
  ASSERT_TRUE(bytes.has_value());
  testing::write_text(dir / "names.tar.gz", *bytes);
  // The member ends with LF, so split leaves an empty last piece, which [:-1] drops. A newline
  // written raw inside a name would cut its line in two and make json.loads fail. Names are
  // printed as hex because they contain newlines themselves.
  const ProgramRun read = python(R"(
import json, sys, tarfile
with tarfile.open(sys.argv[1], "r:gz") as t:
    for line in t.extractfile("nodes.jsonl").read().split(b"\n")[:-1]:
        print(json.loads(line)["name"].encode().hex())
)",
                                 dir / "names.tar.gz");
  std::string expected;
  for (const auto& name : names) expected += hex(name) + "\n";
  EXPECT_EQ(read.out, expected);
  auto back = verify_bytes(*bytes);
  ASSERT_TRUE(back.has_value()) << reason(back);
  EXPECT_EQ(*back, nodes);
}

TEST(NodesJsonl, RefusesTextThatIsNotUtf8RatherThanAlterIt) {
  // 0xE9 begins a three-byte UTF-8 sequence, and nothing follows it here. Below, 0xFF is a byte
  // that UTF-8 never uses, and 0xC3 begins a two-byte sequence that is cut short.
  ArchivedNode bad = node("1", "caf\xe9");
  EXPECT_EQ(io_reason(write_sidecar({{bad}}, "1")),
            "serialize_node: invalid UTF-8 in field `name`");
  bad = node("1");
  bad.parent_id = "\xff";
  EXPECT_EQ(io_reason(nodes_jsonl({{bad}})), "serialize_node: invalid UTF-8 in field `parent_id`");
  // There are no nodes here, so the failure can come from the manifest's own root id alone.
  EXPECT_EQ(io_reason(write_sidecar({}, "\xc3")),
            "serialize_manifest: invalid UTF-8 in field `root_node_id`");
}

TEST(NodesJsonl, NoNodesGiveAnEmptyMemberThatVerifies) {
  auto bytes = write_sidecar({}, kRootId);
  ASSERT_TRUE(bytes.has_value());
  const std::string tar = gunzip(*bytes);
  // The manifest still names the empty member, with size 0 and the digest of no bytes, so the
  // verifier finds an entry that it can check.
  EXPECT_NE(tar.find(R"("size":0,"sha256":")" + qm::sha256_hex("") + "\""), std::string::npos);
  // manifest header and block, nodes header without data blocks, end marker
  EXPECT_EQ(tar.size(), 3u * 512 + 1024);
  auto back = verify_bytes(*bytes);
  ASSERT_TRUE(back.has_value()) << reason(back);
  EXPECT_TRUE(back->empty());
}

TEST(NodesJsonl, TheDigestIsTheProgramsOneHelper) {
  // This is the well-known SHA-256 value of "abc". Other tests build their expected digests with
  // the same helper, so an error in it would otherwise appear on both sides of their comparisons.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// --- tar headers -------------------------------------------------------------

TEST(TarHeader, NumbersSwitchToBase256WhereOctalRunsOut) {
  struct Case {
    std::size_t width;
    std::uint64_t value;
    std::string hex;
  };
  // A 12-byte field has eleven octal digits, or 33 bits, so 2^33 - 1 is eleven sevens and 2^33 is
  // the first value in base-256. An 8-byte field has seven digits, or 21 bits. There the value's
  // eight bytes fill the whole field, and the marker bit shares the first byte with the value:
  // 2^21 gives 80 00 00 00 00 20 00 00.
  const Case cases[] = {
      {12, 0, "303030303030303030303000"},
      {12, (std::uint64_t{1} << 33) - 1, "373737373737373737373700"},
      {12, std::uint64_t{1} << 33, "800000000000000200000000"},
      {8, 0644, "3030303036343400"},
      {8, (std::uint64_t{1} << 21) - 1, "3737373737373700"},
      {8, std::uint64_t{1} << 21, "8000000000200000"},
  };
  for (const Case& c : cases) {
    // The field starts out filled with 'x', so a byte that put_tar_number failed to write would
    // show as 78 in the hex.
    std::string field(c.width, 'x');
    put_tar_number(field, c.value);
    EXPECT_EQ(hex(field), c.hex) << c.width << " " << c.value;
  }
}

TEST(TarHeader, PythonReadsABase256Size) {
  testing::TempDir dir;
  // 2^33 + 5 is 8589934597, past what eleven octal digits hold. The file is the bare 512-byte
  // header, the length that frombuf takes.
  testing::write_text(dir / "header", header_text("big", (std::uint64_t{1} << 33) + 5));
  const ProgramRun read = python(R"(
import sys, tarfile
info = tarfile.TarInfo.frombuf(open(sys.argv[1], "rb").read(), "utf-8", "strict")
print(info.name, info.size)
)",
                                 dir / "header");
  EXPECT_EQ(read.out, "big 8589934597\n");
}

TEST(TarHeader, RefusesNamesTheFieldCannotHold) {
  std::string sink_bytes;
  struct StringSink final : ByteSink {
    std::string& out;
    explicit StringSink(std::string& o) : out(o) {}
    std::expected<void, std::string> write(std::string_view b) override {
      out.append(b);
      return {};
    }
  } sink(sink_bytes);
  TarStream tar(sink);
  // The 101 letters are one more than the name field holds, and the UTF-8 name fails for its two
  // bytes above 0x7F. The last name needs its explicit length of 3: built from the pointer alone
  // it would stop at the NUL and be the valid name "a".
  for (const std::string& name :
       {std::string(), std::string(101, 'a'), std::string("caf\xc3\xa9"), std::string("a\0b", 3)}) {
    EXPECT_EQ(io_reason(append_member(tar, name, "x")),
              "tar_append:" + name + ": the name is not 1 to 100 ASCII characters without NUL")
        << name;
  }
  // The name is checked before the first byte goes out, so a refused member leaves no partial
  // header in the stream.
  EXPECT_TRUE(sink_bytes.empty());
  EXPECT_TRUE(append_member(tar, std::string(100, 'a'), "x").has_value());
  // A name of exactly 100 characters fits, with no NUL after it. The total is one header block and
  // one data block, the single byte padded to 512.
  EXPECT_EQ(sink_bytes.size(), 1024u);
}

TEST(TarHeader, AWriteFailureNamesTheMember) {
  // A sink that takes `budget` bytes, then fails.
  struct FailingSink final : ByteSink {
    std::size_t budget;
    explicit FailingSink(std::size_t b) : budget(b) {}
    std::expected<void, std::string> write(std::string_view b) override {
      // A write that does not fit fails as a whole and leaves the budget as it was, so smaller
      // writes could still succeed later.
      if (b.size() > budget) return std::unexpected("No space left on device");
      budget -= b.size();
      return {};
    }
  };
  // The first member takes 1024 bytes, its header and "{}" padded to a block. The 100 bytes left
  // are too few for the second header.
  FailingSink sink(1024 + 100);
  TarStream tar(sink);
  ASSERT_TRUE(append_member(tar, "manifest.json", "{}").has_value());
  EXPECT_EQ(io_reason(append_member(tar, "nodes.jsonl", "line\n")),
            "tar_append:nodes.jsonl: No space left on device");
  // finish() returns the sink's message unchanged; the "tar_append:" prefix with the member's name
  // is added by append_member.
  EXPECT_EQ(tar.finish().error(), "No space left on device");
}

// --- naming and storing --------------------------------------------------------

TEST(SidecarPath, RefusesNamesThatCouldLeaveTheFolder) {
  const fs::path folder = "/notebook/.archive";
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of "a\0b"; converted from a plain literal, the view would
  // end at the NUL and hold the acceptable name "a". "x..y" is refused as well, although it names
  // no parent folder: here two dots in a row are refused anywhere.
  for (const std::string_view name :
       {".."sv, "a/b"sv, "a\\b"sv, "x..y"sv, "../x"sv, "/etc"sv, ""sv, "."sv, "a\0b"sv}) {
    EXPECT_EQ(io_reason(sidecar_path(folder, name)), "unsafe_sidecar_name") << name;
  }
  for (const std::string& name :
       {std::string(kRootId) + ".tar.gz", "migrate-" + std::string(kRootId) + "-1700000000.tar.gz",
        std::string(".x")}) {
    auto path = sidecar_path(folder, name);
    ASSERT_TRUE(path.has_value()) << name;
    EXPECT_EQ(*path, folder / name);
  }
}

// Lowers the largest file this process may write, so that a write past it
// fails with EFBIG instead of raising SIGXFSZ; both come back afterwards.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, because the default action of SIGXFSZ ends the
  // process. The soft limit alone is lowered; the hard limit stays, so an unprivileged process can
  // raise the soft one again. The limit holds for the whole process, so other file writes during
  // its life are bound by it too.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  // A copy would restore the limit and the handler a second time, possibly while the original is
  // still meant to hold them.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

class StoreSidecar : public ::testing::Test {
 protected:
  const std::string name_ = std::string(kRootId) + ".tar.gz";
  testing::TempDir dir_;
};

TEST_F(StoreSidecar, StoresAndReplacesAnExistingFile) {
  auto first = store_sidecar(dir_.path(), name_, "old bytes");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, dir_ / name_);
  auto second = store_sidecar(dir_.path(), name_, "new bytes, longer");
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(testing::read_text(dir_ / name_), "new bytes, longer");
  // The folder lists the one name, so no temporary file is left beside the sidecar after either
  // store.
  EXPECT_EQ(testing::names_in(dir_.path()), std::vector<std::string>{name_});
  EXPECT_EQ(fs::status(dir_ / name_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(StoreSidecar, AWriteFailureLeavesTheOldFileAndNoTemporary) {
  testing::write_text(dir_ / name_, "the previous sidecar");
  const std::string bytes(64 * 1024, 's');
  // The result is declared outside the block so that the limit is gone before the checks below run
  // and write their reports. "not run" is a start value that store_sidecar's result replaces.
  SvcResult<fs::path> stored = std::unexpected(ArchiveIo{"not run"});
  {
    // The 65536 bytes cannot fit under 4096, so the write fails partway with EFBIG, which is error
    // 27 on Linux.
    const FileSizeLimit limit(4096);
    stored = store_sidecar(dir_.path(), name_, bytes);
  }
  EXPECT_EQ(io_reason(stored), "write: File too large (os error 27)");
  EXPECT_EQ(testing::read_text(dir_ / name_), "the previous sidecar");
  EXPECT_EQ(testing::names_in(dir_.path()), std::vector<std::string>{name_});
}

TEST_F(StoreSidecar, AFailedRenameLeavesNoTemporary) {
  // A folder holding a file stands where the sidecar would go.
  fs::create_directory(dir_ / name_);
  // The folder is not empty, so it cannot be quietly replaced. Renaming a file onto a folder fails
  // with EISDIR, error 21.
  testing::write_text(dir_ / name_ / "kept", "x");
  EXPECT_EQ(io_reason(store_sidecar(dir_.path(), name_, "bytes")),
            "persist: Is a directory (os error 21)");
  EXPECT_EQ(testing::names_in(dir_.path()), std::vector<std::string>{name_});
  EXPECT_EQ(testing::read_text(dir_ / name_ / "kept"), "x");
}

TEST_F(StoreSidecar, AMissingFolderFailsAtTheTemporaryFile) {
  EXPECT_EQ(io_reason(store_sidecar(dir_ / "absent", name_, "bytes")),
            "tempfile: No such file or directory (os error 2)");
}

TEST_F(StoreSidecar, AnUnsafeNameWritesNothing) {
  // The name is refused before anything is created, so the folder stays empty.
  EXPECT_EQ(io_reason(store_sidecar(dir_.path(), "../x.tar.gz", "bytes")), "unsafe_sidecar_name");
  EXPECT_TRUE(testing::names_in(dir_.path()).empty());
}

// --- verifying sidecars of unknown origin -----------------------------------------

class HostileSidecars : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest calls this once for the whole suite, so the script makes its files a single time
    // for the tests that share them. The folder is held by pointer so that TearDownTestSuite
    // decides when it goes, and not the end of the program.
    dir_ = new testing::TempDir;
    made_ = run({"python3", (fixtures() / "hostile.py").string(), dir_->path().string()}).status;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The script's status is kept and asserted before each test, so a failed script is reported as
  // such and not as a series of wrong verdicts.
  void SetUp() override { ASSERT_EQ(made_, 0) << "hostile.py failed"; }

  static SvcResult<std::vector<ArchivedNode>> verify_file(std::string_view name) {
    const std::string bytes = testing::read_text(dir_->path() / (std::string(name) + ".tar.gz"));
    // An empty file would be refused too, which could pass for the expected failure of a case, so
    // it is reported by name.
    EXPECT_FALSE(bytes.empty()) << name;
    return verify_bytes(bytes);
  }

  static testing::TempDir* dir_;
  static int made_;
};
testing::TempDir* HostileSidecars::dir_ = nullptr;
int HostileSidecars::made_ = -1;

TEST_F(HostileSidecars, EachFailsAtItsStage) {
  struct Case {
    std::string_view file;
    std::string_view reason;  // the whole reason, or its start when it ends in a space
  };
  const Case cases[] = {
      {"directory", "unsafe_entry_type"},
      {"symlink", "unsafe_entry_type"},
      {"hardlink", "unsafe_entry_type"},
      {"absolute_path", "unsafe_entry_path"},
      {"dotdot_path", "unsafe_entry_path"},
      {"backslash_dotdot_path", "unsafe_entry_path"},
      {"drive_path", "unsafe_entry_path"},
      {"duplicate_last_bad", "sha256_mismatch:nodes.jsonl"},
      {"digest_digit", "sha256_mismatch:nodes.jsonl"},
      {"digest_upper_case", "sha256_mismatch:nodes.jsonl"},
      {"changed_byte", "sha256_mismatch:nodes.jsonl"},
      {"changed_length", "size_mismatch:nodes.jsonl"},
      {"blank_then_broken", "nodes_parse@2: "},
      {"no_nodes", "nodes_missing"},
      {"no_manifest", "manifest_missing"},
      {"entry_missing", "entry_missing:other.bin"},
      {"named_after_it", "entry_missing:notes.txt"},
      {"manifest_repeated_key", "manifest_parse: duplicate field `app` at line 1 column "},
      {"manifest_trailing", "manifest_parse: trailing characters at line 1 column "},
      {"manifest_no_entries", "manifest_parse: missing field `entries` at line 1 column "},
      {"zip_file", "tar_entry: "},
      {"plain_bytes", "tar_entry: "},
      {"uncompressed_tar", "tar_entry: not a gzip stream"},
      {"gzip_of_text", "tar_entry: "},
      {"truncated", "tar_entry: "},
  };
  for (const Case& c : cases) {
    const std::string got = reason(verify_file(c.file));
    // The prefix form is for reasons whose end is a column number or a detailed message that the
    // table does not fix.
    if (c.reason.ends_with(' ')) {
      EXPECT_TRUE(got.starts_with(c.reason)) << c.file << ": " << got;
    } else {
      EXPECT_EQ(got, c.reason) << c.file;
    }
  }
}

TEST_F(HostileSidecars, UnusualButSoundFilesVerify) {
  const std::vector<std::string> both = {std::string(kRootId), std::string(kChildId)};
  for (const std::string_view file :
       {"valid", "extra_member", "duplicate_last_wins", "pax_names", "gnu_long_names",
        "format_version_0", "manifest_array", "crlf_lines"}) {
    auto nodes = verify_file(file);
    ASSERT_TRUE(nodes.has_value()) << file << ": " << reason(nodes);
    EXPECT_EQ(ids_of(*nodes), both) << file;
  }
  // The loop compares ids alone; this second pass over "valid" compares each field of the nodes.
  auto nodes = verify_file("valid");
  ASSERT_TRUE(nodes.has_value());
  std::vector<ArchivedNode> expected = two_nodes();
  std::swap(expected[0], expected[1]);
  EXPECT_EQ(*nodes, expected);
}

TEST_F(HostileSidecars, ANewerFormatIsRefusedBeforeAnyEntryIsCompared) {
  // Its one entry would fail its size and digest.
  auto r = verify_file("format_version_2");
  ASSERT_FALSE(r.has_value());
  // A newer format is an error type of its own, for which reason() would return its "not
  // ArchiveCorrupt" text, so the fields are read from the error directly.
  const auto* too_new = r.error().get<ArchiveFormatTooNew>();
  ASSERT_NE(too_new, nullptr) << r.error().display();
  EXPECT_EQ(too_new->observed, 2u);
  EXPECT_EQ(too_new->supported, 1u);
  EXPECT_EQ(r.error().display(), "archive format_version 2 is newer than supported 1");
}

TEST(VerifySidecar, CountsBlankLinesInTheIndexOfABrokenLine) {
  // The sidecar's own writer cannot make such lines; build the tar by hand.
  const std::string lines = "\n\n{\"id\":1}\n";
  // With no entries there is no size or digest to compare, so a broken line is the one thing wrong
  // here.
  const std::string manifest =
      R"({"format_version":1,"app":"quillmark","checksum_algorithm":"sha256","root_node_id":"r","entries":[]})";
  // The manifest is 100 bytes long, so its header and one padded block end at 1024. The nodes'
  // header and 11 bytes then end at 2048. The stream stops there without the two zero blocks, and
  // the verifier still gets as far as parsing the lines.
  std::string tar = header_text("manifest.json", manifest.size()) + manifest;
  tar.resize(1024, '\0');
  tar += header_text("nodes.jsonl", lines.size()) + lines;
  tar.resize(2048, '\0');
  Gzipper gz;
  gz.add(tar);
  // The two blank lines have the indexes 0 and 1, so the broken one is 2. Column 7 is the digit in
  // {"id":1}.
  EXPECT_EQ(reason(verify_bytes(gz.finish())),
            "nodes_parse@2: invalid type: integer `1`, expected a string at line 1 column 7");
}

TEST(VerifySidecar, ASourceThatFailsIsReported) {
  struct Failing final : ByteSource {
    std::string bytes;
    IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
      // Once its bytes are used up the source returns an error where a normal one would report the
      // end, so the verifier must not take the failure for a short file.
      if (bytes.empty()) return std::unexpected(IoError::other("injected read failure"));
      const std::size_t n = std::min(out.size(), bytes.size());
      std::copy_n(bytes.begin(), n, out.begin());
      bytes.erase(0, n);
      return n;
    }
  } source;
  auto whole = write_sidecar(two_nodes(), kRootId);
  ASSERT_TRUE(whole.has_value());
  source.bytes = whole->substr(0, 100);
  const std::string got = reason(verify_sidecar(source));
  // The stage is left open, because the tar position that the first 100 compressed bytes inflate
  // to decides whether a header or a member's data is being read when the source fails.
  EXPECT_TRUE(got.starts_with("tar_")) << got;
  EXPECT_NE(got.find("injected read failure"), std::string::npos) << got;
}

// --- the limit on the tar stream -------------------------------------------------

TEST(VerifySidecar, TheLimitCountsHeadersAndData) {
  // Two headers, the manifest's block and the 426 bytes of the nodes: 1962.
  auto bytes = write_sidecar(two_nodes(), kRootId);
  ASSERT_TRUE(bytes.has_value());
  // 512 + 512 + 512 + 426 is 1962. The 86 bytes of padding after the nodes and the end marker are
  // not counted against the limit, and a stream of exactly the limit passes.
  EXPECT_TRUE(verify_bytes(*bytes, 1962).has_value());
  EXPECT_EQ(reason(verify_bytes(*bytes, 1961)),
            "tar_read: the tar stream is larger than 1961 bytes");
}

TEST(VerifySidecar, AMemberDeclaredPastTheLimitIsRefusedBeforeItIsRead) {
  Gzipper gz;
  // The header declares 3 GiB, but one mebibyte follows. The reason names the limit and not a
  // truncated stream, so the declared size is what is judged.
  gz.add(header_text("nodes.jsonl", std::uint64_t{3} << 30));
  gz.add(std::string(1 << 20, '\0'));
  EXPECT_EQ(reason(verify_bytes(gz.finish())),
            "tar_read: the tar stream is larger than 1073741824 bytes");
}

TEST(VerifySidecar, ASmallGzipInflatingPastTheLimitIsRefusedWithBoundedMemory) {
  // Members of 64 MiB, all of one name, so that each replaces the one before:
  // 17 of them pass 1 GiB, in a few megabytes of gzip.
  constexpr std::size_t kMember = 64u << 20;
  Gzipper gz;
  const std::string zeros(1 << 20, '\0');
  // Sixteen members hold 1 GiB of data, and their headers already take the stream over the limit;
  // the seventeenth is margin.
  for (int i = 0; i < 17; ++i) {
    gz.add(header_text("x", kMember));
    for (std::size_t done = 0; done < kMember; done += zeros.size()) gz.add(zeros);
  }
  gz.add(std::string(1024, '\0'));
  const std::string bomb = gz.finish();
  EXPECT_LT(bomb.size(), 8u << 20);

  std::string refused;
  const auto growth =
      testing::peak_memory_growth_kib([&] { refused = reason(verify_bytes(bomb)); });
  EXPECT_EQ(refused, "tar_read: the tar stream is larger than 1073741824 bytes");
  // The reason is checked before the skip, so the refusal is tested even where memory cannot be
  // measured.
  if (!growth) GTEST_SKIP() << "this system does not reset the peak resident memory";
  // Under 512 MiB, with AddressSanitizer's quarantine of freed memory
  // (256 MiB) counted; the stream inflated to more than 1 GiB.
  EXPECT_LT(*growth, 512 * 1024) << "the verifier's memory grew with the stream";
}

// --- members: what is kept of each, and the caps ---------------------------------

// A tar member of `bytes`: its header, the bytes and the padding to the block.
std::string member_text(std::string_view name, std::string_view bytes) {
  std::string out = header_text(name, bytes.size()) + std::string(bytes);
  // The length is rounded up to whole blocks: 512 + 426 is 938, which becomes 1024. An empty
  // member stays at its 512 header bytes.
  out.resize((out.size() + kTarBlock - 1) / kTarBlock * kTarBlock, '\0');
  return out;
}

// A manifest naming each (path, bytes) with its size and digest.
std::string manifest_naming(const std::vector<std::pair<std::string, std::string>>& entries) {
  Manifest manifest{
      kFormatVersion, std::string(kApp), std::string(kChecksumAlgorithm), std::string(kRootId), {}};
  for (const auto& [path, bytes] : entries) {
    manifest.entries.push_back({path, bytes.size(), qm::sha256_hex(bytes)});
  }
  return records::to_text(manifest);
}

// A failure gives an empty text, which then shows up as a failed comparison in the test that uses
// it.
std::string nodes_text() { return nodes_jsonl(two_nodes()).value_or(""); }

// A sidecar of these members as a tar stream in one gzip member.
std::string gzip_of(const std::vector<std::pair<std::string, std::string>>& members) {
  Gzipper gz;
  // Members are written in the order given and a name may repeat; the cases below use both to
  // replace manifests and members midway.
  for (const auto& [name, bytes] : members) gz.add(member_text(name, bytes));
  gz.add(std::string(2 * kTarBlock, '\0'));
  return gz.finish();
}

TEST(VerifySidecar, AnotherNamedMemberIsCheckedByItsSizeAndDigest) {
  const std::string nodes = nodes_text();
  const std::string other(1 << 20, 'x');
  const std::string manifest = manifest_naming({{"nodes.jsonl", nodes}, {"other.bin", other}});
  // The size is compared before the digest: adding one byte to the 1048576 of "other.bin" changes
  // both, and the size is what gets reported. Changing its first byte keeps the length, so the
  // digest has to catch it.
  const struct {
    std::string_view what;
    std::vector<std::pair<std::string, std::string>> members;
    std::string reason;
  } cases[] = {
      {"named and sound",
       {{"manifest.json", manifest}, {"nodes.jsonl", nodes}, {"other.bin", other}},
       "verified"},
      {"named, one byte changed",
       {{"manifest.json", manifest}, {"nodes.jsonl", nodes}, {"other.bin", other + "\n"}},
       "size_mismatch:other.bin"},
      {"named, a byte of the same length changed",
       {{"manifest.json", manifest}, {"nodes.jsonl", nodes}, {"other.bin", "y" + other.substr(1)}},
       "sha256_mismatch:other.bin"},
      // Unnamed when it comes: skipped, so the manifest after it misses it.
      {"before the manifest",
       {{"other.bin", other}, {"manifest.json", manifest}, {"nodes.jsonl", nodes}},
       "entry_missing:other.bin"},
      // Its replacement comes unnamed: neither copy stands.
      {"replaced after a manifest that does not name it",
       {{"manifest.json", manifest},
        {"other.bin", other},
        {"manifest.json", manifest_naming({{"nodes.jsonl", nodes}})},
        {"other.bin", other},
        {"manifest.json", manifest},
        {"nodes.jsonl", nodes}},
       "entry_missing:other.bin"},
      // A manifest drops what it does not name, though a later one names it
      // again: what is kept stays within what one manifest names.
      {"dropped by a manifest that does not name it",
       {{"manifest.json", manifest},
        {"other.bin", other},
        {"manifest.json", manifest_naming({{"nodes.jsonl", nodes}})},
        {"manifest.json", manifest},
        {"nodes.jsonl", nodes}},
       "entry_missing:other.bin"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reason(verify_bytes(gzip_of(c.members))), c.reason) << c.what;
}

TEST(VerifySidecar, OnlyTheManifestHasACapRefusedBeforeItIsRead) {
  const std::string nodes = nodes_text();
  const std::string manifest = manifest_naming({{"nodes.jsonl", nodes}, {"other.bin", ""}});
  // JSON allows spaces after the value, so the padding brings the manifest to exactly its cap and
  // leaves its meaning alone. That it was read and parsed shows in the next reason, which names
  // "other.bin", a member this archive does not have. One more space is refused by size.
  const std::string padded_manifest =
      manifest + std::string(kMaxManifestBytes - manifest.size(), ' ');
  EXPECT_EQ(
      reason(verify_bytes(gzip_of({{"manifest.json", padded_manifest}, {"nodes.jsonl", nodes}}))),
      "entry_missing:other.bin");
  EXPECT_EQ(reason(verify_bytes(gzip_of({{"manifest.json", padded_manifest + " "}}))),
            "tar_read: manifest.json is larger than 65536 bytes");

  // Only the headers, of members far past what a verifier could hold: they
  // are read as they come, so the stream ends where their bytes should be.
  for (const std::string_view name : {"nodes.jsonl", "other.bin", "unnamed.bin"}) {
    // 512 MiB is under the 1 GiB limit on the stream, so a refusal by size could come only from a
    // cap on the member itself. The "Truncated" reason shows that the verifier began to read the
    // data.
    Gzipper gz;
    gz.add(member_text("manifest.json", manifest));
    gz.add(header_text(name, std::uint64_t{512} << 20));
    const std::string got = reason(verify_bytes(gz.finish()));
    EXPECT_TRUE(got.starts_with("tar_read: Truncated ")) << name << ": " << got;
  }
}

TEST(NodesJsonl, TheWriterNeverWritesWhatTheVerifierRefuses) {
  const std::vector<ArchivedNode> nodes = two_nodes();
  const std::string jsonl = nodes_text();
  // The second argument is the cap on the whole text, and it is inclusive: these nodes pass at 426
  // bytes and fail at 425.
  EXPECT_EQ(nodes_jsonl(nodes, jsonl.size()).value_or("failed"), jsonl);
  EXPECT_EQ(
      io_reason(nodes_jsonl(nodes, jsonl.size() - 1)),
      "serialize_node: the snapshot is larger than " + std::to_string(jsonl.size() - 1) + " bytes");
  // The largest snapshot, with the largest manifest and the two headers,
  // is within the tar stream a verifier reads.
  EXPECT_LE(kMaxNodesBytes + kMaxManifestBytes + 2 * kTarBlock, kMaxTarStreamBytes);
  // The longest line there can be, 255 names' characters and a position of
  // 256 written as six-byte escapes, fits the cap's count of lines many
  // times over.
  const ArchivedNode longest{std::string(36, '\x01'),
                             NodeKind::notebook,
                             std::string(36, '\x01'),
                             std::string(255, '\x01'),
                             std::string(256, '\x01'),
                             false,
                             false,
                             INT64_MIN,
                             INT64_MIN};
  const auto line = nodes_jsonl({{longest}});
  ASSERT_TRUE(line.has_value());
  // The four texts have 36 + 36 + 255 + 256 = 583 characters, each written as six bytes, which
  // makes 3498. The keys, punctuation, "notebook", two false values, two 20-character numbers and
  // the LF add 175. Sixteen such lines are 58768 bytes, still below the line cap of 65536.
  EXPECT_EQ(line->size(), 3673u);
  EXPECT_GE(kMaxNodesBytes / line->size(), 290000u);
  EXPECT_LT(line->size() * 16, kMaxNodeLineBytes);

  // A line the verifier would not hold is not written: one whose name takes
  // the whole cap but for the line's other bytes fits, one byte more not.
  ArchivedNode wide = node("w");
  // This is the length of the line without its LF and without its name. The letter 'n' needs no
  // escape, so each one added to the name lengthens the line by exactly one byte.
  const std::size_t rest = nodes_jsonl({{wide}})->size() - 1 - wide.name.size();
  wide.name.assign(kMaxNodeLineBytes - rest, 'n');
  // The cap does not count the LF, so the longest text written is one byte more than the cap.
  EXPECT_EQ(nodes_jsonl({{wide}}).value_or("").size(), kMaxNodeLineBytes + 1);
  wide.name += 'n';
  EXPECT_EQ(io_reason(nodes_jsonl({{wide}})), "serialize_node: a line is longer than 65536 bytes");
}

// The sidecars of the report: a megabyte of gzip that inflates to a
// gibibyte of zeros, in 64 members the verifier skips or in one it reads,
// vouched for by the manifest, as one line of "nodes.jsonl". The peak resident
// memory is measured around each verification (the members that are skipped
// first, while the heap holds nothing freed).
TEST(VerifySidecar, AGibibyteOfZerosInOneMemberOrInSixtyFourCostsNoMemory) {
  const std::string nodes = nodes_text();
  const std::string manifest = manifest_naming({{"nodes.jsonl", nodes}});
  const std::string zeros(1 << 20, '\0');
  // Calls `add` with `size` zeros, a megabyte at a time.
  const auto each_megabyte = [&](std::uint64_t size, const auto& add) {
    // Both the step and the piece are the smaller of what is left and a mebibyte, so a size that
    // is no whole number of mebibytes ends with a shorter piece and the count reaches 0 exactly.
    for (std::uint64_t left = size; left > 0; left -= std::min<std::uint64_t>(left, zeros.size())) {
      add(std::string_view(zeros).substr(0, std::min<std::uint64_t>(left, zeros.size())));
    }
  };
  // A member of `size` zeros, `size` a whole number of blocks.
  const auto add_zeros = [&](Gzipper& gz, std::string_view name, std::uint64_t size) {
    gz.add(header_text(name, size));
    each_megabyte(size, [&](std::string_view piece) { gz.add(piece); });
  };
  // The result is 3072 bytes below 1 GiB and still a whole number of blocks. The manifest's header
  // and block, this member's header and the end marker need 2560 of them, so the stream stays
  // under the limit and a refusal must have another cause.
  constexpr std::uint64_t kGibibyteMember = (std::uint64_t{1} << 30) - 4 * kTarBlock - (1 << 10);
  const std::string zeros_manifest = [&] {
    // The digest is fed a mebibyte at a time, so the test does not hold the gibibyte either. The
    // size and digest in this manifest are right, which leaves the length of the one line as the
    // thing to refuse.
    Sha256 digest;
    each_megabyte(kGibibyteMember, [&](std::string_view piece) { digest.update(piece); });
    Manifest named{kFormatVersion,
                   std::string(kApp),
                   std::string(kChecksumAlgorithm),
                   std::string(kRootId),
                   {{"nodes.jsonl", kGibibyteMember, to_hex(digest.finish())}}};
    return records::to_text(named);
  }();
  const struct {
    std::string_view what;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"64 members the manifest does not name",
       [&] {
         Gzipper gz;
         gz.add(member_text("manifest.json", manifest));
         gz.add(member_text("nodes.jsonl", nodes));
         for (int i = 0; i < 64; ++i) {
           // Each member with its header is 512 bytes short of 16 MiB, so the 64 of them end 32
           // KiB below 1 GiB. The manifest, the nodes and the end marker need 3 KiB of that, and
           // the stream passes the limit.
           add_zeros(gz, "zeros-" + std::to_string(i), (16u << 20) - 2 * kTarBlock);
         }
         gz.add(std::string(2 * kTarBlock, '\0'));
         return gz.finish();
       }(),
       "verified"},
      {"one member of a gibibyte of zeros, the manifest's own",
       [&] {
         Gzipper gz;
         gz.add(member_text("manifest.json", zeros_manifest));
         add_zeros(gz, "nodes.jsonl", kGibibyteMember);
         gz.add(std::string(2 * kTarBlock, '\0'));
         return gz.finish();
       }(),
       "nodes_parse@0: the line is longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    // The compressed inputs are built before the measurement starts and are small, so the growth
    // measured below is the verifier's own.
    EXPECT_LT(c.bytes.size(), 5u << 20) << c.what;
    std::string got;
    const auto growth =
        testing::peak_memory_growth_kib([&] { got = reason(verify_bytes(c.bytes)); });
    EXPECT_EQ(got, c.reason) << c.what;
    // Where the peak cannot be measured the loop goes on, so that the second case's reason is
    // still checked.
    if (!growth) continue;
    std::cout << c.what << ": peak resident memory grew by " << *growth / 1024 << " MiB\n";
    EXPECT_LT(*growth, 16 * 1024) << c.what << ": the verifier held what it read";
  }
}

// A sink that counts what it is given.
struct NodeCount final : NodeSink {
  void restart() override { nodes = 0; }
  void add(ArchivedNode) override { ++nodes; }
  std::size_t nodes = 0;
};

// Manifests that each name other members, 80,000 in all: what a
// manifest names stops counting at the next, so the members kept never
// outgrow one manifest's names, however many members the stream holds.
TEST(VerifySidecar, MembersNamedByManyManifestsCostNoMoreThanOne) {
  constexpr int kManifests = 160;
  constexpr int kNamed = 500;
  const std::string nodes = nodes_text();
  Gzipper gz;
  for (int m = 0; m < kManifests; ++m) {
    // The manifest's number is part of each name, so no two manifests share a member besides
    // "nodes.jsonl". An entry takes about 104 bytes, so 500 of them need some 52,000 of the 65536
    // a manifest may have; a much larger kNamed would run into that cap.
    std::vector<std::pair<std::string, std::string>> named = {{"nodes.jsonl", nodes}};
    for (int i = 0; i < kNamed; ++i)
      named.emplace_back(std::to_string(m) + "/" + std::to_string(i), "");
    gz.add(member_text("manifest.json", manifest_naming(named)));
    // The count starts at 1 because named[0] is "nodes.jsonl", which is written once, after the
    // last manifest. The others are empty, so a header is the whole member.
    for (int i = 1; i <= kNamed; ++i) gz.add(header_text(named[i].first, 0));
  }
  // The last manifest names the nodes alone, so the verdict must not depend on the members that
  // earlier manifests named.
  gz.add(member_text("manifest.json", manifest_naming({{"nodes.jsonl", nodes}})));
  gz.add(member_text("nodes.jsonl", nodes));
  gz.add(std::string(2 * kTarBlock, '\0'));
  const std::string bytes = gz.finish();

  std::string got;
  const auto growth = testing::peak_memory_growth_kib([&] { got = reason(verify_bytes(bytes)); });
  EXPECT_EQ(got, "verified");
  if (growth) {
    std::cout << kManifests * kNamed << " named members: peak resident memory grew by "
              << *growth / 1024 << " MiB\n";
    // Under AddressSanitizer the quarantine holds the parsed manifests with
    // their guard zones, about as much again: the bound holds in the
    // release build.
    EXPECT_LT(*growth, 8 * 1024 + 2 * testing::kFreedMemoryHeldKib)
        << "the verifier kept what earlier manifests named";
  }
}

// "nodes.jsonl" read in pieces of any size gives what it gives read whole.
TEST(NodeLineReader, ReadsTheSameWhateverThePieces) {
  const std::string one = nodes_jsonl({{node("a")}}).value_or("");
  const std::string line = one.substr(0, one.size() - 1);
  // Leading spaces are valid before a JSON value, so this line parses while being exactly as long
  // as the cap. The cases below add one more space to go past it, at the front of a middle line
  // and at the end of a last line.
  const std::string at_cap = std::string(kMaxNodeLineBytes - line.size(), ' ') + line;
  // Expected are the nodes delivered before any failure, and the failure's start. In the last case
  // the text's lines are a node, a blank one, "{" and another node: the index is 2 because the
  // blank line counts, and one node is delivered because nothing after the failure is taken.
  const struct {
    std::string_view what;
    std::string text;
    std::size_t nodes;
    std::string failure;  // its start; empty when none
  } cases[] = {
      {"lines ended by LF", one + one, 2, ""},
      {"a last line without LF", one + line, 2, ""},
      {"blank lines and CR LF", "\n" + line + "\r\n\n" + one, 2, ""},
      {"a line of the cap", at_cap + "\n" + one, 2, ""},
      {"a line past the cap", one + " " + at_cap + "\n" + one, 1,
       "nodes_parse@1: the line is longer than 65536 bytes"},
      {"a last line past the cap", "\n" + at_cap + " ", 0,
       "nodes_parse@1: the line is longer than 65536 bytes"},
      {"a broken line, then no more records", one + "\n{\n" + one, 1, "nodes_parse@2: "},
  };
  for (const auto& c : cases) {
    // One byte at a time splits the text at each possible place, also between CR and LF. Pieces of
    // 7 and 4096 bytes cut the long lines in several places, and the last size feeds the text
    // whole.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.text.size()}) {
      NodeCount count;
      NodeLineReader lines(count);
      for (std::size_t at = 0; at < c.text.size(); at += piece) {
        lines.feed(std::string_view(c.text).substr(at, piece));
      }
      // A last line without LF is not known to be complete until finish(), so the counts and the
      // failure are read after it.
      lines.finish();
      EXPECT_EQ(count.nodes, c.nodes) << c.what << ", pieces of " << piece;
      EXPECT_EQ(lines.failure().value_or("").substr(0, c.failure.size()), c.failure)
          << c.what << ", pieces of " << piece;
      // For a case without a failure the comparison above takes zero characters and so holds for
      // any message; this one checks that there is none.
      EXPECT_EQ(lines.failure().has_value(), !c.failure.empty()) << c.what;
    }
  }
}

TEST(EntryPath, KeepsPlainRelativeNamesOnly) {
  // A ".." is refused as a whole path component, not as two letters within a name, so "..a" and
  // "a..b" pass here although sidecar_path refuses "x..y". Single dots, doubled slashes and a
  // slash at the end are accepted.
  for (const std::string_view safe : {"a", "./a", "a/./b", "a//b", "..a", "a..b", "dir/"}) {
    EXPECT_TRUE(is_safe_entry_path(safe)) << safe;
  }
  // A backslash counts as a separator like the slash, and a drive letter with its colon as the
  // start of an absolute path, so names written for Windows are refused on other systems too.
  // "a/.." is refused although it would end in the folder it started from.
  for (const std::string_view unsafe : {"", "/x", "\\x", "\\\\server\\share\\x", "C:x", "c:\\x",
                                        "a/../b", "..", "a\\..\\b", "a/..", "../a"}) {
    EXPECT_FALSE(is_safe_entry_path(unsafe)) << unsafe;
  }
}

}  // namespace
}  // namespace qm::node_archive
