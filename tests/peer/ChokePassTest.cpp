// The choke pass over a download's upload sides: how many are unchoked, which are chosen, how long
// the optimistic unchoke is held, how the draw favours peers never tried, and that a peer that is
// not interested is never choked. The sides have no peer links; their rates are set by hand.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "net/TransferLock.h"
#include "peer/UploadList.h"
#include "peer/UploadTransferBT.h"

namespace {

using Optimistic = CUploadTransferBT::Optimistic;

class ChokePass : public ::testing::Test {
 protected:
  platform::TimedHold m_lock{TransferLock()};  // as on the pump, for the whole test
  void SetUp() override { Settings.ResetDefaults(); }
  void TearDown() override {
    CUploadTransferBT::SetRandomSource(nullptr);
    m_download.reset();  // closes and removes its upload sides
    Settings.ResetDefaults();
  }

  // interested sides first, rates 10, 20, 30, ... in list order; then the others.
  void MakeSides(int interested, int uninterested) {
    for (int i = 0; i < interested + uninterested; ++i) {
      auto* side = new CUploadTransferBT(nullptr, m_download.get());
      side->m_interested = i < interested;
      side->m_measuredSpeed = 10u * (i + 1);
      side->m_piecesGrewAt = m_now + kFed;  // other peers serve it throughout the test
      m_sides.push_back(side);
    }
  }
  // Which sides are unchoked, as a string of 'U' and 'c'.
  std::string Pattern() const {
    std::string p;
    for (const CUploadTransferBT* side : m_sides) p += side->m_choked ? 'c' : 'U';
    return p;
  }
  void Draw(uint32_t value) {
    CUploadTransferBT::SetRandomSource([value] { return value; });
  }

