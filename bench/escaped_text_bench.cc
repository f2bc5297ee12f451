// Text sent with JSON escapes beside the same text sent without them,
// through the real program (`quillmark --headless`, bench/headless_program.h),
// at doubling sizes, alternating in one run (bench/alternating.h: every call
// timed, median and p95 of all calls). Three shapes:
//
//   rich text, \uXXXX   set_rich_text_instance_doc of a document of mixed
//                       scripts (accented Latin, Greek, CJK, emoji), the
//                       line written as most JSON writers write it: every
//                       character outside ASCII as \uXXXX (a surrogate pair
//                       for an emoji); the floor: the same line in UTF-8.
//                       The document stored is the same.
//   rich text, breaks   set_rich_text_instance_doc of a document of short
//                       lines (a line break every 40 bytes or so, so that
//                       the line carries "\\n" and the document "\n"); the
//                       floor: the same document with two spaces in place
//                       of each line break.
//   paste, \t and \n    paste_dataset of tab-separated table text (so "\t"
//                       between cells and "\n" between rows on the line);
//                       the floor: the same table comma-separated, "\n"
//                       between rows only.
//
// The documents go up to 8 MiB (the document cap), the pastes up to 4 MiB,
// each size twice the one before. For each size the table gives the median
// and p95 of both sides and their ratios (the goal: at most 2 at the
// median), then the growth of the escaped side's median per doubling. A
// reader whose cost grows with the square of its input shows 4x at every
// doubling: the run fails when two doublings in a row each cost 3 times as
// much or more.
//
//   qm_escaped_text_bench [--max-mib=8] [--rounds=3]
//
// --max-mib: the largest document (the largest paste is half of it);
// --rounds: rounds of 2 calls of each side at each size, after 1 untimed.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/alternating.h"
#include "bench/bench_main.h"
#include "bench/headless_program.h"
#include "testing/test_support.h"

namespace qm::bench::escaped_text_bench {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kDocumentCap = 8 * kMiB;
constexpr int kDoublings = 4;  // five sizes: the largest, and four halvings down

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

struct Options {
  std::size_t max_mib = 8;
  int rounds = 3;
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--max-mib=")) {
      options.max_mib = std::stoul(std::string(arg.substr(10)));
    } else if (arg.starts_with("--rounds=")) {
      options.rounds = std::stoi(std::string(arg.substr(9)));
    } else {
      fail("unknown argument " + std::string(arg));
    }
  }
  if (options.max_mib == 0 || options.max_mib * kMiB > kDocumentCap || options.rounds < 1) {
    fail("--max-mib takes 1 to 8, --rounds 1 or more");
  }
  return options;
}

// ---- JSON strings, written two ways ----

void append_hex4(std::string& out, std::uint32_t unit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(unit >> shift) & 0xF];
}

// The code point of the UTF-8 sequence at `i` (well-formed: this file makes
// the text), moving `i` past it.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[k]));
  };
  const std::uint32_t b0 = byte(i);
  if (b0 < 0x80) return i += 1, b0;
  if (b0 < 0xE0) return i += 2, (b0 & 0x1F) << 6 | (byte(i - 1) & 0x3F);
  if (b0 < 0xF0) {
    i += 3;
    return (b0 & 0x0F) << 12 | (byte(i - 2) & 0x3F) << 6 | (byte(i - 1) & 0x3F);
  }
  i += 4;
  return (b0 & 0x07) << 18 | (byte(i - 3) & 0x3F) << 12 | (byte(i - 2) & 0x3F) << 6 |
         (byte(i - 1) & 0x3F);
}

// `text` as a JSON string: quotes, backslashes and control characters
// escaped; with `ascii`, every character outside ASCII as \uXXXX too.
std::string json_string(std::string_view text, bool ascii) {
  std::string out = "\"";
  out.reserve(text.size() * (ascii ? 3 : 1) + 2);
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\\') {
      out += {'\\', c};
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      append_hex4(out, static_cast<unsigned char>(c));
      ++i;
    } else if (static_cast<unsigned char>(c) < 0x80 || !ascii) {
      out += c;
      ++i;
    } else {
      const std::uint32_t cp = next_code_point(text, i);
      if (cp < 0x10000) {
        append_hex4(out, cp);
      } else {
        append_hex4(out, 0xD800 + ((cp - 0x10000) >> 10));
        append_hex4(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
    }
  }
  return out + "\"";
}

// ---- the texts ----

