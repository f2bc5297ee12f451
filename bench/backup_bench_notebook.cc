/*
 * Builds a seeded notebook on disk, swaps part of its blobs for fresh ones, and adds up file
 * sizes. One generator runs through blob sizes, blob bytes, ids and text in a fixed order, so an
 * added or moved draw changes everything generated after it. Blobs are stored first, then a small
 * source blob whose hash the page rows carry, then the pages in one transaction. Replacement
 * reopens the bundle from its root and finds its candidates in the blobs table. Failures from the
 * stores become exceptions.
 */
#include "bench/backup_bench_notebook.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "bench/page_inserts.h"
#include "svc-file/blob_store.h"
#include "svc-file/bundle.h"
#include "testing/notebook/sql.h"

namespace qm::bench {
namespace backup_bench_notebook_detail {

namespace fs = std::filesystem;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kSmallestBlob = 4 * kKiB;
constexpr std::uint64_t kLargestAttachment = 256 * kKiB;
constexpr std::uint64_t kLargestBlob = 8 * kKiB * kKiB;
// One blob in this many is a photo or a scan; the others are attachments.
constexpr std::uint64_t kPhotoEvery = 7;

// Being noreturn, it lets callers use the expected value straight after the check.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

NotebookBundle open(const fs::path& root) {
  auto bundle = NotebookBundle::open(root);
  if (!bundle) fail("cannot open the notebook: " + bundle.error().display());
  return std::move(*bundle);
}

BlobStore store_of(const NotebookBundle& bundle) {
  auto store = BlobStore::open(bundle.blobs_dir(), *bundle.connection());
  if (!store) fail("cannot open the blob store: " + store.error().display());
  return std::move(*store);
}

// A size from `low` to `high`, uniform in its logarithm.
std::uint64_t log_uniform(std::mt19937_64& random, std::uint64_t low, std::uint64_t high) {
  // Between 4 KiB and 256 KiB the exponent runs from 12 to 18, so 4 to 8 KiB is as likely as 128
  // to 256 KiB; a plain uniform draw would make small blobs rare.
  std::uniform_real_distribution<double> exponent(std::log2(double(low)), std::log2(double(high)));
  return static_cast<std::uint64_t>(std::exp2(exponent(random)));
}

// An attachment's size, or one time in kPhotoEvery a photo's.
std::uint64_t blob_size(std::mt19937_64& random) {
  if (random() % kPhotoEvery == 0) return log_uniform(random, kLargestAttachment, kLargestBlob);
  return log_uniform(random, kSmallestBlob, kLargestAttachment);
}

// Fills eight bytes per draw. The last copy is cut to what remains: for 13 bytes, the second word
// gives only 5.
std::string random_bytes(std::mt19937_64& random, std::uint64_t size) {
  std::string bytes(size, '\0');
  for (std::uint64_t at = 0; at < size; at += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + at, &word, std::min<std::uint64_t>(8, size - at));
  }
  return bytes;
}

std::string put_blob(const BlobStore& store, std::string_view bytes) {
  auto put = blob_store::put(store, bytes);
  if (!put) fail("cannot store a blob: " + put.error().display());
  return put->hash;
}

// Words of two to four syllables, drawn with a skew towards the first.
std::string word(std::mt19937_64& random) {
  static constexpr std::string_view kSyllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri",
                                                    "po", "de", "ga", "vu", "ze", "bo", "fi"};
  std::string out;
  const int syllables = 2 + static_cast<int>(random() % 3);
  for (int s = 0; s < syllables; ++s) {
    // The smaller of two draws favours low indexes: "ka" comes up 27 times in 196, "fi" once. The
    // 14 must match the length of kSyllables, or the pick leaves the array or misses its end.
    const auto pick = std::min(random() % 14, random() % 14);
    out += kSyllables[pick];
  }
  return out;
}

std::string words(std::mt19937_64& random, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? " " : "") + word(random);
  return out;
}

// The text goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters. The output of words(), lowercase letters and spaces, meets this.
std::string text_node(const std::string& text) {
  return R"({"type":"text","text":")" + text + R"("})";
}

