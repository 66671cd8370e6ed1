// Links on real sockets over 127.0.0.1, serviced by the transfer pump.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>

#include "LoopbackSupport.h"
#include "TestRoot.h"
#include "app/SettingsStore.h"
#include "net/NetEventSet.h"
#include "net/TransferPump.h"
#include "platform/SocketPoll.h"

using namespace loopback;

namespace {

// Runs each test against the same pump, stopped beforehand and given an empty list of turns. The
// tests add links and then wait with WaitUntil, which releases the transfer lock between checks so
// that the pump's thread can work.
class NetLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TransferPump().Stop();
    ASSERT_TRUE(TransferPump().SetTurns({}));
  }
  // TearDown runs before the fixture's members are destroyed, so the pump has stopped by the time
  // m_root goes away.
  void TearDown() override { TransferPump().Stop(); }

  // An outgoing link connected to a listener and the accepted end taken over by another link.
  void ConnectPair(Listener& listener, CProbeLink& out, CProbeLink& in) {
    {
      platform::TimedHold hold(TransferLock());
      // A failed ASSERT in this helper leaves only the helper; the calling test carries on.
      ASSERT_TRUE(out.ConnectTo(Address("127.0.0.1"), listener.Port()));
    }
    sockaddr_in from{};
    int fd = listener.Accept(5000, &from);
    ASSERT_GE(fd, 0);
    {
      // Until AttachTo, this link is in no event set and only this thread knows it, so the lock is
      // taken just for the handover.
      CNetLink accepted;
      accepted.AcceptFrom(fd, from);
      EXPECT_TRUE(accepted.m_connected);
      platform::TimedHold hold(TransferLock());
      // Socket and buffers move to the new owner, which leaves the accepting link invalid and with
      // a null m_input.
      in.AttachTo(accepted);
      EXPECT_FALSE(accepted.IsValid());
      EXPECT_EQ(accepted.m_input, nullptr);
    }  // destroying the accepting link must not close the connection
    // The listener can accept before the pump has noticed that the outgoing side is connected, so
    // the helper waits for that too.
    ASSERT_TRUE(WaitUntil([&] { return out.m_connected; }));
  }

  testing_support::TestRoot m_root;
};

} // namespace

TEST_F(NetLinkTest, ConnectRefusesBadTargetsWithoutOpeningASocket) {
  Listener listener;
  CProbeLink link;
  // Held to the end of the test, the lock keeps the pump from reporting the connect, so
  // m_connected is still false when it is checked below. It is released before the link is
  // destroyed, because it is declared later.
  platform::TimedHold hold(TransferLock());
  EXPECT_FALSE(link.ConnectTo(Address("127.0.0.1"), 0));
  EXPECT_FALSE(link.IsValid());
  EXPECT_FALSE(link.ConnectTo(Address("0.0.0.0"), listener.Port()));
  EXPECT_FALSE(link.IsValid());
  EXPECT_EQ(TransferPump().LinkCount(), 0u);

  ASSERT_TRUE(link.ConnectTo(Address("127.0.0.1"), listener.Port()));
  EXPECT_TRUE(link.m_outgoing);
  EXPECT_FALSE(link.m_connected);
  EXPECT_EQ(link.m_host, "127.0.0.1");
  EXPECT_NE(link.m_input, nullptr);
  EXPECT_FALSE(link.ConnectTo(Address("127.0.0.1"), listener.Port())) << "a second connect while one is open";
  // Close also frees both buffers and takes the link out of the pump, so any pointer to m_input is
  // invalid afterwards.
  link.Close();
  EXPECT_FALSE(link.IsValid());
  EXPECT_EQ(link.m_input, nullptr);
  EXPECT_EQ(link.m_output, nullptr);
  EXPECT_EQ(TransferPump().LinkCount(), 0u);
}

