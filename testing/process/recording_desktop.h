// What the desktop is handed to open, for the window's link tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/process/headless.h"
#include "testing/test_support.h"

namespace qm::testing {

// A desktop of its own under `root`: XDG folders that know one application,
// the recorder, which writes each argument it is started with to a new file
// and then moves it into `records`, so a file there is always complete.
struct RecordingDesktop {
  static constexpr char kHandler[] = "qm-link-recorder.desktop";

  explicit RecordingDesktop(const std::filesystem::path& root)
      : data_home(root / "data"), config_home(root / "config"), records(root / "records") {
    std::filesystem::create_directories(data_home / "applications");
    std::filesystem::create_directories(config_home);
    std::filesystem::create_directories(root / "data-dirs");
    std::filesystem::create_directories(root / "config-dirs");
    std::filesystem::create_directories(records);
    std::filesystem::create_directories(root / "writing");
    const std::filesystem::path recorder = root / "record-link";
    // The recorder finds both folders beside itself.
    const std::string script =
        "#!/bin/sh\n"
        "here=$(dirname \"$0\")\n"
        "f=$(mktemp \"$here/writing/link.XXXXXX\")\n"
        "printf '%s' \"$1\" > \"$f\"\n"
        "mv \"$f\" \"$here/records/\"\n";
    write_text(recorder, script);
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);

    const std::string types[] = {"x-scheme-handler/https", "x-scheme-handler/mailto",
                                 "x-scheme-handler/smb", "inode/directory"};
    std::string entry =
        "[Desktop Entry]\nType=Application\nName=Link recorder\n"
        "NoDisplay=true\nExec=" +
        recorder.string() + " %u\nMimeType=";
    std::string defaults = "[Default Applications]\n";
    for (const std::string& type : types) {
      entry += type + ";";
      defaults += type + "=" + kHandler + "\n";
    }
    write_text(data_home / "applications" / kHandler, entry + "\n");
    write_text(config_home / "mimeapps.list", defaults);
    env = {{"XDG_DATA_HOME", data_home.string()},
           {"XDG_CONFIG_HOME", config_home.string()},
           // No system folder: no other application can take a link.
           {"XDG_DATA_DIRS", (root / "data-dirs").string()},
           {"XDG_CONFIG_DIRS", (root / "config-dirs").string()}};
  }

  // The arguments recorded, sorted, once `count` have arrived (the handlers
  // run on their own; the wait is bounded only to turn a hang into a
  // failure).
  std::vector<std::string> recorded(std::size_t count) const {
    for (int i = 0; i < 600 && names_in(records).size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<std::string> out;
    for (const auto& name : names_in(records)) {
      out.push_back(read_text(records / name));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path data_home;
  std::filesystem::path config_home;
  std::filesystem::path records;
  std::map<std::string, std::string> env;
};

// The link decisions the program audited under `data_home`, as "op fields",
// in order: the trail's lines of the stream "quillmark.link_interaction".
inline std::vector<std::string> link_audit_events(const std::filesystem::path& data_home) {
  std::vector<std::string> events;
  std::istringstream trail(audit_trail(data_home));
  for (std::string line; std::getline(trail, line);) {
    if (line.find("stream=\"quillmark.link_interaction\"") != std::string::npos) {
      events.push_back(audit_event(line));
    }
  }
  return events;
}

}  // namespace qm::testing
