#pragma once
// The desktop side of the .torrent association: a .desktop entry for the program and the
// default handler for application/x-bittorrent, both under $XDG_DATA_HOME, then a refresh of the
// desktop database when the tool for it is installed.
#include <string>

// The folder that holds .desktop entries ($XDG_DATA_HOME/applications).
std::string DesktopApplicationsFolder();
bool RegisterDesktopHandler(const std::string& programPath);
// Asks the desktop to read the .desktop entries again (when its tool is installed).
void RefreshDesktopDatabase();
