// The floor of a call through the program's pipes: answers every line read
// on standard input with the same line on standard output, at once. A call
// that does nothing through `quillmark --headless` is measured against one
// round trip of the same line through this.
#include <unistd.h>

#include <cstring>
#include <string>

int main() {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return 0;
    pending.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = pending.rfind('\n');
    if (end == std::string::npos) continue;
    // Every whole line read so far goes back in one write.
    const std::size_t whole = end + 1;
    for (std::size_t done = 0; done < whole;) {
      const ssize_t w = ::write(STDOUT_FILENO, pending.data() + done, whole - done);
      if (w <= 0) return 1;
      done += static_cast<std::size_t>(w);
    }
    pending.erase(0, whole);
  }
}
