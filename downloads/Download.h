#pragma once
// One torrent job: a file set being downloaded, verified, moved into place and served to peers.
// The download list runs every download once per cycle of the transfer pump (RunTick). Every
// operation is called with the transfer lock held.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloads/DownloadVerifier.h"
#include "downloads/StateSaver.h"
#include "downloads/WrittenFiles.h"

class CDownloadTask;

class CDownload : public CDownloadVerifier {
 public:
  // 32: the tracker list. 33: a download without metadata (opened from a magnet link) keeps its
  // info hash; every torrent download keeps its info dictionary.
  // 34: a completed download keeps its state file (where its content is, and the content's size
  // and modification time), so it seeds again after a restart.
  // 35: a download that fetches more after it completed keeps where its files written out are.
  // 36: the record of the files and folders the download created (what remove with data deletes).
  static constexpr uint32_t kStateFileVersion = 36;
  enum : int { kVerdictNone = 0, kVerdictUnverified = 1, kVerdictVerified = 2 };

  CDownload();
  ~CDownload() override;

  void Pause() override;
  // A paused download is resumed; a running one is force-started regardless of the limit of
  // active downloads.
  void Resume() override;
  // Closes everything, deletes the data and the state file, and destroys the download. The data
  // file of an unfinished download always goes; with deleteCompletedFile ("with data") so do the
  // files the download created in the download folder (finished or written out early) and the
  // folders it made for them, as its record names them (see CWrittenFiles).
  void Remove(bool deleteCompletedFile) override;
  void Boost() override;
  bool IsPaused() const override { return m_paused; }
  bool IsFinished() const override { return !m_dataFile; }
  bool IsCompleted() const override { return m_completed; }
  void Serialize(platform::ArchiveWriter& ar) const override;
  bool Serialize(platform::ArchiveReader& ar, uint32_t version) override;

  void SetShared(bool shared);
  bool Rename(const std::string& name);
  void Deactivate();
  void Activate();
  uint32_t GetActivationTime() const { return m_activatedAt; }
  bool HasDownloadedData() const { return GetVolumeDownloaded() != 0; }
  bool HasTransfers() const { return !m_transfers.empty(); }
  bool IsBoosted() const { return m_boosted; }
  bool IsShared() const { return m_shared || m_hasInfoHash; }
  bool IsActive() const { return m_activatedAt != 0; }
  // Moved into place or switched to seeding, with its data on disk and a torrent to serve.
  bool IsServingSeed() const { return IsFinished() && IsCompleted() && m_torrent.m_valid; }

  // The download's turn in a cycle of the transfer pump.
  void RunTick();
  // A received block: stores the bytes that were still missing; true when any was new. A block
  // received into a disk writer buffer passes it as owned (see CDataFile::Write).
  bool SubmitData(uint64_t offset, const void* bytes, uint32_t length, std::unique_ptr<uint8_t[]>* owned = nullptr);
  // All data is present and verified: move or extract it into the download folder.
  void OnDownloaded();
  // Called by a task that ends while the download is still in the list.
  void OnTaskFinished(CDownloadTask* task);
  // A running write-out (see DownloadWriteOut.cpp) does not count: the download goes on beside it.
  bool IsTaskRunning() const override;
  // A write-out task copied file index of the data file at dataPath; the copy is to be published
  // at target (copy: its identity). Begins its publication (BeginPublish)
  // when the download still runs from that data file and every piece the file touches is still
  // verified; false when it does not (the task then removes its copy).
  bool AdoptWrittenFile(size_t index, const std::string& target, const CWrittenFiles::Identity& copy,
                        const std::string& dataPath, CStateSaver::Save& state);
  // A task publishes a copy of file index at target (DownloadTask.cpp). From BeginPublish on,
  // every snapshot of the state names the file with the identity of the copy (a rename keeps
  // it), both as content and as written by the download, so that a kill after the rename never
  // leaves a file of ours that the state does not know; the download serves from it only after
  // EndPublish(true), once it is there. state: the snapshot that the task writes
  // (CStateSaver::PublishNow, off the lock) before the rename. False when the entry cannot take
  // the file.
  bool BeginPublish(size_t index, const std::string& target, const CWrittenFiles::Identity& copy,
                    CStateSaver::Save& state);
  // Ends the publication begun: the download serves the file from its target when it was
  // published and is still that file (true then); otherwise the state names it no more as
  // content. A published file stays recorded as the download's own either way.
  bool EndPublish(bool published);
  // The download's task created the file at path (it is the download's to delete with its data),
  // or made these folders for its files.
  void NoteWrittenFile(const std::string& path);
  void NoteMadeFolders(const std::vector<std::string>& folders);
  const CWrittenFiles& WrittenFiles() const { return m_written; }
  // The verified info dictionary of a download opened from a magnet link: it becomes an ordinary
  // torrent download (a copy of the torrent in the torrents folder, its data file, its tracker).
  // False when the dictionary is not a torrent we take: the download is then paused with a
  // message saying why.
  bool AcceptMetadata(const std::string& info);
  // Turns a download that has not started into a finished, seeding one served from dataPath, or,
  // given files, from the files of a multi-file torrent where they are (dataPath then only names
  // the download: nothing is written there).
  bool SetSeeding(const std::string& dataPath, CContentFiles files = {});
  // As the torrent layer's, and a skipped file of a completed download that is wanted again makes
  // it fetch that file: it is a download again until the file is written out beside the others.
  bool SetFileWanted(uint32_t index, bool wanted) override;

