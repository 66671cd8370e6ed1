#pragma once
// Every download of the program, in run and activation order. The transfer pump runs the list
// once per cycle (RunAll, then CStorageManager::CommitAll: see AddPumpTurns); the user interface
// calls the list-wide commands. The transfer lock guards the list and everything in it: each operation here
// takes it for its whole duration unless it says otherwise.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "meta/SHA1.h"
#include "net/TransferPump.h"
#include "platform/Locks.h"

class CDownload;
class CMagnetLink;
class CTorrentMeta;
class ITrackerClient;

struct CDownloadRequest {
  enum : int { kFromLink = 1, kFromTorrent = 2, kFromMagnet = 3 };

  // The request for opening a torrent: its hashes, name and size, and the metainfo.
  static CDownloadRequest FromTorrent(const CTorrentMeta& torrent);
  // The request for a magnet link: its info hash, name (else the hash in hexadecimal) and
  // trackers; the download fetches the metadata from its peers.
  static CDownloadRequest FromMagnet(const CMagnetLink& link);

  int kind = 0;
  bool hasSHA1 = false;
  SHA1Hash sha1{};
  bool hasInfoHash = false;
  SHA1Hash infoHash{};
  std::string displayName;
  bool hasSize = false;
  uint64_t size = 0;
  std::string sourceURLs;  // links only
  std::vector<std::string> trackers;  // magnet links only
  const CTorrentMeta* torrent = nullptr;
};

class CDownloadList {
 public:
  CDownloadList() = default;
  ~CDownloadList();
  CDownloadList(const CDownloadList&) = delete;
  CDownloadList& operator=(const CDownloadList&) = delete;

  // A new download for the request, or the existing one with the same hash; null for an unknown
  // kind or a link whose sources were all refused.
  CDownload* AddDownload(const CDownloadRequest& request);
  CDownload* FindByContentHash(const SHA1Hash& hash, bool onlySharedWithData = false);
  CDownload* FindByInfoHash(const SHA1Hash& hash, bool onlyShared = false);
  CDownload* FindByListID(uint32_t listID);
  // Downloads that are active, neither completed nor paused (and with an info hash when
  // torrentsOnly).
  uint32_t CountActive(bool torrentsOnly);
  // CountActive(true) < MaxActive(), counting only as far as it must: each download asks it
  // once a cycle, and a long list would make that a quadratic scan.
  bool HasRoomForActive();
  size_t Count();
  bool Contains(const CDownload* download);
  // For tracker answers, which know their download only as a tracker client.
  bool ContainsClient(const ITrackerClient* client);
  // The downloads in list order (a snapshot; hold the transfer lock while using the pointers).
  std::vector<CDownload*> Snapshot();
  void RemoveAndDestroy(CDownload* download);
  bool Move(CDownload* download, bool up);

  // One cycle: every download runs once, taking the lock per download; a quiet download (paused,
  // queued with no free place, completed and stopped) runs once every kQuietTurnMs instead.
  void RunAll();
  static constexpr uint32_t kQuietTurnMs = 1000;
  // Start-up: pending deletes, then every state file in the temporary folder.
  void LoadAll();
  void SaveAll(bool force);
  // Exit: destroys every download (their data stays).
  void CloseAll();
  // True while CloseAll empties the list at exit (downloads keep their data then).
  bool IsClosingAll() const { return m_closingAll; }

  void CloseAllTransfers();
  void DeleteCompleted();
  // Removes completed downloads that have no torrent; skipped (false) when the lock cannot be
  // had within 10 ms.
  bool AutoDeletePass();
  void ConnectAll();
  void DisconnectAll();
  // Only one connection per peer address across all downloads.
  bool CanConnectTo(const uint8_t address[4]);
  uint32_t NewListID();
  // How many torrents may be active at once (the setting, never negative).
  static uint32_t MaxActive();
  bool HasEnoughSpace(uint64_t size);

  // The download list's part of a transfer pump cycle: its count, its turn, the commit of deferred
  // writes and the statistics reset. The start-up sequence adds them before the pump starts.
  static void AddPumpTurns(CTransferPump::Turns& turns);

  // Called by a download's task as it ends, once its download has heard of it (without the
  // transfer lock): the pump's next cycle comes at once (the step the task held up goes on),
  // and a thread in WaitForTaskEnd wakes (the headless program waiting for its downloads).
  void OnTaskEnded();
  // Waits up to ms for a task to end; true when one ended since the last wait.
  bool WaitForTaskEnd(uint32_t ms) { return m_taskEnded.Wait(ms); }

  // The list of files to delete at the next start (in the registry store). A file given with its
  // identity (CWrittenFiles::IdentityText) is deleted only while it is still that file.
  static void AddPendingDelete(const std::string& path, const std::string& identity = std::string());
  static void RemovePendingDelete(const std::string& path);
  static std::vector<std::string> PendingDeletes();

  std::atomic<uint32_t> m_transferLimit{0};  // bytes per second for each downloading transfer (read by the pump)
  // Read by the traffic graph on the window thread without the transfer lock.
  std::atomic<uint32_t> m_downloadingTransfers{0};
  std::atomic<uint32_t> m_downloadSpeed{0};
  uint32_t m_lastNewTransfer = 0;
  uint32_t m_cycle = 0;
  bool m_closingAll = false;

 private:
  void ProcessPendingDeletes();
  // Whether a download skips its turn in this cycle: a quiet one takes a turn only every
  // kQuietTurnMs. position spreads those turns; room: a queued download may start now.
  static bool SkipsTurn(CDownload& download, size_t position, uint32_t now, bool room);
  std::vector<std::unique_ptr<CDownload>>::iterator Find(const CDownload* download);

  std::vector<std::unique_ptr<CDownload>> m_downloads;
  uint64_t m_shifts = 0;  // removals and moves, which change the positions of other downloads
  platform::AutoResetEvent m_taskEnded;
};

extern CDownloadList DownloadList;
