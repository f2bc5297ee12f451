// Node archive sidecars: the bytes of a file of unknown origin, verified as a
// retrieve verifies it. An input starting with 't' is a bare tar stream,
// gzipped here first, so that mutations reach the tar and JSON readers
// instead of ending at the gzip checksum. A sidecar that verifies is written
// again from its records and verifies to the same records, sorted by id.
#include "svc-file/node_archive.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "svc-file/node_archive_tar.h"

int qm::fuzz::node_archive_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm::node_archive;
  std::string_view input = qm::fuzz::as_text(data, size);
  std::string gzipped;
  if (input.starts_with('t')) {
    GzipStream gzip;
    qm::fuzz::expect(gzip.write(input.substr(1)).has_value(), "gzip takes any bytes");
    auto bytes = gzip.finish();
    qm::fuzz::expect(bytes.has_value(), "gzip finishes");
    gzipped = std::move(*bytes);
    input = gzipped;
  }
  MemorySource source(input);
  auto nodes = verify_sidecar(source);
  if (!nodes) return 0;

  auto again = write_sidecar(*nodes, "root");
  qm::fuzz::expect(again.has_value(), "verified records can be written");
  MemorySource written(*again);
  auto back = verify_sidecar(written);
  // The writer sorts by id, equal ids keeping their order.
  std::vector<std::size_t> order(nodes->size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    return std::tie((*nodes)[a].id, a) < std::tie((*nodes)[b].id, b);
  });
  std::vector<ArchivedNode> sorted;
  for (const std::size_t i : order) sorted.push_back((*nodes)[i]);
  qm::fuzz::expect(back.has_value() && *back == sorted,
                   "a sidecar written from verified records verifies to them, sorted by id");
  return 0;
}