  // Writes the state file "<data path>.wd" (through "<data path>.wd.sav", flushed and renamed).
  bool SaveState(bool flush);
  // The periodic save: the data file's flush and the state file written on the state saver's
  // thread from a snapshot taken now. False when the saver does not run (SaveState then) or the
  // snapshot could not be taken.
  bool SaveStateInBackground();
  // A download read from "<P>.wd", or from "<P>.wd.sav" when that cannot be read; null when
  // neither can.
  static std::unique_ptr<CDownload> LoadState(const std::string& stateFilePath);

  // Where the state file of a completed download lives: the name its data file had in the
  // temporary folder (the data path then names the content).
  std::string CompletedStatePath();
  // A completed download read back after a restart: seeds again when its content kept its size
  // and modification time, checks it in full when only the time changed, and stops with a
  // message when the content is gone or has another size.
  void ResumeCompleted();
  // A download that is not complete, read back after a restart: a file written out that is not
  // there as it was written is fetched again.
  void CheckWrittenFiles();
  // Checks every piece again, reading the bytes where they are now (DownloadRecheck.cpp), in any
  // state the download is in. False, with why saying what stands in the way, when it cannot.
  bool StartCheck(std::string& why);

  uint32_t m_listID;
  bool m_expanded;
  bool m_selected = false;
  int m_verdict = kVerdictNone;
  uint32_t m_completedAt = 0;
  uint32_t m_runMark = 0;
  uint32_t m_quietTurnAt = 0;  // the next turn of a quiet download (see CDownloadList::RunAll); 0 while busy
  uint32_t m_savedCounter = 0;
  bool m_paused = false;
  bool m_boosted = false;
  bool m_shared;
  bool m_completed = false;
  uint32_t m_lastSave = 0;
  uint32_t m_activatedAt = 0;
  // The content of a completed download as it was when it completed (size, modification time).
  uint64_t m_contentSize = 0;
  int64_t m_contentTime = 0;

 private:
  bool ReadStateFile(const std::string& data);
  // The state file's path without ".wd", and its bytes as of now.
  bool StateSnapshot(std::string& base, std::string& bytes);
  void KickStart(uint32_t now);
  void DeleteData(bool deleteCompletedFile);
  // Deletes what the record names (see CWrittenFiles); a file that cannot go now goes at the next start.
  void DeleteWrittenFiles();
  // A state file from before the record: what it names as written by the download stands for it.
  void RecordWritesOfOldState();
  void DeleteStateFiles(const std::string& dataPath);
  void CancelTask();
  // Notes the content's size and modification time, to know it unchanged after a restart.
  void RecordContent();
  void ResumeFromContent();
  // A completed download takes its data file back to fetch the files wanted again.
  bool FetchMore();
  // The end of a full check: a finished download whose pieces are all good is complete again;
  // one with damaged pieces is not, says which files are damaged and fetches those pieces again.
  void OnFullCheckEnded(uint32_t failed) override;
  void RepairAfterCheck();
  // Every piece was verified before it fetched more ("completed" was told to the tracker then).
  bool m_completeBeforeFetchingMore = false;
  // Files written out while the download runs (DownloadWriteOut.cpp): one task at a time for a
  // file whose pieces are all verified, looked for when pieces were checked since the last look.
  void WriteOutStep();
  bool IsReadyToWriteOut(size_t index) const;
  void OnWriteOutFinished(const CDownloadTask& task);
  // Every file written out is still as it was written; one that is not is fetched again.
  bool WrittenFilesIntact();
  CWrittenFiles m_written;  // what the download created, to be deleted with its data
  uint32_t m_writeOutPass = UINT32_MAX;  // m_verifyPass at the last look
  std::vector<bool> m_writeOutFailed;    // could not be written out: left to the final extraction
  bool AllPiecesVerified() const { return m_verifiedPieces == static_cast<int32_t>(m_pieceCount); }
  // The content as the state file records it: with the file being published (BeginPublish).
  void SerializeContent(platform::ArchiveWriter& ar) const;
  struct Publishing {
    size_t index = 0;
    std::string target;
    CWrittenFiles::Identity copy;  // the copy's, which the rename keeps
    bool fresh = false;  // the content had no entries before
  };
  std::optional<Publishing> m_publishing;
};
