// The rows of the notebook's own files (format manifest, settings, catalog,
// node archive sidecars, form answers), the picture readers (image header,
// photo data) and the texts a user hands over (paths, folder names, links,
// archive notes).
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "api-host/link_open/link_open.h"
#include "api-host/link_open/web_host.h"
#include "api-host/notebook_state_user_paths.h"
#include "api-host/tag_sync_exif.h"
#include "bench/linear_cases.h"
#include "bench/linear_shapes.h"
#include "platform/path_text.h"
#include "svc-file/app_settings.h"
#include "svc-file/blob_store_import.h"
#include "svc-file/bundle_manifest.h"
#include "svc-file/bundle_settings.h"
#include "svc-file/form_answers.h"
#include "svc-file/lifecycle.h"
#include "svc-file/node_archive.h"
#include "svc-file/node_archive_tar.h"
#include "svc-file/notebook_catalog.h"

namespace qm::bench::linear {

namespace linear_cases_notebook_detail {

// A text a user types or pastes into one argument of a call (a path, a
// folder name, a note): each is refused past a limit of a few KiB, and is
// measured to 1 MiB so that the refusal's cost is measured too.
constexpr std::size_t kTextCap = kMiB;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void read_manifest(std::string_view text) {
  if (auto manifest = bundle::parse_manifest(text)) (void)bundle::check_format(*manifest);
}

void read_settings(std::string_view text) {
  (void)AppSettings::read_text(text);
  (void)BundleSettings::read_text(text);
}

void read_catalog(std::string_view text) {
  (void)notebook_catalog::NotebookCatalog::read_text(text);
}

void read_image_header(std::string_view bytes) {
  (void)image_header::read_type(bytes_of(bytes));
  (void)image_header::read_size(bytes_of(bytes));
}

void read_exif(std::string_view bytes) {
  try {
    (void)tag_sync::extract_exif_summary(bytes_of(bytes));
  } catch (...) {
    // a refusal by exiv2: the capture answers it, as the fuzz target does
  }
}

void read_node_archive(std::string_view bytes) {
  node_archive::MemorySource source(bytes);
  (void)node_archive::verify_sidecar(source);
}

void read_form_answers(std::string_view bytes) {
  const form_answers::AnswersLocation location{scratch_folder(), {}, "form-answers-p-1.json"};
  (void)file_holding(location.file_name, bytes);
  (void)form_answers::read_file(location);
}

void read_lifecycle(std::string_view note) {
  (void)Lifecycle::archived(ArchiveReason::other, note);
  (void)Lifecycle::from_columns("archived", "other", note);
}

// The root path before the first line feed, the folder name after it.
void read_user_paths(std::string_view input) {
  using namespace notebook_state;
  const std::size_t split = std::min(input.find('\n'), input.size());
  const std::string root(input.substr(0, split));
  const std::string name(input.substr(std::min(split + 1, input.size())));
  (void)validate_user_path(root);
  (void)canonicalize_user_path(root);
  (void)validate_folder_name(name);
  (void)resolve_new_notebook_path(root, name);
}

void read_path_text(std::string_view text) {
  (void)local_path_from_text(text);
  (void)path_from_text(text);
}

void read_link(std::string_view href) {
  if (auto target = link_open::check_external_link(href)) (void)link_open::opener_uri(*target);
  (void)link_open::link_scheme_label(href);
  (void)link_open::http_link_host(href);
  if (auto host = link_open::web_link_host(href)) (void)link_open::parse_web_host(host->name);
}

// --- pictures ----------------------------------------------------------------

std::string be16(std::size_t value) {
  return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

std::string be32(std::size_t value) { return be16(value >> 16) + be16(value & 0xFFFF); }

std::string le16(std::size_t value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

std::string le32(std::size_t value) { return le16(value & 0xFFFF) + le16(value >> 16); }

// A JPEG of a 16 x 16 frame after `before` (segments or fill bytes).
std::string jpeg(std::string_view before) {
  std::string out = "\xFF\xD8";
  out.append(before);
  out.append("\xFF\xC0" + be16(17) + std::string("\x08", 1) + be16(16) + be16(16) +
             std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10));
  out.append("\xFF\xDA" + be16(12) + std::string(10, '\x01') + "\xFF\xD9");
  return out;
}

// Comment segments of 8 bytes each, as many as make about `bytes`.
std::string jpeg_segments(std::size_t bytes) {
  static const std::string segment = "\xFF\xFE" + be16(6) + "abcd";
  std::string before;
  for (std::size_t i = 0; i + 40 < bytes / segment.size(); ++i) before.append(segment);
  return jpeg(before);
}

// An Exif segment whose camera maker is a text of as many bytes as fit (an
// Exif segment holds 64 KiB at most), in a JPEG. (exiv2 reads no directory
// of more than 256 entries, so their number is no shape of its own.)
std::string jpeg_exif_text(std::size_t bytes) {
  const std::size_t length = std::min<std::size_t>(bytes > 100 ? bytes - 100 : 1, 65'000);
  std::string tiff = "II*" + std::string(1, '\0') + le32(8) + le16(1);
  tiff.append(le16(0x010F) + le16(2) + le32(length) + le32(8 + 2 + 12 + 4) + le32(0));
  tiff.append(length - 1, 'c');
  tiff.push_back('\0');
  std::string app1 = "\xFF\xE1" + be16(2 + 6 + tiff.size()) + std::string("Exif\0\0", 6) + tiff;
  return jpeg(app1);
}

// A HEIF `ftyp` box of many compatible brands, none of them HEIF's but the
// last.
std::string heif_brands(std::size_t bytes) {
  const std::size_t brands = std::max<std::size_t>(bytes / 4, 5) - 4;
  std::string box = be32(16 + 4 * brands) + "ftypabcd" + be32(0);
  for (std::size_t i = 1; i < brands; ++i) box.append("abcd");
  box.append("heic");
  return box;
}

// A HEIF file of many free boxes before its `meta` box.
std::string heif_boxes(std::size_t bytes) {
  std::string out = be32(16) + "ftypheic" + be32(0);
  while (out.size() + 8 < bytes) out.append(be32(8) + "free");
  out.append(be32(12) + "meta" + be32(0));
  return out;
}

// --- pictures whose metadata is not EXIF --------------------------------------
// The shapes that cost the whole-file EXIF reader far more than their size:
// only the EXIF block may be read, so each costs its walk and no more.

// A PNG chunk (its CRC is not checked by the reader).
std::string png_chunk(std::string_view type, std::string_view body) {
  return be32(body.size()) + std::string(type) + std::string(body) + be32(0);
}

// A one-pixel PNG with `chunks` before its image data.
std::string png_with(std::string_view chunks) {
  std::string out = "\x89PNG\r\n\x1A\n";
  out.append(png_chunk("IHDR", be32(1) + be32(1) + std::string("\x08\x00\x00\x00\x00", 5)));
  out.append(chunks);
  out.append(png_chunk("IDAT", std::string("\x78\x9C\x63\x60\x00\x00\x00\x02\x00\x01", 10)));
  out.append(png_chunk("IEND", ""));
  return out;
}

constexpr std::string_view kXmpOpen =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
    "xmlns:a='urn:a:'";

// An XMP packet of about `bytes`: one description with as many attributes
// as fit, or as many elements.
std::string xmp_attributes(std::size_t bytes) {
  std::string out(kXmpOpen);
  for (std::size_t i = 0; out.size() + 40 < bytes; ++i) out += " a:p" + std::to_string(i) + "='v'";
  return out + "/></rdf:RDF></x:xmpmeta>";
}

std::string xmp_elements(std::size_t bytes) {
  std::string out = std::string(kXmpOpen) + ">";
  for (std::size_t i = 0; out.size() + 60 < bytes; ++i) {
    out += "<a:p" + std::to_string(i) + ">v</a:p" + std::to_string(i) + ">";
  }
  return out + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

std::string png_xmp_attributes(std::size_t bytes) {
  return png_with(
      png_chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmp_attributes(bytes)));
}

// A WebP file of `chunks` after its VP8X header.
std::string webp_with(std::string_view chunks) {
  std::string body = "WEBPVP8X" + le32(10) + std::string(10, '\0');
  body.append(chunks);
  return "RIFF" + le32(body.size()) + body;
}

std::string webp_chunk(std::string_view fourcc, std::string_view payload) {
  std::string out = std::string(fourcc) + le32(payload.size()) + std::string(payload);
  if (payload.size() % 2 != 0) out.push_back('\0');
  return out;
}

std::string webp_xmp_elements(std::size_t bytes) {
  return webp_with(webp_chunk("XMP ", xmp_elements(bytes)));
}

// An EXIF block whose first directory names an XMP packet of about `bytes`.
std::string exif_with_xmp(std::size_t bytes) {
  const std::string xmp = xmp_attributes(bytes);
  std::string tiff = "II*" + std::string(1, '\0') + le32(8) + le16(1);
  tiff.append(le16(0x02BC) + le16(1) + le32(xmp.size()) + le32(8 + 2 + 12 + 4) + le32(0));
  return tiff + xmp;
}

std::string webp_exif_xmp(std::size_t bytes) {
  return webp_with(webp_chunk("EXIF", exif_with_xmp(bytes)));
}

// An EXIF block of 256 entries (the most a directory may hold) each naming
// the same value, as large as the block allows.
std::string webp_exif_shared_value(std::size_t bytes) {
  constexpr std::size_t kEntries = 256;
  const std::size_t data = 8 + 2 + 12 * kEntries + 4;
  const std::size_t value = std::max(bytes, data + 1) - data;
  std::string tiff = "II*" + std::string(1, '\0') + le32(8) + le16(kEntries);
  for (std::size_t i = 0; i < kEntries; ++i) {
    tiff.append(le16(0x1000 + i) + le16(1) + le32(value) + le32(data));
  }
  tiff.append(le32(0));
  tiff.append(value, 'v');
  return webp_with(webp_chunk("EXIF", tiff));
}

// A JPEG whose frame header comes first, then `segments`, then the scan.
std::string jpeg_frame_first(std::size_t bytes, std::string_view segment) {
  std::string out = "\xFF\xD8\xFF\xC0" + be16(17) + std::string("\x08", 1) + be16(16) + be16(16) +
                    std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  while (out.size() + segment.size() + 20 < bytes) out.append(segment);
  out.append("\xFF\xDA" + be16(12) + std::string(10, '\x01') + "\xFF\xD9");
  return out;
}

// Photoshop segments that each start a resource block and never complete it.
std::string jpeg_photoshop_segments(std::size_t bytes) {
  static const std::string body = std::string("Photoshop 3.0\0", 14) + "8BIM";
  return jpeg_frame_first(bytes, "\xFF\xED" + be16(2 + body.size()) + body);
}

// An ICC profile in chunks of 4 bytes, one APP2 segment each.
std::string jpeg_icc_chunks(std::size_t bytes) {
  static const std::string body = std::string("ICC_PROFILE\0\x01\xFF", 14) + "abcd";
  return jpeg_frame_first(bytes, "\xFF\xE2" + be16(2 + body.size()) + body);
}

// An AVIF file whose boxes hold each other, 8 bytes apart.
std::string avif_nested_boxes(std::size_t bytes) {
  std::string out = be32(20) + "ftypavif" + be32(0) + "avif";
  const std::size_t levels = std::max<std::size_t>(bytes / 8, 2) - 2;
  for (std::size_t level = 0; level < levels; ++level)
    out.append(be32((levels - level) * 8) + "meta");
  return out;
}

// --- pictures of many EXIF blocks ----------------------------------------------
// A picture is read for its first EXIF block alone, however many it holds:
// each of these costs its walk and one block, and the texts of a PNG
// inflate no more than their shared budget, however their streams end.

// A TIFF block of `entries` entries of one value each, none of them Make:
// tags 0x1000 on, Model first.
std::string tiff_without_make(std::size_t entries) {
  std::string tiff = "II*" + std::string(1, '\0') + le32(8) + le16(entries);
  tiff.append(le16(0x0110) + le16(2) + le32(4) + "abc" + std::string(1, '\0'));
  for (std::size_t i = 1; i < entries; ++i)
    tiff.append(le16(0x1000 + i) + le16(4) + le32(1) + le32(i));
  return tiff + le32(0);
}

// As many PNG chunks or WebP chunks of `type` holding `body` as fit in
// about `bytes`.
std::string png_of_chunks(std::size_t bytes, std::string_view type, std::string_view body) {
  const std::string chunk = png_chunk(type, body);
  std::string chunks;
  while (chunks.size() + chunk.size() + 100 < bytes) chunks.append(chunk);
  return png_with(chunks);
}

std::string webp_of_chunks(std::size_t bytes, std::string_view fourcc, std::string_view payload) {
  const std::string chunk = webp_chunk(fourcc, payload);
  std::string chunks;
  while (chunks.size() + chunk.size() + 100 < bytes) chunks.append(chunk);
  return webp_with(chunks);
}

std::string png_small_blocks(std::size_t bytes) {
  return png_of_chunks(bytes, "eXIf", tiff_without_make(1));
}
std::string webp_small_blocks(std::size_t bytes) {
  return webp_of_chunks(bytes, "EXIF", tiff_without_make(1));
}
std::string png_large_blocks(std::size_t bytes) {
  return png_of_chunks(bytes, "eXIf", tiff_without_make(256));
}
std::string webp_large_blocks(std::size_t bytes) {
  return webp_of_chunks(bytes, "EXIF", tiff_without_make(256));
}
std::string png_empty_chunks(std::size_t bytes) { return png_of_chunks(bytes, "eXIf", ""); }
std::string webp_empty_chunks(std::size_t bytes) { return webp_of_chunks(bytes, "EXIF", ""); }

// A zlib stream of 3 MiB of hexadecimal digits (a raw profile's budget)
// whose checksum is wrong: it fails at its very end, after all its output.
std::string failing_stream() {
  const std::string digits(3 * kMiB, '0');
  uLongf size = compressBound(digits.size());
  std::string out(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &size,
               reinterpret_cast<const Bytef*>(digits.data()), digits.size()) != Z_OK) {
    throw std::runtime_error("cannot compress");
  }
  out.resize(size);
  out.back() = static_cast<char>(out.back() ^ 1);
  return out;
}

std::string png_failing_ztxt(std::size_t bytes) {
  static const std::string stream = failing_stream();
  return png_of_chunks(bytes, "zTXt", std::string("Raw profile type exif\0\0", 23) + stream);
}
std::string png_failing_itxt(std::size_t bytes) {
  static const std::string stream = failing_stream();
  return png_of_chunks(bytes, "iTXt", std::string("Raw profile type exif\0\1\0\0\0", 26) + stream);
}

// --- pictures whose fields the summary reads in part ---------------------------
// However long the texts the summary's fields name, the block handed to
// exiv2 keeps of each only what the summary reads, and every stream of a
// PNG's texts costs its budget at least its length and a fixed amount.

// A TIFF block whose ten fields of the summary (make, model, dates,
// offsets, GPS references and coordinates) all name one text of about
// `bytes`, a date first, no NUL but its last byte.
std::string fields_on_one_text(std::size_t bytes) {
  constexpr std::size_t kText = 8 + (2 + 4 * 12 + 4) + 2 * (2 + 4 * 12 + 4);
  const std::size_t length = std::max<std::size_t>(bytes, kText + 64) - kText;
  auto entry = [&](std::size_t tag, std::size_t count, std::size_t value) {
    return le16(tag) + le16(2) + le32(count) + le32(value);
  };
  auto pointer = [&](std::size_t tag, std::size_t at) {
    return le16(tag) + le16(4) + le32(1) + le32(at);
  };
  constexpr std::size_t kExifAt = 8 + 2 + 4 * 12 + 4, kGpsAt = kExifAt + 2 + 4 * 12 + 4;
  std::string tiff = "II*" + std::string(1, '\0') + le32(8);
  tiff += le16(4) + entry(0x010F, length, kText) + entry(0x0110, length, kText) +
          pointer(0x8769, kExifAt) + pointer(0x8825, kGpsAt) + le32(0);
  tiff += le16(4) + entry(0x9003, length, kText) + entry(0x9004, length, kText) +
          entry(0x9011, length, kText) + entry(0x9012, length, kText) + le32(0);
  tiff += le16(4) + entry(0x0001, length, kText) + entry(0x0002, length, kText) +
          entry(0x0003, length, kText) + entry(0x0004, length, kText) + le32(0);
  std::string text = "2021:06:01 12:00:00";
  for (std::size_t i = 0; text.size() + 1 < length; ++i) text.push_back("Fieldbook 7 "[i % 12]);
  text.push_back('\0');
  return tiff + text;
}

// `chunk` and a chunk of filler after it, about `bytes` in all.
std::string png_filled(std::string_view chunk, std::size_t bytes) {
  const std::size_t filler = std::max(bytes, chunk.size() + 200) - chunk.size() - 200;
  return png_with(std::string(chunk) + png_chunk("zzZz", std::string(filler, 'f')));
}

// The block in an eXIf chunk, as long as the 1 MiB a block may hold.
std::string png_fields_on_one_text(std::size_t bytes) {
  return png_filled(png_chunk("eXIf", fields_on_one_text(std::min(bytes, kMiB - 100))), bytes);
}

// The same block in a compressed raw profile.
std::string png_profile_fields_on_one_text(std::size_t bytes) {
  const std::string block =
      "Exif" + std::string(2, '\0') + fields_on_one_text(std::min(bytes, kMiB) - 6);
  std::string text = "\nexif\n" + std::to_string(block.size()) + "\n";
  for (std::size_t i = 0; i < block.size(); ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto b = static_cast<unsigned char>(block[i]);
    text += {kHex[b >> 4], kHex[b & 15]};
    if (i % 36 == 35) text.push_back('\n');
  }
  uLongf size = compressBound(text.size());
  std::string stream(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(stream.data()), &size,
               reinterpret_cast<const Bytef*>(text.data()), text.size()) != Z_OK) {
    throw std::runtime_error("cannot compress");
  }
  stream.resize(size);
  return png_filled(png_chunk("zTXt", std::string("Raw profile type exif\0\0", 23) + stream),
                    bytes);
}

// Raw profiles of a compressed stream of no bytes at all, or of a stream
// that gives no bytes: a 36-byte chunk, or 44 bytes, each.
std::string png_empty_ztxt(std::size_t bytes) {
  return png_of_chunks(bytes, "zTXt", std::string("Raw profile type exif\0\0", 23));
}
std::string png_empty_itxt(std::size_t bytes) {
  return png_of_chunks(bytes, "iTXt", std::string("Raw profile type exif\0\1\0\0\0", 26));
}
std::string png_tiny_ztxt(std::size_t bytes) {
  static const std::string kEmptyStream("\x78\x9C\x03\x00\x00\x00\x00\x01", 8);
  return png_of_chunks(bytes, "zTXt", std::string("Raw profile type exif\0\0", 23) + kEmptyStream);
}

// A TIFF file whose first directory points at up to 256 Exif directories,
// each of 256 interoperability pointers of nine offsets (the most the
// library follows), as many directories as fit: the most starts the prune
// keeps account of.
std::string tiff_of_pointers(std::size_t bytes) {
  constexpr std::size_t kDirectory = 2 + 12 * 256 + 4;
  const std::size_t exif_directories = std::clamp<std::size_t>(bytes / kDirectory, 2, 257) - 1;
  const std::size_t list = 8 + kDirectory * (1 + exif_directories);
  std::string tiff = "II*" + std::string(1, '\0') + le32(8);
  auto directory = [&](std::uint16_t tag, std::uint32_t count, auto value_of) {
    tiff.append(le16(256));
    for (std::size_t i = 0; i < 256; ++i) {
      tiff.append(le16(tag) + le16(4) + le32(count) + le32(value_of(i)));
    }
    tiff.append(le32(0));
  };
  directory(0x8769, 1, [&](std::size_t i) { return 8 + kDirectory * (1 + i % exif_directories); });
  for (std::size_t d = 0; d < exif_directories; ++d) {
    directory(0xA005, 9, [&](std::size_t) { return list; });
  }
  for (std::size_t i = 0; i < 9; ++i) tiff.append(le32(list + 40 + 2 * i));
  tiff.append(std::max(bytes, tiff.size()) - tiff.size(), '\0');
  return tiff;
}

// --- node archive sidecars ---------------------------------------------------

// A sidecar of nodes under one root, about `bytes` of node lines before
// compression; each node named `name` and placed under the one before it
// when `chain`.
std::string sidecar(std::size_t bytes, std::string_view name, bool chain) {
  std::vector<node_archive::ArchivedNode> nodes(1);
  nodes[0].id = "root";
  nodes[0].name = "Root";
  nodes[0].position = "a0";
  const std::size_t line = 150 + name.size();
  for (std::size_t i = 1; i * line < bytes || i < 2; ++i) {
    node_archive::ArchivedNode& node = nodes.emplace_back();
    node.id = "n" + std::to_string(i);
    node.kind = NodeKind::page;
    node.parent_id = chain && i > 1 ? "n" + std::to_string(i - 1) : "root";
    node.name = name;
    node.position = "a0";
    node.created_at = node.updated_at = 1700000000;
  }
  auto written = node_archive::write_sidecar(nodes, "root");
  if (!written) throw std::runtime_error("cannot write a sidecar");
  return std::move(*written);
}

constexpr std::string_view kFormatManifest =
    R"({"format":"quillmark","format_version":"0.18.0","notebook_id":"@",)"
    R"("created_at":1718000000,"created_by":"quillmark-svc-file/0.9.3"})";
constexpr std::string_view kLongVersion =
    R"({"format":"quillmark","format_version":"0.18.0-@","notebook_id":"n",)"
    R"("created_at":1718000000,"created_by":"quillmark-svc-file/0.9.3"})";
constexpr std::string_view kAppSettings =
    R"({"schema_version":1,"payload":{"theme":"@","recent_bundle_paths":[],)"
    R"("external_reference_downloads":false}})";
constexpr std::string_view kCatalogEntry =
    R"({"notebook_id":"nb#","path":"/home/u/T.quillmark","title":"T","last_seen":1,)"
    R"("truncated":false,"pages":[{"id":"p","name":"P","canvases":[["c","sketch"]]}]})";

std::string catalog(std::string_view entries) {
  return put(R"({"schema_version":1,"payload":{"entries":[@]}})", entries);
}

// clang-format off
constexpr LinearCase kCases[] = {
  {"manifest", "escapes in the id", bundle::kMaxManifestBytes, [](std::size_t n) { return fill(kFormatManifest, kMixedEscapes, n); }, read_manifest},
  {"manifest", "long version", bundle::kMaxManifestBytes, [](std::size_t n) { return fill(kLongVersion, "a.", n); }, read_manifest},
  {"manifest", "white space lines", bundle::kMaxManifestBytes, [](std::size_t n) { return fill("{@\"format\":\"quillmark\"}", "\n  ", n); }, read_manifest},
  {"settings_file", "escapes in a theme", kFileCap, [](std::size_t n) { return fill(kAppSettings, kMixedEscapes, n); }, read_settings},
  {"settings_file", "many recent paths", kFileCap, [](std::size_t n) { return fill(R"({"schema_version":1,"payload":{"recent_bundle_paths":[@]}})", R"("/home/u/n#.quillmark")", n, ","); }, read_settings},
  {"settings_file", "long backup history", kFileCap, [](std::size_t n) { return fill(R"({"schema_version":1,"payload":{"backup_history":[@]}})", R"({"notebook_id":"n#","destination_id":"d","last_success_at":1700000000.0})", n, ","); }, read_settings},
  {"settings_file", "repeated keys", kFileCap, [](std::size_t n) { return fill(R"({"schema_version":1,"payload":{@}})", R"("theme":"a")", n, ","); }, read_settings},
  {"settings_file", "unknown members", kFileCap, [](std::size_t n) { return fill(R"({"schema_version":1,"payload":{@,"h1_default_enabled":false,"page_layout_mode":"fixed_width"}})", R"("x#":[null])", n, ","); }, read_settings},
  {"notebook_catalog", "many entries", kFileCap, [](std::size_t n) { return fill(catalog("@"), kCatalogEntry, n, ","); }, read_catalog},
  {"notebook_catalog", "many canvases", kFileCap, [](std::size_t n) { return catalog(fill(R"({"notebook_id":"n","path":"/p","title":"T","last_seen":1,"pages":[{"id":"p","name":"P","canvases":[@]}]})", R"(["c#","sketch"],{"id":"d#","kind":"picture"})", n, ",")); }, read_catalog},
  {"notebook_catalog", "escapes in a title", kFileCap, [](std::size_t n) { return catalog(fill(R"({"notebook_id":"n","path":"/p","title":"@","last_seen":1,"pages":[]})", kUnicodeEscapes, n)); }, read_catalog},
  {"image_header", "many JPEG segments", blob_store::kImageHeaderWindow, jpeg_segments, read_image_header},
  {"image_header", "JPEG fill bytes", blob_store::kImageHeaderWindow, [](std::size_t n) { return jpeg(std::string(n, '\xFF')); }, read_image_header},
  {"image_header", "many HEIF brands", blob_store::kImageHeaderWindow, heif_brands, read_image_header},
  {"image_header", "many HEIF boxes", blob_store::kImageHeaderWindow, heif_boxes, read_image_header},
  {"exif_summary", "many JPEG segments", blob_store::kMaxImportBytes, jpeg_segments, read_exif},
  {"exif_summary", "long camera text", 64 * kKiB, jpeg_exif_text, read_exif},
  {"exif_summary", "PNG XMP of many attributes", blob_store::kMaxImportBytes, png_xmp_attributes, read_exif},
  {"exif_summary", "WebP XMP of many elements", blob_store::kMaxImportBytes, webp_xmp_elements, read_exif},
  {"exif_summary", "XMP inside a WebP EXIF block", blob_store::kMaxImportBytes, webp_exif_xmp, read_exif},
  {"exif_summary", "one value named by every entry", blob_store::kMaxImportBytes, webp_exif_shared_value, read_exif},
  {"exif_summary", "Photoshop segments after the frame", blob_store::kMaxImportBytes, jpeg_photoshop_segments, read_exif},
  {"exif_summary", "ICC chunks after the frame", blob_store::kMaxImportBytes, jpeg_icc_chunks, read_exif},
  {"exif_summary", "AVIF of nested boxes", blob_store::kMaxImportBytes, avif_nested_boxes, read_exif},
  {"exif_summary", "PNG of many blocks without Make", blob_store::kMaxImportBytes, png_small_blocks, read_exif},
  {"exif_summary", "WebP of many blocks without Make", blob_store::kMaxImportBytes, webp_small_blocks, read_exif},
  {"exif_summary", "PNG of many blocks of 256 entries", blob_store::kMaxImportBytes, png_large_blocks, read_exif},
  {"exif_summary", "WebP of many blocks of 256 entries", blob_store::kMaxImportBytes, webp_large_blocks, read_exif},
  {"exif_summary", "PNG of many empty eXIf chunks", blob_store::kMaxImportBytes, png_empty_chunks, read_exif},
  {"exif_summary", "WebP of many empty EXIF chunks", blob_store::kMaxImportBytes, webp_empty_chunks, read_exif},
  {"exif_summary", "PNG of failing zTXt streams", blob_store::kMaxImportBytes, png_failing_ztxt, read_exif},
  {"exif_summary", "PNG of failing iTXt streams", blob_store::kMaxImportBytes, png_failing_itxt, read_exif},
  {"exif_summary", "TIFF of pointers to many directories", blob_store::kMaxImportBytes, tiff_of_pointers, read_exif},
  {"exif_summary", "PNG of ten fields on one text", blob_store::kMaxImportBytes, png_fields_on_one_text, read_exif},
  {"exif_summary", "TIFF of ten fields on one text", blob_store::kMaxImportBytes, fields_on_one_text, read_exif},
  {"exif_summary", "PNG profile of ten fields on one text", blob_store::kMaxImportBytes, png_profile_fields_on_one_text, read_exif},
  {"exif_summary", "PNG of many empty zTXt streams", blob_store::kMaxImportBytes, png_empty_ztxt, read_exif},
  {"exif_summary", "PNG of many empty iTXt streams", blob_store::kMaxImportBytes, png_empty_itxt, read_exif},
  {"exif_summary", "PNG of many tiny zTXt streams", blob_store::kMaxImportBytes, png_tiny_ztxt, read_exif},
  {"node_archive", "many nodes (gzipped)", kFileCap, [](std::size_t n) { return sidecar(n, "name", false); }, read_node_archive},
  {"node_archive", "escaped names (gzipped)", kFileCap, [](std::size_t n) { return sidecar(n, std::string(4000, '\n'), false); }, read_node_archive},
  {"node_archive", "deep chain (gzipped)", kFileCap, [](std::size_t n) { return sidecar(n, "name", true); }, read_node_archive},
  {"form_answers_file", "many lines", form_answers::kMaxBytes, [](std::size_t n) { return fill("@", "question,answer \xC3\xA9\r\n", n); }, read_form_answers},
  {"form_answers_file", "one line", form_answers::kMaxBytes, [](std::size_t n) { return fill("@", kLetters, n); }, read_form_answers},
  {"lifecycle", "long note", kTextCap, [](std::size_t n) { return fill("@", "note ", n); }, read_lifecycle},
  {"lifecycle", "white space", kTextCap, [](std::size_t n) { return fill("@x", "\xE3\x80\x80", n); }, read_lifecycle},
  {"user_paths", "many components", kTextCap, [](std::size_t n) { return fill("@\nname", "/a", n); }, read_user_paths},
  {"user_paths", "dot segments", kTextCap, [](std::size_t n) { return fill("/tmp@\nname", "/./..", n); }, read_user_paths},
  {"user_paths", "long name", kTextCap, [](std::size_t n) { return fill("/tmp\n@", "\xC3\xA9", n); }, read_user_paths},
  {"path_text", "many components", kTextCap, [](std::size_t n) { return fill("@/x.csv", "/a", n); }, read_path_text},
  {"path_text", "escapes in a file URI", kTextCap, [](std::size_t n) { return fill("file:///tmp/@", "%FE", n); }, read_path_text},
  {"link_check", "many path components", kCallCap, [](std::size_t n) { return fill("https://example.org/@", "a/", n); }, read_link},
  {"link_check", "percent escapes", kCallCap, [](std::size_t n) { return fill("https://example.org/@", "%41", n); }, read_link},
  {"link_check", "many host labels", kCallCap, [](std::size_t n) { return fill("https://@org/", "a.", n); }, read_link},
  {"link_check", "escapes in a host", kCallCap, [](std::size_t n) { return fill("http://@.example/", "%D0%B2", n); }, read_link},
  {"link_check", "international labels", kCallCap, [](std::size_t n) { return fill("https://@example.org/", "\xC3\xA9t\xC3\xA9.", n); }, read_link},
  {"link_check", "one long Punycode label", kCallCap, [](std::size_t n) { return fill("https://xn--@.example/", "a", n); }, read_link},
  {"link_check", "right-to-left labels", kCallCap, [](std::size_t n) { return fill("https://@example.org/", "\xD7\x90\xD7\x91.", n); }, read_link},
  {"link_check", "many mail fields", kCallCap, [](std::size_t n) { return "mailto:a" + std::string(1, '@') + fill("b.org?@", "attach=%2Fx&", n); }, read_link},
  {"link_check", "long file path", kCallCap, [](std::size_t n) { return fill("file:///tmp/@x.exe", "a/", n); }, read_link},
  {"link_check", "leading white space", kCallCap, [](std::size_t n) { return fill("@https://a.org", "\xE3\x80\x80", n); }, read_link},
};
// clang-format on

// The capture holds a picture's blob whole (blob_store::read_blob: one
// block of its size) while it reads it, and a few MiB more whatever the
// picture holds: the one EXIF block of at most 1 MiB, a PNG's raw profile
// text inflated within its budget of 3 MiB, the block decoded from it, a
// TIFF file's directory starts, and exiv2 over the pruned block of a few
// KiB. So a 1 MiB picture costs under 16 MiB, and one at the 50 MiB import
// cap under 64 MiB, its blob's read included.
constexpr MemoryMark kMarks[] = {
    {"exif_summary", 1.0, 12 * kMiB, true},
};

}  // namespace linear_cases_notebook_detail

std::span<const LinearCase> notebook_cases() { return linear_cases_notebook_detail::kCases; }

std::span<const MemoryMark> notebook_marks() { return linear_cases_notebook_detail::kMarks; }

}  // namespace qm::bench::linear
