#include "svc-file/bundle_manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "svc-file/errors/notebook.h"
#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::names_in;

FormatManifest sample() {
  return FormatManifest{"quillmark", "0.18.0", "0195998e-0000-7000-8000-000000000001", 1742027400,
                        "quillmark-svc-file/0.9.3"};
}

constexpr const char* kSampleText =
    "{\n"
    "  \"format\": \"quillmark\",\n"
    "  \"format_version\": \"0.18.0\",\n"
    "  \"notebook_id\": \"0195998e-0000-7000-8000-000000000001\",\n"
    "  \"created_at\": 1742027400,\n"
    "  \"created_by\": \"quillmark-svc-file/0.9.3\"\n"
    "}";

std::string io_op(const SvcFileError& e) {
  const auto* io = e.get<svc_error::NotebookIo>();
  return io ? std::string(io->op.text) : "not NotebookIo: " + e.display();
}

TEST(ManifestWrite, WritesTheExactLayoutAndReadsBack) {
  testing::TempDir root;
  ASSERT_TRUE(bundle::write_manifest(root.path(), sample()).has_value());
  EXPECT_EQ(testing::read_text(root / "format.json"), kSampleText);
  EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"format.json"});  // no temporary left

  auto back = bundle::read_manifest(root.path());
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, sample());
}

TEST(ManifestWrite, EscapesTextAsJson) {
  FormatManifest m = sample();
  m.created_by = "a\"b\\c\n\x01/é";
  auto text = bundle::serialize_manifest(m);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("created_by": "a\"b\\c\n\u0001/é")"), std::string::npos) << *text;
  auto back = bundle::parse_manifest(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->created_by, m.created_by);
}

TEST(ManifestWrite, NeverReplacesAnExistingManifest) {
  testing::TempDir root;
  testing::write_text(root / "format.json", "existing");
  auto r = bundle::write_manifest(root.path(), sample());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(io_op(r.error()), "persist_manifest");
  EXPECT_EQ(r.error().get<svc_error::NotebookIo>()->source.code, EEXIST);
  EXPECT_EQ(testing::read_text(root / "format.json"), "existing");
  EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"format.json"});
}

TEST(ManifestWrite, FailuresNameTheirStageAndLeaveNoTemporary) {
  testing::TempDir root;
  auto missing = bundle::write_manifest(root / "absent", sample());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(io_op(missing.error()), "tempfile_in_root");
  EXPECT_EQ(missing.error().get<svc_error::NotebookIo>()->source.code, ENOENT);

  FormatManifest bad = sample();
  bad.notebook_id = "\xff";
  auto unserialisable = bundle::write_manifest(root.path(), bad);
  ASSERT_FALSE(unserialisable.has_value());
  EXPECT_EQ(io_op(unserialisable.error()), "serialize_manifest");
  EXPECT_NE(unserialisable.error().display().find("invalid UTF-8 in field `notebook_id`"),
            std::string::npos)
      << unserialisable.error().display();
  EXPECT_TRUE(names_in(root.path()).empty());
}

TEST(ManifestWrite, NewManifestNamesThisBuild) {
  testing::ManualClock clock(
      testing::utc(2025, 3, 15, 8, 30, 0, std::chrono::microseconds(900000)));
  const FormatManifest m = bundle::new_manifest(18, clock);
  EXPECT_EQ(m.format, "quillmark");
  EXPECT_EQ(m.format_version, "0.18.0");
  EXPECT_EQ(m.created_at, 1742027400);
  EXPECT_EQ(m.created_by, "quillmark-svc-file/0.9.3");
  ASSERT_EQ(m.notebook_id.size(), 36u);
  EXPECT_EQ(m.notebook_id[14], '7');
  EXPECT_TRUE(bundle::check_format(m).has_value());
  EXPECT_NE(bundle::new_manifest(18, clock).notebook_id, m.notebook_id);
}