  std::unique_ptr<CDownload> m_download = std::make_unique<CDownload>();
  std::vector<CUploadTransferBT*> m_sides;
  uint32_t m_now = 100000;
  static constexpr uint32_t kFed = 1u << 30;  // later than every tick the tests evaluate at
};

TEST_F(ChokePass, UnchokesTheDrawnPeerAndTheFastestUpToTheLimit) {
  struct Case {
    int limit;  // TOption.5
    int interested;
    int uninterested;
    uint32_t draw;
    const char* pattern;
  };
  const Case cases[] = {
      // Six interested with the defaults: the drawn peer (weights 3 each: 0 draws the first) and
      // the three fastest others.
      {4, 6, 0, 0, "UccUUU"},
      {4, 6, 0, 3, "cUcUUU"},   // 3 falls past the first side's weight
      {4, 6, 0, 17, "ccUUUU"},  // the last side is drawn: the next three fastest join it
      {4, 2, 3, 0, "UUUUU"},    // fewer interested than places; the uninterested are unchoked too
      {1, 4, 1, 0, "UcccU"},    // the optimistic unchoke fills the only place
      {0, 3, 0, 4, "cUc"},      // no regular places; the optimistic one is still drawn
      {2, 4, 2, 0, "UccUUU"},
      {4, 0, 3, 0, "UUU"},      // nobody interested: nobody choked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Settings.TOption.O5 = c.limit;
    m_download = std::make_unique<CDownload>();
    m_sides.clear();
    MakeSides(c.interested, c.uninterested);
    Draw(c.draw);
    CUploadTransferBT::RunChokePass(*m_download, m_now);
    EXPECT_EQ(Pattern(), c.pattern);
  }
}

TEST_F(ChokePass, TheOptimisticUnchokeIsHeldThenDrawnAgain) {
  MakeSides(6, 0);
  Draw(0);
  CUploadTransferBT::RunChokePass(*m_download, m_now);
  ASSERT_EQ(Pattern(), "UccUUU");
  EXPECT_EQ(m_sides[0]->m_optimistic, Optimistic::kNow);

  // Within the hold time the role stays, but it does not keep a place: the four fastest get them.
  Draw(5);  // would pick another side if anything were drawn
  CUploadTransferBT::RunChokePass(*m_download, m_now + 2000);
  EXPECT_EQ(Pattern(), "ccUUUU");
  EXPECT_EQ(m_sides[0]->m_optimistic, Optimistic::kNow);
  CUploadTransferBT::RunChokePass(*m_download, m_now + Settings.TOption.O2 - 1);
  EXPECT_EQ(m_sides[0]->m_optimistic, Optimistic::kNow);
  EXPECT_EQ(m_sides[1]->m_optimistic, Optimistic::kNever);

  // Once it is over, the side is a former optimistic unchoke (weight 1) and a new one is drawn:
  // weights 1,3,3,3,3,3, so 5 lands on the third side.
  CUploadTransferBT::RunChokePass(*m_download, m_now + Settings.TOption.O2 + 2000);
  EXPECT_EQ(m_sides[0]->m_optimistic, Optimistic::kEarlier);
  EXPECT_EQ(m_sides[2]->m_optimistic, Optimistic::kNow);
  EXPECT_EQ(m_sides[2]->m_optimisticSince, m_now + Settings.TOption.O2 + 2000);
  EXPECT_EQ(Pattern(), "ccUUUU") << "the drawn side and the three fastest others";
  m_sides[5]->m_measuredSpeed = 0;
  CUploadTransferBT::RunChokePass(*m_download, m_now + Settings.TOption.O2 + 4000);
  EXPECT_EQ(Pattern(), "cUUUUc") << "held again: the four fastest";
}

TEST_F(ChokePass, EvaluatesAtMostEveryTwoSeconds) {
  MakeSides(6, 0);
  Draw(0);
  CUploadTransferBT::RunChokePass(*m_download, m_now);
  ASSERT_EQ(Pattern(), "UccUUU");
  m_sides[1]->m_measuredSpeed = 1000;  // now the fastest
  CUploadTransferBT::RunChokePass(*m_download, m_now + 1999);
  EXPECT_EQ(Pattern(), "UccUUU") << "too soon";
  CUploadTransferBT::RunChokePass(*m_download, m_now + 2000);
  EXPECT_EQ(Pattern(), "cUcUUU");
  m_sides[2]->m_measuredSpeed = 2000;
  CUploadTransferBT::RunChokePass(*m_download, m_now + 1000);
  EXPECT_EQ(Pattern(), "cUUcUU") << "a clock that went backwards counts as due";
}

TEST_F(ChokePass, AnEvaluationAskedForTooSoonIsOwedUntilItRuns) {
  MakeSides(4, 1);  // nobody waits for a place (a leecher whose peers wait stays owed)
  Draw(0);
  CUploadTransferBT::RunChokePass(*m_download, m_now);
  EXPECT_FALSE(m_download->m_chokePassOwed);
  CUploadTransferBT::RunChokePass(*m_download, m_now + 500);
  EXPECT_TRUE(m_download->m_chokePassOwed) << "skipped, not forgotten";
  CUploadTransferBT::RunChokePass(*m_download, m_now + 1999);
  EXPECT_TRUE(m_download->m_chokePassOwed);
  CUploadTransferBT::RunChokePass(*m_download, m_now + 2000);
  EXPECT_FALSE(m_download->m_chokePassOwed);
}

TEST_F(ChokePass, ANewlyInterestedPeerTakesOnlyAFreePlace) {
  MakeSides(2, 3);
  Draw(0);
  CUploadTransferBT::RunChokePass(*m_download, m_now);
  ASSERT_EQ(Pattern(), "UUUUU");
  for (int i : {2, 3, 4}) {
    m_sides[i]->SetChoke(true);  // as the peer link would find them until the next evaluation
    m_sides[i]->m_interested = true;
  }
  for (int i : {2, 3, 4}) m_sides[i]->UnchokeIntoFreeSlot();
  EXPECT_EQ(Pattern(), "UUUUc") << "two places were free; nobody else was choked for them";
  m_sides[1]->m_interested = false;
  m_sides[4]->UnchokeIntoFreeSlot();
  EXPECT_EQ(Pattern(), "UUUUU") << "a place left by a peer that lost interest";
  m_sides[0]->SetChoke(true);
  m_sides[0]->m_interested = false;
  m_sides[0]->UnchokeIntoFreeSlot();
  EXPECT_EQ(Pattern(), "cUUUU") << "only an interested peer is unchoked this way";
}

TEST_F(ChokePass, PeersNeverTriedAreDrawnThreeTimesAsOften) {
  MakeSides(2, 0);
  std::mt19937 random(12345);
  CUploadTransferBT::SetRandomSource([&random] { return static_cast<uint32_t>(random()); });
  const int trials = 4000;
  int fresh = 0;
  for (int i = 0; i < trials; ++i) {
    m_sides[0]->m_optimistic = Optimistic::kEarlier;  // tried before
    m_sides[1]->m_optimistic = Optimistic::kNever;  // never tried
    m_now += 2000;
    CUploadTransferBT::RunChokePass(*m_download, m_now);
    ASSERT_TRUE((m_sides[0]->m_optimistic == Optimistic::kNow) != (m_sides[1]->m_optimistic == Optimistic::kNow));
    if (m_sides[1]->m_optimistic == Optimistic::kNow) ++fresh;
  }
  // Expected 3000 of 4000; the binomial spread is about 27.
  EXPECT_NEAR(fresh, 3000, 150);
}

TEST_F(ChokePass, ALeecherGivesAPlaceLeftFreeToTheFastestWaitingPeerAtOnce) {
  MakeSides(6, 0);
  Draw(0);
  CUploadTransferBT::RunChokePass(*m_download, m_now);
  ASSERT_EQ(Pattern(), "UccUUU");
  m_sides[4]->m_interested = false;  // its place falls free before the next evaluation
  CUploadTransferBT::RunChokePass(*m_download, m_now + 500);
  EXPECT_EQ(Pattern(), "UcUUUU") << "the faster of the two waiting takes it; nobody is choked";
  CUploadTransferBT::RunChokePass(*m_download, m_now + 600);
  EXPECT_EQ(Pattern(), "UcUUUU") << "no place free: nothing changes before the evaluation";
}

// A leecher without an upload limit gives peers that got no piece for kStarvedMs (nobody serves
// them) extra places beyond TOption.5, those with fewest pieces first and at most TOption.5 of
// them. With a limit, and for peers that still get pieces, the places stay as they are.
TEST_F(ChokePass, ALeecherGivesPeersNobodyServesExtraPlaces) {
  struct Case {
    const char* name;
    const char* starved;   // 's': no piece for kStarvedMs
    uint32_t uploadLimit;  // Torrent.Uploads
    const char* pattern;
  };
  const Case cases[] = {
      {"every peer is served elsewhere", "......", 0, "UccccU"},
      {"three starve: the two with fewest pieces", ".sss..", 0, "UcUUcU"},
      {"one starves", "...s..", 0, "UccUcU"},
      {"a starved peer that has a place takes no extra one", ".s...s", 0, "UUcccU"},
      {"all starve: at most as many extra places as places", "ssssss", 0, "UcUUcU"},
      {"an upload limit keeps to the places", ".sss..", 1000, "UccccU"},
  };
  const uint32_t pieces[] = {5, 30, 10, 20, 40, 50};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings.TOption.O5 = 2;
    Settings.Torrent.Uploads = c.uploadLimit;
    m_download = std::make_unique<CDownload>();
    m_sides.clear();
    MakeSides(6, 0);
    for (size_t i = 0; i < m_sides.size(); ++i) {
      m_sides[i]->m_peerPieces = pieces[i];
      if (c.starved[i] == 's') m_sides[i]->m_piecesGrewAt = m_now - CUploadTransferBT::kStarvedMs;
    }
    Draw(0);  // the first side is the optimistic unchoke, the fastest (the last) the regular one
    CUploadTransferBT::RunChokePass(*m_download, m_now);
    EXPECT_EQ(Pattern(), c.pattern);
  }
}

