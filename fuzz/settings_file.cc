// The settings files: the bytes of `app-settings.json` and of a notebook's
// `.settings/settings.json` read as their loads read them (the versioned
// envelope, then the record). A record read is written in the file's layout
// and reads back the same.
#include "fuzz/fuzz_support.h"
#include "svc-file/app_settings.h"
#include "svc-file/bundle_settings.h"

namespace qm::fuzz::settings_file_fuzz {

template <class Settings>
void read_and_write_back(std::string_view text) {
  auto settings = Settings::read_text(text);
  if (!settings) return;
  auto again = Settings::read_text(Settings::file_text(*settings));
  qm::fuzz::expect(again.has_value() && *again == *settings,
                   "a settings record written reads back the same");
}

}  // namespace qm::fuzz::settings_file_fuzz

int qm::fuzz::settings_file_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qm::fuzz::as_text(data, size);
  read_and_write_back<qm::AppSettings>(text);
  read_and_write_back<qm::BundleSettings>(text);
  return 0;
}
