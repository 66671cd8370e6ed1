/*
 * Makes the program the user's handler for torrent files and magnet links. Registration writes the
 * desktop entry first, then rewrites mimeapps.list in the same folder to point both types at it,
 * and finally runs the refresh tool over that folder. The folder is worked out from the
 * environment on each call.
 */
#include "shell/DesktopIntegration.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "platform/FileUtil.h"

extern char** environ;

namespace {

const char kDesktopFile[] = "brindle.desktop";
const char kMimeType[] = "application/x-bittorrent";
const char kMagnetScheme[] = "x-scheme-handler/magnet";

// Quotes a path for the Exec key of a desktop entry.
std::string QuoteExec(const std::string& path) {
  // A backslash goes before the four characters that stay special inside double quotes: /opt/a$b
  // becomes "/opt/a\$b", quotes included.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Sets `key=value` in the [Default Applications] group of a mimeapps.list text.
std::string SetDefaultApplication(const std::string& text, const std::string& key, const std::string& value) {
  // Copies the text line by line and changes only the wanted group. An existing entry for the key
  // is replaced where it stands, and repeats of it in the group are dropped.
  std::string out;
  bool inGroup = false, done = false, sawGroup = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line[0] == '[') {
      // The group ends without the key, so the entry goes in before the next header; any later and
      // it would belong to another group.
      if (inGroup && !done) {
        out += key + "=" + value + "\n";
        done = true;
      }
      inGroup = line == "[Default Applications]";
      sawGroup = sawGroup || inGroup;
    } else if (inGroup && line.compare(0, key.size() + 1, key + "=") == 0) {
      if (!done) out += key + "=" + value + "\n";
      done = true;
      continue;
    }
    out += line + "\n";
  }
  // Without a later header to trigger the insert, the wanted group is either the last one, and the
  // entry simply extends it, or absent, and its header is written first.
  if (!done) {
    if (!sawGroup) out += "[Default Applications]\n";
    out += key + "=" + value + "\n";
  }
  return out;
}

std::string DataHome() {
  // A variable that is set but empty counts as unset.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share";
}

} // namespace

std::string DesktopApplicationsFolder() { return DataHome() + "/applications"; }

bool RegisterDesktopHandler(const std::string& programPath) {
  const std::string folder = DesktopApplicationsFolder();
  if (!platform::CreateFolders(folder)) return false;
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Brindle\n"
      "GenericName=BitTorrent Client\n"
      "Comment=Download and share files over BitTorrent\n"
      // %U: .torrent files (as paths or file: URLs) and magnet links alike.
      "Exec=" + QuoteExec(programPath) + " %U\n"
      "Terminal=false\n"
      "Categories=Network;FileTransfer;P2P;\n"
      "MimeType=" + kMimeType + ";" + kMagnetScheme + ";\n";
  bool ok = platform::WriteFileAtomic(folder + "/" + kDesktopFile, entry, platform::FileAccess::Shared);

  const std::string listPath = DataHome() + "/applications/mimeapps.list";
  std::string list = platform::ReadWholeFile(listPath, 1 << 20).value_or("");
  // The outer call edits the inner call's result, so both defaults land in a single write.
  list = SetDefaultApplication(SetDefaultApplication(list, kMimeType, kDesktopFile), kMagnetScheme, kDesktopFile);
  // The write stands before "&& ok" so that it still runs when the desktop entry could not be
  // written.
  ok = platform::WriteFileAtomic(listPath, list, platform::FileAccess::Shared) && ok;

  RefreshDesktopDatabase();
  return ok;
}

void RefreshDesktopDatabase() {
  // A missing tool changes nothing: the desktop then reads the entries on its own.
  const char* tool = "/usr/bin/update-desktop-database";
  if (!platform::FileExists(tool)) return;
  std::string folderArg = DesktopApplicationsFolder();
  // posix_spawn wants writable, null-terminated arguments; folderArg is a local string that
  // outlives the call.
  char* argv[] = {const_cast<char*>(tool), const_cast<char*>("-q"), folderArg.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, tool, nullptr, nullptr, argv, environ) == 0) {
    int status;
    // Collects the child so that it does not linger as a zombie, and blocks until the tool ends.
    // Its exit status is not used.
    waitpid(pid, &status, 0);
  }
}
