// A glob search through the real program (`search_query` of a Glob leaf,
// `quillmark --headless`) over notebooks of long pages, at doubling page
// lengths, alternating in one run with its floor (bench/alternating.h:
// every call timed, median and p95 of all calls).
//
// Each notebook has 20 pages, each a rich-text document of the page length:
// paragraphs of words, and a paragraph that is one long run of the letter a
// (half the page). Two patterns, each matching no page, so that every index
// row is read to its end, twice (the statement, then the pass that finds
// the matched field):
//
//   long tail   "*" then 1,022 times "a" then "b": after a star, a tail that
//               matches almost all the way at every place of a run of a (a
//               matcher that tries the tail again from each place costs
//               pattern x text there)
//   two words   "*" word "*" word "?" with two words of the pages
//
// The floor: the same index rows read on a connection of the bench's own,
// in the order the glob pass reads them, each text's characters counted
// (SQLite's length()). The table gives, for each page length, the median
// and p95 of both and their ratios, then the growth of the search's median
// per doubling. The run fails when two doublings in a row each cost 3 times
// as much or more (a cost growing with the square of the page: 4x at every
// doubling).
//
//   qm_glob_search_bench [--max-kib=256] [--rounds=3]
//
// --max-kib: the longest page (five lengths, each half the next);
// --rounds: rounds of 5 calls of each side at each length, after 2 untimed.
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/alternating.h"
#include "bench/bench_main.h"
#include "bench/headless_program.h"
#include "svc-file/sqlite.h"
#include "testing/test_support.h"

namespace qm::bench::glob_search_bench {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int kPages = 20;
constexpr int kDoublings = 4;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

struct Options {
  std::size_t max_kib = 256;
  int rounds = 3;
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--max-kib=")) {
      options.max_kib = std::stoul(std::string(arg.substr(10)));
    } else if (arg.starts_with("--rounds=")) {
      options.rounds = std::stoi(std::string(arg.substr(9)));
    } else {
      fail("unknown argument " + std::string(arg));
    }
  }
  if (options.max_kib < 16 || options.rounds < 1)
    fail("--max-kib takes 16 or more, --rounds 1 or more");
  return options;
}

constexpr std::string_view kWords[] = {"kalo",   "mine",      "sude",      "tapori", "gazu",
                                       "bofiha", "caf\u00e9", "\u00fcber", "ri",     "polo"};

