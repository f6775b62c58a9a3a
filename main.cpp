#include <cstdio>

int main() {
  std::fputs("treacle: not built yet\n", stderr);
  return 2;
}
