#include "desktop/assets/assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/sha256.h"

namespace qm::assets {
namespace {

namespace fs = std::filesystem;

const fs::path kDist = QM_WEB_DIST_DIR;

std::string text_of(const Asset& asset) {
  auto bytes = decompress(asset);
  EXPECT_TRUE(bytes.has_value()) << asset.path;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string served_text(std::string_view path) {
  const Asset* asset = find(path);
  EXPECT_NE(asset, nullptr) << path;
  return asset ? text_of(*asset) : std::string();
}

std::string_view extension(std::string_view path) { return path.substr(path.rfind('.')); }

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// A built asset's name: "/assets/", a base name, '-', an eight-character tag
// (which may itself hold '-'), the extension.
bool is_built_name(std::string_view path) {
  constexpr std::string_view kFolder = "/assets/";
  if (!path.starts_with(kFolder) || path.rfind('.') == std::string_view::npos) return false;
  const std::string_view stem = path.substr(kFolder.size(), path.rfind('.') - kFolder.size());
  return stem.size() >= 10 && stem[stem.size() - 9] == '-' &&
         std::ranges::all_of(stem, is_name_char);
}

// The text between `open` and the next `close` after it, if `open` occurs.
std::optional<std::string> between(std::string_view text, std::string_view open,
                                   std::string_view close, std::size_t* at = nullptr) {
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = text.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  if (at) *at = start;
  return std::string(text.substr(start + open.size(), end - start - open.size()));
}

TEST(AssetTable, HoldsThePageOneScriptOneStyleSheetAndNineFonts) {
  int scripts = 0, styles = 0, fonts = 0, pages = 0;
  for (const Asset& asset : all()) {
    const std::string path(asset.path);
    if (path == "/index.html") {
      ++pages;
      continue;
    }
    EXPECT_TRUE(is_built_name(path)) << path;
    const std::string_view ext = extension(path);
    scripts += ext == ".js";
    styles += ext == ".css";
    fonts += ext == ".woff2";
  }
  EXPECT_EQ(all().size(), 12u);
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
  EXPECT_EQ(fonts, 9);
  EXPECT_TRUE(std::ranges::is_sorted(all(), {}, &Asset::path));
}

TEST(AssetTable, EveryKeyServesItsBuiltFileWithItsContentType) {
  const std::map<std::string_view, std::string_view> type_of_extension = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".woff2", "font/woff2"},
  };
  for (const Asset& table_entry : all()) {
    SCOPED_TRACE(std::string(table_entry.path));
    const Asset* asset = find(table_entry.path);
    ASSERT_EQ(asset, &table_entry);
    EXPECT_EQ(asset->content_type, type_of_extension.at(extension(asset->path)));
    const auto built = read_file(kDist / fs::path(asset->path).relative_path());
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(asset->size, built->size());
    EXPECT_EQ(text_of(*asset), *built);
  }
}

TEST(AssetTable, HoldsEveryFileOfTheBuildAndNoOther) {
  std::set<std::string> built, keys;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (entry.is_regular_file()) {
      built.insert("/" + entry.path().lexically_relative(kDist).generic_string());
    }
  }
  for (const Asset& asset : all()) keys.emplace(asset.path);
  EXPECT_EQ(keys, built);
}

TEST(AssetTable, AnswersNotFoundForAnyOtherPath) {
  using namespace std::string_view_literals;
  for (const std::string_view path : {
           ""sv,
           "/"sv,
           "/index.htm"sv,
           "index.html"sv,
           "/INDEX.HTML"sv,
           "/assets/"sv,
           "/assets"sv,
           "/index.html/"sv,
           "/index.html?v=1"sv,
           "//index.html"sv,
           "/./index.html"sv,
           "/index.html\0"sv,
           "/favicon.ico"sv,
           "/~"sv,
       }) {
    EXPECT_EQ(find(path), nullptr) << '"' << path << '"';
  }
  // Every prefix and every one-byte extension of a real key misses too.
  for (const Asset& asset : all()) {
    for (std::size_t n = 0; n < asset.path.size(); ++n) {
      EXPECT_EQ(find(asset.path.substr(0, n)), nullptr) << asset.path.substr(0, n);
    }
    EXPECT_EQ(find(std::string(asset.path) + "x"), nullptr) << asset.path;
  }
}

