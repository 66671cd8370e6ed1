/*
 * Turns the argument array into the fields of CCommandLine in one pass from left to right. Options
 * that take a value consume the argument after them, and everything that is not an option becomes
 * a torrent entry. A --files list is held back until the next such entry claims it. The checks
 * that need the whole line, a list nobody claimed and the file count of --show, run after the
 * loop. The first error ends the parse, and fields filled before it keep their values.
 */
#include "shell/CommandLine.h"

#include <string_view>
#include <utility>

namespace {

// The desktop hands files over as "file://" URLs: they become paths, percent escapes decoded.
// Anything else (paths, magnet links) stays as it is.
std::string FromFileUrl(std::string_view arg) {
  constexpr std::string_view kPrefix = "file://";
  if (arg.substr(0, kPrefix.size()) != kPrefix) return std::string(arg);
  std::string_view rest = arg.substr(kPrefix.size());
  if (rest.empty() || rest[0] != '/') {  // "file://host/path": only the local host's are ours
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || rest.substr(0, slash) != "localhost") return std::string(arg);
    rest = rest.substr(slash);
  }
  auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    // Both digits must exist and be hex, otherwise the "%" is copied as it stands, as in "%zz" or
    // a final "%4". "%2D" gives 2 * 16 + 13 = 45, a "-". Decoded characters are not looked at
    // again, so "%2541" ends as "%41".
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
      path += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

} // namespace

bool CCommandLine::Parse(int argc, const char* const* argv) {
  bool optionsEnded = false;
  std::string pendingFiles;  // --files waits for the torrent it belongs to
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Captures i by reference: taking the value also moves the loop past it. The next argument is
    // taken whatever it looks like, so "--root --show" makes "--show" the folder.
    auto value = [&](const char* option, std::string& out) {
      if (i + 1 >= argc) {
        error = std::string(option) + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    // An empty argument and a lone "-" count as torrents, and after "--" so does everything else,
    // which lets a file name begin with a dash.
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      torrents.push_back(FromFileUrl(arg));
      // Keeps fileLists in step with torrents by index. --show adds to torrents alone, so
      // fileLists can be the shorter one and readers must check the index first.
      fileLists.resize(torrents.size());
      // The exchange empties pendingFiles, so a list applies to one torrent and the next one gets
      // every file again.
      fileLists.back() = std::exchange(pendingFiles, std::string());
    } else if (arg == "--files") {
      if (!value("--files", pendingFiles)) return false;
      // An empty list is refused because an empty entry in fileLists means every file.
      if (pendingFiles.empty()) {
        error = "--files needs a list of file numbers, e.g. 0,2-4";
        return false;
      }
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      // Help wins over the other modes wherever it stands on the line. Between --headless and
      // --show the later one decides.
      mode = Mode::Help;
    } else if (arg == "--headless") {
      if (mode != Mode::Help) mode = Mode::Headless;
    } else if (arg == "--show") {
      std::string file;
      if (!value("--show", file)) return false;
      // Stored as given: unlike plain arguments, the values of --show and --seed do not pass
      // through FromFileUrl.
      torrents.push_back(file);
      if (mode != Mode::Help) mode = Mode::Show;
    } else if (arg == "--root") {
      if (!value("--root", root)) return false;
      if (root.empty()) {
        error = "--root needs a folder";
        return false;
      }
    } else if (arg == "--exit-when-done") {
      exitWhenDone = true;
    } else if (arg == "--seed") {
      std::string file;
      if (!value("--seed", file)) return false;
      seeds.push_back(file);
    } else if (arg == "--set") {
      std::string assignment;
      if (!value("--set", assignment)) return false;
      // Splits at the first "=", so "A=b=c" gives key "A" and value "b=c". An empty value is
      // accepted, an empty key is not.
      size_t eq = assignment.find('=');
      if (eq == std::string::npos || eq == 0) {
        error = "--set needs KEY=VALUE, got \"" + assignment + "\"";
        return false;
      }
      settings.emplace_back(assignment.substr(0, eq), assignment.substr(eq + 1));
    } else {
      error = "unknown option " + std::string(arg);
      return false;
    }
  }
  // Still set when no plain torrent argument followed the list. The file of --show does not claim
  // it, so "--files 0 --show x" ends here too.
  if (!pendingFiles.empty()) {
    error = "--files must come before the torrent whose files it chooses";
    return false;
  }
  // Plain arguments share the vector with --show's file, so "--show a b" counts two and is
  // refused.
  if (mode == Mode::Show && torrents.size() != 1) {
    error = "--show takes exactly one torrent file";
    return false;
  }
  return true;
}

// The literals join into one static string that the caller must not free. Its option list is kept
// by hand beside the branches of Parse, so a change to one needs the other.
const char* CCommandLine::Usage() {
  return "Usage:\n"
         "  brindle [--root DIR] [FILE.torrent | MAGNET-LINK ...]\n"
         "  brindle --headless [--root DIR] [--set KEY=VALUE ...] [--exit-when-done]\n"
         "          [--seed FILE.torrent] [[--files LIST] FILE.torrent | MAGNET-LINK ...]\n"
         "  brindle --show FILE.torrent\n"
         "\n"
         "Options:\n"
         "  --root DIR          the folder that holds settings (Registry.reg), the log, Data,\n"
         "                      Temp, Downloads and Torrents; default: $BRINDLE_ROOT, else\n"
         "                      $XDG_DATA_HOME/brindle (~/.local/share/brindle)\n"
         "  --headless          run without windows: log and one progress line a second on\n"
         "                      stderr; SIGINT or SIGTERM stops cleanly\n"
         "  --set KEY=VALUE     change a setting and keep it (as the options sheet would),\n"
         "                      e.g. --set Torrent.InPort=7001 --set COption.1=127.0.0.2;\n"
         "                      repeatable\n"
         "  --exit-when-done    (headless) stop once every download has completed; ends at\n"
         "                      once with status 1 when none of the arguments could be added\n"
         "  --seed FILE.torrent (headless) check the data the torrent describes and serve it;\n"
         "                      its files are looked for in the download folder, then\n"
         "                      beside the .torrent file; repeatable. When a check fails\n"
         "                      the program says why and exits with status 1\n"
         "  --files LIST        (headless) download only these files of the next torrent,\n"
         "                      numbered as --show numbers them: numbers and ranges, e.g. 0,2-4\n"
         "  --show FILE.torrent print the torrent's metainfo as Brindle reads it\n"
         "  --help              this text\n"
         "\n"
         "Remote control (headless and window alike): --set Remote.Enable=1 starts a web\n"
         "interface and a Transmission-compatible RPC (transmission-remote and other remotes)\n"
         "at http://127.0.0.1:9091/ (RPC path /transmission/rpc); headless prints the address.\n"
         "  Remote.Address, Remote.Port   where it listens (127.0.0.1, 9091)\n"
         "  Remote.Whitelist              client addresses let in; * and ? match\n"
         "                                (127.0.0.1,::1)\n"
         "  Remote.Username, Remote.Password\n"
         "                                a login; the password is stored only as a\n"
         "                                salted hash. Without one, Brindle makes one and\n"
         "                                shows it once (Remote.RequireLogin=0: no login)\n"
         "  Remote.FreeLogins             wrong passwords per address answered at once (5)\n"
         "  Remote.LocalFiles             1: remotes may add a .torrent by its path here\n"
         "\n"
         "FILE.torrent arguments are opened for leeching, and so are magnet links\n"
         "(\"magnet:?xt=urn:btih:...\", quoted for the shell). When a copy of Brindle already runs\n"
         "with the same root, they are handed to it and this copy exits.\n";
}
