/*
 * Keeps the program's upload sides and, on each pump turn, derives the traffic figures and
 * bandwidth shares from their state. The list holds plain pointers and does not own the sides, but
 * it does own the upload records. A side joins a record through Attach, NoteSent then adds its
 * blocks there, and Detach destroys the record once its last side has left. The turn, the file
 * events and the record calls check that the transfer lock is held.
 */
#include "peer/UploadList.h"

#include <algorithm>

#include "app/SettingsStore.h"
#include "net/TransferLock.h"
#include "platform/Text.h"

CUploadList UploadList;

void CUploadList::Add(CUploadTransferBT* upload) {
  if (!Contains(upload)) m_uploads.push_back(upload);
}

void CUploadList::Remove(CUploadTransferBT* upload) {
  m_uploads.erase(std::remove(m_uploads.begin(), m_uploads.end(), upload), m_uploads.end());
}

bool CUploadList::Contains(const CUploadTransferBT* upload) const {
  return std::find(m_uploads.begin(), m_uploads.end(), upload) != m_uploads.end();
}

void CUploadList::AddPumpTurns(CTransferPump::Turns& turns) {
  turns.uploads = [] { UploadList.RunTurn(); };
  // The previous reset handler is moved into the new one before the assignment replaces it, so
  // both run, the earlier one first.
  turns.resetStatistics = [others = std::move(turns.resetStatistics)] {
    if (others) others();
    UploadList.ResetStatistics();
  };
}

void CUploadList::RunTurn() {
  BRINDLE_CHECK_TRANSFER_LOCK();
  uint32_t sending = 0;
  uint32_t served = 0;
  uint64_t total = 0;
  for (CUploadTransferBT* upload : m_uploads) {
    // Called ahead of the state checks, so sides that are not sending are measured too.
    uint32_t rate = upload->GetMeasuredSpeed();
    // The upload limit is shared by every side being served, also one that emptied its queue
    // since the last turn: otherwise a peer served faster than the turns come would escape it.
    if (upload->m_state >= CUploadTransferBT::kRequested && !upload->m_choked) ++served;
    if (upload->m_state != CUploadTransferBT::kSending) continue;
    ++sending;
    total += rate;
  }
  m_sendingCount = sending;
  // Summed in 64 bits and capped, so a large total cannot wrap to a small rate.
  m_totalRate = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
  // Every upload here is a BitTorrent one.
  m_uploadShare = served == 0 ? 0 : Settings.Torrent.Uploads / served;

  if (sending == 0) {
    m_allotment = 0;
    return;
  }
  // The line speed is in kbit/s; Torrent.Uploads 0 means no limit of its own.
  uint64_t limit = uint64_t(Settings.Connection.Speed) * 128;
  uint64_t uploads = Settings.Torrent.Uploads;
  if (uploads != 0 && uploads < limit) limit = uploads;
  // Four fifths of the limit is split among the sending sides. With a speed of 1000, no upload
  // limit and 2 sending, 128000 * 4 / 5 / 2 gives 51200 bytes per second. BOption.O1 is the floor,
  // so many sides together may be allotted more than the limit.
  uint64_t share = limit * 4 / 5 / sending;
  m_allotment = static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(share, UINT32_MAX), Settings.BOption.O1));
}

void CUploadList::ResetStatistics() {
  m_sendingCount = 0;
  m_totalRate = 0;
}

void CUploadList::OnFileEvent(const std::string& path, CUploadTransferBT::FileEvent event, const std::string& newPath) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  // A side may close (and leave the list) while it handles the event.
  std::vector<CUploadTransferBT*> uploads = m_uploads;
  // Contains only compares pointers, so a side that has left the list is skipped without being
  // dereferenced.
  for (CUploadTransferBT* upload : uploads)
    if (Contains(upload)) upload->OnFileEvent(path, event, newPath);
}

// Records are keyed by address and path, ignoring the path's case and the port, so several
// connections from one address share a record. A side that already has one gets it back unchanged.
CUploadRecord* CUploadList::Attach(CUploadTransferBT* upload) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  if (upload->m_record) return upload->m_record;
  const uint32_t address = upload->m_address.sin_addr.s_addr;
  CUploadRecord* record = nullptr;
  for (auto& r : m_records)
    if (r->address == address && platform::EqualsNoCase(r->path, upload->m_path)) record = r.get();
  if (!record) {
    m_records.push_back(std::make_unique<CUploadRecord>());
    record = m_records.back().get();
    record->address = address;
    record->name = upload->m_name;
    record->path = upload->m_path;
    record->size = upload->m_size;
  }
  record->uploads.push_back(upload);
  upload->m_record = record;
  return record;
}

void CUploadList::Detach(CUploadTransferBT* upload) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  CUploadRecord* record = upload->m_record;
  if (!record) return;
  upload->m_record = nullptr;
  std::erase(record->uploads, upload);
  if (!record->uploads.empty()) return;
  // The ranges go with the record, so if the same peer returns for the same file, its next block
  // counts in m_filesUploaded again.
  std::erase_if(m_records, [record](const std::unique_ptr<CUploadRecord>& r) { return r.get() == record; });
}

void CUploadList::NoteSent(CUploadTransferBT* upload, uint64_t offset, uint64_t length) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  m_uploadedBytes += length;
  CUploadRecord* record = upload->m_record;
  if (!record) return;
  // Must be tested before the merge, since empty ranges are what mark the record's first block.
  // Bytes are counted above even for a side without a record or a block sent twice.
  if (record->ranges.IsEmpty()) ++m_filesUploaded;
  if (record->ranges.Count() < CUploadRecord::kMaxRanges) record->ranges.Merge(offset, length);
}

// The loop ends only because each side's Remove is expected to take it out of this list.
void CUploadList::Clear() {
  while (!m_uploads.empty()) m_uploads.back()->Remove(false);
}
