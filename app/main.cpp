// Entry point of the brindle executable.
#include <cstring>
#include <iostream>

#include "app/ShowCommand.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--show") == 0) return ShowTorrent(argv[2], std::cout, std::cerr);
  std::cerr << "usage: brindle --show FILE.torrent\n";
  return 2;
}
