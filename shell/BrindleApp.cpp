#include "shell/BrindleApp.h"

#include <unistd.h>

#include <cstdlib>

#include "shell/DesktopIntegration.h"
#include "shell/PrivateRoot.h"
#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "app/UserProfile.h"
#include "app/VersionInfo.h"
#include "dht/DhtService.h"
#include "downloads/DownloadList.h"
#include "downloads/DiskWriter.h"
#include "downloads/HashPool.h"
#include "downloads/StateSaver.h"
#include "net/Network.h"
#include "net/TransferLock.h"
#include "net/TransferPump.h"
#include "peer/PeerHooks.h"
#include "peer/UploadList.h"
#include "peer/UploadQueues.h"
#include "platform/DeviceRoot.h"
#include "platform/Registry.h"
#include "platform/Tick.h"
#include "tracker/TorrentHub.h"

CBrindleApp theApp;

namespace {

const char kTorrentKey[] = ".torrent";
const char kFileTypeName[] = "torrentfile";
const char kCommandKey[] = "torrentfile\\shell\\Open\\command";

// The DHT node shares the listener's port (UDP beside TCP) and the outgoing address COption.1.
void StartDht() {
  if (!Settings.DHT.Enable) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in outgoing;
  if (CNetwork::Resolve(Settings.COption.O1.Get(), 0, outgoing, false)) local.sin_addr = outgoing.sin_addr;
  local.sin_port = Network.GetPublicAddress().sin_port;
  Dht.Start(local, Settings.DHT.Bootstrap.Get());
}

} // namespace

std::string CBrindleApp::ProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("brindle");
}

bool CBrindleApp::InitInstance(const std::function<bool()>& afterSettings) {
  m_versionText = ProgramVersionText();
  m_buildText = ProgramBuildText();
  std::srand(platform::TickCount());

  // The transfer pump gives the download list and the deferred writes their turns each cycle;
  // tracker answers reach only downloads that are still in the list.
  CTransferPump::Turns turns;
  CDownloadList::AddPumpTurns(turns);
  CUploadList::AddPumpTurns(turns);
  TransferPump().SetTurns(std::move(turns));
  Network.SetServiceHooks(StartDht, [] { Dht.Stop(); });
  InstallPeerHooks();
  // Pieces are checked on worker threads of their own, so the pump never waits for a hash.
  HashPool().Start(CHashPool::DefaultThreads());
  StateSaver().Start();
  // Received blocks are written on threads of their own, so the pump never waits on the disk.
  DiskWriter().Start(CDiskWriter::DefaultThreads(), CDiskWriter::kDefaultBudget, [] { TransferPump().Wake(); });
  TorrentHub.SetDownloadCheck([](const ITrackerClient* client) { return DownloadList.ContainsClient(client); });

  // The managers, each loading what it keeps.
  Settings.UseProgramFolder(platform::DeviceRoot());
  Settings.Load();
  if (afterSettings && !afterSettings()) return false;
  MakeRootPrivate({platform::DeviceRoot(), Settings.General.TempPath.Get(), Settings.Torrent.TorrentPath.Get(),
                   Settings.General.DownloadPath.Get()});
  DownloadList.LoadAll();
  UploadQueues.Load();
  Profile.Load();

  m_bStarted = true;
  m_fileTypeRegistered = RegisterTorrentFileType();
  return true;
}

int CBrindleApp::ExitInstance() {
  Network.Disconnect();
  TransferPump().Stop();
  StateSaver().Stop();  // the periodic saves still queued land before the saves below
  HashPool().Stop();
  DiskWriter().Stop();  // every queued block is written before the state files are saved
  DownloadList.DisconnectAll();
  DownloadList.CloseAllTransfers();
  TorrentHub.Shutdown();  // closes the peer sessions first
  {
    platform::TimedHold hold(TransferLock());
    UploadList.Clear();
  }
  if (m_bStarted) {
    DownloadList.SaveAll(true);
    UploadQueues.Save();
  }
  DownloadList.CloseAll();
  // Destroying downloads sends their "stopped" announces: wait for those too.
  TorrentHub.Shutdown();
  if (m_bStarted) Settings.Save();
  return 0;
}

bool CBrindleApp::RegisterTorrentFileType() {
  auto& reg = platform::Registry::Instance();
  const platform::RegRoot root = platform::RegRoot::ClassesRoot;
  const std::string program = ProgramPath();
  const std::string prefix = "\"" + program + "\"";

  std::string type;
  if (reg.GetString(root, kTorrentKey, "", type) && type == kFileTypeName) {
    std::string command;
    if (!reg.GetString(root, kCommandKey, "", command) || command.empty()) return false;
    if (command.compare(0, prefix.size(), prefix) == 0) return false;  // already ours
  }

  reg.BeginBatch();
  reg.SetString(root, kTorrentKey, "", kFileTypeName);
  reg.SetString(root, kFileTypeName, "", "Torrent File");
  reg.CreateKey(root, "torrentfile\\shell");
  reg.CreateKey(root, "torrentfile\\shell\\Open");
  reg.SetString(root, kCommandKey, "", prefix + " \"%1\"");
  reg.SetString(root, "torrentfile\\DefaultIcon", "", program + ",-128");
  reg.EndBatch();

  // The desktop's own association belongs to the user's real profile only.
  if (platform::IsDefaultDeviceRoot()) m_desktopHandlerRegistered = RegisterDesktopHandler(program);
  return true;
}