TEST(ManifestRead, MissingFileIsAnIoError) {
  testing::TempDir root;
  auto r = bundle::read_manifest(root.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(io_op(r.error()), "read_manifest");
  EXPECT_EQ(r.error().get<svc_error::NotebookIo>()->source.code, ENOENT);
}

// The manifest is judged by what is opened, never by its name: a link is not
// followed, a FIFO is not waited on, and a file over 64 KiB is not read.
TEST(ManifestRead, OnlyAPlainFileOfAtMost64KiBIsRead) {
  testing::TempDir elsewhere;
  testing::write_text(elsewhere / "format.json", kSampleText);
  const std::string padded_to_limit =
      std::string(kSampleText) + std::string(bundle::kMaxManifestBytes - strlen(kSampleText), ' ');
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    std::string error;  // empty: read as the sample
  } cases[] = {
      {"exactly 64 KiB", [&](const fs::path& p) { testing::write_text(p, padded_to_limit); }, ""},
      {"one byte more", [&](const fs::path& p) { testing::write_text(p, padded_to_limit + " "); },
       "notebook bundle is invalid: malformed_manifest: larger than 65536 bytes"},
      {"3 GiB, sparse",
       [](const fs::path& p) {
         testing::write_text(p, kSampleText);
         fs::resize_file(p, 3ull << 30);
       },
       "notebook bundle is invalid: malformed_manifest: larger than 65536 bytes"},
      {"a FIFO with no writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "notebook bundle is invalid: malformed_manifest: not a regular file"},
      {"a link to a manifest",
       [&](const fs::path& p) { fs::create_symlink(elsewhere / "format.json", p); },
       "notebook io error during read_manifest: Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    const fs::path path = root / "format.json";
    c.place(path);
    // A hang guard only: a reader that waited on the FIFO would stay there.
    auto read = std::async(std::launch::async, [&] { return bundle::read_manifest(root.path()); });
    if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the read did not come back";
      UniqueFd unblock(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
      read.wait();
      continue;
    }
    auto r = read.get();
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, sample());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.error);
    }
    EXPECT_EQ(bundle::manifest_present(root.path()), fs::is_regular_file(fs::symlink_status(path)));
  }
}

TEST(ManifestRead, MalformedManifestCarriesTheReadersMessage) {
  testing::TempDir root;
  testing::write_text(root / "format.json",
                      "{\n  \"format\": \"quillmark\",\n  \"format_version\": \"0.18.0\",\n"
                      "  \"notebook_id\": \"id\",\n  \"created_at\": 5\n}");
  auto r = bundle::read_manifest(root.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "notebook bundle is invalid: malformed_manifest: missing field `created_by` at line 6 "
            "column 1");
}

TEST(ManifestRead, AcceptsAnyLayoutAndIgnoresExtraMembers) {
  const char* accepted[] = {
      R"({"created_by":"by","created_at":-5,"notebook_id":"id","format_version":"0.18.0","format":"quillmark"})",
      " \t\r\n{\"format\" : \"quillmark\" , \"format_version\":\"0.18.0\",\"notebook_id\":\"id\","
      "\"created_at\":-5,\"created_by\":\"by\"} \n",
      R"({"extra":{"a":[1,-2.5e3,{"b":null},true,false,[]],"c":"\u00e9"},"format":"quillmark",)"
      R"("format_version":"0.18.0","notebook_id":"id","created_at":-5,"created_by":"by","z":{}})",
      R"(["quillmark","0.18.0","id",-5,"by"])",
  };
  const FormatManifest want{"quillmark", "0.18.0", "id", -5, "by"};
  for (const char* text : accepted) {
    auto m = bundle::parse_manifest(text);
    ASSERT_TRUE(m.has_value()) << text << "\n" << m.error();
    EXPECT_EQ(*m, want) << text;
  }
}

