#include "downloads/DownloadVerifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/MessageLog.h"
#include "downloads/DownloadTransfer.h"
#include "downloads/HashPool.h"
#include "net/TransferLock.h"
#include "net/TransferPump.h"
#include "platform/FileUtil.h"
#include "platform/Tick.h"

CDownloadVerifier::~CDownloadVerifier() {
  if (m_hashOwner != 0) HashPool().Unregister(m_hashOwner);
}

void CDownloadVerifier::CollectWrites() {
  std::string cause;
  if (m_dataFile && m_dataFile->TakeWrites(cause)) ReportWriteFailure(cause);
}

void CDownloadVerifier::ReportWriteFailure(const std::string& cause) {
  if (m_fileError) return;
  Log.Message(MSG_ERROR, "Unable to write local file \"%s\" for download, pausing.", m_dataPath.c_str());
  Log.Message(MSG_DEBUG, "Writing \"%s\" failed: %s", m_dataPath.c_str(), cause.c_str());
  m_fileError = true;
}

void CDownloadVerifier::VerifyStep(bool seedFlag) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  CollectWrites();
  if (m_pieceStates.empty() || m_dataPath.empty()) return;
  if (!seedFlag && (!m_dataFile || !PrepareDataFile())) return;
  // With the pool running, checks run there, also those that read files written out to the
  // download folder; a check begun here before it started ends here, and so does that of a piece
  // spread over very many files.
  const bool pool = HashPool().IsRunning();
  if (!IsVerifying() && pool) {
    VerifyInPool();
    return;
  }
  if (!pool) m_hashing.clear();  // the pool stopped: what it held is lost
  // A step hashes a fixed number of bytes, across as many pieces as that covers: with small
  // pieces, one piece per step would leave a finished download waiting for its check.
  const bool quick = !m_dataFile || m_dataFile->GetRemaining() == 0;
  uint32_t rounds = quick ? 10 : 2;
  bool hashed = false;
  while (rounds > 0) {
    if (!IsVerifying()) {
      if (pool) break;  // the pool takes the next pieces
      if (!ChoosePiece()) return;
    }
    const uint64_t before = m_checkRemaining;
    HashStep(rounds);
    hashed = hashed || m_checkRemaining != before || !IsVerifying();
  }
  // Stopped with pieces perhaps still waiting: the next step comes without waiting for traffic
  // (not after a step that could not read, which waits as before).
  if (hashed) TransferPump().Hurry();
}

bool CDownloadVerifier::IsHashing(uint32_t piece) const {
  for (const Hashing& h : m_hashing)
    if (h.piece == piece) return true;
  return false;
}

void CDownloadVerifier::ForgetHashing(uint32_t piece) {
  for (auto it = m_hashing.begin(); it != m_hashing.end(); ++it)
    if (it->piece == piece) {
      m_hashing.erase(it);  // its answer, when it comes, is for bytes that are gone
      return;
    }
}

void CDownloadVerifier::ChooseFromDataFile(size_t wanted, std::vector<uint32_t>& out) const {
  // A piece can be checked when none of its bytes is missing. Walk the pieces in offset order
  // beside the sorted missing list, jumping over missing ranges. Failed pieces whose bytes came
  // again are taken only when no other piece is ready.
  const uint64_t size = m_size;
  const uint64_t length = m_pieceLength;
  std::vector<uint32_t> failed;
  CByteRange* missing = m_dataFile->Missing().Head();
  for (uint64_t p = 0; p < m_pieceCount && out.size() < wanted;) {
    uint64_t start = p * length;
    if (start >= size) break;
    uint64_t end = std::min(start + length, size);
    while (missing && missing->End() <= start) missing = missing->next;
    if (missing && missing->offset < end) {
      p = std::max(p + 1, (missing->End() + length - 1) / length);
      continue;
    }
    const uint8_t state = m_pieceStates[p];
    const uint32_t piece = static_cast<uint32_t>(p);
    if (!IsHashing(piece)) {
      if (state == kPieceNone || state == kPiecePartial || state == kPieceReceived) out.push_back(piece);
      else if (state == kPieceFailed && failed.size() < wanted) failed.push_back(piece);
    }
    ++p;
  }
  if (out.empty()) out = std::move(failed);
}

