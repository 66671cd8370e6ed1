#include "remote/FileSelection.h"

#include "downloads/Download.h"

bool IsFileWanted(const CDownload&, uint32_t) { return true; }

bool SetFilesWanted(CDownload& download, const std::vector<uint32_t>& files, bool wanted, std::string& error) {
  for (uint32_t f : files)
    if (f >= download.m_torrent.GetFileCount()) {
      error = "file index out of range";
      return false;
    }
  if (wanted) return true;  // every file is wanted already
  error = "skipping files is not supported: Brindle downloads every file of a torrent";
  return false;
}
