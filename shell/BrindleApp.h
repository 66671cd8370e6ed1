#pragma once
// The application object: brings the long-lived managers up in their order at start-up and
// tears them down in the reverse order at exit. Toolkit-neutral: the window front end and the
// headless program both drive it.
#include <functional>
#include <string>

class CBrindleApp {
 public:
  // Start-up. `afterSettings` runs once the settings are loaded and before anything reads them
  // (the headless program applies --set there); returning false ends the start.
  bool InitInstance(const std::function<bool()>& afterSettings = {});
  // Shutdown; saves state only when the start-up completed.
  int ExitInstance();

  // Writes the .torrent association into the registry store unless it already names this
  // program; true when it wrote it (the window front end then tells the user).
  bool RegisterTorrentFileType();

  // Full path of the running program.
  static std::string ProgramPath();

  std::string m_versionText;  // e.g. 1.201
  std::string m_buildText;    // e.g. " Build 1265"
  bool m_bStarted = false;
  // Set when this start wrote the file association (the window tells the user).
  bool m_fileTypeRegistered = false;
  // Set when this start also made Brindle the desktop's program for .torrent files.
  bool m_desktopHandlerRegistered = false;
};

extern CBrindleApp theApp;
