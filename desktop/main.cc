// The process entry: reads the command line and hands over to the run
// routine.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "api-host/tag_sync_exif.h"
#include "desktop/command_table.h"
#include "desktop/config.h"
#include "desktop/run.h"
#include "platform/allocator.h"
#include "platform/memory_dumps.h"
#include "svc-file/sqlite.h"

namespace main_detail {

constexpr std::string_view kUsage =
    "usage: quillmark [--headless] [--dev]\n"
    "       quillmark --list-commands\n"
    "\n"
    "  --headless       run without a window: JSON calls on standard input,\n"
    "                   answers on standard output (see README.md)\n"
    "  --dev            load the page from the development server\n"
    "                   http://localhost:5173 (also QUILLMARK_DEV=1;\n"
    "                   debug builds only)\n"
    "  --list-commands  print the command table as Markdown and exit\n";

}  // namespace main_detail

int main(int argc, char** argv) {
  using namespace main_detail;
  (void)qm::forbid_memory_dumps();  // before any secret is read
  qm::tune_allocator();
  qm::sqlite::tune_process();
  qm::desktop::RunOptions options;
  const char* dev = std::getenv("QUILLMARK_DEV");
  options.dev = dev && std::string_view(dev) == "1";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--dev") {
      if (!qm::desktop::kDevServerBuild) {
        std::fputs(
            "quillmark: --dev needs a debug build; a release build always shows the "
            "embedded page\n",
            stderr);
        return 2;
      }
      options.dev = true;
    } else if (arg == "--list-commands") {
      std::fputs(qm::desktop::render_command_list().c_str(), stdout);
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    } else {
      std::fprintf(stderr, "quillmark: unknown argument '%s'\n", argv[i]);
      std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
      return 2;
    }
  }
  // Before any thread reads a picture: the EXIF reader's set-up is not
  // safe to run from several threads at once.
  qm::tag_sync::prepare_exif_reader();
  qm::desktop::run(options);
}