TEST_F(ChokePass, APeerThatStarvesBetweenEvaluationsGetsAnExtraPlaceAtOnce) {
  Settings.TOption.O5 = 2;
  MakeSides(5, 0);
  const uint32_t pieces[] = {5, 30, 10, 20, 40};
  for (size_t i = 0; i < m_sides.size(); ++i) {
    m_sides[i]->m_peerPieces = pieces[i];
    m_sides[i]->m_piecesGrewAt = m_now;
  }
  Draw(0);
  CUploadTransferBT::RunChokePass(*m_download, m_now);
  ASSERT_EQ(Pattern(), "UcccU");
  EXPECT_TRUE(m_download->m_chokePassOwed) << "peers wait: the download evaluates again when it may";

  m_sides[1]->m_piecesGrewAt = m_now + 400;  // a have: others still serve it
  CUploadTransferBT::RunChokePass(*m_download, m_now + CUploadTransferBT::kStarvedMs - 1);
  EXPECT_EQ(Pattern(), "UcccU") << "nobody has starved yet";
  CUploadTransferBT::RunChokePass(*m_download, m_now + CUploadTransferBT::kStarvedMs);
  EXPECT_EQ(Pattern(), "UcUUU") << "sides 2 and 3 starve; side 1 got a piece 100 ms ago";

  // Fed again, the extra places end at the next evaluation: the drawn peer keeps its role but not
  // a place, and the two fastest take the places.
  for (CUploadTransferBT* side : m_sides) side->m_piecesGrewAt = m_now + 1900;
  CUploadTransferBT::RunChokePass(*m_download, m_now + 2000);
  EXPECT_EQ(Pattern(), "cccUU");
}

