/*
 * Builds the folder and everything that depends on it inside one static initialiser, so the setup
 * runs once and later calls only return the path. The device root is set first, because the
 * registry file's path comes from DevicePath.
 */
#include "ScratchRoot.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "FuzzCheck.h"
#include "app/SettingsStore.h"
#include "peer/PeerHooks.h"
#include "platform/DeviceRoot.h"
#include "platform/Registry.h"

namespace {

std::string MakeRoot() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm"
                                                                              : std::filesystem::temp_directory_path();
  // mkdtemp replaces the six X characters in place, so tmpl must be writable and afterwards holds
  // the real folder name.
  std::string tmpl = (base / "brindle-fuzz-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
  return tmpl;
}

} // namespace

const std::string& ScratchRoot() {
  // Never destroyed, so the exit handler that removes the folder can still read it.
  static const std::string& root = *[] {
    auto* path = new std::string(MakeRoot());
    platform::SetDeviceRoot(*path);
    platform::Registry::Instance().Open(platform::DevicePath("\\Registry.reg"));
    Settings.ResetDefaults();
    Settings.UseProgramFolder(*path);
    InstallPeerHooks();  // as the program does at start-up
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchRoot(), ec);
    });
    return path;
  }();
  return root;
}
