/*
 * Keeps the network flag and the transfer factory as process-wide state; the choke pass and the
 * upload notices do nothing.
 */
#include "downloads/DownloadStandIns.h"

#include <atomic>
#include <mutex>
#include <random>

#include "meta/HashText.h"

namespace standin {

namespace {
std::mutex g_lock;
TransferFactory g_transferFactory;
std::atomic<bool> g_networkRunning{false};
} // namespace

bool IsNetworkRunning() { return g_networkRunning.load(); }
void SetNetworkRunning(bool running) { g_networkRunning.store(running); }

void CreatePeerID(uint8_t peerID[20]) {
  if (!IsZeroHash(peerID)) return;
  static const char prefix[] = "-BN0120-";
  std::random_device random;
  // Bytes 0 to 7 take the prefix without its terminating zero; the other twelve each keep the low
  // eight bits of one draw.
  for (int i = 0; i < 20; ++i) peerID[i] = i < 8 ? static_cast<uint8_t>(prefix[i]) : static_cast<uint8_t>(random());
}

void RunChokePass(CDownload&) {}
void ReleaseUploadFile(const std::string&) {}
void UploadFileMoved(const std::string&, const std::string&) {}

void SetTransferFactory(TransferFactory factory) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_transferFactory = std::move(factory);
}

CDownloadTransfer* MakeTransfer(CDownload& download, CPeerSource& source) {
  // Copied under the lock but called after its release, so a factory may itself call
  // SetTransferFactory without deadlocking on the non-recursive mutex.
  TransferFactory factory;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    factory = g_transferFactory;
  }
  // Calling an empty std::function would throw, hence the test.
  return factory ? factory(download, source) : nullptr;
}

} // namespace standin
