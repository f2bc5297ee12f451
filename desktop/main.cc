#include <cstdio>

int main() {
  std::fputs("quillmark: the window is not built yet; this is a placeholder.\n", stderr);
  return 0;
}
