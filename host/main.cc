// quillmark-host: keeps another computer's Quillmark backups (host_program.h).
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "host/host_program.h"
#include "platform/memory_dumps.h"

int main(int argc, char** argv) {
  (void)qm::forbid_memory_dumps();  // its memory holds the pairing secrets
  // The pairing code goes to the terminal from secure memory through no
  // buffer of the standard library's, which would keep a copy of it.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = qm::host_program::parse_options(args);
  if (!options) {
    std::cerr << "quillmark-host: " << options.error() << "\n"
              << "usage: quillmark-host --listen IP:PORT --storage DIR [--state DIR] "
                 "[--address IP:PORT] [--print-pairing [--pairing-ttl SECONDS]]\n";
    return 2;
  }
  return qm::host_program::run(*options, std::cout, std::cerr);
}
