#pragma once
// The file numbers of --files: numbers and ranges separated by commas ("0,2-4"), checked against
// a torrent's file count.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Fills chosen (one flag per file) from the list. False with a message naming the fault for
// anything but digits, "-" and ",", a range that runs backwards, or a number the torrent does
// not have.
bool ParseFileList(std::string_view list, uint32_t fileCount, std::vector<bool>& chosen, std::string& error);
