// Carries the log records of GLib, GTK and WebKit (INFO and above) into the
// program's event logger: the record's domain becomes the target and its
// text the `message` field. Until `activate` (once the setup hook has
// installed the logger), records go to GLib's own default writer.
#pragma once

#include <atomic>
#include <string>

#include "toolkit/log.h"

namespace qm::desktop {

class GlibLogBridge {
 public:
  // Installs the writer; once per process, before GTK starts. The bridge must
  // live until the process ends.
  void install();
  // From now on, records go to the event logger.
  void activate() { active_.store(true); }
  bool active() const { return active_.load(); }

  // How a GLib level maps to ours (debug records are below our threshold).
  static log::Level level_of(int glib_level_flags);
  // The target of a record: its domain, or "glib" when it has none.
  static std::string target_of(const char* domain);

 private:
  std::atomic<bool> active_{false};
};

}  // namespace qm::desktop
