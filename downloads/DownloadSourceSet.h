#pragma once
// The download layer that owns the peer sources: where they come from (tracker peers, peer
// lists from other peers, URLs), which of them are refused, the order they are tried in and
// how long a source that failed waits before it is tried again.
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "downloads/DownloadCore.h"
#include "downloads/PeerSource.h"

class CDownloadSourceSet : public CDownloadCore {
 public:
  ~CDownloadSourceSet() override;

  // Takes the source. Refused (and destroyed): a dialled source at address 0.x.x.x or at our own
  // address, and a second record of a peer whose first one is busy. A second record of an idle
  // peer replaces the first and keeps its retry time. New sources go to the end of the list.
  bool AddPeerSource(std::unique_ptr<CPeerSource> source);
  bool AddPeerSource(CPeerSource* source) { return AddPeerSource(std::unique_ptr<CPeerSource>(source)); }
  // A source URL ("btc://...", a leading "@" marks a push source). checkAddress refuses private
  // addresses (with Connection.DiscLIP) and our own; URLs of sources removed for failure are
  // refused too.
  bool AddSourceURL(const std::string& url, bool checkAddress);
  // A comma-separated list of source URLs (commas inside double quotes do not split, a date
  // may follow an URL after its last space); returns how many were taken.
  int AddSourceURLs(const std::string& text);
  // Unlinks and destroys a source. closeTransfer: its transfer is closed, else only detached;
  // recordURL: its URL joins the failed URLs, which are refused when offered again.
  void RemoveSource(CPeerSource* source, bool closeTransfer, bool recordURL);
  void RemoveAllSources();
  // A block arrived from the source.
  void NoteBlockFromSource(CPeerSource* source, uint64_t offset, uint64_t length);
  // The torrent's metadata is complete and checked: the sources connected now have the torrent.
  void NoteMetadataComplete();
  // A transfer of the source ended: reason 0 counted failure, 1 drop the source, 2 not counted.
  // The source waits DOption.12 ms doubled for every earlier failure (at most an hour, a day
  // from the 20th failure on); a source that failed too often is removed unless
  // Downloads.NeverDrop is set: 40 failures when it delivered data, else 3 while the download
  // has at most 20 sources, and at the first failure when it has more. A source whose
  // connection outlived the metadata's completion but ended before it brought a block is no
  // failure: it may be dialled again at once.
  void OnSourceFailure(CPeerSource* source, int reason);
  // The source's transfer reached its peer.
  void NoteSourceSeen(CPeerSource* source);
  // Whether a new connection to the source is allowed: not while networking is off (with
  // COption.4), and only one connection per peer address (unless skipAddressCheck).
  bool CanUseSource(const CPeerSource* source, bool networkConnected, bool skipAddressCheck) const;
  // Moves the source to its place among the ordered sources (ascending priority, before the
  // first that is not lower); kUnordered puts it at the end.
  void PlaceSource(CPeerSource* source, uint32_t priority);
  void MoveSource(CPeerSource* source, bool toFront);
  // Every source may be tried at once.
  void ResetRetry();

  uint32_t GetSourceCount(bool excludeIncoming = false) const;
  CPeerSource* GetFirstSource() const { return m_sourceHead; }
  bool IsFailedURL(const std::string& url) const;
  const std::vector<std::string>& FailedURLs() const { return m_failedURLs; }

  void Serialize(platform::ArchiveWriter& ar) const override;
  bool Serialize(platform::ArchiveReader& ar, uint32_t version) override;

 protected:
  void AppendSource(CPeerSource* source);
  void UnlinkSource(CPeerSource* source);

  CPeerSource* m_sourceHead = nullptr;
  CPeerSource* m_sourceTail = nullptr;
  uint32_t m_sourceCount = 0;
  std::vector<std::string> m_failedURLs;
};