void CDownloadVerifier::ChooseWithoutDataFile(size_t wanted, std::vector<uint32_t>& out) const {
  // A piece of written-out files that failed stays failed: its files are no longer what they were.
  const uint8_t states[] = {kPieceNone, kPieceFailed, kPiecePartial};
  for (size_t i = 0; i < (ServesFromContent() ? 1u : 3u); ++i) {
    const uint8_t state = states[i];
    for (uint32_t p = 0; p < m_pieceStates.size() && out.size() < wanted; ++p)
      if (m_pieceStates[p] == state && !IsHashing(p)) out.push_back(p);
    if (!out.empty()) return;
  }
}

bool CDownloadVerifier::ChoosePiece() {
  if (!HasKnownSize() || m_pieceLength == 0) return false;
  m_chosen.clear();
  if (m_dataFile) ChooseFromDataFile(1, m_chosen);
  else ChooseWithoutDataFile(1, m_chosen);
  if (m_chosen.empty()) return false;
  BeginCheck(m_chosen.front());
  return true;
}

void CDownloadVerifier::BeginCheck(uint32_t piece) {
  m_hashKind = kHashTorrentPiece;
  m_verifyPiece = static_cast<int32_t>(piece);
  m_checkOffset = static_cast<uint64_t>(piece) * m_pieceLength;
  m_checkRemaining = m_checkOffset < m_size ? std::min<uint64_t>(m_pieceLength, m_size - m_checkOffset) : 0;
  m_checkStarted = platform::TickCount();
  m_torrent.BeginPieceHash();
}

void CDownloadVerifier::HashStep(uint32_t& rounds) {
  uint8_t* buffer = TransferPump().Scratch();  // the downloads run on the pump thread
  int fd = -1;
  if (!m_dataFile && ServesFromContent()) {
    // Checking a finished download's files where they are.
    if (m_checkRemaining == 0 && rounds > 0) --rounds;
    size_t failed = 0;
    for (; rounds > 0 && m_checkRemaining > 0; --rounds) {
      uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(m_checkRemaining, kChunkBytes));
      m_content.Read(m_checkOffset, buffer, chunk, failed);  // a failed read fails the hash
      m_torrent.AddPieceData(buffer, chunk);
      m_checkOffset += chunk;
      m_checkRemaining -= chunk;
    }
    if (m_checkRemaining == 0) FinishCheck();
    return;
  }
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
      size_t changed = 0;
      if (ServesFromContent() && !m_content.ReadOwn(m_checkOffset, buffer, chunk, changed)) {
        // A neighbour file already written out was changed: no peer is to blame. The piece is
        // checked again once the file's bytes have been fetched anew.
        m_torrent.CheckPieceHash(static_cast<uint32_t>(m_verifyPiece));  // ends the running hash
        m_hashKind = 0;
        m_verifyPiece = -1;
        ForgetChangedFile(changed);
        rounds = 0;
        return;
      }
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
  ApplyCheck(static_cast<uint32_t>(m_verifyPiece), m_torrent.CheckPieceHash(static_cast<uint32_t>(m_verifyPiece)));
  m_hashKind = 0;
  m_verifyPiece = -1;
  ++m_verifyPass;
  Bump();
}

