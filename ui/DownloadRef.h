#pragma once
// A window's hold on a download that the list may remove and destroy while the window is shown
// (auto-delete, Delete from the menu). The pointer is handed out only while the list still holds
// that very download: its list ID tells it apart from a new download made at the address of a
// removed one.
#include <cstdint>

class CDownload;

class CDownloadRef {
 public:
  // Holds the download when the list has it, else nothing.
  void Reset(CDownload* download = nullptr);
  // The download while the list still holds it, else null. Call with the transfer lock held and
  // use the pointer only while holding it.
  CDownload* Get() const;

 private:
  CDownload* m_download = nullptr;
  uint32_t m_listID = 0;
};
