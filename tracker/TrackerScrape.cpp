/*
 * Asks a download's trackers for their seed and leecher counts on a worker thread. Start ends any
 * earlier run and hands the worker the shared State; Run then asks each address over UDP or HTTP,
 * publishes the counts and calls the done callback. Stop sets the stop flag, detaches the callback
 * and cancels the fetch. Because the worker holds its own reference to the State, one that does
 * not end in time can be left behind without touching this object.
 */
#include "tracker/TrackerScrape.h"

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "meta/Bencode.h"
#include "net/ByteBuffer.h"
#include "net/Network.h"
#include "platform/Tick.h"
#include "tracker/BTTrackerRequest.h"
#include "tracker/UdpTracker.h"

CTrackerScrape::CTrackerScrape(Done done)
    : m_state(std::make_shared<State>()), m_done(std::move(done)),
      m_thread(std::make_unique<platform::WorkerThread>()) {}

CTrackerScrape::~CTrackerScrape() { Stop(); }

bool CTrackerScrape::IsRunning() const { return m_thread->IsRunning(); }

void CTrackerScrape::ResetCounts() {
  m_state->seeds.store(0);
  m_state->leechers.store(0);
}

bool CTrackerScrape::Start(const CAnnounceInfo& info) {
  Stop();
  std::vector<std::string> urls;
  for (const CAnnounceTarget& t : info.targets) urls.push_back(t.url);
  if (urls.empty() && !info.announceURL.empty()) urls.push_back(info.announceURL);
  if (urls.empty()) return false;
  // This must follow Stop, which sets the flag; left set, it would make Run leave its loop before
  // the first tracker.
  m_state->stopping.store(false);
  {
    std::lock_guard<std::mutex> guard(m_state->doneLock);
    m_state->done = m_done;
  }
  // The worker gets copies and the shared state, never this, since it may outlive the object.
  std::shared_ptr<State> state = m_state;
  CAnnounceInfo copy = info;
  return m_thread->Start([state, urls, copy] { Run(state, urls, copy); });
}

std::vector<CTrackerScrape::Counts> CTrackerScrape::GetTrackerCounts() const {
  std::lock_guard<std::mutex> guard(m_state->countsLock);
  return m_state->counts;
}

void CTrackerScrape::Stop() {
  m_state->stopping.store(true);
  {
    // Run calls the callback under this same lock, so once the lock is taken here no call is in
    // progress and none can follow. For that reason the callback must not itself call Start or
    // Stop.
    std::lock_guard<std::mutex> guard(m_state->doneLock);
    m_state->done = nullptr;
  }
  // A cancel that arrives just before the fetch begins is lost with it, so it is repeated for as
  // long as we wait.
  for (int i = 0; i < kStopPolls * 10 && m_thread->IsRunning(); ++i) {
    m_state->request.Cancel();
    platform::SleepMs(10);
  }
  if (m_thread->WaitOrAbandon(0)) return;
  Log.Message(MSG_DEBUG, "WARNING: Terminating %s thread.", "CTrackerInfo");
  platform::SleepMs(100);
  // The abandoned worker keeps its own state; later scrapes get a fresh one.
  auto fresh = std::make_shared<State>();
  // The totals carry over, so the displayed numbers survive the swap; the list per tracker starts
  // empty.
  fresh->seeds.store(m_state->seeds.load());
  fresh->leechers.store(m_state->leechers.load());
  m_state = std::move(fresh);
  m_thread = std::make_unique<platform::WorkerThread>();
}

bool CTrackerScrape::ScrapeHttp(State& state, const std::string& url, const SHA1Hash& infoHash, Counts& counts) {
  CHttpRequest& request = state.request;
  // The request is reused for each tracker, and without this the headers would pile up from one to
  // the next.
  request.Reset();
  request.AddHeader("Accept-Encoding", "deflate, gzip");
  bool success = false;
  if (!state.stopping.load() && request.SetURL(url) && request.Execute() && request.DecodeBody()) {
    if (const CByteBuffer* body = request.GetBody()) {
      std::unique_ptr<CBencNode> root = CBencNode::Decode(*body);
      success = root && ParseScrape(*root, infoHash, counts.seeds, counts.leechers, &counts.completed);
    }
  }
  if (!success) request.Reset();
  return success;
}

