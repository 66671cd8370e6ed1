#include "shell/PrivateRoot.h"

#include <filesystem>
#include <string_view>

#include "platform/PrivateFiles.h"

namespace {

std::string Normal(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Whether inner is outer or lies below it, comparing the paths as written.
bool Within(const std::string& inner, const std::string& outer) {
  return inner == outer || (inner.size() > outer.size() && inner.starts_with(outer) &&
                            (outer == "/" || inner[outer.size()] == '/'));
}

bool IsStateFile(std::string_view name) { return name.ends_with(".wd") || name.ends_with(".wd.sav"); }
bool IsTorrentCopy(std::string_view name) { return name.ends_with(".torrent"); }

} // namespace

void MakeRootPrivate(const PrivateRootFolders& folders) {
  const std::string root = Normal(folders.root), temp = Normal(folders.temp), torrents = Normal(folders.torrents),
                    download = Normal(folders.download);
  // Made here rather than by their first writer, which would make them with the umask's mode.
  platform::CreatePrivateFolders(root + "/Data");
  platform::CreatePrivateFolders(temp);
  platform::CreatePrivateFolders(torrents);

  platform::TightenFolderToPrivate(root, [](std::string_view name) { return name == "Registry.reg" || name == "Brindle.log"; });
  platform::TightenFolderToPrivate(root + "/Data");

  // A folder of ours inside the root loses its open bits, unless the download folder lies in it.
  auto folderIsOurs = [&](const std::string& folder) {
    return Within(folder, root) && folder != root && !Within(download, folder);
  };
  auto tightenFiles = [&](const std::string& folder, bool (*wanted)(std::string_view)) {
    if (folderIsOurs(folder)) platform::TightenFolderToPrivate(folder, wanted);
    else platform::TightenFilesToPrivate(folder, wanted);
  };
  tightenFiles(temp, IsStateFile);
  if (torrents != download) tightenFiles(torrents, IsTorrentCopy);
}