// A seed hands its places round: a turn lasts kSeedTurnMs, then the peers that waited longest
// take the places, and among peers that waited as long the one that has fewer pieces comes first.
TEST_F(ChokePass, ASeedHandsItsPlacesRoundInTurns) {
  m_download->m_dataFile.reset();  // finished: served from its content
  m_download->m_completed = true;
  m_download->m_torrent.m_valid = true;
  ASSERT_TRUE(m_download->IsServingSeed());
  MakeSides(6, 1);
  const uint32_t pieces[] = {50, 10, 40, 0, 30, 20, 0};
  for (size_t i = 0; i < m_sides.size(); ++i) m_sides[i]->m_peerPieces = pieces[i];
  m_sides[0]->m_measuredSpeed = 1000000;  // speed does not buy a seed's place
  Draw(0);
  const uint32_t turn = CUploadTransferBT::kSeedTurnMs;
  ASSERT_GE(turn, 2000u);

  CUploadTransferBT::RunChokePass(*m_download, m_now);
  EXPECT_EQ(Pattern(), "cUcUUUU") << "nobody served yet: the four that have least";
  EXPECT_TRUE(m_download->m_chokePassOwed) << "a seed evaluates again as soon as it may";

  m_sides[0]->m_peerPieces = 0;
  CUploadTransferBT::RunChokePass(*m_download, m_now + 2000);
  if (turn > 2000) EXPECT_EQ(Pattern(), "cUcUUUU") << "the turns are not over";

  // The turns end: the two never served come first, then the fewest pieces among the rest.
  CUploadTransferBT::RunChokePass(*m_download, m_now + turn);
  EXPECT_EQ(Pattern(), "UUUUccU");
  // Then the two that have waited since the first turns ended, and two of the others.
  CUploadTransferBT::RunChokePass(*m_download, m_now + 2 * turn);
  EXPECT_EQ(Pattern(), "UccUUUU") << "sides 4 and 5 waited longest, 0 and 3 have fewest pieces";

  // Nobody waits: a peer whose turn is over keeps its place.
  for (int i : {1, 2, 4, 5}) m_sides[i]->m_interested = false;
  CUploadTransferBT::RunChokePass(*m_download, m_now + 3 * turn);
  EXPECT_EQ(Pattern(), "UUUUUUU");
  // A place that falls free between evaluations goes to a waiting peer at once.
  m_sides[2]->m_interested = true;
  m_sides[2]->SetChoke(true);
  m_sides[4]->m_interested = true;
  m_sides[4]->SetChoke(true);
  Settings.TOption.O5 = 3;
  CUploadTransferBT::RunChokePass(*m_download, m_now + 3 * turn + 100);
  EXPECT_EQ(Pattern(), "UUUUcUU") << "one place was free: side 2 waited longer than side 4";

  // With nobody interested a seed owes no evaluation (an idle seed costs nothing between them).
  for (CUploadTransferBT* side : m_sides) side->m_interested = false;
  CUploadTransferBT::RunChokePass(*m_download, m_now + 4 * turn);
  EXPECT_EQ(Pattern(), "UUUUUUU");
  EXPECT_FALSE(m_download->m_chokePassOwed);
}