void CDownloadVerifier::VerifyInPool() {
  CHashPool& pool = HashPool();
  if (m_hashOwner == 0) m_hashOwner = pool.Register([] { TransferPump().Wake(); });
  if (m_hashOwner == 0) return;
  // Counted before the answers are taken: when nothing is under way then, every answer is among
  // them, and a piece still listed afterwards was lost (the pool was stopped meanwhile).
  const bool settled = pool.Outstanding(m_hashOwner) == 0;
  for (const CHashPool::Result& result : pool.Take(m_hashOwner)) {
    auto it = std::find_if(m_hashing.begin(), m_hashing.end(),
                           [&](const Hashing& h) { return h.ticket == result.ticket; });
    if (it == m_hashing.end()) continue;  // its bytes were made missing while it was hashed
    const uint32_t piece = it->piece;
    m_hashing.erase(it);
    if (m_pieceStates[piece] == kPieceVerified) continue;
    // Marked as the piece under check while its outcome is applied, so that dropping its
    // sources leaves it alone (as for a check run here).
    m_verifyPiece = static_cast<int32_t>(piece);
    ApplyCheck(piece, result.match);
    m_verifyPiece = -1;
    ++m_verifyPass;
    Bump();
  }
  if (settled) m_hashing.clear();

  if (m_hashing.size() >= kMaxHashing || !HasKnownSize() || m_pieceLength == 0) return;
  m_chosen.clear();
  if (m_dataFile) ChooseFromDataFile(kMaxHashing - m_hashing.size(), m_chosen);
  else ChooseWithoutDataFile(kMaxHashing - m_hashing.size(), m_chosen);
  if (m_chosen.empty()) return;
  std::shared_ptr<CHashPool::File> file;
  for (uint32_t piece : m_chosen) {
    SHA1Hash digest;
    const bool inMemory = piece < m_torrent.m_pieceCount && m_dataFile && m_dataFile->TakeDigest(piece, digest);
    if (piece >= m_torrent.m_pieceCount || inMemory) {
      // Hashed as its blocks were written; or no hash to compare with: it fails, as a check run
      // here would.
      m_verifyPiece = static_cast<int32_t>(piece);
      ApplyCheck(piece, inMemory && std::equal(digest.begin(), digest.end(), m_torrent.GetPieceHash(piece)));
      m_verifyPiece = -1;
      ++m_verifyPass;
      if (inMemory) ++m_piecesFromMemory;
      Bump();
      continue;
    }
    CHashPool::Job job;
    job.offset = static_cast<uint64_t>(piece) * m_pieceLength;
    job.length = job.offset < m_size ? std::min<uint64_t>(m_pieceLength, m_size - job.offset) : 0;
    const bool content = ServesFromContent() && (!m_dataFile || m_content.HasOwnFileIn(job.offset, job.length));
    if (!file && (m_dataFile || !content)) {
      const int fd = m_dataFile ? m_dataFile->DuplicateForReading() : ::open(m_dataPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;  // tried again in the next step
      file = std::make_shared<CHashPool::File>(fd);
    }
    job.file = file;
    if (content && !ContentSpans(piece, job, file)) continue;
    std::copy_n(m_torrent.GetPieceHash(piece), job.expected.size(), job.expected.begin());
    job.ticket = m_nextTicket++;
    if (!pool.Submit(m_hashOwner, std::move(job))) {
      m_hashOwner = 0;  // the pool was restarted: register again next time
      return;
    }
    m_hashing.push_back({piece, m_nextTicket - 1});
  }
}

bool CDownloadVerifier::ContentSpans(uint32_t piece, CHashPool::Job& job, const std::shared_ptr<CHashPool::File>& dataFile) {
  size_t failed = 0;
  if (m_content.Spans(job.offset, job.length, dataFile, kMaxPooledFiles, job.spans, failed)) return true;
  if (failed >= m_content.Entries().size()) {
    if (!IsVerifying()) BeginCheck(piece);  // spread over very many files: read here, in the next steps
  } else if (m_dataFile) {
    // A neighbour file already written out was changed: no peer is to blame. The piece is
    // checked again once the file's bytes have been fetched anew.
    ForgetChangedFile(failed);
  } else {
    m_verifyPiece = static_cast<int32_t>(piece);  // a finished download's file that cannot be read fails its pieces
    ApplyCheck(piece, false);
    m_verifyPiece = -1;
    ++m_verifyPass;
    Bump();
  }
  return false;
}

void CDownloadVerifier::ApplyCheck(uint32_t piece, bool match) {
  if (piece < m_fullCheckPending.size() && m_fullCheckPending[piece]) {
    m_fullCheckPending[piece] = false;
    if (!match) ++m_fullCheckFailed;
  }
  uint8_t& state = m_pieceStates[piece];
  if (state == kPiecePartial) --m_piecesPartial;
  if (state == kPieceReceived) --m_piecesReceived;
  if (match) {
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
      if (m_paddingLocal && HasPaddingIn(start, length)) {
        // Perhaps no peer was wrong: the torrent's padding may not be zeros. Fetch it from now on.
        Log.Message(MSG_NOTICE, "Piece %u of %s failed with its padding taken as zeros; fetching padding from peers.",
                    piece, m_displayName.c_str());
        m_paddingLocal = false;
      } else {
        DropSourcesOf(start, length);
      }
      KeepLocalBytesPresent(start, length);
    }
  }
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
      ForgetHashing(static_cast<uint32_t>(piece));
      const uint64_t start = piece * m_pieceLength;
      m_dataFile->Invalidate(start, std::min<uint64_t>(m_pieceLength, m_size - start));
      KeepLocalBytesPresent(start, std::min<uint64_t>(m_pieceLength, m_size - start));
    }
  }
}

