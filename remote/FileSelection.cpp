/*
 * Checks a remote file choice and applies it by passing each index to the download itself, which
 * holds the state.
 */
#include "remote/FileSelection.h"

#include "downloads/Download.h"

bool IsFileWanted(const CDownload& download, uint32_t file) { return download.IsFileWanted(file); }

bool SetFilesWanted(CDownload& download, const std::vector<uint32_t>& files, bool wanted, std::string& error) {
  // Every index is checked before the first change, so one bad index leaves the whole choice as it
  // was.
  for (uint32_t f : files)
    if (f >= download.m_torrent.GetFileCount()) {
      error = "file index out of range";
      return false;
    }
  std::vector<uint32_t> all;
  if (files.empty())
    for (uint32_t f = 0; f < download.m_torrent.GetFileCount(); ++f) all.push_back(f);
  for (uint32_t f : files.empty() ? all : files)
    if (!download.SetFileWanted(f, wanted)) {
      error = "the file choice of this download cannot be changed now";
      return false;
    }
  return true;
}
