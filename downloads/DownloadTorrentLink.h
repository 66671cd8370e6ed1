#pragma once
// The download layer that ties it to its torrent: the metainfo copy, the tracker schedule, the
// piece states, the traffic counters and the upload sides serving the download's data.
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "downloads/DhtPeerSearch.h"
#include "downloads/DownloadStorage.h"
#include "meta/MetadataAssembly.h"
#include "meta/TorrentMeta.h"
#include "tracker/TrackerClient.h"
#include "tracker/TrackerList.h"

class CDownload;
class CUploadTransfer;

enum class TrackerEvent { Started, Update, Completed, Stopped };

// Piece states, one byte per piece.
enum : uint8_t { kPieceNone = 0, kPieceFailed = 1, kPieceVerified = 2, kPiecePartial = 3, kPieceReceived = 4 };

class CDownloadTorrentLink : public CDownloadStorage, public ITrackerClient {
 public:
  // Takes a copy of a valid metainfo when the download has none yet, and stores a copy of the
  // .torrent file in the torrents folder. False when it did nothing.
  bool SetTorrent(const CTorrentMeta& torrent);

  // What the tracker's announces read and report.
  CAnnounceInfo GetAnnounceInfo() const override;
  std::string GetDisplayName() const override { return CDownloadCore::GetDisplayName(); }
  bool IsTrackerStarted() const override { return m_trackerStarted; }
  bool IsTrackerFailed() const override { return m_trackerFailed; }
  // A failure without text reads "Unable to communicate with tracker".
  void SetTrackerStatus(bool ok, const std::string& text) override;
  void SetTrackerAnswered(uint32_t nextAnnounce) override;
  // A peer the tracker named becomes a source "btc://<address>:<port>/<peer ID>/<info hash>/".
  bool AddTrackerPeer(const uint8_t* peerID, const in_addr& address, uint16_t port) override;
  // The same for a peer learned another way (CPeerSource::Origin): the DHT, peer exchange.
  bool AddFoundPeer(uint8_t origin, const uint8_t* peerID, const in_addr& address, uint16_t port);
  // Each tracker's status; a tracker that answered moves to the front of its tier and becomes the
  // one in use; when none answered, the next announce backs off.
  void OnTrackerResults(const std::vector<CTrackerResult>& results, bool answered) override;

  // The download's trackers, tier by tier. SetTrackers replaces them (each tier shuffled once);
  // AddTrackers joins more to them (tier i to tier i), keeping the order of those listed.
  void SetTrackers(const std::vector<std::vector<std::string>>& tiers);
  void AddTrackers(const std::vector<std::vector<std::string>>& tiers);
  const CTrackerList& Trackers() const { return m_trackerList; }
  CTrackerList& Trackers() { return m_trackerList; }
  // Announces at once unless the tracker's "min interval" or the back-off after failures says
  // not yet; true when it did.
  bool AnnounceNow();
  // The earliest tick an announce without event may go out.
  uint32_t GetAnnounceNotBefore() const { return m_announceNotBefore; }

  // A block of the piece arrived that ends before the piece's end / reaches it.
  void NotePartialBlock(uint32_t piece);
  void NoteFinalBlock(uint32_t piece);
  uint8_t GetPieceState(uint32_t piece) const { return piece < m_pieceStates.size() ? m_pieceStates[piece] : 0; }
  const std::vector<uint8_t>& PieceStates() const { return m_pieceStates; }
  // Every transfer tells its peer that we have the piece.
  void BroadcastHave(uint32_t piece);
  // The payload of a BITFIELD message: one bit per verified piece, the first piece in the high
  // bit of the first byte. False (and empty) when no bit would be set.
  bool BuildBitfield(std::vector<uint8_t>& bits) const;

  void AddUploadTransfer(CUploadTransfer* upload);
  void RemoveUploadTransfer(CUploadTransfer* upload);
  void CloseUploadTransfers();
  const std::vector<CUploadTransfer*>& UploadTransfers() const { return m_uploadTransfers; }

  // Bytes inside [offset, offset + length) that are held outside the data file count as present
  // in it: padding (zeros that no peer is asked for and nothing writes, so the data file's holes
  // hold them) and files already written out to the download folder (never fetched again).
  void KeepLocalBytesPresent(uint64_t offset, uint64_t length);
  bool HasPaddingIn(uint64_t offset, uint64_t length) const;
  // False once a piece failed with its padding taken as zeros: from then on padding is fetched
  // like any other bytes (a torrent whose padding is not zeros).
  bool m_paddingLocal = true;