// A heading and four to twelve paragraphs of 20 to 80 words.
std::string document(std::mt19937_64& random) {
  std::string doc = R"({"type":"doc","content":[{"type":"heading","content":[)" +
                    text_node(words(random, 4)) + "]}";
  // The remainder of 9 gives 0 to 8, hence 4 to 12 paragraphs; the remainder of 61 below likewise
  // gives 20 to 80 words.
  const int paragraphs = 4 + static_cast<int>(random() % 9);
  for (int p = 0; p < paragraphs; ++p) {
    doc += R"(,{"type":"paragraph","content":[)" +
           text_node(words(random, 20 + static_cast<int>(random() % 61))) + "]}";
  }
  return doc + "]}";
}

constexpr std::uint64_t kPagesPerGroup = 100;

// Pages of rich text in groups of one notebook until the database
// holds about `bytes`, in one transaction. Every canvas names `source`, a
// blob of the store, as a rich-text canvas does.
std::uint64_t write_pages(const NotebookBundle& bundle, const std::string& source,
                          std::uint64_t bytes, std::mt19937_64& random) {
  // Held until the function returns, so the transaction and the checkpoint run under one lock.
  auto guard = testing::lock_for_test(*bundle.connection());
  sqlite::Database& db = guard.db();
  bench::PageInserts inserts = bench::PageInserts::prepare(db);
  // Ids in the layout of a version 4 UUID, drawn from the seed.
  const auto id = [&random] {
    const std::uint64_t high = random();
    const std::uint64_t low = random();
    char text[40];
    // The literal 4 is the version digit, and 0x8000 over 14 random bits makes the fourth group
    // start with 8, 9, a or b. The text takes 36 characters and a terminator, which fits the 40
    // bytes.
    std::snprintf(text, sizeof text, "%08llx-%04llx-4%03llx-%04llx-%012llx",
                  static_cast<unsigned long long>(high >> 32),
                  static_cast<unsigned long long>((high >> 16) & 0xffff),
                  static_cast<unsigned long long>(high & 0xfff),
                  static_cast<unsigned long long>(0x8000 | ((low >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(low & 0xffffffffffffULL));
    return std::string(text);
  };
  const auto add_node = [&](const std::string& node_id, std::string_view kind,
                            const std::string* parent, const std::string& name,
                            std::string& last_key) {
    inserts.node.bind(1, node_id)
        .bind(2, kind)
        .bind(4, name)
        .bind(5, bench::next_position_key(last_key));
    // The statement is reused and SQLite keeps bindings across a reset, so the parent is bound on
    // both paths; otherwise a root node could inherit the parent of an earlier row.
    if (parent) {
      inserts.node.bind(3, *parent);
    } else {
      inserts.node.bind_null(3);
    }
    bench::run_insert(inserts.node);
  };
  testing::exec_sql(db, "BEGIN IMMEDIATE");
  const std::string book = id();
  std::string book_key;
  std::string group_key;
  std::string page_key;
  add_node(book, "notebook", nullptr, "Notes", book_key);
  std::string group;
  std::uint64_t written = 0;
  std::uint64_t pages = 0;
  // The size is tested before each page, so the last page may overshoot `bytes`; with `bytes` at 0
  // only the notebook node is written.
  while (written < bytes) {
    if (pages % kPagesPerGroup == 0) {
      group = id();
      add_node(group, "group", &book, words(random, 2), group_key);
      // Position keys are kept per list of siblings, so the pages of a new group start their
      // sequence again.
      page_key.clear();
    }
    const std::string page = id();
    const std::string name = words(random, 3);
    add_node(page, "page", &group, name, page_key);
    const std::string instance = id();
    inserts.canvas.bind(1, instance).bind(2, page).bind(3, source);
    bench::run_insert(inserts.canvas);
    const std::string doc = document(random);
    inserts.rich.bind(1, instance).bind(2, doc);
    bench::run_insert(inserts.rich);
    // An estimate, not a measurement: a document of 5,000 bytes counts as 7,000, plus its name.
    written += doc.size() * 7 / 5 + name.size();  // with the rows and the pages around it, roughly
    ++pages;
  }
  testing::exec_sql(db, "COMMIT");
  // Must follow the COMMIT, as SQLite cannot checkpoint inside an open write transaction. It moves
  // the pages into the database file and cuts the log to zero bytes.
  testing::exec_sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  return pages;
}

// Every blob row's hash and size, the rich text's source left out.
std::vector<std::pair<std::string, std::uint64_t>> blob_rows(const NotebookBundle& bundle) {
  // The lock ends with this function, before replace_blobs runs its own statements on the
  // connection.
  auto guard = testing::lock_for_test(*bundle.connection());
  auto stmt =
      guard.db().prepare("SELECT hash, size_bytes FROM blobs WHERE refcount = 0 ORDER BY hash");
  if (!stmt) fail(stmt.error().message);
  std::vector<std::pair<std::string, std::uint64_t>> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) fail(more.error().message);
    if (!*more) return rows;
    // The text is copied because SQLite's column pointer does not outlive the next step.
    rows.emplace_back(std::string(stmt->text(0)), static_cast<std::uint64_t>(stmt->int64(1)));
  }
}

}  // namespace backup_bench_notebook_detail

