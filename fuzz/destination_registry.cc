// The destination registry: "backup-destinations.json" read as every
// destination command reads it. A registry read is saved and read again: it
// serves the same rows (a version-2 file) and keeps every row of the file,
// served or not.
#include "backup/destination/destination_registry.h"

#include <fcntl.h>

#include <filesystem>

#include "fuzz/fuzz_support.h"
#include "platform/fs.h"
#include "records/json_text.h"

namespace qm::fuzz::destination_registry_fuzz {

struct Version {
  std::uint32_t schema_version = 0;
  static constexpr auto kRecord = qm::records::record<Version>(
      "Version", qm::records::field("schema_version", &Version::schema_version));
};

// One application data folder for the run.
const std::filesystem::path& app_data() {
  static const std::filesystem::path path = [] {
    std::filesystem::create_directories(qm::fuzz::scratch_folder() / "quillmark");
    return qm::fuzz::scratch_folder();
  }();
  return path;
}

}  // namespace qm::fuzz::destination_registry_fuzz

int qm::fuzz::destination_registry_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm::destination;
  const auto file = app_data() / "quillmark" / "backup-destinations.json";
  {
    qm::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || !qm::write_all(fd.get(), qm::fuzz::as_text(data, size))) std::abort();
  }
  auto registry = DestinationRegistry::read_file(file);
  if (!registry) return 0;
  qm::fuzz::expect(DestinationRegistry::save(app_data(), *registry).has_value(),
                   "a registry read can be saved");
  auto again = DestinationRegistry::load(app_data());
  qm::fuzz::expect(again.has_value(), "a registry saved reads back");
  qm::fuzz::expect(again->destinations().size() + again->skipped_rows() ==
                       registry->destinations().size() + registry->skipped_rows(),
                   "a save keeps every row");
  // A version-1 file's rows are read by other rules, so only a version-2
  // file must serve the same rows again.
  auto version = qm::records::read_text<Version>(qm::fuzz::as_text(data, size));
  if (version && version->schema_version == 2) {
    qm::fuzz::expect(again->destinations() == registry->destinations(),
                     "a version-2 registry saved serves the same rows");
  }
  return 0;
}
