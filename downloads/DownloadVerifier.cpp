#include "downloads/DownloadVerifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/MessageLog.h"
#include "downloads/DownloadTransfer.h"
#include "net/TransferLock.h"
#include "net/TransferPump.h"
#include "platform/Tick.h"

void CDownloadVerifier::VerifyStep(bool seedFlag) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  if (m_pieceStates.empty() || m_dataPath.empty()) return;
  if (!seedFlag && (!m_dataFile || !PrepareDataFile())) return;
  // A step hashes a fixed number of bytes, across as many pieces as that covers: with small
  // pieces, one piece per step would leave a finished download waiting for its check.
  const bool quick = !m_dataFile || m_dataFile->GetRemaining() == 0;
  uint32_t rounds = quick ? 10 : 2;
  bool hashed = false;
  while (rounds > 0) {
    if (!IsVerifying() && !ChoosePiece()) return;
    const uint64_t before = m_checkRemaining;
    HashStep(rounds);
    hashed = hashed || m_checkRemaining != before || !IsVerifying();
  }
  // Stopped with pieces perhaps still waiting: the next step comes without waiting for traffic
  // (not after a step that could not read, which waits as before).
  if (hashed) TransferPump().Hurry();
}

int64_t CDownloadVerifier::ChooseFromDataFile() const {
  // A piece can be checked when none of its bytes is missing. Walk the pieces in offset order
  // beside the sorted missing list, jumping over missing ranges.
  const uint64_t size = m_size;
  const uint64_t length = m_pieceLength;
  int64_t failed = -1;
  CByteRange* missing = m_dataFile->Missing().Head();
  for (uint64_t p = 0; p < m_pieceCount;) {
    uint64_t start = p * length;
    if (start >= size) break;
    uint64_t end = std::min(start + length, size);
    while (missing && missing->End() <= start) missing = missing->next;
    if (missing && missing->offset < end) {
      p = std::max(p + 1, (missing->End() + length - 1) / length);
      continue;
    }
    uint8_t state = m_pieceStates[p];
    if (state == kPieceNone || state == kPiecePartial || state == kPieceReceived) return static_cast<int64_t>(p);
    if (state == kPieceFailed && failed < 0) failed = static_cast<int64_t>(p);
    ++p;
  }
  return failed;
}

int64_t CDownloadVerifier::ChooseWithoutDataFile() const {
  for (uint8_t wanted : {kPieceNone, kPieceFailed, kPiecePartial}) {
    auto it = std::find(m_pieceStates.begin(), m_pieceStates.end(), wanted);
    if (it != m_pieceStates.end()) return it - m_pieceStates.begin();
  }
  return -1;
}

bool CDownloadVerifier::ChoosePiece() {
  if (!HasKnownSize() || m_pieceLength == 0) return false;
  int64_t piece = m_dataFile ? ChooseFromDataFile() : ChooseWithoutDataFile();
  if (piece < 0) return false;
  m_hashKind = kHashTorrentPiece;
  m_verifyPiece = static_cast<int32_t>(piece);
  m_checkOffset = static_cast<uint64_t>(piece) * m_pieceLength;
  m_checkRemaining = m_checkOffset < m_size ? std::min<uint64_t>(m_pieceLength, m_size - m_checkOffset) : 0;
  m_checkStarted = platform::TickCount();
  m_torrent.BeginPieceHash();
  return true;
}

void CDownloadVerifier::HashStep(uint32_t& rounds) {
  uint8_t* buffer = TransferPump().Scratch();  // the downloads run on the pump thread
  int fd = -1;
  if (!m_dataFile) {
    fd = ::open(m_dataPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      rounds = 0;  // try again in the next step
      return;
    }
  }
  if (m_checkRemaining == 0 && rounds > 0) --rounds;  // every call uses up something
  for (; rounds > 0 && m_checkRemaining > 0; --rounds) {
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(m_checkRemaining, kChunkBytes));
    // A failed read is not told apart: the check then fails on the hash.
    if (m_dataFile) {
      m_dataFile->Read(m_checkOffset, buffer, chunk);
    } else {
      ssize_t n;
      do n = ::pread(fd, buffer, chunk, static_cast<off_t>(m_checkOffset));
      while (n < 0 && errno == EINTR);
    }
    m_torrent.AddPieceData(buffer, chunk);
    m_checkOffset += chunk;
    m_checkRemaining -= chunk;
  }
  if (fd >= 0) ::close(fd);
  if (m_checkRemaining == 0) FinishCheck();
}