TEST(AssetTable, PageCarriesItsPolicyAndNamesTheTablesScriptAndStyleSheet) {
  const std::string page = served_text("/index.html");
  for (const char* part : {
           "<html lang=\"en\">",
           "<meta charset=\"UTF-8\" />",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, "
           "viewport-fit=cover\" />",
           "<title>Quillmark</title>",
           "<div id=\"app\"></div>",
           "http-equiv=\"Content-Security-Policy\"",
           "content=\"default-src 'self'; img-src 'self' quillmark: data: blob:; "
           "style-src 'self' 'unsafe-inline'; font-src 'self'; script-src 'self'; "
           "connect-src 'self' ipc:; object-src 'none'; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'\"",
       }) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }

  std::size_t script_at = 0, style_at = 0;
  const auto script =
      between(page, "<script type=\"module\" crossorigin src=\"", "\"></script>", &script_at);
  const auto style =
      between(page, "<link rel=\"stylesheet\" crossorigin href=\"", "\">", &style_at);
  ASSERT_TRUE(script && style);
  EXPECT_LT(script_at, style_at) << "the script comes before the style sheet";
  const Asset* js = find(*script);
  const Asset* css = find(*style);
  ASSERT_NE(js, nullptr) << *script;
  ASSERT_NE(css, nullptr) << *style;
  EXPECT_EQ(js->content_type, "text/javascript");
  EXPECT_EQ(css->content_type, "text/css");
}

TEST(AssetTable, StyleSheetDeclaresTheNineFontsFromTheTable) {
  const Asset* css = nullptr;
  for (const Asset& asset : all()) {
    if (asset.path.ends_with(".css")) css = &asset;
  }
  ASSERT_NE(css, nullptr);
  const std::string sheet = text_of(*css);

  std::set<std::string> referenced;
  for (std::string_view rest = sheet; auto url = between(rest, "url(", ")");) {
    referenced.insert(*url);
    rest.remove_prefix(rest.find("url(") + 4 + url->size());
  }
  std::set<std::string> fonts;
  for (const Asset& asset : all()) {
    if (asset.path.ends_with(".woff2")) fonts.emplace(asset.path);
  }
  EXPECT_EQ(referenced, fonts);

  std::size_t swaps = 0;
  for (std::size_t at = sheet.find("font-display:swap"); at != std::string::npos;
       at = sheet.find("font-display:swap", at + 1)) {
    ++swaps;
  }
  EXPECT_EQ(swaps, 9u);
}

TEST(AssetTable, RecordsTheScriptsHashAsAPolicySource) {
  const Asset* js = nullptr;
  for (const Asset& asset : all()) {
    if (asset.path.ends_with(".js")) js = &asset;
  }
  ASSERT_NE(js, nullptr);
  const Sha256Digest digest = sha256(text_of(*js));
  std::string encoded(45, '\0');
  encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(encoded.data()), digest.data(), digest.size())));
  EXPECT_EQ(script_hash(), "sha256-" + encoded);
}

TEST(Decompress, RefusesDamagedStreams) {
  const Asset* page = find("/index.html");
  ASSERT_NE(page, nullptr);
  const std::vector<std::uint8_t> stream(page->compressed.begin(), page->compressed.end());
  std::vector<std::uint8_t> trailing = stream;
  trailing.push_back(0);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t size;
    DecompressError error;
  };
  const Case cases[] = {
      {"empty input", {}, page->size, DecompressError::kCorruptStream},
      {"garbage", {0xff, 0xff, 0xff, 0xff, 0xff}, page->size, DecompressError::kCorruptStream},
      {"truncated",
       {stream.begin(), stream.end() - 1},
       page->size,
       DecompressError::kCorruptStream},
      {"bytes after the stream", trailing, page->size, DecompressError::kCorruptStream},
      {"longer than recorded", stream, page->size - 1, DecompressError::kWrongSize},
      {"shorter than recorded", stream, page->size + 1, DecompressError::kWrongSize},
  };
  for (const Case& c : cases) {
    const auto result = decompress(c.bytes, c.size);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_FALSE(describe(result.error()).empty());
  }
}

TEST(Decompress, AcceptsAnEmptyAsset) {
  const std::vector<std::uint8_t> empty_stream = {0x06};  // Brotli's encoding of no bytes
  const auto result = decompress(empty_stream, 0);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
}

TEST(WindowIcon, IsA32By32ImageWithTransparentCornersAndAnOpaqueMiddle) {
  const auto icon = window_icon_rgba();
  ASSERT_EQ(icon.size(), 4096u);
  const auto alpha = [&](int x, int y) { return icon[(y * kWindowIconSize + x) * 4 + 3]; };
  for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  }
  EXPECT_EQ(alpha(15, 15), 255);
  EXPECT_EQ(alpha(3, 16), 255);
}

}  // namespace
}  // namespace qm::assets
