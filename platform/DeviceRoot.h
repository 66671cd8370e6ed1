#pragma once
// The device root: the folder that stands for "\" of the device's file system. The program
// folder, the log file, Data, Temp, Downloads and Torrents all live under it.
#include <string>
#include <string_view>

namespace platform {

// The root chosen by --root DIR, else BRINDLE_ROOT, else $XDG_DATA_HOME/brindle
// (~/.local/share/brindle). Made absolute; created on first use of DevicePath.
std::string DefaultDeviceRoot();

void SetDeviceRoot(const std::string& root);
const std::string& DeviceRoot();
bool IsDefaultDeviceRoot();

// A device path such as "\Data\Profile.xml" as a native path under the root.
std::string DevicePath(std::string_view devicePath);

} // namespace platform
