#include "desktop/glib_log_bridge.h"

#include <glib.h>

#include <cstring>

namespace qm::desktop {
namespace glib_log_bridge_detail {

// The text of a field: GLib gives a length, or -1 for a NUL-terminated one.
std::string_view field_text(const GLogField& field) {
  const char* value = static_cast<const char*>(field.value);
  if (!value) return {};
  return field.length < 0 ? std::string_view(value)
                          : std::string_view(value, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  const auto* bridge = static_cast<const GlibLogBridge*>(data);
  if (!bridge->active()) return g_log_writer_default(level, fields, count, nullptr);
  const log::Level ours = GlibLogBridge::level_of(level);
  if (ours < log::Level::Info) return G_LOG_WRITER_HANDLED;
  std::string domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = field_text(fields[i]);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = field_text(fields[i]);
  }
  log::event(ours, GlibLogBridge::target_of(domain.c_str()), {{"message", log::Message{message}}});
  return G_LOG_WRITER_HANDLED;
}

}  // namespace glib_log_bridge_detail

void GlibLogBridge::install() {
  using namespace glib_log_bridge_detail;
  g_log_set_writer_func(&write, this, nullptr);
}

log::Level GlibLogBridge::level_of(int flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

std::string GlibLogBridge::target_of(const char* domain) {
  return domain && *domain ? domain : "glib";
}

}  // namespace qm::desktop