void CDownloadVerifier::FinishCheck() {
  const uint32_t piece = static_cast<uint32_t>(m_verifyPiece);
  uint8_t& state = m_pieceStates[piece];
  if (state == kPiecePartial) --m_piecesPartial;
  if (state == kPieceReceived) --m_piecesReceived;
  if (m_torrent.CheckPieceHash(piece)) {
    if (state != kPieceVerified) ++m_verifiedPieces;
    state = kPieceVerified;
    BroadcastHave(piece);
  } else {
    if (state == kPieceVerified) --m_verifiedPieces;
    state = kPieceFailed;
    if (m_dataFile) {
      uint64_t start = static_cast<uint64_t>(piece) * m_pieceLength;
      uint64_t length = std::min<uint64_t>(m_pieceLength, m_size - start);
      m_dataFile->Invalidate(start, length);
      DropSourcesOf(start, length);
    }
  }
  m_hashKind = 0;
  m_verifyPiece = -1;
  ++m_verifyPass;
  Bump();
}

void CDownloadVerifier::DropSourcesOf(uint64_t offset, uint64_t length) {
  for (CPeerSource* source = m_sourceHead; source;) {
    CPeerSource* next = source->m_next;
    bool guilty = source->m_receivedRanges.Overlaps(offset, length) ||
                  (source->m_transfer && source->m_transfer->IsDownloadingRange(offset, length));
    if (guilty) {
      Log.Message(MSG_ERROR, "Dropping peer %s (%s) for sending corrupted parts of \"%s\" (%llu-%llu).",
                  source->AddressText().c_str(), source->m_clientName.c_str(), m_displayName.c_str(),
                  static_cast<unsigned long long>(offset), static_cast<unsigned long long>(offset + length - 1));
      DiscardUnverifiedFrom(*source);
      RemoveSource(source, true, true);
      // Closing a transfer may have removed other sources: start again from the head.
      next = m_sourceHead;
    }
    source = next;
  }
}

void CDownloadVerifier::DiscardUnverifiedFrom(const CPeerSource& source) {
  // A source caught sending bad data may have sent blocks of pieces not yet complete. Kept, such a
  // block fails its piece later and gets the honest peer that completed the piece dropped.
  if (!m_dataFile || m_pieceLength == 0 || m_pieceStates.empty()) return;
  for (CByteRange* r = source.m_receivedRanges.Head(); r; r = r->next) {
    const uint64_t last = std::min<uint64_t>((r->End() - 1) / m_pieceLength, m_pieceStates.size() - 1);
    for (uint64_t piece = r->offset / m_pieceLength; piece <= last; ++piece) {
      uint8_t& state = m_pieceStates[piece];
      if (state == kPieceVerified || static_cast<int64_t>(piece) == m_verifyPiece) continue;
      if (state == kPiecePartial) --m_piecesPartial;
      if (state == kPieceReceived) --m_piecesReceived;
      state = kPieceNone;
      const uint64_t start = piece * m_pieceLength;
      m_dataFile->Invalidate(start, std::min<uint64_t>(m_pieceLength, m_size - start));
    }
  }
}

void CDownloadVerifier::ResetPieceStates() {
  if (IsVerifying()) m_torrent.CheckPieceHash(static_cast<uint32_t>(m_verifyPiece));  // ends the running hash
  m_hashKind = 0;
  m_verifyPiece = -1;
  std::fill(m_pieceStates.begin(), m_pieceStates.end(), kPieceNone);
  RecountPieces();
  ++m_verifyPass;
  Bump();
}

void CDownloadVerifier::RestartVerification() {
  ResetPieceStates();
  ++m_verifyPass;
}
