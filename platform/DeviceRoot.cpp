/*
 * Holds one process-wide root folder and maps device paths to native paths under it. The root is
 * set by SetDeviceRoot or, if still empty, by the first DeviceRoot call. An explicit choice
 * therefore belongs before the first lookup, as paths already handed out do not follow a later
 * change.
 */
#include "platform/DeviceRoot.h"

#include <cstdlib>
#include <filesystem>

#include "platform/PrivateFiles.h"

namespace platform {

namespace {
std::string g_root;
bool g_isDefault = true;

std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}
} // namespace

std::string DefaultDeviceRoot() {
  // An empty variable counts as unset and falls through to the next choice.
  if (const char* env = std::getenv("BRINDLE_ROOT"); env && *env) return Absolute(env);
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return Absolute(std::string(xdg) + "/brindle");
  const char* home = std::getenv("HOME");
  return Absolute(std::string(home && *home ? home : ".") + "/.local/share/brindle");
}

void SetDeviceRoot(const std::string& root) {
  std::string abs = Absolute(root);
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  g_isDefault = abs == DefaultDeviceRoot();
  g_root = abs;
  CreatePrivateFolders(g_root);
}

const std::string& DeviceRoot() {
  if (g_root.empty()) SetDeviceRoot(DefaultDeviceRoot());
  return g_root;
}

bool IsDefaultDeviceRoot() {
  // Called for its effect: g_isDefault means nothing until a root is set.
  DeviceRoot();
  return g_isDefault;
}

std::string DevicePath(std::string_view devicePath) {
  std::string out = DeviceRoot();
  std::string rel;
  for (char c : devicePath) rel += (c == '\\') ? '/' : c;
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  if (!rel.empty()) out += "/" + rel;
  return out;
}

} // namespace platform
