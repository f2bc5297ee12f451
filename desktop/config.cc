#include "desktop/config.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

#include "desktop/fatal.h"

namespace qm::lib {

AppConfig build_config(bool dev_mode) {
  AppConfig config;
  config.product_name = "Quillmark";
  config.version = "0.9.3";
  config.identifier = "com.kestrelia.quillmark";
  config.window = {"main", "Quillmark", 1024, 768, 900, 600};
  config.app_origin = "quillmark://app";
  config.start_path = "/index.html";
  config.dev_origin = "http://localhost:5173";
  config.dev_mode = dev_mode;
  config.granted_shell_calls = {"__shell.close_window", "__shell.open_dialog",
                                "__shell.save_dialog"};
  return config;
}

namespace {

struct ConfigThread {
  bool dev_mode = false;
  std::optional<AppConfig> config;
  std::string error;
};

void* build_on_thread(void* arg) {
  auto* job = static_cast<ConfigThread*>(arg);
  try {
    job->config = build_config(job->dev_mode);
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

AppConfig build_config_on_config_thread(bool dev_mode) {
  ConfigThread job;
  job.dev_mode = dev_mode;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kConfigThreadStackBytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, &build_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  }
  pthread_join(thread, nullptr);
  if (!job.config) {
    fatal("the generated configuration failed during its creation: " + job.error);
  }
  return std::move(*job.config);
}

}  // namespace qm::lib
