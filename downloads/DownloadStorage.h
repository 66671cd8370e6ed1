#pragma once
// The download layer that owns the data file: where it is placed, how it is created or reopened,
// and the volumes and range queries derived from it.
#include <cstdint>
#include <memory>
#include <string>

#include "downloads/ContentFiles.h"
#include "downloads/DataFile.h"
#include "downloads/DownloadTransferSet.h"

class CDownloadStorage : public CDownloadTransferSet {
 public:
  CDownloadStorage();

  // When the data path is empty: "<temp folder>/<Base32 hash> <safe display name>".
  void GenerateDataPath();
  // Opens the data file, or creates it under the first name that works; on failure the file
  // error flag is set (except when there is nothing to prepare: no data file object, no name,
  // unknown size).
  bool PrepareDataFile();

  uint64_t GetVolumeDownloaded() const;
  uint64_t GetVolumeRemaining() const;
  float GetProgress() const;
  // Seconds left at the current speed; 0xFFFFFFFF when nothing is arriving.
  uint32_t GetTimeLeft();
  // The missing bytes still wanted: every missing byte but those of pieces that hold only
  // skipped files (m_unwanted).
  CByteRangeList CopyWantedMissing() const;
  uint64_t GetWantedSize() const;
  bool IsOffsetMissing(uint64_t offset) const;
  bool IsRangeMissing(uint64_t offset, uint64_t length) const;

  void Serialize(platform::ArchiveWriter& ar) const override;
  bool Serialize(platform::ArchiveReader& ar, uint32_t version) override;

  // Whether the temporary and the download folder can take this download's files; says why not
  // in the log and in m_fileErrorText.
  bool UsableFolders();

  std::unique_ptr<CDataFile> m_dataFile;  // released when the download finishes
  uint32_t m_lastProgress;
  bool m_fileError = false;
  // Byte ranges of whole pieces that nobody wants (they hold only skipped files): never requested
  // and never written, so they take no room in the data file. Empty when every file is wanted.
  CByteRangeList m_unwanted;
  // A finished multi-file download's bytes, read from its files in the download folder (empty
  // while the data file serves).
  CContentFiles m_content;
  // Why the data file could not be made, in the system's words ("Permission denied"); empty
  // when the reason is not known. Shown beside the file error.
  std::string m_fileErrorText;
};
