#pragma once
// The device root holds the settings (with the remote login's password hash), the log, the state
// files and the torrent copies: all of it is for this user alone. New roots are made private from
// the start (platform/PrivateFiles.h); this closes up a root that an older copy of the program
// left readable by all, once at start-up.
//
// Only the program's own files are touched, never a download's content: the root, Registry.reg
// and Brindle.log in it, Data/ and everything directly in it, the state files (".wd", ".wd.sav")
// of the temporary folder and the torrent copies of the torrents folder. A folder outside the root
// keeps its mode (it may lead others to a shared download folder), as does a folder that holds
// the download folder; a torrents folder that is the download folder keeps its files as they are.
// Links are never followed, and what another user owns is left alone.
#include <string>

struct PrivateRootFolders {
  std::string root;
  std::string temp;      // General.TempPath
  std::string torrents;  // Torrent.TorrentPath
  std::string download;  // General.DownloadPath
};

// Creates Data/ and the temporary and torrents folders when they are missing (private), then
// closes up what an older copy left open.
void MakeRootPrivate(const PrivateRootFolders& folders);
