#include <cstdio>

int main() {
  std::puts("tablebot: not wired yet");
  return 0;
}
