// Build tool: packs the front end's built files into the program.
//
//   qm_asset_pack <dist-dir> <out-dir>
//
// Compresses every file under <dist-dir> with Brotli (quality 11) and writes
//   <out-dir>/asset_blob.bin  the compressed streams, one after another;
//   <out-dir>/asset_table.cc  the table over that blob, sorted by request path,
//                             which pulls the blob in with .incbin, plus the
//                             script's CSP hash source and the window icon.
// Outputs are written under temporary names and renamed, so a failed run
// leaves no half-written table behind.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/assets/pack/window_icon.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "platform/source_literals.h"

namespace qm::assets::pack {
namespace asset_pack_detail {

using source_literals::asm_string;
using source_literals::cpp_literal;

namespace fs = std::filesystem;

struct PackedFile {
  std::string path;  // request path: "/" + path relative to the dist folder
  fs::path source;
  std::string_view content_type;
  std::string raw;
  std::string compressed;
  std::string error;  // set when reading or compressing failed
};

struct TypeOfExtension {
  std::string_view extension;
  std::string_view content_type;
  bool text;
};

constexpr TypeOfExtension kTypes[] = {
    {".html", "text/html; charset=utf-8", true},
    {".js", "text/javascript", true},
    {".css", "text/css", true},
    {".json", "application/json", true},
    {".svg", "image/svg+xml", true},
    {".txt", "text/plain; charset=utf-8", true},
    {".woff2", "font/woff2", false},
    {".woff", "font/woff", false},
    {".png", "image/png", false},
    {".ico", "image/x-icon", false},
    {".wasm", "application/wasm", false},
};

const TypeOfExtension* type_of(std::string_view path) {
  for (const TypeOfExtension& t : kTypes) {
    if (path.ends_with(t.extension)) return &t;
  }
  return nullptr;
}

// Every regular file under `dist`, with its request path, sorted by it.
std::expected<std::vector<PackedFile>, std::string> list_files(const fs::path& dist) {
  std::error_code ec;
  std::vector<PackedFile> files;
  for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) {
      return std::unexpected(it->path().string() + ": not a regular file");
    }
    PackedFile file;
    file.path = "/" + it->path().lexically_relative(dist).generic_string();
    file.source = it->path();
    files.push_back(std::move(file));
  }
  if (ec) return std::unexpected(dist.string() + ": " + ec.message());
  std::ranges::sort(files, {}, &PackedFile::path);
  return files;
}

void read_and_compress(PackedFile& file) {
  IoResult<std::string> raw = read_file(file.source);
  if (!raw) {
    file.error = file.source.string() + ": " + raw.error().display();
    return;
  }
  file.raw = std::move(*raw);
  const TypeOfExtension* type = type_of(file.path);
  file.content_type = type ? type->content_type : "application/octet-stream";
  const BrotliEncoderMode mode = type && type->text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
  std::size_t size = BrotliEncoderMaxCompressedSize(file.raw.size());
  if (size == 0) {
    file.error = file.path + ": too large to compress";
    return;
  }
  file.compressed.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, file.raw.size(),
                             reinterpret_cast<const std::uint8_t*>(file.raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(file.compressed.data()))) {
    file.error = file.path + ": Brotli compression failed";
    return;
  }
  file.compressed.resize(size);
}