constexpr std::string_view kWords[] = {"caf\u00e9",
                                       "\u00fcber",
                                       "se\u00f1or",
                                       "na\u00efve",
                                       "\u03ba\u03b1\u03bb\u03b7",
                                       "\u03c3\u03c5\u03bd",
                                       "\u4e2d\u6587",
                                       "\u65e5\u672c\u8a9e",
                                       "\u6587\u5b57",
                                       "\U0001F600",
                                       "\U0001F30D\U0001F30E",
                                       "notes",
                                       "plan",
                                       "\u00e9t\u00e9",
                                       "\u0434\u043e\u043c",
                                       "\u0421\u043b\u043e\u0432\u043e"};

// A rich-text document of exactly `bytes` bytes (as stored, in UTF-8):
// paragraphs of words joined by `separator` (a space, or a line break every
// few words), the last paragraph's text padded with spaces.
std::string document(std::size_t bytes, bool line_breaks) {
  std::mt19937 random(124);
  const std::string head = R"({"type":"doc","content":[)";
  const std::string tail = "]}";
  const std::string open = R"({"type":"paragraph","content":[{"type":"text","text":)";
  const std::string close = "}]}";
  std::string doc = head;
  std::string paragraph;
  int words = 0;
  while (true) {
    std::string word(kWords[random() % std::size(kWords)]);
    const bool last_of_line = line_breaks && ++words % 6 == 0;
    word += last_of_line ? "\n" : " ";
    // Room for this paragraph's frame, a comma and the document's end, and
    // some to spare for a last paragraph should this one be full.
    const std::size_t text_size = json_string(paragraph + word, false).size();
    if (doc.size() + 1 + open.size() + text_size + close.size() + tail.size() + 256 > bytes) {
      break;
    }
    paragraph += word;
    if (paragraph.size() >= 2000) {
      doc += (doc.size() > head.size() ? "," : "") + open + json_string(paragraph, false) + close;
      paragraph.clear();
    }
  }
  if (doc.size() > head.size()) doc += ",";
  const std::size_t room = bytes - doc.size() - open.size() - close.size() - tail.size();
  const std::size_t written = json_string(paragraph, false).size();
  paragraph.append(room - written, ' ');
  doc += open + json_string(paragraph, false) + close + tail;
  if (doc.size() != bytes) fail("the document is " + std::to_string(doc.size()) + " bytes");
  return doc;
}

// The document with two spaces in place of each line break in its text:
// the same size, nothing to escape there.
std::string without_breaks(std::string doc) {
  for (std::size_t at = doc.find("\\n"); at != std::string::npos; at = doc.find("\\n", at)) {
    doc.replace(at, 2, "  ");
  }
  return doc;
}

// Table text of about `bytes` bytes: a header and rows of 12 cells, cells
// joined by `delimiter`, rows ended by line breaks.
std::string table(std::size_t bytes, char delimiter) {
  std::mt19937 random(124);
  std::string out;
  for (int c = 0; c < 12; ++c)
    out += (c ? std::string(1, delimiter) : "") + "col" + std::to_string(c);
  out += '\n';
  while (out.size() < bytes) {
    for (int c = 0; c < 12; ++c) {
      if (c) out += delimiter;
      out +=
          c % 3 == 0 ? std::to_string(random() % 100000) : "cell" + std::to_string(random() % 997);
    }
    out += '\n';
  }
  return out;
}

// ---- the runs ----

struct Shape {
  std::string name;
  std::string floor_name;
};

struct Measured {
  std::size_t bytes;
  const Side* escaped;
  const Side* floor;
};

std::string size_text(std::size_t bytes) {
  char text[32];
  if (bytes >= kMiB) {
    std::snprintf(text, sizeof text, "%zu MiB", bytes / kMiB);
  } else {
    std::snprintf(text, sizeof text, "%zu KiB", bytes / 1024);
  }
  return text;
}

// Prints the sizes' lines and the growth per doubling; false when two
// doublings in a row each cost 3 times as much or more.
bool report(const Shape& shape, const std::vector<Measured>& sizes) {
  std::printf("\n%s (floor: %s)\n", shape.name.c_str(), shape.floor_name.c_str());
  print_header();
  for (const Measured& m : sizes) {
    print_ratio(shape.name + " " + size_text(m.bytes), *m.escaped, *m.floor, 2.0);
  }
  std::printf("growth of the escaped median per doubling:");
  bool linear = true;
  double before = 0;
  for (std::size_t k = 1; k < sizes.size(); ++k) {
    const double growth = sizes[k].escaped->p50() / sizes[k - 1].escaped->p50();
    std::printf(" %.2f", growth);
    if (growth >= 3.0 && before >= 3.0) linear = false;
    before = growth;
  }
  std::printf("%s\n", linear ? "" : "  -- grows faster than its input");
  std::fflush(stdout);
  return linear;
}

