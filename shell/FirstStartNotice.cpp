/*
 * Decides whether the welcome text is due, using a marker file whose mere existence means it was
 * shown; its content is not read.
 */
#include "shell/FirstStartNotice.h"

#include <cstdlib>

#include "platform/FileUtil.h"
#include "platform/PrivateFiles.h"

std::string CFirstStartNotice::MarkerPath() {
  std::string config;
  // Only an absolute path is accepted; a relative or empty value falls back to .config under HOME,
  // or under the current folder when HOME is unset or empty.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    config = std::string(home && *home ? home : ".") + "/.config";
  }
  return config + "/brindle/FirstStart.done";
}

std::string CFirstStartNotice::Text(bool desktopAssociation) {
  std::string text =
      "Welcome to Brindle.\n\n"
      "Open .torrent files with Ctrl+O, drop them on the window or paste them with Ctrl+V.";
  if (desktopAssociation) text += "\n\nYour file manager and browser now open .torrent files with Brindle.";
  return text;
}

std::string CFirstStartNotice::Take(bool desktopAssociation) {
  const std::string marker = MarkerPath();
  if (platform::FileExists(marker)) return {};
  // Shown once even when the marker cannot be written: the next start tries again.
  platform::CreatePrivateFolders(platform::FolderOf(marker));
  platform::WriteFileAtomic(marker, "shown\n");
  return Text(desktopAssociation);
}