TEST_F(NetLinkTest, BytesFlowBothWaysAndAreCounted) {
  Listener listener;
  CProbeLink out, in;
  CNetTotals& totals = CNetLink::Totals();
  // The totals run on across tests, so only the differences from these starting values are
  // checked.
  uint64_t connectsOut = totals.connectsOut, connectsIn = totals.connectsIn;
  uint64_t bytesIn = totals.bytesIn, bytesOut = totals.bytesOut;

  ConnectPair(listener, out, in);
  {
    platform::TimedHold hold(TransferLock());
    EXPECT_EQ(out.events, std::vector<std::string>{"connected"});
    EXPECT_TRUE(in.events.empty()) << "an accepted link is connected from the start";
    out.Send("hello");
  }
  ASSERT_TRUE(WaitUntil([&] { return in.received == "hello"; }));

  // More than the socket buffers hold: the rest leaves as the peer reads, on write readiness.
  const std::string big = Pattern(3 << 20);
  {
    platform::TimedHold hold(TransferLock());
    in.Send(big);
  }
  ASSERT_TRUE(WaitUntil([&] { return out.received.size() >= big.size(); }, 20000));
  platform::TimedHold hold(TransferLock());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing three megabytes of data.
  EXPECT_TRUE(out.received == big);
  EXPECT_TRUE(in.m_output->IsEmpty());
  EXPECT_EQ(out.m_inMeter.total, big.size());
  EXPECT_EQ(in.m_outMeter.total, big.size());
  EXPECT_EQ(in.m_inMeter.total, 5u);
  EXPECT_EQ(out.m_outMeter.total, 5u);
  EXPECT_EQ(totals.connectsOut - connectsOut, 1u);
  EXPECT_EQ(totals.connectsIn - connectsIn, 1u);
  // Both ends live in this process, so the totals see both directions: 3145728 + 5 bytes received,
  // and the same number sent.
  EXPECT_EQ(totals.bytesIn - bytesIn, big.size() + 5);
  EXPECT_EQ(totals.bytesOut - bytesOut, big.size() + 5);
  out.MeasureRates();
  // The rate is averaged over six seconds whatever the real duration: 3145728 * 1000 / 6000 =
  // 524288 bytes per second. For the five bytes sent, 5000 / 6000 rounds down to 0.
  EXPECT_EQ(out.m_inMeter.rate, big.size() * 1000 / 6000) << "everything arrived within the last six seconds";
  EXPECT_EQ(out.m_outMeter.rate, 5u * 1000 / 6000);
}

