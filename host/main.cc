// quillmark-host: keeps another computer's Quillmark backups (host_program.h).
#include <iostream>
#include <string>
#include <vector>

#include "host/host_program.h"

int main(int argc, char** argv) {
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
