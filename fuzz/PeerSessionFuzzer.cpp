// A peer session fed arbitrary bytes after a valid handshake. The engine runs as the program runs
// it (transfer pump thread, networking on 127.0.0.1, one download of a small torrent); each input
// is one peer on loopback that completes the handshake, sends the input's bytes as they come
// (any frames, every message type, broken ones included) and then closes its side.
//
// Whatever it sent: the peer is always answered with a well-formed handshake and well-formed
// frames of the types we send, its session ends once it has left, no session is left behind,
// and every logged text is sound UTF-8.
//
// Input: byte 0 picks the peer ID (bit 0: one of our own kind, which also gets the extension
// messages); the rest is sent after the handshake.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "ScratchRoot.h"
#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "downloads/DataFile.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/StorageManager.h"
#include "meta/Bencode.h"
#include "meta/HashText.h"
#include "meta/SHA1.h"
#include "meta/TorrentMeta.h"
#include "net/ByteBuffer.h"
#include "net/Network.h"
#include "net/TransferLock.h"
#include "net/TransferPump.h"
#include "peer/PeerMessage.h"
#include "peer/UploadList.h"
#include "platform/FileUtil.h"
#include "platform/Locks.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "tracker/TorrentHub.h"

namespace {

using namespace std::string_view_literals;

constexpr const char* kEngineAddress = "127.0.0.1";
constexpr uint32_t kPieceLength = 16384;
constexpr uint32_t kPieces = 6;
constexpr int kWaitMs = 5000;  // the longest any step may take before it counts as a hang

class Capture : public CLogSink {
 public:
  void OnLogMessage(int, const std::string& text) override { FUZZ_CHECK(platform::IsValidUtf8(text)); }
};

// Polls under the transfer lock every millisecond, for at most kWaitMs.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (;;) {
    {
      platform::TimedHold hold(TransferLock());
      if (condition()) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    platform::SleepMs(1);
  }
}

// A torrent of kPieces pieces of deterministic bytes, loaded from a file in the scratch root.
const CTorrentMeta& Torrent() {
  static CTorrentMeta* meta = [] {
    std::string content(size_t{kPieceLength} * kPieces - 1000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + (i >> 8));
    std::string hashes;
    for (size_t at = 0; at < content.size(); at += kPieceLength) {
      CSHA1 sha;
      sha.Add(content.data() + at, std::min<size_t>(kPieceLength, content.size() - at));
      SHA1Hash hash = sha.GetHash();
      hashes.append(reinterpret_cast<const char*>(hash.data()), 20);
    }
    CBencNode root;
    // No announce URL: no tracker is asked, the peer comes to us.
    CBencNode* info = root.Add("info"sv);
    info->Add("length"sv)->SetInteger(static_cast<int64_t>(content.size()));
    info->Add("name"sv)->SetText("fuzz.bin");
    info->Add("piece length"sv)->SetInteger(kPieceLength);
    info->Add("pieces"sv)->SetBytes(hashes.data(), hashes.size());
    CByteBuffer bytes;
    root.Encode(bytes);
    const std::string path = ScratchRoot() + "/fuzz.torrent";
    FUZZ_CHECK(platform::WriteFileAtomic(path, bytes.View()));
    auto* loaded = new CTorrentMeta;
    FUZZ_CHECK(loaded->LoadFile(path));
    return loaded;
  }();
  return *meta;
}

// The engine, started once for the whole run.
uint16_t StartEngine() {
  static Capture capture;
  ScratchRoot();
  Log.SetSink(&capture);
  CTransferPump::Turns turns;
  CDownloadList::AddPumpTurns(turns);
  CUploadList::AddPumpTurns(turns);
  TransferPump().SetTurns(std::move(turns));

  // A port nothing listens on right now.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ::inet_addr(kEngineAddress);
  FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  const uint16_t port = ntohs(a.sin_port);

  Settings.COption.O1 = kEngineAddress;
  Settings.COption.O2 = std::string(kEngineAddress) + ":" + std::to_string(port);
  Settings.COption.O3 = true;
  Network.Connect(true);
  Torrent();
  // The engine stops at exit before the objects it uses go: those made on first use are made
  // now, so that their ends come after this handler.
  CStorageManager::Instance();
  TransferLock();
  std::atexit([] {  // the program's exit order: network, pump, sessions, downloads, uploads
    Network.Disconnect();
    TransferPump().Stop();
    TorrentHub.CloseSessions();
    DownloadList.CloseAll();
    TorrentHub.Shutdown();
    platform::TimedHold hold(TransferLock());
    UploadList.Clear();
    Log.SetSink(nullptr);
  });
  return port;
}