TEST_F(NetLinkTest, APeerCloseIsReportedAfterItsLastData) {
  struct Case {
    const char* name;
    size_t bytes;
    bool reset;  // close with a reset instead of an orderly shutdown
    const char* event;
  };
  const Case cases[] = {
      {"orderly close after data", 32768, false, "dropped"},
      {"orderly close without data", 0, false, "dropped"},
      {"reset", 0, true, "dropped:error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    CProbeLink link;
    {
      platform::TimedHold hold(TransferLock());
      ASSERT_TRUE(link.ConnectTo(Address("127.0.0.1"), listener.Port()));
    }
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // The connect has to be seen first, or the list of events would not start with "connected".
    ASSERT_TRUE(WaitUntil([&] { return link.m_connected; }));
    {
      // The data and the close arrive while the pump waits for the lock: one pass sees both.
      platform::TimedHold hold(TransferLock());
      // Nobody reads while the lock is held here, so the 32768 bytes have to fit into the socket
      // buffers or this blocking send would hang.
      ASSERT_TRUE(SendAll(peer, Pattern(c.bytes)));
      if (c.reset) {
        // Lingering switched on with a time of zero makes close send a reset.
        linger l{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      ::close(peer);
      platform::SleepMs(50);
    }
    // The probe closes itself in OnDropped, so an invalid link means that the drop has been
    // reported.
    ASSERT_TRUE(WaitUntil([&] { return !link.IsValid(); }));
    platform::TimedHold hold(TransferLock());
    EXPECT_EQ(link.events, (std::vector<std::string>{"connected", c.event}));
    EXPECT_EQ(link.receivedAtDrop, c.bytes) << "all data was read before the drop";
    EXPECT_TRUE(link.received == Pattern(c.bytes));
  }
}

TEST_F(NetLinkTest, ARefusedConnectIsDroppedWithAnError) {
  Listener notListening(-1);  // bound, so the port stays ours, but never listening
  CProbeLink link;
  {
    platform::TimedHold hold(TransferLock());
    // The connect does not wait for its outcome, so it returns true here and the refusal arrives
    // later through the pump.
    ASSERT_TRUE(link.ConnectTo(Address("127.0.0.1"), notListening.Port()));
  }
  ASSERT_TRUE(WaitUntil([&] { return !link.IsValid(); }));
  platform::TimedHold hold(TransferLock());
  // There is no "connected" before the error: a failed connect reports only the drop.
  EXPECT_EQ(link.events, std::vector<std::string>{"dropped:error"});
  EXPECT_FALSE(link.m_connected);
}

TEST_F(NetLinkTest, AConnectThatHangsTimesOutOnTheShiftedClock) {
  // A listener with a full backlog drops further handshakes, so a connect to it stays pending.
  Listener listener(0);
  std::vector<int> fillers;
  // How many connects a backlog of 0 lets through is up to the kernel, so sockets are added until
  // one neither connects nor fails within 300 ms.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener.Port());
    a.sin_addr = Address("127.0.0.1");
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Kept before the poll, so that the hanging socket also stays open and goes on filling the
    // backlog.
    fillers.push_back(fd);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) break;  // this one hangs: the backlog is full
  }

  CProbeLink link;
  link.connectTimeoutMs = Settings.Connection.TimeoutConnect;
  {
    platform::TimedHold hold(TransferLock());
    ASSERT_TRUE(link.ConnectTo(Address("127.0.0.1"), listener.Port()));
  }
  int runsBefore = 0;
  // Several runs without an event show that OnRun is called repeatedly while the connect is
  // pending.
  ASSERT_TRUE(WaitUntil([&] { return link.runs >= 3; }));
  {
    platform::TimedHold hold(TransferLock());
    EXPECT_TRUE(link.IsValid());
    EXPECT_TRUE(link.events.empty()) << "still connecting";
    runsBefore = link.runs;
  }
  // OnRun closes only when more than the timeout has passed, so the extra millisecond is enough
  // even if no real time went by.
  platform::ShiftTickCount(Settings.Connection.TimeoutConnect + 1);
  // The result is stored and checked later, so the clock is shifted back whatever happens.
  // WaitUntil counts its own 5 ms steps and is not affected by the shift.
  bool timedOut = WaitUntil([&] { return link.Has("timed out"); }, 2000);
  platform::ShiftTickCount(-int64_t(Settings.Connection.TimeoutConnect + 1));
  EXPECT_TRUE(timedOut);
  platform::TimedHold hold(TransferLock());
  EXPECT_GT(link.runs, runsBefore);
  EXPECT_FALSE(link.IsValid());
  EXPECT_EQ(TransferPump().LinkCount(), 0u);
  for (int fd : fillers) ::close(fd);
}

TEST_F(NetLinkTest, OutgoingConnectionsBindToTheConfiguredInterface) {
  struct Case {
    const char* setting;
    const char* seenFrom;
  };
  const Case cases[] = {
      {"", "127.0.0.1"},
      {"127.0.0.5", "127.0.0.5"},
      {"127.0.0.6:0", "127.0.0.6"},
      {"0.0.0.0", "127.0.0.1"},  // resolves to no address: the default interface
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // Must be set before ConnectTo, which binds the socket to this address.
    Settings.COption.O1 = c.setting;
    Listener listener;
    CProbeLink link;
    {
      platform::TimedHold hold(TransferLock());
      ASSERT_TRUE(link.ConnectTo(Address("127.0.0.1"), listener.Port()));
    }
    sockaddr_in from{};
    int fd = listener.Accept(5000, &from);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(from.sin_addr.s_addr, inet_addr(c.seenFrom));
    ::close(fd);
    platform::TimedHold hold(TransferLock());
    link.Close();
  }
  Settings.COption.O1 = "";
}

TEST_F(NetLinkTest, InputStopsGrowingWhileTheLinkDoesNotConsume) {
  Listener listener;
  CProbeLink link;
  // OnRead now leaves everything in m_input, as a link does that cannot process its data yet.
  link.consume = false;
  {
    platform::TimedHold hold(TransferLock());
    ASSERT_TRUE(link.ConnectTo(Address("127.0.0.1"), listener.Port()));
  }
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  // Limits how long a send may block, so the writer ends with false instead of hanging in join if
  // the link never reads again.
  timeval limit{20, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string flood = Pattern(24 << 20);
  bool sent = false;
  // SendAll blocks once the link stops reading, so it needs a thread of its own.
  std::thread writer([&] { sent = SendAll(peer, flood); });

  // The buffer fills up to its limit and stays there while the sender is held back.
  ASSERT_TRUE(WaitUntil([&] { return link.m_input && link.m_input->Length() >= CNetLink::kInputLimit; }, 10000));
  // The lock is free during this pause, so a pump that ignored the limit would have time to
  // overrun it.
  platform::SleepMs(300);
  {
    platform::TimedHold hold(TransferLock());
    // A read may start one byte below the limit and add a whole block, so the length can reach
    // kInputLimit + kReadBlock - 1 but no more.
    EXPECT_LT(link.m_input->Length(), CNetLink::kInputLimit + CNetLink::kReadBlock);
    // Moving the bytes and clearing the buffer under one hold keeps the pump from adding data in
    // between, which Clear would lose.
    link.received.append(link.m_input->View());
    link.m_input->Clear();
    link.consume = true;
  }
  // Once the link consumes again, what waited in the kernel arrives.
  EXPECT_TRUE(WaitUntil([&] { return link.received.size() >= flood.size(); }, 20000));
  // The writer sets sent, so it must have finished before the value is read.
  writer.join();
  EXPECT_TRUE(sent);
  platform::TimedHold hold(TransferLock());
  EXPECT_TRUE(link.received == flood);
  link.Close();
  ::close(peer);
}

TEST_F(NetLinkTest, AttachToMovesTheSocketOutOfTheOldEventSet) {
  Listener listener;
  int client = ConnectRaw(listener.Port());
  ASSERT_GE(client, 0);
  sockaddr_in from{};
  int fd = listener.Accept(5000, &from);
  ASSERT_GE(fd, 0);

  // The accepted link waits in a set of its own, as an incoming connection does before it is
  // identified.
  CNetEventSet handshakes;
  CNetLink accepted;
  accepted.AcceptFrom(fd, from);
  ASSERT_TRUE(handshakes.Join(accepted));
  ASSERT_TRUE(SendAll(client, "first"));
  std::vector<CNetEventSet::Ready> ready;
  // Waits at most 20 times 50 ms, about a second.
  for (int i = 0; i < 20 && ready.empty(); ++i) handshakes.Wait(50, ready);
  ASSERT_FALSE(ready.empty());
  // Wait only collects events; Deliver is what marks them as pending on the links.
  handshakes.Deliver(ready);
  EXPECT_TRUE(accepted.PendingEvents() & platform::SocketPoll::kRead);

  CProbeLink link;
  {
    platform::TimedHold hold(TransferLock());
    // Attaching takes the socket out of the handshake set and puts the new link into the pump's
    // set.
    link.AttachTo(accepted);
    EXPECT_EQ(handshakes.Count(), 0u);
    EXPECT_FALSE(accepted.IsInEventSet());
    EXPECT_TRUE(link.IsInEventSet());
    // The old set's events name a slot that is now free: they reach nobody.
    handshakes.Deliver(ready);
  }
  // These bytes arrived before the move and were never read by the accepting link. The client has
  // sent nothing since, so the new link must find them without a further arrival.
  ASSERT_TRUE(WaitUntil([&] { return link.received == "first"; }));
  ASSERT_TRUE(SendAll(client, "second"));
  ASSERT_TRUE(WaitUntil([&] { return link.received == "firstsecond"; }));
  {
    platform::TimedHold hold(TransferLock());
    link.Send("back");
  }
  EXPECT_EQ(ReceiveRaw(client, 4), "back");
  ::close(client);
  ASSERT_TRUE(WaitUntil([&] { return link.Has("dropped"); }));
}

TEST(NetEventSet, EventsOfALinkThatLeftDoNotReachTheNextOneInItsSlot) {
  int pair1[2], pair2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair1), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair2), 0);
  sockaddr_in none{};
  none.sin_family = AF_INET;

  CNetEventSet set;
  CNetLink first, second;
  // The link takes over this end of the pair, so the test itself closes only the other ends.
  first.AcceptFrom(pair1[0], none);
  second.AcceptFrom(pair2[0], none);
  ASSERT_TRUE(set.Join(first));
  ASSERT_EQ(::write(pair1[1], "x", 1), 1);
  // Collected now but delivered only after the slot has changed hands.
  std::vector<CNetEventSet::Ready> stale;
  for (int i = 0; i < 20 && stale.empty(); ++i) set.Wait(50, stale);
  ASSERT_EQ(stale.size(), 1u);

  set.Leave(first);
  ASSERT_TRUE(set.Join(second));  // takes the freed slot
  // Both links used the same slot, so the slot number alone cannot decide who gets an event.
  // Neither link may be marked.
  set.Deliver(stale);
  EXPECT_EQ(second.PendingEvents(), 0u);
  EXPECT_EQ(first.PendingEvents(), 0u);

  ASSERT_EQ(::write(pair2[1], "y", 1), 1);
  std::vector<CNetEventSet::Ready> fresh;
  for (int i = 0; i < 20 && fresh.empty(); ++i) set.Wait(50, fresh);
  set.Deliver(fresh);
  EXPECT_TRUE(second.PendingEvents() & platform::SocketPoll::kRead);

  // The "y" is still unread, yet nothing is reported: readiness is announced when data arrives and
  // not repeated while it waits. A link therefore has to remember it in its pending events until
  // it has read.
  EXPECT_TRUE(set.Wait(0, fresh) == false);
  set.Wake();
  // Wait returns true for a wake even though no link has an event.
  EXPECT_TRUE(set.Wait(0, fresh)) << "the wake event is seen once";
  EXPECT_FALSE(set.Wait(0, fresh));
  ::close(pair1[1]);
  ::close(pair2[1]);
}