void CTrackerScrape::Run(const std::shared_ptr<State>& state, const std::vector<std::string>& urls,
                         const CAnnounceInfo& info) {
  const sockaddr_in publicAddress = Network.GetPublicAddress();
  const uint16_t inPort = static_cast<uint16_t>(Settings.Torrent.InPort.load());
  std::vector<Counts> results;
  bool success = false;
  for (const std::string& url : urls) {
    if (state->stopping.load()) break;
    Counts counts;
    counts.url = url;
    if (url.compare(0, 6, "udp://") == 0) {
      CUdpTrackerClient::Result result = CUdpTrackerClient::Scrape(url, info.infoHash, &state->stopping);
      // A reply with any other action leaves ok unset and counts as a failure.
      if (result.answered && result.reply.action == udptracker::kScrape) {
        counts.ok = true;
        counts.seeds = static_cast<uint32_t>(result.reply.seeders);
        counts.leechers = static_cast<uint32_t>(result.reply.leechers);
        counts.completed = static_cast<uint32_t>(result.reply.completed);
      }
    } else {
      CAnnounceInfo one = info;
      one.announceURL = url;
      // Starting from the current totals keeps them when a tracker cannot be reached: with 12
      // seeds known and no reply, 12 is stored back below. ParseScrape overwrites them only once
      // it has found the torrent's entry.
      counts.seeds = state->seeds.load();
      counts.leechers = state->leechers.load();
      counts.ok = ScrapeHttp(*state, BuildURL(one, publicAddress, inPort), info.infoHash, counts);
      if (!counts.ok && results.empty()) {
        // The first tracker's failure after its entry was found still leaves the counts at 0.
        state->seeds.store(counts.seeds);
        state->leechers.store(counts.leechers);
      }
    }
    // The first tracker that answers sets the totals. If two report 10 and 25 seeds, the total
    // stays 10 and the 25 appears only in the second one's own counts.
    if (counts.ok && !success) {
      success = true;
      state->seeds.store(counts.seeds);
      state->leechers.store(counts.leechers);
    }
    results.push_back(counts);
  }
  {
    // Published before the callback runs, so that the callback can already read the new list.
    // After a stop the list holds just the trackers asked so far.
    std::lock_guard<std::mutex> guard(state->countsLock);
    state->counts = std::move(results);
  }
  std::lock_guard<std::mutex> guard(state->doneLock);
  if (state->done) state->done(success);
}

std::string CTrackerScrape::BuildURL(const CAnnounceInfo& info, const sockaddr_in& publicAddress, uint16_t inPort) {
  // Only the path names the announce script: a host such as "announce.example" or a query that
  // mentions "/announce" must stay as they are.
  std::string url = info.announceURL;
  size_t scheme = url.find("://");
  // The search starts behind "://", so the slashes of the scheme are not taken for the start of
  // the path.
  size_t pathStart = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  size_t pathEnd = url.find_first_of("?#", pathStart == std::string::npos ? url.size() : pathStart);
  if (pathEnd == std::string::npos) pathEnd = url.size();
  if (pathStart != std::string::npos && pathStart < pathEnd) {
    static constexpr std::string_view kFrom = "/announce", kTo = "/scrape";
    for (size_t at = url.find(kFrom, pathStart); at != std::string::npos && at + kFrom.size() <= pathEnd;
         at = url.find(kFrom, at + kTo.size())) {
      url.replace(at, kFrom.size(), kTo);
      // Each replacement shortens the URL by two characters (9 to 7), so the end of the path moves
      // with it; otherwise a match in the query could pass the check above.
      // "/announce/announce.php" becomes "/scrape/scrape.php".
      pathEnd -= kFrom.size() - kTo.size();
    }
  }

  CAnnounceInfo scrape = info;
  scrape.announceURL = url;
  sockaddr_in portOnly{};
  portOnly.sin_family = AF_INET;
  portOnly.sin_port = publicAddress.sin_port;  // no "&ip=" in a scrape
  return CBTTrackerRequest::BuildURL(scrape, nullptr, portOnly, inPort);
}

bool CTrackerScrape::ParseScrape(const CBencNode& root, const SHA1Hash& infoHash, uint32_t& seeds,
                                 uint32_t& leechers, uint32_t* completed) {
  if (!root.IsDict()) return false;
  const CBencNode* files = root.Find("files");
  if (!files || !files->IsDict()) return false;
  // The key is the raw hash, which may contain zero bytes, so its length is passed along.
  const CBencNode* entry = files->FindBytes(infoHash.data(), infoHash.size());
  if (!entry || !entry->IsDict()) return false;
  // Cleared only from here on: an earlier return leaves the caller's values alone, which Run
  // relies on. A missing count is therefore 0, while one of the wrong type fails the whole parse.
  seeds = 0;
  leechers = 0;
  if (const CBencNode* complete = entry->Find("complete")) {
    if (!complete->IsInteger()) return false;
    seeds = static_cast<uint32_t>(complete->GetValue());
  }
  if (const CBencNode* incomplete = entry->Find("incomplete")) {
    if (!incomplete->IsInteger()) return false;
    leechers = static_cast<uint32_t>(incomplete->GetValue());
  }
  // This count is optional: when it is absent or not an integer, the caller's value stays and the
  // scrape still succeeds.
  if (const CBencNode* downloaded = entry->Find("downloaded"); completed && downloaded && downloaded->IsInteger())
    *completed = static_cast<uint32_t>(downloaded->GetValue());
  return true;
}