// A seed does not send again what its other peers already have while a peer waits for a place:
// the peer that asks for such a piece gives its turn to the one that waited, and is passed over
// for a while. Side 0 asks, side 1 waits, sides 2 and 3 have piece 0 and want nothing.
TEST_F(ChokePass, ASeedsPeerThatAsksForAPieceOthersHaveGivesItsTurnAway) {
  struct Case {
    const char* what;
    bool seed;
    int holders;          // of sides 2 and 3, how many have piece 0
    bool waiterInterested;
    uint64_t offset;      // of the block side 0 is about to be sent
    bool yields;
  };
  constexpr uint64_t kPiece = 16384;
  const Case cases[] = {
      {"two others have it and a peer waits", true, 2, true, 100, true},
      {"only one other has it", true, 1, true, 100, false},
      {"nobody waits for the place", true, 2, false, 100, false},
      {"a piece nobody else has", true, 2, true, kPiece + 100, false},
      {"a leecher serves what it is asked for", false, 2, true, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings.TOption.O5 = 1;
    m_download = std::make_unique<CDownload>();
    m_download->m_pieceLength = kPiece;
    m_download->m_pieceCount = 4;
    if (c.seed) {
      m_download->m_dataFile.reset();
      m_download->m_completed = true;
      m_download->m_torrent.m_valid = true;
    }
    ASSERT_EQ(m_download->IsServingSeed(), c.seed);
    m_sides.clear();
    MakeSides(2, 2);
    m_sides[1]->m_interested = c.waiterInterested;
    for (int i = 0; i < c.holders; ++i) m_sides[2 + i]->m_peerBits = {0x80};  // piece 0
    m_sides[0]->SetChoke(false);
    m_sides[0]->m_unchokedAt = m_now;
    CUploadTransferBT::RunChokePass(*m_download, m_now);
    ASSERT_EQ(Pattern(), c.waiterInterested ? "UcUU" : "UUUU");

    EXPECT_EQ(m_sides[0]->YieldsTurnFor(c.offset, m_now + 100), c.yields);
    if (!c.yields) {
      EXPECT_EQ(Pattern(), c.waiterInterested ? "UcUU" : "UUUU");
      continue;
    }
    EXPECT_EQ(Pattern(), "cUUU") << "the place went to the waiting peer at once";
    EXPECT_EQ(m_sides[0]->m_yieldedAt, m_now + 100);

    // Passed over while the place falls free and at the next evaluation, then offered it again.
    m_sides[1]->m_interested = false;
    CUploadTransferBT::RunChokePass(*m_download, m_now + 100 + CUploadTransferBT::kSeedYieldMs - 1);
    EXPECT_EQ(Pattern(), "cUUU");
    CUploadTransferBT::RunChokePass(*m_download, m_now + 2100);
    ASSERT_GE(2000u, CUploadTransferBT::kSeedYieldMs);
    EXPECT_EQ(Pattern(), "UUUU");
  }
}

// The others may not serve a peer that gave a seed's turn away: when it got no piece since, it is
// served whatever it asks for, for a while; one that got pieces gives its turn away again.
TEST_F(ChokePass, ASeedServesAPeerTheOthersDoNotServe) {
  constexpr uint64_t kPiece = 16384;
  Settings.TOption.O5 = 1;
  m_download->m_pieceLength = kPiece;
  m_download->m_pieceCount = 8;
  m_download->m_dataFile.reset();
  m_download->m_completed = true;
  m_download->m_torrent.m_valid = true;
  MakeSides(2, 2);
  for (int i : {2, 3}) m_sides[i]->m_peerBits = {0xF0};  // pieces 0 to 3
  CUploadTransferBT* asker = m_sides[0];
  asker->m_peerPieces = 10;
  asker->SetChoke(false);
  asker->m_unchokedAt = m_now;
  CUploadTransferBT::RunChokePass(*m_download, m_now);
  ASSERT_EQ(Pattern(), "UcUU");
  // The asker gives its turn away and gets it back once the waiting peer is done.
  auto sendAwayAndBack = [&](uint32_t at) {
    ASSERT_TRUE(asker->YieldsTurnFor(0, at));
    ASSERT_EQ(Pattern(), "cUUU");
    m_sides[1]->m_interested = false;
    CUploadTransferBT::RunChokePass(*m_download, at + 2000);
    ASSERT_EQ(Pattern(), "UUUU");
    m_sides[1]->m_interested = true;
    m_sides[1]->SetChoke(true);
  };
  sendAwayAndBack(m_now + 100);

  // Nothing came from the others: for a while it is served, whichever piece it asks for.
  const uint32_t back = m_now + 2100;
  EXPECT_FALSE(asker->YieldsTurnFor(0, back + 10));
  EXPECT_FALSE(asker->YieldsTurnFor(kPiece, back + 20));
  EXPECT_FALSE(asker->YieldsTurnFor(3 * kPiece, back + 10 + CUploadTransferBT::kSeedYieldMs - 1));
  EXPECT_EQ(Pattern(), "UcUU");

  // Then it gives its turn away again; the others served it this time, so when it is back it
  // gives the turn away once more.
  const uint32_t later = back + 10 + CUploadTransferBT::kSeedYieldMs;
  sendAwayAndBack(later);
  asker->m_peerPieces = 11;
  EXPECT_TRUE(asker->YieldsTurnFor(kPiece, later + 2010));
  EXPECT_EQ(Pattern(), "cUUU");
}

TEST_F(ChokePass, AChokeForgetsQueuedBlocksAndIdlesTheSide) {
  MakeSides(1, 0);
  CUploadTransferBT* side = m_sides[0];
  side->SetChoke(false);
  side->m_state = CUploadTransferBT::kSending;
  side->m_pending.push_back({0, 16384});
  side->m_sent.push_back({16384, 16384});
  side->SetChoke(false);
  EXPECT_EQ(side->m_pending.size(), 1u) << "no change, nothing forgotten";
  side->SetChoke(true);
  EXPECT_TRUE(side->m_pending.empty());
  EXPECT_TRUE(side->m_sent.empty());
  EXPECT_EQ(side->m_state, CUploadTransferBT::kIdle);
}

} // namespace