class Bench {
 public:
  explicit Bench(const Options& options) : options_(options), program_(data_.path()) {
    const fs::path notebook = fs::canonical(folder_.path()) / "Escapes.quillmark";
    const Json opened =
        program_.value("open_or_create_notebook", Json{{"req", {{"path", notebook.string()}}}});
    const std::string root = opened["root_nodes"][0]["id"];
    page_ = program_.value("insert_node", Json{{"req",
                                                {{"kind", "page"},
                                                 {"parent_id", root},
                                                 {"name", "Escapes"},
                                                 {"position", {{"type", "append"}}}}}})["id"];
    rich_text_ = program_.value("create_rich_text_instance", placed(Json::object()))["id"];
  }

  bool run() {
    const Rounds rounds{.rounds = options_.rounds, .calls = 2, .warmup = 1};
    const std::size_t top = options_.max_mib * kMiB;
    bool linear = true;
    linear &= run_shape(
        {"rich text, \\uXXXX", "the same line in UTF-8"}, top, rounds, [&](std::size_t bytes) {
          const std::string doc = document(bytes, false);
          return std::pair{set_doc(json_string(doc, true)), set_doc(json_string(doc, false))};
        });
    linear &= run_shape({"rich text, breaks", "two spaces for each break"}, top, rounds,
                        [&](std::size_t bytes) {
                          const std::string doc = document(bytes, true);
                          return std::pair{set_doc(json_string(doc, false)),
                                           set_doc(json_string(without_breaks(doc), false))};
                        });
    linear &= run_shape({"paste, \\t and \\n", "comma-separated, \\n between rows"}, top / 2,
                        rounds, [&](std::size_t bytes) {
                          return std::pair{paste(json_string(table(bytes, '\t'), false)),
                                           paste(json_string(table(bytes, ','), false))};
                        });
    return program_.finish() == 0 && linear;
  }

 private:
  Json placed(Json fields) const {
    fields.update({{"page_id", page_},
                   {"x", 0},
                   {"y", 0},
                   {"width", 300},
                   {"height", 200},
                   {"z_index", 0},
                   {"settings", "{}"}});
    return Json{{"req", fields}};
  }

  // The arguments of a call, around a JSON string written beforehand.
  std::string set_doc(const std::string& doc) const {
    return R"({"req":{"instance_id":")" + rich_text_ + R"(","data":)" + doc + "}}";
  }
  std::string paste(const std::string& text) const {
    std::string fields = placed(Json::object())["req"].dump();
    fields.pop_back();  // its closing brace
    return R"({"req":)" + fields + R"(,"text":)" + text + "}}";
  }

  // One call of `cmd` a side; a paste's new table is deleted after it,
  // outside the timing, so that every paste starts from the same notebook.
  std::function<void()> call(std::string cmd, std::string args) {
    return [this, cmd = std::move(cmd), args = std::move(args)] {
      const std::string& answer = program_.call(cmd, args, 600'000);
      if (cmd == "paste_dataset") {
        pasted_ = Json::parse(answer)["ok"]["instance"]["id"];
      }
    };
  }
  std::function<void()> undo(const std::string& cmd) {
    if (cmd != "paste_dataset") return {};
    return [this] { program_.call("delete_instance", Json{{"req", {{"id", pasted_}}}}.dump()); };
  }

  template <class Lines>
  bool run_shape(const Shape& shape, std::size_t top, const Rounds& rounds, Lines lines) {
    const std::string cmd =
        shape.name.starts_with("paste") ? "paste_dataset" : "set_rich_text_instance_doc";
    std::vector<Measured> sizes;
    for (int k = kDoublings; k >= 0; --k) {
      const std::size_t bytes = top >> k;
      auto [escaped, floor] = lines(bytes);
      std::printf("%s %s: lines of %.1f and %.1f MiB\n", shape.name.c_str(),
                  size_text(bytes).c_str(), static_cast<double>(escaped.size()) / kMiB,
                  static_cast<double>(floor.size()) / kMiB);
      std::fflush(stdout);
      Alternation& run = runs_.emplace_back();
      const Side& timed = run.side(shape.name, call(cmd, std::move(escaped)), undo(cmd));
      const Side& bare = run.side(shape.floor_name, call(cmd, std::move(floor)), undo(cmd));
      run.run(rounds);
      sizes.push_back({bytes, &timed, &bare});
    }
    return report(shape, sizes);
  }

  Options options_;
  testing::TempDir data_;
  testing::TempDir folder_;
  HeadlessProgram program_;
  std::string page_;
  std::string rich_text_;
  std::string pasted_;
  std::deque<Alternation> runs_;
};

}  // namespace qm::bench::escaped_text_bench

int main(int argc, char** argv) {
  using namespace qm::bench::escaped_text_bench;
  return qm::bench::run_main("escaped_text_bench", [&] {
    Bench bench(read_options(argc, argv));
    return bench.run() ? 0 : 1;
  });
}
