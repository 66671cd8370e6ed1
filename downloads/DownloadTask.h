#pragma once
// Slow file work of a download on its own thread, so the transfer pump never waits for it:
// giving a new data file its full length (allocate), moving a finished single-file download
// into the download folder (move), copying each file of a finished multi-file download out of its
// data file (extract), and copying one file of a multi-file download that is still running out
// as soon as all its pieces are verified (write out). While an allocate, move or extract task
// runs its download does nothing else; a write-out runs beside the transfers. When a task ends it
// reports to the download under the transfer lock and destroys itself.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "meta/TorrentMeta.h"
#include "platform/Locks.h"
#include "platform/WorkerThread.h"

class CDownload;

class CDownloadTask {
 public:
  enum : int { kAllocate = 0, kMove = 1, kExtract = 2, kWriteOut = 3 };
  static constexpr uint32_t kCopyChunk = 2097152;
  static constexpr int kCancelPolls = 100;

  // Starts a task for the download (a move becomes an extract for a multi-file torrent) and
  // makes it the download's task. Called with the transfer lock held. A task still running for
  // the download (a write-out) is asked to stop and left to end on its own: it is no longer the
  // download's and touches nothing more.
  static CDownloadTask* Start(CDownload* download, int kind);
  // Writes file index of the running download out to the download folder, where it serves from
  // then on (CDownload::AdoptWrittenFile), and releases its range of the data file. Called with
  // the transfer lock held.
  static CDownloadTask* StartWriteOut(CDownload* download, size_t index);

  // Asks the task to stop and waits until it has ended, polling up to kCancelPolls times 100 ms
  // apart; a task still running after that is left to end on its own (it checks the request
  // between chunks, finds its download gone or no longer its own, and touches nothing more).
  // Called with the transfer lock held at any depth, or without it: every level the caller
  // holds is released while waiting and taken back before returning, so the download list may
  // change meanwhile. No other lock may be held.
  void Cancel();

  int Kind() const { return m_kind; }
  bool Succeeded() const { return m_success; }
  bool WasCancelled() const { return m_cancel->requested.load(); }
  // The data path; after a successful move, the moved file.
  const std::string& Path() const { return m_path; }
  const std::string& TargetFolder() const { return m_targetFolder; }
  // The file a write-out copies.
  size_t FileIndex() const { return m_file; }

  // Copies length bytes from offset in source to a new file at target, in chunks with a short
  // rest after each so other threads keep running; the file is written under its temporary name
  // and published whole (CFilePublisher). Never replaces a file at target; a copy that does not
  // complete (short source, write error, cancel, a file at target) leaves nothing behind.
  static bool CopyRange(int source, uint64_t offset, const std::string& target, uint64_t length,
                        const std::atomic<bool>* cancel = nullptr);
  // The copy of CopyRange into target's temporary name, flushed to the medium, not published.
  static bool CopyToTemporary(int source, uint64_t offset, const std::string& target, uint64_t length,
                              const std::atomic<bool>* cancel = nullptr);
  // Called on the copying thread after each chunk of a copy, with its cancel request (null when it
  // has none); tests hold a copy half done there. Empty: none.
  static void SetAfterChunk(std::function<void(const std::atomic<bool>*)> hook);

 private:
  struct CancelState {
    std::atomic<bool> requested{false};
    platform::AutoResetEvent ended;
  };

  CDownloadTask(CDownload* download, int kind, size_t file = 0);
  static CDownloadTask* Launch(CDownloadTask* task);
  ~CDownloadTask() = default;
  void Run();
  void Finish();
  bool Allocate();
  bool Move();
  bool Extract();
  bool WriteOut();
  bool Copy(int source, uint64_t offset, const std::string& target, uint64_t length) {
    return CopyRange(source, offset, target, length, &m_cancel->requested);
  }
  // Copies file index out of the data file to target and publishes it there, the state file
  // naming it before the rename; true when the download serves the file from target then.
  bool PublishCopy(int source, size_t index, const CTorrentFile& file, const std::string& target);
  bool Cancelled() const { return m_cancel->requested.load(); }
  // Padding, skipped files and symbolic links are not written out.
  static bool IsExtracted(const CTorrentFile& file);
  static void ApplyAttributes(const CTorrentFile& file, const std::string& target);
  // The download is still there and this is its task (under the transfer lock).
  bool StillOurs() const;
  // Makes the folders between the target folder and the file at target, and tells the download
  // which of them it made.
  void MakeFolders(const std::string& target);

  int m_kind;
  CDownload* m_download;
  bool m_success = false;
  uint64_t m_size;
  std::string m_name;
  std::string m_path;
  std::string m_targetFolder;
  std::unique_ptr<CTorrentMeta> m_torrent;  // extract only
  std::vector<bool> m_written;              // extract only: files written out before, left alone
  size_t m_file = 0;                        // write-out only: the file's index
  CTorrentFile m_writeOut;                  // and the file
  bool m_notTaken = false;                  // write-out only: copied, but the download did not take it
  std::shared_ptr<CancelState> m_cancel = std::make_shared<CancelState>();
  platform::WorkerThread m_thread;
};
