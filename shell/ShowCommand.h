#pragma once
// "brindle --show FILE.torrent": prints the metainfo as the program parsed it.
#include <iosfwd>
#include <string>

// Prints one field per line to out and returns 0; for a file that is not a valid torrent, prints
// one line naming the file and the fault to err and returns 1.
int ShowTorrent(const std::string& path, std::ostream& out, std::ostream& err);
