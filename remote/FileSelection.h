#pragma once
// Which files of a download are wanted, as the remote control sees it: the one place that maps the
// remote's file selection onto the download's.
#include <cstdint>
#include <string>
#include <vector>

class CDownload;

bool IsFileWanted(const CDownload& download, uint32_t file);
// Marks the files (all of them when the list is empty); false with the reason when it cannot.
bool SetFilesWanted(CDownload& download, const std::vector<uint32_t>& files, bool wanted, std::string& error);