TEST(ManifestRead, MissingDuplicateAndMistypedMembersAreRefused) {
  // A compact manifest with one member's value replaced.
  auto with = [](std::string_view member, std::string_view value) {
    std::string text = R"({"format":"quillmark","format_version":"0.18.0","notebook_id":"id",)"
                       R"("created_at":5,"created_by":"by"})";
    const std::string key = "\"" + std::string(member) + "\":";
    const auto start = text.find(key) + key.size();
    const auto end = text.find_first_of(",}", start);
    return text.replace(start, end - start, value);
  };
  const std::string pretty_dup =
      "{\n  \"format\": \"quillmark\",\n  \"format\": \"quillmark\",\n  \"format_version\": "
      "\"0.18.0\",\n  \"notebook_id\": \"id\",\n  \"created_at\": 5,\n  \"created_by\": \"by\"\n}";
  const std::string pretty_string_time =
      "{\n  \"format\": \"quillmark\",\n  \"format_version\": \"0.18.0\",\n  \"notebook_id\": "
      "\"id\",\n  \"created_at\": \"x\",\n  \"created_by\": \"by\"\n}";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {pretty_dup, "duplicate field `format` at line 3 column 10"},
      {pretty_string_time, "invalid type: string \"x\", expected i64 at line 5 column 19"},
      {with("notebook_id", "5"),
       "invalid type: integer `5`, expected a string at line 1 column 63"},
      {with("format", "null"), "invalid type: unit value, expected a string at line 1 column 14"},
      {with("format", "[\"quillmark\"]"),
       "invalid type: sequence, expected a string at line 1 column 10"},
      {with("created_at", "1.5"),
       "invalid type: floating point `1.5`, expected i64 at line 1 column 83"},
      {with("created_at", "1e3"),
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 83"},
      {with("created_at", "-0"), ""},  // written without fraction or exponent: the integer 0
      {with("created_at", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 99"},
      {with("created_at", "-9223372036854775808"), ""},  // the lowest i64 is accepted
      {with("created_at", "true"),
       "invalid type: boolean `true`, expected i64 at line 1 column 84"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF" + with("format", "\"quillmark\""), "expected value at line 1 column 1"},
      {with("format", "\"quillmark\"") + " x", "trailing characters at line 1 column 102"},
      {"\"x\"", "invalid type: string \"x\", expected struct FormatManifest at line 1 column 3"},
      {R"(["quillmark","0.18.0"])",
       "invalid length 2, expected struct FormatManifest with 5 elements at line 1 column 22"},
  };
  for (const auto& c : cases) {
    auto m = bundle::parse_manifest(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(m.has_value()) << c.text << "\n" << m.error();
    } else {
      ASSERT_FALSE(m.has_value()) << c.text;
      EXPECT_EQ(m.error(), c.message) << c.text;
    }
  }
}

TEST(ManifestCheck, DiscriminatorFirstThenVersionSyntaxThenMajor) {
  struct Case {
    const char* format;
    const char* version;
    const char* display;  // nullptr: accepted
  } cases[] = {
      {"quillmark", "0.18.0", nullptr},
      {"quillmark", "0.99.3", nullptr},
      {"quillmark", "0.0.0", nullptr},
      {"quillmark", "0.18.0-rc.1+build.5", nullptr},
      {"quillmark", "1.0.0",
       "notebook bundle uses a future format version: found 1.0.0, supported 0.x.y or 0.x.y"},
      {"quillmark", "v0.18.0", "notebook bundle is invalid: unparseable_format_version"},
      {"quillmark", "0.18", "notebook bundle is invalid: unparseable_format_version"},
      {"quillmark", "00.18.0", "notebook bundle is invalid: unparseable_format_version"},
      {"quillmark", " 0.18.0", "notebook bundle is invalid: unparseable_format_version"},
      {"Quillmark", "0.18.0", "notebook bundle is invalid: wrong_format_discriminator"},
      {"Quillmark", "v0.18", "notebook bundle is invalid: wrong_format_discriminator"},
      {" quillmark", "0.18.0", "notebook bundle is invalid: wrong_format_discriminator"},
  };
  for (const auto& c : cases) {
    FormatManifest m = sample();
    m.format = c.format;
    m.format_version = c.version;
    auto r = bundle::check_format(m);
    if (!c.display) {
      EXPECT_TRUE(r.has_value()) << c.version << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.format << " " << c.version;
    EXPECT_EQ(r.error().display(), c.display);
  }
  FormatManifest too_new = sample();
  too_new.format_version = "1.0.0";
  const auto err = bundle::check_format(too_new).error();
  ASSERT_TRUE(err.is<svc_error::NotebookFormatTooNew>());
  EXPECT_EQ(err.get<svc_error::NotebookFormatTooNew>()->found, "1.0.0");
  EXPECT_EQ(err.get<svc_error::NotebookFormatTooNew>()->supported, "0.x.y or 0.x.y");
}

}  // namespace
}  // namespace qm