using namespace backup_bench_notebook_detail;

GeneratedNotebook generate_notebook(const fs::path& root, std::uint64_t bytes, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  fs::create_directories(root);
  {
    // The inner scope destroys the result of create before open() opens the same bundle again.
    auto created = NotebookBundle::create(root);
    if (!created) fail("cannot create the notebook: " + created.error().display());
  }
  GeneratedNotebook notebook{root};
  const NotebookBundle bundle = open(root);
  const BlobStore store = store_of(bundle);
  // The integer division comes first: 1,005 bytes give 900 for blobs and leave 105 for the pages.
  const std::uint64_t blob_share = bytes / 10 * 9;
  while (notebook.blob_bytes < blob_share) {
    // The last blob is cut to the remainder, so blob_bytes ends exactly at blob_share.
    const std::uint64_t size = std::min(blob_size(random), blob_share - notebook.blob_bytes);
    put_blob(store, random_bytes(random, std::max<std::uint64_t>(size, 1)));
    notebook.blob_bytes += size;
    ++notebook.blobs;
  }
  // Stored outside the loop, so it is counted in neither blobs nor blob_bytes.
  const std::string source = put_blob(store, "rich text");
  notebook.pages = write_pages(bundle, source, bytes - blob_share, random);
  return notebook;
}

std::uint64_t replace_blobs(const GeneratedNotebook& notebook, double share,
                            std::mt19937_64& random) {
  // Declared before the store, which is opened on its connection, and so destroyed after it.
  const NotebookBundle bundle = open(notebook.root);
  const BlobStore store = store_of(bundle);
  auto rows = blob_rows(bundle);
  // The rows arrive ordered by hash, so the same generator state picks the same blobs from the
  // same notebook.
  std::shuffle(rows.begin(), rows.end(), random);
  // The product is truncated, then raised to 1: a share of 0.25 of 10 rows replaces 2. The cap
  // below keeps an empty list empty, and the answer is then 0.
  const auto count = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(share * static_cast<double>(rows.size())));
  rows.resize(std::min<std::uint64_t>(count, rows.size()));
  for (const auto& [hash, size] : rows) {
    fs::remove(blob_store::blob_path(store, hash));
    testing::exec_sql(*bundle.connection(), "DELETE FROM blobs WHERE hash = '" + hash + "'");
    // Reusing the recorded size keeps the notebook's blob count and byte total as they were.
    put_blob(store, random_bytes(random, size));
  }
  testing::exec_sql(*bundle.connection(), "PRAGMA wal_checkpoint(TRUNCATE)");
  return rows.size();
}

std::uint64_t bytes_below(const fs::path& folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) return 0;
  std::uint64_t bytes = 0;
  // By default the iterator does not enter symlinked folders, and unlike the check above it throws
  // if it cannot read one.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file(error)) bytes += entry.file_size(error);
  }
  return bytes;
}

}  // namespace qm::bench
