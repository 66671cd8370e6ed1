/*
 * Turns the live state of one download into the values a remote client asks for by field name.
 * TorrentField compares the key with one name after another and writes the matching value as JSON,
 * while the helpers above it work out byte counts, rates, peers and tracker addresses. Nothing is
 * cached, so each request reads the engine's lists afresh; no lock is taken here, so the caller
 * must keep those lists from changing meanwhile. A running full check overrides the completed
 * state, so sizes and percentages then follow what it has verified.
 */
#include "remote/TorrentFields.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <string>

#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/PeerSource.h"
#include "meta/HashText.h"
#include "peer/DownloadTransferBT.h"
#include "peer/UploadTransferBT.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "remote/FileSelection.h"

using nlohmann::json;

namespace {

// Download sources hold an address as four bytes and upload transfers as an in_addr, both in
// network order. The two overloads must give the same text, because Peers uses it as a key to join
// both directions of one peer.
std::string AddressText(const uint8_t address[4]) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, address, text, sizeof text);
  return text;
}

std::string AddressText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// A tick in the past or future as seconds since the epoch.
std::time_t TickToTime(uint32_t tick) {
  // The unsigned difference is read as a signed one, so it stays right when the tick counter wraps
  // between the two values. With the counter at 10000, a tick of 4000 gives -6000, which is 6
  // seconds ago. This holds for ticks within about 24 days of now, half the range of 32-bit
  // milliseconds.
  int32_t delta = static_cast<int32_t>(tick - platform::TickCount());
  return std::time(nullptr) + delta / 1000;
}

// Adds up the part of each verified piece that falls inside the range, since files need not begin
// or end on piece borders. With pieces of 100 bytes, offset 150 and length 200, pieces 1 to 3 are
// visited and give 50, 100 and 50 if all are verified. A piece in any other state adds nothing,
// even when part of its data is there.
uint64_t VerifiedBytes(const CDownload& d, uint64_t offset, uint64_t length) {
  if (d.IsCompleted() && !d.IsFullCheckRunning()) return length;  // under a check: what it proved so far
  // A piece length of 0 would divide by zero below.
  if (d.m_pieceLength == 0 || length == 0) return 0;
  uint64_t done = 0;
  uint64_t end = offset + length;
  for (uint64_t piece = offset / d.m_pieceLength; piece * d.m_pieceLength < end; ++piece) {
    if (d.GetPieceState(static_cast<uint32_t>(piece)) != kPieceVerified) continue;
    uint64_t from = std::max(offset, piece * d.m_pieceLength);
    uint64_t to = std::min(end, (piece + 1) * d.m_pieceLength);
    done += to - from;
  }
  return done;
}

// Counts BitTorrent uploads only; the cast leaves out transfers of any other kind.
uint32_t UploadRate(const CDownload& d) {
  uint32_t rate = 0;
  for (CUploadTransfer* u : d.UploadTransfers())
    if (auto* bt = dynamic_cast<CUploadTransferBT*>(u)) rate += bt->GetCurrentSpeed();
  return rate;
}

// Follows the tracker convention that a scrape address exists only if the last path part begins
// with "announce". That word alone is replaced, so "announce.php?k=1" becomes "scrape.php?k=1";
// otherwise the result is empty. The 9 skips the slash and the eight letters.
std::string ScrapeUrl(const std::string& announce) {
  size_t slash = announce.rfind('/');
  if (slash == std::string::npos || announce.compare(slash + 1, 8, "announce") != 0) return std::string();
  return announce.substr(0, slash + 1) + "scrape" + announce.substr(slash + 9);
}

