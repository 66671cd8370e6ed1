/*
 * Runs each download on its own thread while the caller waits on a condition variable with a time
 * limit. The two share a Job through a shared_ptr, so a caller that gives up can return while the
 * thread still uses it. Ended threads stay in m_running until a later Fetch or the destructor
 * joins them.
 */
#include "remote/TorrentFetcher.h"

#include <chrono>
#include <condition_variable>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "meta/TorrentMeta.h"
#include "platform/HttpClient.h"

// lock guards done and response; client is used without it, so that Abort can reach a running Get.
struct CTorrentFetcher::Job {
  platform::HttpClient client;
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  platform::HttpResponse response;
};

CTorrentFetcher::~CTorrentFetcher() {
  std::vector<Running> running;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_closing = true;
    running.swap(m_running);
  }
  // All are aborted before the first join, so they wind down together.
  for (Running& r : running) r.job->client.Abort();
  for (Running& r : running) r.thread.join();
}

void CTorrentFetcher::Reap() {
  for (auto it = m_running.begin(); it != m_running.end();) {
    bool done;
    {
      std::lock_guard<std::mutex> guard(it->job->lock);
      done = it->job->done;
    }
    if (!done) {
      ++it;
      continue;
    }
    it->thread.join();  // its last step was to say it is done
    it = m_running.erase(it);
  }
}

std::optional<std::string> CTorrentFetcher::Fetch(const std::string& url) {
  if (m_standIn) return m_standIn(url);
  auto job = std::make_shared<Job>();
  job->client.userAgent = CSettingsStore::MakeUserAgent(Settings.General.User_Agent.Get());
  job->client.localAddress = Settings.COption.O1.Get();
  job->client.maxBody = CTorrentMeta::kMaxFileSize;
  {
    // Held from the count to the push_back, so that two callers cannot both take the last slot;
    // Reap first frees the slots of ended fetches.
    std::lock_guard<std::mutex> guard(m_lock);
    Reap();
    if (m_closing || m_running.size() >= kMaxFetches) {
      Log.Message(MSG_DEBUG, "Remote control: %zu torrent fetches run already; %s is not fetched.", m_running.size(),
                  url.c_str());
      return std::nullopt;
    }
    std::thread thread([job, url] {
      platform::HttpResponse response = job->client.Get(url);
      std::lock_guard<std::mutex> guard(job->lock);
      job->response = std::move(response);
      job->done = true;
      job->ended.notify_all();
    });
    m_running.push_back({job, std::move(thread)});
  }
  // The predicate also covers a fetch that ended before this wait began.
  std::unique_lock<std::mutex> guard(job->lock);
  if (!job->ended.wait_for(guard, std::chrono::milliseconds(m_timeoutMs.load()), [&] { return job->done; })) {
    // The thread needs this lock to store its result and end.
    guard.unlock();
    job->client.Abort();  // its thread ends soon and is joined by a later fetch or the destructor
    Log.Message(MSG_DEBUG, "Remote control: fetching %s took longer than %u ms.", url.c_str(), m_timeoutMs.load());
    return std::nullopt;
  }
  const platform::HttpResponse& r = job->response;
  if (!r.complete || r.status != 200 || r.body.size() >= CTorrentMeta::kMaxFileSize) {
    Log.Message(MSG_DEBUG, "Remote control: fetching %s failed: %s", url.c_str(),
                r.complete ? (std::to_string(r.status) + " " + r.reason).c_str() : r.error.c_str());
    return std::nullopt;
  }
  return std::move(job->response.body);
}
