// The codecs of the common extension protocol: the extended handshake, metadata messages and
// peer exchange lists, including what a hostile peer may send.
#include <gtest/gtest.h>

#include <string>

#include "peer/ExtendedHandshake.h"
#include "peer/MetadataMessage.h"
#include "peer/PexMessage.h"

// The exact bytes are checked before reading back, because a round trip alone would also pass if
// encoder and decoder shared a mistake.
TEST(ExtendedHandshake, EncodesSortedKeysAndReadsThemBack) {
  CExtendedHandshake ours;
  ours.utMetadata = 1;
  ours.utPex = 2;
  ours.client = "Brindle 1.2";
  ours.listenPort = 6881;
  ours.requestQueue = 250;
  ours.metadataSize = 31235;
  ours.hasYourIP = true;
  const uint8_t ip[4] = {127, 0, 0, 9};
  std::copy(ip, ip + 4, ours.yourIP);
  const std::string bytes = ours.Encode();
  // Bencoding wants dictionary keys in byte order: m, metadata_size, p, reqq, v, yourip.
  // "1.26:yourip" is the end of the 11-byte client text followed by the length 6 of the next key.
  // The address holds zero bytes, so its string needs an explicit length.
  EXPECT_EQ(bytes, "d1:md11:ut_metadatai1e6:ut_pexi2ee13:metadata_sizei31235e1:pi6881e4:reqqi250e"
                   "1:v11:Brindle 1.26:yourip4:" + std::string("\x7F\0\0\x09", 4) + "e");
  CExtendedHandshake back;
  ASSERT_TRUE(back.Decode(bytes));
  EXPECT_EQ(back.utMetadata, 1);
  EXPECT_EQ(back.utPex, 2);
  EXPECT_EQ(back.client, "Brindle 1.2");
  EXPECT_EQ(back.listenPort, 6881);
  EXPECT_EQ(back.requestQueue, 250u);
  EXPECT_EQ(back.metadataSize, 31235);
  EXPECT_TRUE(back.hasYourIP);
  EXPECT_EQ(back.yourIP[3], 9);

  // A private torrent's handshake offers nothing; "m" is still a dictionary.
  CExtendedHandshake none;
  EXPECT_EQ(none.Encode(), "d1:mdee");
  // Reuses the object filled above: Decode must put absent fields back to 0 and -1, not leave the
  // earlier 1 and 31235.
  ASSERT_TRUE(back.Decode(none.Encode()));
  EXPECT_EQ(back.utMetadata, 0);
  EXPECT_EQ(back.metadataSize, -1);
}

TEST(ExtendedHandshake, BadFieldsAreLeftAtTheirDefaults) {
  // A field of the wrong type or out of range costs only that field, as with message number 300 or
  // port 70000, and Decode still succeeds. It fails when the whole is not a dictionary, is cut
  // short, is empty or exceeds kMaxLength.
  struct Case {
    std::string bytes;
    bool ok;
    int metadataId, pexId, port;
    int64_t size;
  } cases[] = {
      {"d1:md11:ut_metadatai300e6:ut_pexi-1ee1:pi70000ee", true, 0, 0, 0, -1},
      {"d1:mli1ee1:p3:abc13:metadata_sizei-5ee", true, 0, 0, 0, -1},
      {"d1:md6:ut_pexi7ee13:metadata_size1:x5:extra" "d1:ai1eee", true, 0, 7, 0, -1},
      {"li1ee", false, 0, 0, 0, -1},
      {"d1:md", false, 0, 0, 0, -1},
      {"", false, 0, 0, 0, -1},
      {"d1:v" + std::to_string(CExtendedHandshake::kMaxLength) + ":" + std::string(CExtendedHandshake::kMaxLength, 'a') + "e",
       false, 0, 0, 0, -1},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters because the last case is longer than kMaxLength.
    SCOPED_TRACE(c.bytes.substr(0, 60));
    CExtendedHandshake h;
    EXPECT_EQ(h.Decode(c.bytes), c.ok);
    EXPECT_EQ(h.utMetadata, c.metadataId);
    EXPECT_EQ(h.utPex, c.pexId);
    EXPECT_EQ(h.listenPort, c.port);
    EXPECT_EQ(h.metadataSize, c.size);
  }
}