void CDownloadVerifier::ResetPieceStates() {
  m_fullCheckPending.clear();
  m_fullCheckTotal = m_fullCheckLeft = m_fullCheckFailed = 0;
  if (IsVerifying()) m_torrent.CheckPieceHash(static_cast<uint32_t>(m_verifyPiece));  // ends the running hash
  m_hashKind = 0;
  m_verifyPiece = -1;
  m_hashing.clear();
  std::fill(m_pieceStates.begin(), m_pieceStates.end(), kPieceNone);
  RecountPieces();
  ++m_verifyPass;
  Bump();
}

void CDownloadVerifier::RestartVerification() {
  ResetPieceStates();
  ++m_verifyPass;
}

void CDownloadVerifier::BeginFullCheck() {
  BRINDLE_CHECK_TRANSFER_LOCK();
  if (IsVerifying()) m_torrent.CheckPieceHash(static_cast<uint32_t>(m_verifyPiece));  // ends the running hash
  m_hashKind = 0;
  m_verifyPiece = -1;
  m_hashing.clear();  // answers on their way are for the bytes as they were
  m_fullCheckPending.assign(m_pieceStates.size(), false);
  m_fullCheckTotal = m_fullCheckLeft = m_fullCheckFailed = 0;
  if (!HasKnownSize() || m_pieceLength == 0) return;
  for (uint32_t piece = 0; piece < m_pieceStates.size(); ++piece) {
    const uint64_t start = uint64_t{piece} * m_pieceLength;
    if (start >= m_size) break;
    const uint64_t length = std::min<uint64_t>(m_pieceLength, m_size - start);
    uint8_t& state = m_pieceStates[piece];
    // With a data file, what it holds; without, what the finished download has: every wanted
    // piece, and those of skipped files it holds all the same.
    const bool atHand = m_dataFile ? !m_dataFile->OverlapsMissing(start, length)
                                   : state == kPieceVerified || state == kPieceFailed || !m_unwanted.Contains(start);
    if (!atHand) continue;
    state = kPieceNone;
    m_fullCheckPending[piece] = true;
    ++m_fullCheckTotal;
  }
  m_fullCheckLeft = m_fullCheckTotal;
  if (m_fullCheckTotal == 0) m_fullCheckPending.clear();
  RecountPieces();
  ++m_verifyPass;
  Bump();
}

double CDownloadVerifier::FullCheckProgress() const {
  if (m_fullCheckTotal == 0) return 0.0;
  return static_cast<double>(m_fullCheckTotal - m_fullCheckLeft) / m_fullCheckTotal;
}

void CDownloadVerifier::FullCheckStep() {
  BRINDLE_CHECK_TRANSFER_LOCK();
  if (!IsFullCheckRunning()) return;
  // A single finished file that is gone has nothing to read: its pieces are bad.
  const bool gone = !m_dataFile && !ServesFromContent() && !platform::FileExists(m_dataPath);
  uint32_t left = 0;
  for (uint32_t piece = 0; piece < m_fullCheckPending.size(); ++piece) {
    if (!m_fullCheckPending[piece]) continue;
    const uint64_t start = uint64_t{piece} * m_pieceLength;
    const uint8_t state = m_pieceStates[piece];
    if (gone && state != kPieceVerified && state != kPieceFailed) {
      ForgetHashing(piece);
      ApplyCheck(piece, false);
      continue;
    }
    // Made missing meanwhile (its file changed, its sender was dropped): it is fetched again
    // and checked as it comes, outside this check.
    if (state == kPieceVerified || state == kPieceFailed ||
        (m_dataFile && m_dataFile->OverlapsMissing(start, std::min<uint64_t>(m_pieceLength, m_size - start)))) {
      m_fullCheckPending[piece] = false;
      continue;
    }
    ++left;
  }
  if (left != m_fullCheckLeft) Bump();
  m_fullCheckLeft = left;
  if (left != 0) return;
  const uint32_t failed = m_fullCheckFailed;
  m_fullCheckPending.clear();
  m_fullCheckTotal = m_fullCheckFailed = 0;
  if (!m_dataFile) m_hashing.clear();  // repeated checks of failed pieces: their answers change nothing
  Bump();
  OnFullCheckEnded(failed);
}
