#pragma once
// The brindle command line.
#include <string>
#include <utility>
#include <vector>

struct CCommandLine {
  enum class Mode { Window, Headless, Show, Help };

  Mode mode = Mode::Window;
  std::string root;                     // --root DIR, empty: BRINDLE_ROOT or the default
  bool exitWhenDone = false;            // --exit-when-done
  std::vector<std::string> seeds;       // --seed FILE.torrent
  std::vector<std::pair<std::string, std::string>> settings;  // --set KEY=VALUE, in order
  std::vector<std::string> torrents;    // FILE.torrent ... (or the one file of --show)
  // --files LIST before a torrent: the file numbers to download, per entry of torrents ("" all).
  std::vector<std::string> fileLists;
  std::string error;                    // why parsing failed

  // False with `error` set for an unknown option or a missing value.
  bool Parse(int argc, const char* const* argv);
  static const char* Usage();
};