// A loopback connection from the peer's address to the engine; every wait on it is bounded.
class Peer {
 public:
  Peer(const std::string& from, uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    local.sin_addr.s_addr = ::inet_addr(from.c_str());
    remote.sin_addr.s_addr = ::inet_addr(kEngineAddress);
    remote.sin_port = htons(port);
    FUZZ_CHECK(::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0);
    // libFuzzer's watchdog signal may interrupt the connect; it then completes on its own.
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      FUZZ_CHECK(errno == EINTR);
      FUZZ_CHECK(Wait(POLLOUT) & POLLOUT);
      int error = 0;
      socklen_t length = sizeof error;
      FUZZ_CHECK(::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
    }
  }
  ~Peer() { ::close(m_fd); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Sends while reading what comes back, so neither side's output can stall the other.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const short revents = Wait(POLLIN | POLLOUT);
      if (revents & POLLIN) {
        if (!Receive()) return;  // the engine closed: the rest is not wanted
      }
      if (revents & POLLOUT) {
        ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return;  // reset by the engine
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (revents & (POLLERR | POLLHUP)) {
        return;
      }
    }
  }
  // Closes our sending side and reads until the engine closes the connection.
  void LeaveAndWaitForClose() {
    ::shutdown(m_fd, SHUT_WR);
    do {
      Wait(POLLIN);
    } while (Receive());
  }
  CByteBuffer& Received() { return m_received; }

 private:
  // The events that came within kWaitMs; none is a hang of the engine.
  short Wait(short events) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      pollfd p{m_fd, events, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;  // libFuzzer's watchdog signal
      FUZZ_CHECK(ready == 1);  // the engine answers, or closes once the peer has left, in time
      return p.revents;
    }
  }

  bool Receive() {
    char block[65536];
    ssize_t n = ::recv(m_fd, block, sizeof block, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) return false;
    m_received.Add(block, static_cast<size_t>(n));
    return true;
  }

  int m_fd;
  CByteBuffer m_received;
};

std::array<uint8_t, 20> PeerId(bool ourKind) {
  std::array<uint8_t, 20> id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(i * 13 + 1);
  // Our kind's marker: the last four bytes fold the first sixteen.
  for (int i = 0; i < 4; ++i) id[16 + i] = static_cast<uint8_t>(ourKind ? id[i] ^ id[15 - i] : 0x55);
  return id;
}

// Everything the engine sent after its handshake must be frames of the types it sends.
void CheckFrames(CByteBuffer& received) {
  for (;;) {
    CPeerMessage* raw = nullptr;
    const CPeerMessage::Frame frame = CPeerMessage::ReadFromBuffer(received, raw);
    CPeerMessagePtr message(raw);
    FUZZ_CHECK(frame != CPeerMessage::Frame::kOversized);
    if (frame == CPeerMessage::Frame::kIncomplete) break;
    const uint8_t type = message->Type();
    FUZZ_CHECK(type <= BT_CANCEL || type == BT_EXTENSION_HANDSHAKE || type == BT_SOURCE_REQUEST ||
               type == BT_SOURCE_RESPONSE || type == BT_KEEPALIVE);
  }
  // (A session that closes with output still queued may leave its last frame cut short.)
}

// The download the peers come for. It is made again after a number of peers, so that what
// earlier inputs did to it (sources, bans, pieces) cannot pile up or shape every later input.
CDownload* Download() {
  static CDownload* download = nullptr;
  static int uses = 0;
  if (download && ++uses < 200) return download;
  uses = 0;
  if (download) {
    platform::TimedHold hold(TransferLock());
    download->Remove(true);
    FUZZ_CHECK(DownloadList.Count() == 0);
  }
  download = DownloadList.AddDownload(CDownloadRequest::FromTorrent(Torrent()));
  FUZZ_CHECK(download != nullptr);
  FUZZ_CHECK(WaitUntil([] {
    return download->m_dataFile && download->m_dataFile->IsOpen() && !download->IsTaskRunning() &&
           !IsZeroHash(download->m_peerID);
  }));
  return download;
}

// A loopback address of its own for every peer (the engine keeps one connection per address).
std::string NextPeerAddress() {
  static uint32_t n = 0;
  ++n;
  return "127.0." + std::to_string(1 + n / 250 % 250) + "." + std::to_string(1 + n % 250);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t port = StartEngine();
  if (size == 0) return 0;
  Download();

  {
    Peer peer(NextPeerAddress(), port);
    const std::array<uint8_t, 20> id = PeerId(data[0] & 1);
    std::string bytes = std::string(1, '\x13') + "BitTorrent protocol" + std::string(8, '\0');
    bytes.append(reinterpret_cast<const char*>(Torrent().m_infoHash.data()), 20);
    bytes.append(reinterpret_cast<const char*>(id.data()), 20);
    bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    peer.Send(bytes);
    peer.LeaveAndWaitForClose();

    // The handshake is answered before any frame is read, whatever the frames are.
    uint8_t infoHash[20], peerId[20];
    FUZZ_CHECK(CPeerMessage::ReadHandshakeHeader(peer.Received(), infoHash));
    FUZZ_CHECK(std::memcmp(infoHash, Torrent().m_infoHash.data(), 20) == 0);
    FUZZ_CHECK(CPeerMessage::ReadHandshakePeerId(peer.Received(), peerId));
    CheckFrames(peer.Received());
  }
  FUZZ_CHECK(WaitUntil([] { return TorrentHub.Sessions().empty(); }));
  return 0;
}
