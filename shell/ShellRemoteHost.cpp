#include "shell/ShellRemoteHost.h"

#include <optional>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "meta/MagnetLink.h"
#include "shell/BrindleDoc.h"
#include "downloads/DownloadList.h"
#include "meta/TorrentMeta.h"
#include "net/Network.h"
#include "net/TransferLock.h"
#include "platform/Locks.h"
#include "remote/RemoteLogin.h"
#include "remote/RemoteServer.h"

CDownloadList& CShellRemoteHost::Downloads() { return DownloadList; }

namespace {

// Fills in what the remote reports of a download it added (or found already there); a new
// download added paused is paused now. Transfer lock held.
void Describe(CDownload& download, bool paused, CRemoteAddResult& result) {
  if (paused && !result.duplicate) download.Pause();
  result.added = !result.duplicate;
  result.listID = download.m_listID;
  result.name = download.GetDisplayName();
  result.infoHash = download.m_infoHash;
}

} // namespace

CRemoteAddResult CShellRemoteHost::AddTorrent(const CTorrentMeta& torrent, bool paused) {
  CRemoteAddResult result;
  {
    platform::TimedHold hold(TransferLock());
    result.duplicate = DownloadList.FindByInfoHash(torrent.m_infoHash) != nullptr;
    CDownload* download = DownloadList.AddDownload(CDownloadRequest::FromTorrent(torrent));
    if (!download) {
      result.error = "the torrent was not added to the download list";
      return result;
    }
    Describe(*download, paused, result);
  }
  // As the document does: a download added starts networking.
  Network.Connect();
  return result;
}

CRemoteAddResult CShellRemoteHost::AddMagnet(const std::string& link, bool paused) {
  CRemoteAddResult result;
  CMagnetLink parsed;
  if (!parsed.Parse(link)) {
    result.error = "invalid magnet link: the link " + parsed.GetError();
    return result;
  }
  {
    platform::TimedHold hold(TransferLock());
    result.duplicate = DownloadList.FindByInfoHash(parsed.m_infoHash) != nullptr;
  }
  // As the document opens it: peers of the link resolved, networking started.
  CBrindleDoc doc;
  std::string error;
  if (!doc.OpenMagnetLink(link, &error)) {
    result.error = "the magnet link " + error;
    return result;
  }
  platform::TimedHold hold(TransferLock());
  CDownload* download = DownloadList.FindByInfoHash(parsed.m_infoHash);
  if (!download) {
    result.error = "the magnet link was not added to the download list";
    return result;
  }
  Describe(*download, paused, result);
  return result;
}

void CShellRemoteHost::StartNetwork() { Network.Connect(); }

void CShellRemoteHost::RestartNetwork() {
  if (!Network.IsRunning()) return;
  Network.Disconnect();
  Network.Connect();
}

namespace {
CShellRemoteHost g_host;
}

std::string MakeRemoteLoginIfNeeded() {
  std::optional<CRemoteLogin::Made> made = CRemoteLogin::MakeIfNeeded();
  if (!made) return std::string();
  // Kept at once: a password shown and then lost to a crash would lock the user out.
  Settings.Save();
  std::string notice = CRemoteLogin::Notice(*made);
  Log.Show(MSG_NOTICE, notice);
  return notice;
}

std::string StartRemoteControl() {
  std::string notice = MakeRemoteLoginIfNeeded();
  RemoteServer().Start(g_host);
  return notice;
}

void StopRemoteControl() { RemoteServer().Stop(); }
