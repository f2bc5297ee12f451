#include "desktop/config.h"

#include <pthread.h>

#include <exception>
#include <optional>

#include "desktop/fatal.h"
#include "platform/app_version.h"
#include "platform/io_error.h"

namespace qm::desktop {

AppConfig build_config(bool dev_mode) {
  AppConfig config;
  config.product_name = "Quillmark";
  config.version = std::string(kAppVersion);
  config.identifier = "com.kestrelia.quillmark";
  config.window = {"main", "Quillmark", 1024, 768, 900, 600};
  config.app_origin = "quillmark://app";
  config.start_path = "/index.html";
  config.dev_origin = "http://localhost:5173";
  config.dev_mode = dev_mode && kDevServerBuild;
  config.granted_shell_calls = {"__shell.close_window", "__shell.open_dialog",
                                "__shell.save_dialog"};
  return config;
}

namespace config_detail {

struct ConfigThread {
  const std::function<AppConfig()>* build = nullptr;
  std::optional<AppConfig> config;
  std::string error;
};

void* build_on_thread(void* arg) {
  auto* job = static_cast<ConfigThread*>(arg);
  // Nothing may escape the thread: a failure is handed back to be fatal.
  try {
    job->config = (*job->build)();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace config_detail

AppConfig build_config_on_config_thread(bool dev_mode) {
  return build_config_on_thread([dev_mode] { return build_config(dev_mode); });
}

AppConfig build_config_on_thread(const std::function<AppConfig()>& build, std::size_t stack_bytes) {
  using namespace config_detail;
  ConfigThread job;
  job.build = &build;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, &build_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fatal("unable to create thread with 8MiB stack: " + IoError::from_errno(rc).display());
  }
  pthread_join(thread, nullptr);
  if (!job.config) {
    fatal("the generated configuration failed during its creation: " + job.error);
  }
  return std::move(*job.config);
}

}  // namespace qm::desktop
