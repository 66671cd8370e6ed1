#pragma once
// The download layer that owns the peer sources.
#include <cstdint>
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
  bool AddPeerSource(CPeerSource* source);
  // Unlinks and destroys a source. closeTransfer: its transfer is closed, else only detached;
  // recordURL: its URL joins the failed URLs, which are refused when offered again.
  void RemoveSource(CPeerSource* source, bool closeTransfer, bool recordURL);
  void RemoveAllSources();
  // A block arrived from the source.
  void NoteBlockFromSource(CPeerSource* source, uint64_t offset, uint64_t length);
  // A transfer of the source ended: reason 0 counted failure, 1 drop the source, 2 not counted.
  // (Minimal back-off until the peer source code: one fixed retry delay, no counting.)
  void OnSourceFailure(CPeerSource* source, int reason);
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

  CPeerSource* m_sourceHead = nullptr;
  CPeerSource* m_sourceTail = nullptr;
  uint32_t m_sourceCount = 0;
  std::vector<std::string> m_failedURLs;
};
