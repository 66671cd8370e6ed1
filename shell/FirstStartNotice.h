#pragma once
// The welcome a user sees the first time the window opens: what Brindle now does on this desktop.
// It belongs to the user, not to a device root: a marker in $XDG_CONFIG_HOME/brindle
// (~/.config/brindle) remembers that it was shown, so a fresh root does not show it again.
#include <string>

class CFirstStartNotice {
 public:
  // The marker file.
  static std::string MarkerPath();
  // The notice's text; desktopAssociation: this start made Brindle the desktop's program for
  // .torrent files.
  static std::string Text(bool desktopAssociation);
  // The text when this user has not seen it yet (and marks it as seen), else empty.
  static std::string Take(bool desktopAssociation);
};