// Quality 11 is slow: the files are compressed on all processors at once.
void compress_all(std::vector<PackedFile>& files) {
  std::atomic<std::size_t> next{0};
  const unsigned workers =
      std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, files.size() ? files.size() : 1);
  std::vector<std::jthread> threads;
  for (unsigned i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      for (std::size_t n = next++; n < files.size(); n = next++) read_and_compress(files[n]);
    });
  }
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string table_source(const std::vector<PackedFile>& files, const fs::path& blob_path,
                         std::size_t blob_size, std::string_view script_hash) {
  std::string out =
      "// Generated by qm_asset_pack from the front end's build; do not edit.\n"
      "#include <array>\n#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
      "#include \"desktop/assets/asset_table.h\"\n\n";
  const std::string blob_asm =
      "\t.pushsection .rodata.qm_assets_blob,\"a\",@progbits\n"
      "\t.balign 16\n"
      "\t.globl qm_assets_blob\n"
      "\t.type qm_assets_blob, @object\n"
      "qm_assets_blob:\n"
      "\t.incbin " +
      asm_string(blob_path.string()) +
      "\n"
      "\t.size qm_assets_blob, . - qm_assets_blob\n"
      "\t.popsection\n";
  out += "asm(" + cpp_literal(blob_asm) + ");\n\n";
  out += "extern \"C\" const std::uint8_t qm_assets_blob[" + std::to_string(blob_size) + "];\n\n";
  out += "namespace qm::assets::detail {\nnamespace {\n\nconstinit const Asset kAssets[] = {\n";
  std::size_t offset = 0;
  for (const PackedFile& f : files) {
    out += "    {" + cpp_literal(f.path) + ", " + cpp_literal(f.content_type) +
           ", {qm_assets_blob + " + std::to_string(offset) + ", " +
           std::to_string(f.compressed.size()) + "}, " + std::to_string(f.raw.size()) + "},\n";
    offset += f.compressed.size();
  }
  out += "};\n\nconstinit const std::array<std::uint8_t, kWindowIconBytes> kWindowIcon = {";
  const auto icon = draw_window_icon();
  for (std::size_t i = 0; i < icon.size(); ++i) {
    out += i % 16 ? " " : "\n    ";
    out += std::to_string(icon[i]);
    if (i + 1 < icon.size()) out += ',';
  }
  out += "\n};\n\n}  // namespace\n\n";
  out += "std::span<const Asset> table() { return kAssets; }\n";
  out += "std::string_view script_hash() { return " + cpp_literal(script_hash) + "; }\n";
  out += "std::span<const std::uint8_t, kWindowIconBytes> window_icon() { return kWindowIcon; }\n";
  out += "\n}  // namespace qm::assets::detail\n";
  return out;
}

std::expected<void, std::string> write_replacing(const fs::path& path, std::string_view bytes) {
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return std::unexpected(temp.string() + ": write failed");
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) return std::unexpected(path.string() + ": " + ec.message());
  return {};
}

std::expected<void, std::string> pack(const fs::path& dist, const fs::path& out_dir) {
  auto files = list_files(dist);
  if (!files) return std::unexpected(files.error());
  if (std::ranges::none_of(*files, [](const PackedFile& f) { return f.path == "/index.html"; })) {
    return std::unexpected(dist.string() + ": no index.html");
  }
  compress_all(*files);
  std::string blob;
  const PackedFile* script = nullptr;
  for (const PackedFile& f : *files) {
    if (!f.error.empty()) return std::unexpected(f.error);
    if (f.path.ends_with(".js")) {
      if (script) return std::unexpected("more than one script asset: " + f.path);
      script = &f;
    }
    blob += f.compressed;
  }
  if (!script) return std::unexpected(dist.string() + ": no script asset");
  const std::string hash = "sha256-" + base64(sha256(script->raw));

  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return std::unexpected(out_dir.string() + ": " + ec.message());
  const fs::path blob_path = fs::absolute(out_dir / "asset_blob.bin");
  if (auto r = write_replacing(blob_path, blob); !r) return r;
  return write_replacing(out_dir / "asset_table.cc",
                         table_source(*files, blob_path, blob.size(), hash));
}

}  // namespace asset_pack_detail
}  // namespace qm::assets::pack

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qm_asset_pack <dist-dir> <out-dir>\n");
    return 2;
  }
  if (auto r = qm::assets::pack::asset_pack_detail::pack(argv[1], argv[2]); !r) {
    std::fprintf(stderr, "qm_asset_pack: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