// Keeps a port if the address has one, and takes the text from its start when there is no "://".
std::string HostOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find('/', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Works byte by byte, so a UTF-8 character of several bytes becomes several escapes, and a space
// becomes %20. The bytes must be unsigned: a negative char would be invalid for isalnum and would
// index outside digits.
std::string UriEscape(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Clients split names into folders at forward slashes, so "disc\a.bin" goes out as "disc/a.bin".
std::string FileName(const std::string& path) {
  std::string name = path;
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// Joins download and upload transfers into one record per address and port, so a peer that trades
// both ways shows up once. The first loop fills the client's side, the second the peer's side, and
// the flags are worked out last because they need both.
json Peers(const CDownload& d) {
  struct Peer {
    json value = json::object();
  };
  std::map<std::pair<std::string, uint16_t>, json> peers;
  auto entry = [&](const std::string& address, uint16_t port) -> json& {
    // The lookup creates a null value for a new key, and only then are the defaults filled in, so
    // the second loop keeps what the first one wrote. A side without a transfer stays choked and
    // not interested.
    json& p = peers[{address, port}];
    if (p.is_null())
      p = {{"address", address},        {"port", port},
           {"clientName", ""},          {"clientIsChoked", true},
           {"clientIsInterested", false}, {"peerIsChoked", true},
           {"peerIsInterested", false}, {"isDownloadingFrom", false},
           {"isUploadingTo", false},    {"isEncrypted", false},
           {"isIncoming", false},       {"isUTP", false},
           {"rateToClient", 0},         {"rateToPeer", 0},
           {"progress", 0.0},           {"flagStr", ""}};
    return p;
  };
  for (CDownloadTransfer* t : d.Transfers()) {
    auto* bt = dynamic_cast<CDownloadTransferBT*>(t);
    // Transfers in other states, such as those still connecting, are not listed as peers.
    if (!bt || !t->m_source || (t->m_state != CDownloadTransfer::kDownloading && t->m_state != CDownloadTransfer::kIdle &&
                                t->m_state != CDownloadTransfer::kRequesting))
      continue;
    json& p = entry(AddressText(t->m_source->m_address), t->m_source->m_port);
    p["clientName"] = t->m_source->m_clientName;
    p["clientIsChoked"] = bt->m_choked;
    p["clientIsInterested"] = bt->m_interested;
    p["isDownloadingFrom"] = t->m_state == CDownloadTransfer::kDownloading;
    p["isIncoming"] = t->m_source->m_incoming;
    p["rateToClient"] = t->GetMeasuredSpeed();
  }
  for (CUploadTransfer* u : d.UploadTransfers()) {
    auto* bt = dynamic_cast<CUploadTransferBT*>(u);
    if (!bt) continue;
    // The socket address holds the port in network order, whereas the source's port is used as it
    // is; without ntohs the keys would not match.
    json& p = entry(AddressText(bt->m_address.sin_addr), ntohs(bt->m_address.sin_port));
    // The name known from the download side wins; the upload's user agent only fills a gap.
    if (p["clientName"].get_ref<const std::string&>().empty()) p["clientName"] = bt->m_userAgent;
    p["peerIsChoked"] = bt->m_choked;
    p["peerIsInterested"] = bt->m_interested;
    p["isUploadingTo"] = !bt->m_choked && bt->m_interested;
    p["rateToPeer"] = bt->GetCurrentSpeed();
  }
  json list = json::array();
  for (auto& [key, p] : peers) {
    // Capital and small letters exclude each other: an interested peer gives 'U' when it is
    // unchoked and 'u' when it is choked.
    std::string flags;
    if (p["isDownloadingFrom"].get<bool>()) flags += 'D';
    if (!p["clientIsChoked"].get<bool>() && p["clientIsInterested"].get<bool>() && !p["isDownloadingFrom"].get<bool>())
      flags += 'd';
    if (p["isUploadingTo"].get<bool>()) flags += 'U';
    if (p["peerIsInterested"].get<bool>() && p["peerIsChoked"].get<bool>()) flags += 'u';
    if (p["isIncoming"].get<bool>()) flags += 'I';
    p["flagStr"] = flags;
    list.push_back(std::move(p));
  }
  return list;
}

} // namespace

// The order of the tests decides when several states hold at once. A full check shows even on a
// paused or completed download, and a pause hides seeding. Ordinary verifying counts as a check
// only if a client asked for it, so that routine piece checks during a download do not make its
// status jump.
int TorrentStatus(const CDownload& d, bool verifyRequested) {
  if (d.IsFullCheckRunning()) return kStatusCheck;
  if (d.IsPaused()) return kStatusStopped;
  if (d.IsCompleted() || d.m_seeding) return kStatusSeed;
  if (verifyRequested && d.IsVerifying()) return kStatusCheck;
  if (!d.IsActive()) return kStatusDownloadWait;
  return kStatusDownload;
}

// One branch per field, found by its name; fields that share a value keep their own branches.
// NOLINTBEGIN(bugprone-branch-clone)
bool TorrentField(std::string_view key, const CDownload& cd, const CFieldContext& c, json& v) {
  // Several engine getters are not const; reading through them changes nothing.
  CDownload& d = const_cast<CDownload&>(cd);
  const CTorrentMeta& meta = d.m_torrent;
  // Under a check, what is done is what the check has proved so far.
  const bool done = (d.IsCompleted() || d.m_seeding) && !d.IsFullCheckRunning();
  // While the size is unknown, fields built on this report 0, and percentDone uses GetProgress
  // instead of dividing by zero.
  const uint64_t size = d.HasKnownSize() ? d.m_size : 0;
  if (key == "id") v = c.id;
  else if (key == "hashString") v = platform::ToLowerAscii(HashToHex(d.m_infoHash.data()));
  else if (key == "name") v = d.GetDisplayName();
  else if (key == "status") v = TorrentStatus(d, c.verifyRequested);
  else if (key == "percentDone" || key == "percentComplete")
    v = done ? 1.0
        : d.IsFullCheckRunning() && size ? static_cast<double>(VerifiedBytes(d, 0, size)) / static_cast<double>(size)
                                         : static_cast<double>(d.GetProgress());
  else if (key == "metadataPercentComplete") v = meta.m_valid ? 1.0 : 0.0;
  else if (key == "totalSize") v = size;
  else if (key == "sizeWhenDone") v = d.GetWantedSize();
  else if (key == "leftUntilDone") v = done ? 0 : d.GetVolumeRemaining();
  else if (key == "haveValid") v = done ? size : VerifiedBytes(d, 0, size);
  else if (key == "haveUnchecked") {
    // Data on hand that no verified piece covers yet. With 500 bytes downloaded and 400 verified
    // this is 100; the comparison matters because the values are unsigned and 400 - 500 would wrap
    // to a huge number.
    uint64_t have = done ? size : d.GetVolumeDownloaded();
    uint64_t valid = done ? size : VerifiedBytes(d, 0, size);
    v = have > valid ? have - valid : 0;
  } else if (key == "desiredAvailable") v = 0;
  else if (key == "rateDownload") v = d.GetDownloadSpeed();
  else if (key == "rateUpload") v = UploadRate(d);
  else if (key == "eta") {
    // An all-ones time left means that no estimate exists, and the client is told -1 for that, as
    // it is for a finished download.
    uint32_t left = done ? 0 : d.GetTimeLeft();
    v = done ? -1 : left == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(left);
  } else if (key == "etaIdle") v = -1;
  else if (key == "peersConnected") v = d.CountTransfers(CDownload::kConnectedTransfers) + static_cast<uint32_t>(d.UploadTransfers().size());
  else if (key == "peersSendingToUs") v = d.CountTransfers(CDownload::kDownloadingTransfers);
  else if (key == "peersGettingFromUs") {
    // Uses the same test as isUploadingTo in Peers, so the count agrees with that list.
    int n = 0;
    for (CUploadTransfer* u : d.UploadTransfers())
      if (auto* bt = dynamic_cast<CUploadTransferBT*>(u)) n += !bt->m_choked && bt->m_interested;
    v = n;
  } else if (key == "peersFrom") {
    // Indexed by origin, with kFromStateFile as the last slot; the bound check below keeps a
    // larger origin from writing past the array. Only sources with a transfer are counted, not all
    // known ones.
    int from[CPeerSource::kFromStateFile + 1] = {};
    for (CDownloadTransfer* t : d.Transfers())
      if (t->m_source && t->m_source->m_origin <= CPeerSource::kFromStateFile) ++from[t->m_source->m_origin];
    v = {{"fromCache", from[CPeerSource::kFromStateFile]}, {"fromDht", from[CPeerSource::kFromDht]},
         {"fromIncoming", from[CPeerSource::kFromIncoming]}, {"fromLpd", 0}, {"fromLtep", 0},
         {"fromPex", from[CPeerSource::kFromPeerExchange]}, {"fromTracker", from[CPeerSource::kFromTracker]}};
  } else if (key == "uploadedEver") v = d.m_uploaded;
  else if (key == "downloadedEver") v = d.m_downloaded;
  else if (key == "uploadRatio") v = d.m_downloaded ? static_cast<double>(d.m_uploaded) / static_cast<double>(d.m_downloaded) : -1.0;
  else if (key == "error") v = d.m_fileError ? 3 : d.m_trackerFailed ? 2 : 0;
  else if (key == "errorString")
    v = d.m_fileError ? std::string("The data file cannot be written or moved; see the log")
                      : d.m_trackerFailed ? d.m_trackerMessage : std::string();
  else if (key == "addedDate") v = static_cast<int64_t>(c.firstSeen);
  else if (key == "doneDate") v = d.IsCompleted() && d.m_completedAt ? static_cast<int64_t>(TickToTime(d.m_completedAt)) : 0;
  else if (key == "activityDate") v = static_cast<int64_t>(TickToTime(d.m_lastProgress));
  else if (key == "startDate") v = d.IsActive() ? static_cast<int64_t>(TickToTime(d.GetActivationTime())) : 0;
  else if (key == "downloadDir") v = Settings.General.DownloadPath.Get();
  else if (key == "pieceCount") v = d.m_pieceCount;
  else if (key == "pieceSize") v = d.m_pieceLength;
  else if (key == "pieces") {
    // One bit per piece, the highest bit of each byte first. Ten pieces need (10 + 7) / 8 = 2
    // bytes, and piece 9 sets 0x80 >> 1 = 0x40 in the second one.
    std::vector<uint8_t> bits((d.m_pieceCount + 7) / 8, 0);
    for (uint32_t i = 0; i < d.m_pieceCount; ++i)
      if (done || d.GetPieceState(i) == kPieceVerified) bits[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    // Base64 turns every 3 bytes, or a rest of them, into 4 characters, and EVP_EncodeBlock adds a
    // closing zero byte, hence the + 1. Two bytes need 4 + 1 = 5; the resize then drops the zero.
    // With no pieces the text comes out empty.
    std::string text(4 * ((bits.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bits.data(), static_cast<int>(bits.size()));
    text.resize(static_cast<size_t>(n));
    v = text;
  } else if (key == "isFinished") v = false;
  else if (key == "isStalled") v = false;
  else if (key == "isPrivate") v = meta.IsPrivate();
  else if (key == "queuePosition") v = c.queuePosition;
  else if (key == "recheckProgress") v = d.IsFullCheckRunning() ? d.FullCheckProgress()
                                       : c.verifyRequested && d.IsVerifying() && d.m_pieceCount
                                            ? static_cast<double>(d.m_verifiedPieces) / d.m_pieceCount : 0.0;
  else if (key == "files" || key == "fileStats" || key == "wanted" || key == "priorities") {
    v = json::array();
    // The files lie end to end in the piece data, so this is where the current file starts. It
    // must move on for each file, whichever field is asked for, and only after completed has been
    // worked out: files of 150 and 200 bytes start at 0 and 150.
    uint64_t offset = 0;
    for (uint32_t i = 0; i < meta.GetFileCount(); ++i) {
      const CTorrentFile& f = meta.m_files[i];
      uint64_t completed = VerifiedBytes(d, offset, f.m_size);
      offset += f.m_size;
      if (key == "files") v.push_back({{"name", FileName(f.m_path)}, {"length", f.m_size}, {"bytesCompleted", completed}});
      else if (key == "fileStats") v.push_back({{"bytesCompleted", completed}, {"wanted", IsFileWanted(d, i)}, {"priority", 0}});
      else if (key == "wanted") v.push_back(IsFileWanted(d, i) ? 1 : 0);
      else v.push_back(0);
    }
  } else if (key == "file-count") v = meta.GetFileCount();
  else if (key == "peers") v = Peers(d);
  else if (key == "trackers" || key == "trackerStats") {
    v = json::array();
    // Numbered by place in the entry list, so trackers and trackerStats give a tracker the same id
    // as long as the list is unchanged.
    int id = 0;
    for (const CTrackerEntry& t : d.Trackers().Entries()) {
      json one = {{"announce", t.url}, {"scrape", ScrapeUrl(t.url)}, {"id", id++}, {"tier", t.tier},
                  {"sitename", HostOf(t.url)}};
      if (key == "trackerStats") {
        using Status = CTrackerEntry::Status;
        // A lastAnnounce of 0 means not asked yet; passed to TickToTime, it would come out as a
        // made-up date.
        bool asked = t.lastAnnounce != 0;
        // A tracker is a backup only once another one is in use, and only the one in use can have
        // a next announce time. Seeder, leecher and download counts stay at -1 until a scrape has
        // answered, so that unknown differs from a real 0.
        one.update({{"host", HostOf(t.url)},
                    {"isBackup", !d.m_trackerInUse.empty() && t.url != d.m_trackerInUse},
                    {"announceState", t.status == Status::Updating ? 3 : d.m_trackerStarted ? 1 : 0},
                    {"scrapeState", 0},
                    {"hasAnnounced", asked},
                    {"lastAnnounceSucceeded", t.status == Status::Working},
                    {"lastAnnounceResult", t.status == Status::Working ? (t.message.empty() ? std::string("Success") : t.message)
                                           : t.status == Status::Failed ? t.message : std::string()},
                    {"lastAnnounceTimedOut", false},
                    {"lastAnnouncePeerCount", 0},
                    {"lastAnnounceStartTime", asked ? static_cast<int64_t>(TickToTime(t.lastAnnounce)) : 0},
                    {"lastAnnounceTime", asked ? static_cast<int64_t>(TickToTime(t.lastAnnounce)) : 0},
                    {"nextAnnounceTime", t.url == d.m_trackerInUse && d.m_trackerStarted && d.m_nextAnnounce
                                             ? static_cast<int64_t>(TickToTime(d.m_nextAnnounce)) : 0},
                    {"hasScraped", t.scraped},
                    {"lastScrapeSucceeded", t.scraped},
                    {"lastScrapeResult", ""},
                    {"lastScrapeTimedOut", false},
                    {"lastScrapeStartTime", 0},
                    {"lastScrapeTime", 0},
                    {"nextScrapeTime", 0},
                    {"seederCount", t.scraped ? static_cast<int64_t>(t.seeds) : -1},
                    {"leecherCount", t.scraped ? static_cast<int64_t>(t.leechers) : -1},
                    {"downloadCount", t.scraped ? static_cast<int64_t>(t.completed) : -1}});
      }
      v.push_back(std::move(one));
    }
  } else if (key == "trackerList") {
    // One address per line with a blank line between tiers: tiers {a, b} and {c} give
    // "a\nb\n\nc\n".
    std::string text;
    for (const std::vector<std::string>& tier : d.Trackers().Tiers()) {
      if (!text.empty()) text += "\n";
      for (const std::string& url : tier) text += url + "\n";
    }
    v = text;
  } else if (key == "magnetLink") {
    // The name and the tracker addresses are escaped, since an '&' or '=' inside them would
    // otherwise split the link's own parameters.
    std::string link = "magnet:?xt=urn:btih:" + platform::ToLowerAscii(HashToHex(d.m_infoHash.data())) +
                       "&dn=" + UriEscape(d.GetDisplayName());
    for (const CTrackerEntry& t : d.Trackers().Entries()) link += "&tr=" + UriEscape(t.url);
    v = link;
  } else if (key == "comment" || key == "creator") v = std::string();
  else if (key == "dateCreated" || key == "editDate") v = 0;
  else if (key == "downloadLimit" || key == "uploadLimit") v = 0;
  else if (key == "downloadLimited" || key == "uploadLimited") v = false;
  else if (key == "honorsSessionLimits") v = true;
  else if (key == "bandwidthPriority") v = 0;
  else if (key == "peer-limit" || key == "maxConnectedPeers") v = Settings.Torrent.MaxPeers.load();
  else if (key == "seedRatioMode") v = 2;  // unlimited: Brindle seeds until the download is removed
  else if (key == "seedRatioLimit") v = 0.0;
  else if (key == "seedIdleMode") v = 2;
  else if (key == "seedIdleLimit") v = 0;
  else if (key == "webseeds" || key == "labels") v = json::array();
  else if (key == "webseedsSendingToUs") v = 0;
  else if (key == "secondsDownloading" || key == "secondsSeeding") return false;
  else return false;
  // Reached for each key that was given a value. The branches that return false leave v untouched,
  // which lets the caller tell an unsupported field from one whose value is 0 or empty.
  return true;
}
// NOLINTEND(bugprone-branch-clone)