TEST(MetadataMessage, HeaderAndDataRoundTrip) {
  CMetadataMessage data;
  data.type = CMetadataMessage::kData;
  data.piece = 3;
  data.totalSize = 60000;
  const std::string bytes(100, '\xAB');
  data.data = bytes;
  const std::string wire = data.Encode();
  // The dictionary takes 45 characters and the raw data follows its closing "e" with no length
  // prefix, so 50 characters reach five bytes into the data.
  EXPECT_EQ(wire.substr(0, 50), "d8:msg_typei1e5:piecei3e10:total_sizei60000ee" + std::string(5, '\xAB'));
  CMetadataMessage back;
  ASSERT_TRUE(back.Decode(wire));
  EXPECT_EQ(back.type, CMetadataMessage::kData);
  EXPECT_EQ(back.piece, 3u);
  EXPECT_EQ(back.totalSize, 60000);
  EXPECT_EQ(back.data, bytes);

  // The type is not set here, so this also pins kRequest as the default.
  CMetadataMessage request;
  request.piece = 1;
  ASSERT_TRUE(back.Decode(request.Encode()));
  EXPECT_EQ(back.type, CMetadataMessage::kRequest);
  EXPECT_TRUE(back.data.empty());

  // In order: unknown type, negative piece, no type, data without total_size, a piece of 2^32 that
  // overflows 32 bits, not a dictionary, cut short.
  for (const char* bad : {"d8:msg_typei3e5:piecei0ee", "d8:msg_typei0e5:piecei-1ee", "d5:piecei0ee",
                          "d8:msg_typei1e5:piecei0ee", "d8:msg_typei0e5:piecei4294967296ee", "i1e", "d8:msg_ty"})
    EXPECT_FALSE(back.Decode(bad)) << bad;
}

TEST(PexMessage, CompactListsWithFlagsAndBounds) {
  CPexMessage pex;
  for (int i = 1; i <= 60; ++i) {
    CPexMessage::Peer peer;
    peer.address[0] = 127;
    peer.address[3] = static_cast<uint8_t>(i);
    peer.port = static_cast<uint16_t>(6880 + i);
    peer.flags = i == 1 ? (CPexMessage::kFlagSeed | CPexMessage::kFlagReachable) : 0;
    pex.added.push_back(peer);
  }
  pex.dropped.push_back(pex.added[5]);
  const std::string wire = pex.Encode();
  CPexMessage back;
  ASSERT_TRUE(back.Decode(wire));
  ASSERT_EQ(back.added.size(), CPexMessage::kMaxPeers) << "at most 50 are written";
  EXPECT_TRUE(back.added[0] == pex.added[0]);
  EXPECT_EQ(back.added[0].port, 6881);
  EXPECT_EQ(back.added[0].flags, CPexMessage::kFlagSeed | CPexMessage::kFlagReachable);
  EXPECT_EQ(back.added[1].flags, 0);
  ASSERT_EQ(back.dropped.size(), 1u);
  EXPECT_TRUE(back.dropped[0] == pex.added[5]);

  // A list of 100,000 entries is not read at all; one just under the size limit is read only
  // as far as the bound; port 0, address 0 and a trailing partial entry are skipped.
  std::string huge = "d5:added600000:" + std::string(600000, '\x01') + "e";
  EXPECT_FALSE(back.Decode(huge));
  // The 50 peers from the previous Decode must be gone even though this one failed.
  EXPECT_TRUE(back.added.empty());
  std::string big(6 * 10000, '\x01');
  EXPECT_TRUE(back.Decode("d5:added" + std::to_string(big.size()) + ":" + big + "e"));
  EXPECT_EQ(back.added.size(), CPexMessage::kMaxPeers);
  std::string odd = std::string("\x7F\0\0\x01\0\0", 6) + std::string("\0\0\0\0\x1A\xE1", 6) +
                    std::string("\x7F\0\0\x02\x1A\xE1", 6) + "\x7F\0";
  // The flags string is empty although a peer is listed; missing flags do not make the message
  // invalid.
  EXPECT_TRUE(back.Decode("d5:added" + std::to_string(odd.size()) + ":" + odd + "7:added.f0:e"));
  ASSERT_EQ(back.added.size(), 1u);
  EXPECT_EQ(back.added[0].address[3], 2);
  EXPECT_EQ(back.added[0].port, 6881);
  EXPECT_FALSE(back.Decode("l5:addede"));
}