  // A block for a peer, from the files in the download folder. When a file was changed or removed
  // since it was written, says so once and stops offering its pieces; false then.
  bool ReadContent(uint64_t offset, void* buffer, uint32_t length);
  // The same for neighbouring blocks at once: the bytes from offset on go into the parts in turn.
  // Reads made together may share the files they opened (files).
  bool ReadContent(uint64_t offset, const iovec* parts, size_t count, CContentFiles::OpenFiles* files = nullptr);
  bool ServesFromContent() const { return !m_content.IsEmpty(); }
  // A written-out file that was changed or removed while the download still fetches: its bytes
  // are no longer read from it but fetched again into the data file.
  void ForgetChangedFile(size_t index);

  // File selection, by the torrent's file numbers (padding included, as --show numbers them).
  // A skipped file's pieces that hold no wanted byte are not fetched; switching a file back on
  // fetches them. False for a number that does not exist.
  virtual bool SetFileWanted(uint32_t index, bool wanted);
  bool IsFileWanted(uint32_t index) const;
  // Every piece that holds a wanted byte is verified.
  bool AllWantedPiecesVerified() const;
  // A download opened from a magnet link whose torrent metadata has not arrived yet: it knows its
  // info hash and takes peer sources like any other, but has no pieces and no data file yet.
  bool NeedsMetadata() const { return m_hasInfoHash && !m_torrent.m_valid; }
  // The collection of metadata pieces from peers (made on first use; only while NeedsMetadata).
  CMetadataAssembly& MetadataFetch();
  std::unique_ptr<CMetadataAssembly> m_metadataFetch;
  // Sources taken from peer exchange (they are bounded per download).
  uint32_t m_pexSources = 0;

  // Asks the tracker for more peers at once, at most every 15 s; true when it asked.
  virtual bool FindMoreSources();

  void Serialize(platform::ArchiveWriter& ar) const override;
  bool Serialize(platform::ArchiveReader& ar, uint32_t version) override;

  CTorrentMeta m_torrent;
  bool m_trackerStarted = false;
  bool m_trackerAnswered = false;
  uint32_t m_nextAnnounce = 0;
  uint64_t m_uploaded = 0;
  uint64_t m_downloaded = 0;
  bool m_trackerFailed = false;
  std::string m_trackerMessage;
  uint8_t m_peerID[20] = {};
  uint32_t m_pieceCount = 0;
  uint32_t m_pieceLength = 0;
  int32_t m_verifiedPieces = 0;
  int32_t m_piecesReceived = 0;
  int32_t m_piecesPartial = 0;
  bool m_seeding = false;
  uint32_t m_lastChokePass = 0;
  uint32_t m_lastChokeEvaluation = 0;  // the upload side's choke pass; 0: never
  bool m_chokePassOwed = false;        // one was asked for too soon after the last; it runs when due
  uint32_t m_lastManualUpdate = 0;
  std::string m_trackerInUse;        // the tracker that answered last
  uint32_t m_trackerBackoff = 0;     // ms; 0 while the trackers answer
  uint32_t m_lastAnnounce = 0;       // tick of the last announce result
  uint32_t m_minInterval = 0;        // ms between announces without event, from the tracker

 protected:
  // A state file of an older version holds no info dictionary: it is read from the torrent's copy
  // in the torrents folder. Without one the download is treated as private (nothing of it is
  // passed on to peers).
  void RestoreInfoBytes();
  void Announce(TrackerEvent event);
  // One step of the torrent's own periodic work; false stops the rest of the download's run.
  bool RunTorrentStep(uint32_t now);
  // Sends "stopped" when the tracker was started, and forgets the tracker state.
  void StopTracker();
  void RecountPieces();
  // Recomputes m_unwanted from the files' skipped flags.
  void UpdateUnwanted();

  std::vector<uint8_t> m_pieceStates;
  std::vector<CUploadTransfer*> m_uploadTransfers;
  bool m_manualUpdateSent = false;
  CDhtPeerSearch m_dhtSearch;
  CTrackerList m_trackerList;
  uint32_t m_announceNotBefore = 0;  // tick; see GetAnnounceNotBefore
  bool m_announceHeld = false;       // m_announceNotBefore is in force
};
