// Entry point of the brindle executable.
#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr, "usage: brindle --show FILE.torrent\n");
  return 2;
}