Json text_paragraph(const std::string& text) {
  return {{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", text}}}}};
}

// A page of about `bytes` bytes of text: paragraphs of words, then one run
// of a; its last character an a, it matches neither pattern.
std::string page_document(std::size_t bytes, std::mt19937& random) {
  Json content = Json::array();
  std::size_t size = 0;
  std::string paragraph;
  while (size < bytes / 2) {
    const std::string_view word = kWords[random() % std::size(kWords)];
    paragraph += std::string(word) + " ";
    size += word.size() + 1;
    if (paragraph.size() >= 600) {
      content.push_back(text_paragraph(paragraph));
      paragraph.clear();
    }
  }
  if (!paragraph.empty()) content.push_back(text_paragraph(paragraph));
  content.push_back(text_paragraph(std::string(bytes - bytes / 2, 'a')));
  return Json{{"type", "doc"}, {"content", content}}.dump();
}

Json glob_tree(const std::string& pattern) {
  return {{"op", "leaf"}, {"leaf", {{"kind", "glob"}, {"pattern", pattern}, {"field", nullptr}}}};
}

struct Pattern {
  std::string name;
  std::string text;
};

// One notebook of kPages pages of `bytes` each, made through the program.
class Notebook {
 public:
  Notebook(HeadlessProgram& program, const fs::path& path, std::size_t bytes) : path_(path) {
    const Json opened =
        program.value("open_or_create_notebook", Json{{"req", {{"path", path.string()}}}});
    const std::string root = opened["root_nodes"][0]["id"];
    std::mt19937 random(124);
    for (int p = 0; p < kPages; ++p) {
      const std::string page =
          program.value("insert_node", Json{{"req",
                                             {{"kind", "page"},
                                              {"parent_id", root},
                                              {"name", "Page " + std::to_string(p)},
                                              {"position", {{"type", "append"}}}}}})["id"];
      const std::string id =
          program.value("create_rich_text_instance", Json{{"req",
                                                           {{"page_id", page},
                                                            {"x", 0},
                                                            {"y", 0},
                                                            {"width", 300},
                                                            {"height", 200},
                                                            {"z_index", 0},
                                                            {"settings", "{}"}}}})["id"];
      program.value("set_rich_text_instance_doc",
                    Json{{"req", {{"instance_id", id}, {"data", page_document(bytes, random)}}}});
    }
  }
  fs::path database() const { return path_ / "notebook.db"; }

 private:
  fs::path path_;
};

// The floor: every index row read in the glob pass's order, its characters
// counted.
std::size_t scan_rows(sqlite::Statement& stmt) {
  stmt.reset();
  std::size_t rows = 0;
  for (;;) {
    auto more = stmt.step();
    if (!more) fail(more.error().message);
    if (!*more) return rows;
    ++rows;
  }
}

int run_bench(const Options& options) {
  testing::TempDir data;
  testing::TempDir folder;
  HeadlessProgram program(data.path());
  const std::vector<Pattern> patterns = {
      {"long tail", "*" + std::string(1022, 'a') + "b"},
      {"two words", "*kalo*mine?"},
  };
  const Rounds rounds{.rounds = options.rounds, .calls = 5, .warmup = 2};
  std::deque<Alternation> runs;
  // [pattern][length]: the search's side and the floor's.
  std::vector<std::vector<std::pair<const Side*, const Side*>>> sides(patterns.size());
  std::vector<std::size_t> lengths;
  for (int k = kDoublings; k >= 0; --k) {
    const std::size_t bytes = (options.max_kib * 1024) >> k;
    lengths.push_back(bytes);
    const Notebook notebook(
        program, fs::canonical(folder.path()) / ("Pages" + std::to_string(bytes) + ".quillmark"),
        bytes);
    auto raw = sqlite::Database::open(notebook.database(), SQLITE_OPEN_READONLY);
    if (!raw) fail(raw.error().message);
    auto scan = raw->prepare(
        "SELECT source_kind, source_id, field FROM search_index s WHERE length(s.text) >= 0 "
        "ORDER BY source_kind, source_id");
    if (!scan) fail(scan.error().message);
    const std::size_t rows = scan_rows(*scan);
    std::printf("pages of %zu KiB: %zu index rows\n", bytes / 1024, rows);
    std::fflush(stdout);
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      const std::string args =
          Json{{"req", {{"query", glob_tree(patterns[p].text)}, {"limit", 20}, {"offset", 0}}}}
              .dump();
      const Json first = program.value("search_query", Json::parse(args), 600'000);
      if (first["returned"].get<int>() != 0) fail(patterns[p].name + " matched a page");
      Alternation& run = runs.emplace_back();
      const Side& search = run.side("search_query " + patterns[p].name, [&program, args] {
        program.call("search_query", args, 600'000);
      });
      const Side& floor = run.side("rows read, length()", [&scan] { scan_rows(*scan); });
      run.run(rounds);
      sides[p].emplace_back(&search, &floor);
    }
  }
  bool linear = true;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    std::printf("\nglob %s (%zu characters)\n", patterns[p].name.c_str(), patterns[p].text.size());
    print_header();
    for (std::size_t k = 0; k < lengths.size(); ++k) {
      print_ratio(patterns[p].name + ", pages of " + std::to_string(lengths[k] / 1024) + " KiB",
                  *sides[p][k].first, *sides[p][k].second, 0);
    }
    std::printf("growth of the search's median per doubling:");
    double before = 0;
    for (std::size_t k = 1; k < lengths.size(); ++k) {
      const double growth = sides[p][k].first->p50() / sides[p][k - 1].first->p50();
      std::printf(" %.2f", growth);
      if (growth >= 3.0 && before >= 3.0) linear = false;
      before = growth;
    }
    std::printf("\n");
  }
  std::printf("x = through `quillmark --headless` / the same rows read bare\n");
  if (!linear) std::printf("a search grows faster than its pages\n");
  return program.finish() == 0 && linear ? 0 : 1;
}

}  // namespace qm::bench::glob_search_bench

int main(int argc, char** argv) {
  using namespace qm::bench::glob_search_bench;
  return qm::bench::run_main("glob_search_bench",
                             [&] { return run_bench(read_options(argc, argv)); });
}
