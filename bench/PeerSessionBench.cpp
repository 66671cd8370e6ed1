// 500 peers on loopback against one engine: how long 500 incoming sessions take to connect and
// complete the handshake, next to 500 plain TCP connects (connect and accept, nothing said) in the
// same run, and how much CPU the engine spends while the 500 sessions sit idle (goal: under 2% of
// one core). Every peer has a loopback address of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "app/UserProfile.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "meta/TorrentMeta.h"
#include "net/Network.h"
#include "net/TransferLock.h"
#include "net/TransferPump.h"
#include "peer/PeerHooks.h"
#include "peer/PeerSession.h"
#include "peer/UploadList.h"
#include "platform/DeviceRoot.h"
#include "platform/Registry.h"
#include "platform/Tick.h"
#include "tracker/TorrentHub.h"

namespace {

// Starts the whole engine in-process and drives it from loopback sockets in the same process.
// BM_Sessions500 builds an Engine, times RunClients first against a plain listener and then
// against the engine's port, then measures CPU time while the sessions stay open. RunClients
// leaves its sockets open in the caller's vector, so the caller decides when the connections end
// and must pass that vector to CloseAll. Engine state shared with its own threads is read under
// TransferLock.
constexpr int kPeers = 500;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Bencodes a string as its length, a colon and the bytes: "bench" becomes "5:bench".
std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// Peer i connects from its own address: 127.0.1.1, 127.0.1.2, ...
in_addr PeerAddress(int i) {
  in_addr a;
  a.s_addr = htonl((127u << 24) | ((1u << 8) + static_cast<uint32_t>(i) + 1));
  return a;
}

// Binds to port 0 so that the kernel picks an unused port, then reads the choice back with
// getsockname. The socket is closed before returning so that the engine can bind the same number
// itself.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

// kPeers non-blocking clients driven by one epoll loop: each connects, sends `hello` (if any) and
// waits for `expect` bytes back. Returns the time from the first connect until every client got
// its answer (or until every connect completed when nothing is expected), or a negative value on
// failure. The sockets stay open in `fds`.
double RunClients(uint16_t port, const std::vector<std::string>& hello, size_t expect, std::vector<int>& fds,
                  const std::atomic<int>* accepted = nullptr) {
  int epoll = ::epoll_create1(0);
  std::vector<size_t> received(kPeers, 0);
  // Marks clients whose connect has been handled, so that the hello goes out once and a client is
  // counted once when nothing is expected back.
  std::vector<bool> sent(kPeers, false);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto start = Clock::now();
  for (int i = 0; i < kPeers; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The source port stays 0, so the kernel picks one; only the address is fixed per peer.
    from.sin_addr = PeerAddress(i);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return -1;
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    // The event carries the client's index, not its descriptor. The index finds the socket in
    // `fds` as well as its entries in `received`, `sent` and `hello`, so `fds` must be empty on
    // entry.
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  int done = 0;
  // One 30 second limit, counted from the first connect, covers both the epoll loop and the wait
  // for `accepted`.
  const auto deadline = start + std::chrono::seconds(30);
  epoll_event events[256];
  while (done < kPeers && Clock::now() < deadline) {
    // The 100 ms timeout lets the loop look at the deadline even when no socket has events.
    int n = ::epoll_wait(epoll, events, 256, 100);
    for (int k = 0; k < n; ++k) {
      int i = static_cast<int>(events[k].data.u32);
      int fd = fds[i];
      if ((events[k].events & EPOLLOUT) && !sent[i]) {
        sent[i] = true;
        if (!hello.empty()) ::send(fd, hello[i].data(), hello[i].size(), MSG_NOSIGNAL);
        epoll_event ev{};
        // Stop watching for writability once the hello is out. epoll is level-triggered here, so
        // an idle connected socket would otherwise report EPOLLOUT on every wait and keep the loop
        // spinning.
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
        if (expect == 0) ++done;
      }
      // A client that already has its `expect` bytes is not read again, so it can't be counted in
      // `done` twice. An answer may arrive in pieces: 40 and then 28 bytes complete an expected
      // 68.
      if ((events[k].events & EPOLLIN) && received[i] < expect) {
        char block[256];
        ssize_t got = ::recv(fd, block, sizeof block, 0);
        if (got > 0) {
          received[i] += static_cast<size_t>(got);
          if (received[i] >= expect) ++done;
        }
      }
    }
  }
  while (accepted && accepted->load() < kPeers && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(100));
  // With `accepted` given, the clock stops only after the accepting side has taken every
  // connection, since a connect can complete while it still waits in the listen backlog.
  const auto end = Clock::now();
  ::close(epoll);
  if (done < kPeers || (accepted && accepted->load() < kPeers)) return -1;
  return Ms(end - start);
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// User plus system time of the whole process, all threads included. Only the difference between
// two calls is meaningful as the cost of a stretch of work.
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// An engine in a temporary folder of its own, listening on a loopback port with one download for
// the peers to ask for. The constructor waits for the download to get ready but reports no
// failure, so the caller checks Ready() afterwards. The destructor stops the network and the pump
// before it clears sessions, downloads and uploads, and deletes the folder last.
class Engine {
 public:
  Engine() {
    m_root = std::filesystem::temp_directory_path() / ("brindle-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_root);
    platform::SetDeviceRoot(m_root.string());
    platform::Registry::Instance().Open(platform::DevicePath("\\Registry.reg"));
    InstallPeerHooks();  // as the program does at start-up
    Settings.ResetDefaults();
    Settings.UseProgramFolder(m_root.string());
    Profile.Load();

    // The pump gets its turns from both the downloads and the uploads before Network.Connect is
    // called.
    CTransferPump::Turns turns;
    CDownloadList::AddPumpTurns(turns);
    CUploadList::AddPumpTurns(turns);
    TransferPump().SetTurns(std::move(turns));

    m_port = FreePort();
    Settings.COption.O2 = "127.0.0.1:" + std::to_string(m_port);
    Settings.COption.O3 = true;
    // Twice kPeers, so this setting leaves room for all 500 sessions.
    Settings.Torrent.MaxPeers = 1000;
    Network.Connect(true);

    // A leeching download of 1 MiB; its data never matters here.
    std::string torrent = "d8:announce" + Str("http://127.0.0.1:1/announce") + "4:infod6:lengthi1048576e4:name" +
                          Str("bench") + "12:piece lengthi65536e6:pieces" + Str(std::string(16 * 20, 'h')) + "ee";
    std::string path = (m_root / "bench.torrent").string();
    std::ofstream(path, std::ios::binary) << torrent;
    CTorrentMeta meta;
    meta.LoadFile(path);
    // The handshakes must carry this hash to name the download. It is taken from the parsed
    // torrent, so it follows any change to the text above.
    m_infoHash = meta.m_infoHash;
    m_download = DownloadList.AddDownload(CDownloadRequest::FromTorrent(meta));
    // Polls for up to about 10 seconds (5000 x 2 ms). Ready() releases the lock on return, so the
    // sleep leaves it free for the engine's threads.
    for (int i = 0; i < 5000 && !Ready(); ++i) platform::SleepMs(2);
  }
  ~Engine() {
    Network.Disconnect();
    TransferPump().Stop();
    TorrentHub.CloseSessions();
    DownloadList.CloseAll();
    {
      // The inner block ends the hold before the files are removed.
      platform::TimedHold hold(TransferLock());
      UploadList.Clear();
    }
    // With an error code, a folder that can't be removed doesn't throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }

  bool Ready() {
    platform::TimedHold hold(TransferLock());
    return m_download->m_dataFile && m_download->m_dataFile->IsOpen() && !m_download->IsTaskRunning();
  }
  size_t Online() {
    platform::TimedHold hold(TransferLock());
    size_t n = 0;
    for (CPeerSession* s : TorrentHub.Sessions()) n += s->IsOnline() ? 1 : 0;
    return n;
  }

  uint16_t m_port = 0;
  SHA1Hash m_infoHash{};

 private:
  std::filesystem::path m_root;
  CDownload* m_download = nullptr;
};

void BM_Sessions500(benchmark::State& state) {
  for (auto _ : state) {
    Engine engine;
    if (!engine.Ready()) {
      state.SkipWithError("the download did not get ready");
      return;
    }

    // Reference: plain connects to a plain listener, accepted by a thread of its own.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1024);
    // The listener was bound to port 0, so its real port is read back into `a` for RunClients.
    socklen_t length = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    std::atomic<int> accepted{0};
    std::vector<int> acceptedFds;
    std::thread acceptor([&] {
      while (accepted < kPeers) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        acceptedFds.push_back(fd);
        // Counted after the descriptor is stored. The vector itself has no lock: the main thread
        // reads it only after join().
        ++accepted;
      }
    });
    std::vector<int> plainFds;
    const double plainMs = RunClients(ntohs(a.sin_port), {}, 0, plainFds, &accepted);
    ::shutdown(listener, SHUT_RDWR);
    // If fewer than kPeers connections came, the acceptor is still blocked in accept4; the
    // shutdown above wakes it with an error so that join() can return.
    acceptor.join();
    ::close(listener);
    CloseAll(plainFds);
    CloseAll(acceptedFds);

    // The sessions: connect, send the 68-byte handshake, get ours back.
    std::vector<std::string> hello;
    for (int i = 0; i < kPeers; ++i) {
      // 0x13 is 19, the length of the protocol name. With 8 reserved bytes, the 20-byte info hash
      // and the 20-byte peer id that makes 1 + 19 + 8 + 20 + 20 = 68 bytes.
      std::string h = std::string(1, '\x13') + "BitTorrent protocol" + std::string(8, '\0');
      h.append(reinterpret_cast<const char*>(engine.m_infoHash.data()), 20);
      // Starting at 100000 keeps six digits for each peer, so ids differ and pad evenly: peer 7 is
      // "-XX0000-100007xxxxxx".
      std::string id = "-XX0000-" + std::to_string(100000 + i);
      id.resize(20, 'x');
      hello.push_back(h + id);
    }
    std::vector<int> sessionFds;
    const double sessionMs = RunClients(engine.m_port, hello, 68, sessionFds);
    if (plainMs < 0 || sessionMs < 0) {
      state.SkipWithError("connections did not complete");
      CloseAll(sessionFds);
      return;
    }
    // RunClients only knows that the reply bytes arrived, so give the engine up to about 10
    // seconds to show the sessions as online. A shortfall doesn't fail the run; it shows in the
    // `online` counter.
    for (int i = 0; i < 2000 && engine.Online() < kPeers; ++i) platform::SleepMs(5);
    const size_t online = engine.Online();

    // Idle: the peers say nothing; the engine services them on every pass.
    const double idleSeconds = 5.0;
    const double cpuBefore = CpuSeconds();
    const auto wallBefore = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const double cpu = CpuSeconds() - cpuBefore;
    // The sleep may last longer than asked, so the percentage uses the measured time: 0.05 s of
    // CPU over 5 s is 1%. The session sockets must stay open until both figures are taken.
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    CloseAll(sessionFds);

    // Only the session phase is reported as the benchmark's time, in seconds; engine start-up, the
    // plain connects and the idle wait stay out.
    state.SetIterationTime(sessionMs / 1000.0);
    state.counters["online"] = static_cast<double>(online);
    state.counters["plain_connect_ms"] = plainMs;
    state.counters["session_handshake_ms"] = sessionMs;
    state.counters["ratio_to_plain"] = sessionMs / plainMs;
    state.counters["idle_cpu_pct_of_core"] = 100.0 * cpu / wall;
    std::printf("\n%d peers: plain TCP connects %.1f ms, sessions connected and handshaken %.1f ms (%.2f x plain); "
                "%zu online; idle engine CPU %.2f%% of one core over %.1f s (goal < 2%%)\n",
                kPeers, plainMs, sessionMs, sessionMs / plainMs, online, 100.0 * cpu / wall, wall);
  }
}

// Manual time makes the library use SetIterationTime. One iteration is fixed because each one
// starts an engine and idles for 5 seconds.
BENCHMARK(BM_Sessions500)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  // Two descriptors per peer on the engine's side and one on the peers' side, plus the files.
  rlimit files{};
  // Raises only the soft limit and never above the hard one, which an ordinary process may not
  // exceed: a hard limit of 2048 gives 2048, not 4096. It has to happen before the benchmarks open
  // their sockets.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
