// Magnet link parsing: the accepted forms of the info hash, the parameters taken, and the links
// refused with the reason given.
#include <gtest/gtest.h>

#include <string>

#include "meta/HashText.h"
#include "meta/MagnetLink.h"
#include "meta/MetadataAssembly.h"
#include "meta/SHA1.h"

namespace {

// The same hash in both letter cases: links are written with either, and the parsed result is
// compared with the upper-case form that HashToHex gives.
const std::string kHex = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";
const std::string kHexUpper = "C12FE1C06BBA254A9DC9F519B335AA7C1367A88A";

// Turns 40 hexadecimal digits into 20 bytes, two digits at a time ("c1" gives 0xC1), and writes
// them as Base32, so that both spellings in the tables mean the same hash.
std::string Base32Of(const std::string& hex) {
  uint8_t hash[20];
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return HashToBase32(hash);
}

} // namespace

// A repeated "xt" is fine if it names the same hash, whatever its letter case, but two different
// hashes refuse the link. The length rows are one character short and one too long, so that
// neither is taken for a hash.
TEST(MagnetLink, AcceptedAndRefusedLinks) {
  struct Case {
    std::string text;
    bool ok;
    const char* error;  // part of the reason when refused
  } cases[] = {
      {"magnet:?xt=urn:btih:" + kHex, true, ""},
      {"magnet:?xt=urn:btih:" + kHexUpper, true, ""},
      {"  MAGNET:?XT=URN:BTIH:" + kHex + "\n", true, ""},
      {"magnet:?xt=urn:btih:" + Base32Of(kHex), true, ""},
      {"magnet:?dn=x&xt=urn:btih:" + kHex + "&xt=urn:btih:" + kHexUpper, true, ""},  // the same hash twice
      {"magnet:?xt=urn:btih:" + kHex.substr(0, 39), false, "neither 40 hexadecimal nor 32 Base32"},
      {"magnet:?xt=urn:btih:" + kHex + "0", false, "neither 40 hexadecimal nor 32 Base32"},
      {"magnet:?xt=urn:btih:" + kHex.substr(0, 39) + "g", false, "neither 40 hexadecimal nor 32 Base32"},
      {"magnet:?xt=urn:btih:" + Base32Of(kHex).substr(0, 31) + "1", false, "neither"},
      {"magnet:?xt=urn:btih:" + std::string(40, '0'), false, "all zeros"},
      {"magnet:?xt=urn:btih:" + kHex + "&xt=urn:btih:" + std::string(39, '1') + "2", false, "two different"},
      {"magnet:?xt=urn:sha1:" + Base32Of(kHex), false, "other kinds of link are not supported"},
      {"magnet:?dn=name&tr=http://t/a", false, "no \"xt\""},
      {"magnet:", false, "no \"xt\""},
      {"magnet:?&&&==&xt", false, "no \"xt\""},
      {"http://example.org/a.torrent", false, "not a magnet link"},
      {"magnet:?xt=urn:btih:" + kHex + "&tr=" + std::string(1 << 20, 'a'), false, "longer than 1 MiB"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 120 characters because one of the links is longer than a megabyte.
    SCOPED_TRACE(c.text.substr(0, 120));
    CMagnetLink link;
    EXPECT_EQ(link.Parse(c.text), c.ok);
    if (c.ok) {
      EXPECT_EQ(HashToHex(link.m_infoHash.data()), kHexUpper);
    } else {
      // Just part of the reason is compared, so the rest of the wording can change without
      // breaking the table.
      EXPECT_NE(link.GetError().find(c.error), std::string::npos) << link.GetError();
    }
  }
}

TEST(MagnetLink, ParametersArePercentDecodedAndBounded) {
  CMagnetLink link;
  // Both "+" and "%20" stand for a space, and an encoded tracker is compared after decoding, so
  // its second copy is dropped.
  std::string text = "magnet:?xt=urn:btih:" + kHex + "&dn=My+File%20%C3%A9.iso&dn=second" +
                     "&tr=http%3A%2F%2F127.0.0.1%3A6969%2Fannounce&tr=udp://t:1&tr=http%3A%2F%2F127.0.0.1%3A6969%2Fannounce" +
                     "&x.pe=127.0.0.2:6881&x.pe=noport&x.pe=host.example:51413&unknown=1&bad%zz=%";
  // The unknown parameter and the broken escapes in "bad%zz=%" do not make the link fail.
  ASSERT_TRUE(link.Parse(text)) << link.GetError();
  EXPECT_EQ(link.m_displayName, "My File \xC3\xA9.iso");  // the first "dn" counts
  ASSERT_EQ(link.m_trackers.size(), 2u);                  // duplicates go
  EXPECT_EQ(link.m_trackers[0], "http://127.0.0.1:6969/announce");
  EXPECT_EQ(link.m_trackers[1], "udp://t:1");
  ASSERT_EQ(link.m_peers.size(), 2u);  // "noport" is no address
  EXPECT_EQ(link.m_peers[0], "127.0.0.2:6881");

  // 10,000 trackers: the link is taken, with a bounded number of them.
  std::string many = "magnet:?xt=urn:btih:" + kHex;
  for (int i = 0; i < 10000; ++i) many += "&tr=http://t" + std::to_string(i) + "/a";
  ASSERT_TRUE(link.Parse(many)) << link.GetError();
  EXPECT_EQ(link.m_trackers.size(), CMagnetLink::kMaxTrackers);
  EXPECT_EQ(link.m_trackers.front(), "http://t0/a");
}

TEST(MetadataAssembly, PiecesFromSeveralPeersAreVerifiedAgainstTheInfoHash) {
  // 40,000 bytes: pieces of 16384, 16384 and 7232.
  std::string info(40000, '\0');
  for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<char>(i * 7 + 3);
  CSHA1 sha1;
  sha1.Add(info.data(), info.size());
  const SHA1Hash hash = sha1.GetHash();

  CMetadataAssembly fetch(hash);
  // The size must be above zero and below the limit; the limit itself is refused. Once accepted it
  // stays fixed while pieces are collected, so 40001 fails after 40000.
  EXPECT_FALSE(fetch.SetSize(0, 1 << 20));
  EXPECT_FALSE(fetch.SetSize(1 << 20, 1 << 20)) << "at the size limit";
  ASSERT_TRUE(fetch.SetSize(40000, 1 << 20));
  EXPECT_FALSE(fetch.SetSize(40001, 1 << 20)) << "another size while collecting";
  EXPECT_EQ(fetch.PieceCount(), 3u);
  // The last piece takes what remains: 40000 - 2 * 16384 = 7232.
  EXPECT_EQ(fetch.PieceLength(2), 7232u);

  // Peers are plain numbers to the assembly; all it needs is to tell them apart.
  const uintptr_t a = 1, b = 2;
  uint32_t pa, pb, pc;
  // Each call hands the peer an open piece and notes who was asked and when. Now a has pa and pc,
  // b has pb, and nothing is left to give out until an answer, a timeout or a departure.
  ASSERT_TRUE(fetch.NextRequest(a, 1000, pa));
  ASSERT_TRUE(fetch.NextRequest(b, 1000, pb));
  ASSERT_TRUE(fetch.NextRequest(a, 1000, pc));
  EXPECT_NE(pa, pb);
  EXPECT_NE(pc, pa);
  uint32_t none;
  EXPECT_FALSE(fetch.NextRequest(b, 1000, none)) << "all asked, none timed out";

  auto piece = [&](uint32_t i) { return info.data() + i * CMetadataAssembly::kPieceSize; };
  using R = CMetadataAssembly::Result;
  // An answer counts only from the peer that was asked. This refusal leaves a's request standing,
  // as the next answer from a shows.
  EXPECT_EQ(fetch.Take(b, pa, 40000, piece(pa), fetch.PieceLength(pa)), R::kUnasked) << "asked of a, not b";
  EXPECT_EQ(fetch.Take(a, pa, 40000, piece(pa), fetch.PieceLength(pa) + 1), R::kWrongSize);
  // Both bad answers from a open their pieces again, so two pieces are free after this.
  EXPECT_EQ(fetch.Take(a, pc, 39999, piece(pc), fetch.PieceLength(pc)), R::kWrongSize) << "another total size";
  // The variables are filled anew because either open piece may be handed out; the checks below
  // hold whichever number comes back.
  ASSERT_TRUE(fetch.NextRequest(a, 1000, pc));
  // The piece is open again after a bad answer; a's other request still stands.
  ASSERT_TRUE(fetch.NextRequest(b, 1000, pa));
  EXPECT_EQ(fetch.Take(b, pa, 40000, piece(pa), fetch.PieceLength(pa)), R::kTaken);
  EXPECT_EQ(fetch.Take(b, pa, 40000, piece(pa), fetch.PieceLength(pa)), R::kUnasked) << "already here";
  EXPECT_EQ(fetch.Take(a, pc, 40000, piece(pc), fetch.PieceLength(pc)), R::kTaken);
  // b goes away; its piece times out for nobody but is open at once.
  fetch.Forget(b);
  // The departure of b opens the piece it still owed, which a now gets; it is the last one
  // missing.
  ASSERT_TRUE(fetch.NextRequest(a, 2000, pb));
  // The last piece triggers the check of the whole against the info hash, and kComplete means that
  // it matched.
  EXPECT_EQ(fetch.Take(a, pb, 40000, piece(pb), fetch.PieceLength(pb)), R::kComplete);
  EXPECT_TRUE(fetch.IsComplete());
  EXPECT_EQ(fetch.Bytes(), info);
}

// The hash covers all the bytes together, so a mismatch cannot be traced to one piece. Both
// senders are named although just one byte was altered.
TEST(MetadataAssembly, AMismatchDropsEveryPieceAndNamesTheSenders) {
  std::string info(20000, 'x');
  CSHA1 sha1;
  sha1.Add(info.data(), info.size());
  CMetadataAssembly fetch(sha1.GetHash());
  ASSERT_TRUE(fetch.SetSize(20000, 1 << 20));
  uint32_t p0, p1;
  ASSERT_TRUE(fetch.NextRequest(7, 0, p0));
  ASSERT_TRUE(fetch.NextRequest(9, 0, p1));
  std::string wrong = info;
  // Byte 20 lies in the first piece of 16384 bytes; the second piece, with the other 3616, is
  // correct.
  wrong[20] = 'y';
  std::vector<uintptr_t> culprits;
  using R = CMetadataAssembly::Result;
  EXPECT_EQ(fetch.Take(7, p0, 20000, wrong.data() + p0 * 16384, fetch.PieceLength(p0), &culprits), R::kTaken);
  // The first piece is taken without complaint, since nothing can be verified until the last one
  // arrives.
  EXPECT_EQ(fetch.Take(9, p1, 20000, wrong.data() + p1 * 16384, fetch.PieceLength(p1), &culprits), R::kMismatch);
  EXPECT_EQ(culprits, (std::vector<uintptr_t>{7, 9}));
  EXPECT_FALSE(fetch.IsComplete());
  // Everything is asked for again; a request times out after its time and goes to another peer.
  ASSERT_TRUE(fetch.NextRequest(7, 100, p0));
  // After the mismatch both pieces are open again, and the same peer may ask for the two of them.
  ASSERT_TRUE(fetch.NextRequest(7, 100, p1));
  uint32_t again;
  // The requests were made at 100. One millisecond before the timeout they still block peer 9, and
  // at exactly the timeout a piece is open to it.
  EXPECT_FALSE(fetch.NextRequest(9, 100 + CMetadataAssembly::kRequestTimeoutMs - 1, again));
  EXPECT_TRUE(fetch.NextRequest(9, 100 + CMetadataAssembly::kRequestTimeoutMs, again));
}
