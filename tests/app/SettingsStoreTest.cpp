// The settings store: defaults, the registry round trip, the load clamps, the key texts of
// --set, and the volume and user-agent texts.
#include <gtest/gtest.h>

#include <random>

#include "TestRoot.h"
#include "app/SettingsStore.h"
#include "app/VersionInfo.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"

using platform::RegRoot;
using platform::Registry;
using testing_support::TestRoot;

namespace {

// The tests use this instance to plant values before a Load and to inspect what a Save wrote.
Registry& Reg() { return Registry::Instance(); }

std::string Text(const CSettingsStore& store, const char* key) {
  std::string value;
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not compile
  // in a function that returns one. An unknown key is recorded as a failure and the test goes on.
  EXPECT_TRUE(store.GetAsText(key, value)) << key;
  return value;
}

// A store bound to a fresh device root, as the program makes it before loading.
class SettingsTest : public ::testing::Test {
 protected:
  // The folder defaults are built from this path, so it is set before any test loads or saves.
  // root is declared ahead of store and is therefore ready first.
  SettingsTest() { store.UseProgramFolder(root.Path()); }
  TestRoot root;
  CSettingsStore store;
};

} // namespace

TEST_F(SettingsTest, FirstRunKeepsEveryDefaultAndMakesNoFolder) {
  store.Load();
  // Values are compared as text, the form --set uses. 4294967295 shows that DOption.2 is unsigned,
  // with all 32 bits set.
  const struct {
    const char* key;
    std::string value;
  } defaults[] = {
      {".Path", root.Path()},
      {".UserPath", root.Path()},
      {".Debug", "0"},
      {".MaxDebugLogSize", "2097152"},
      {"Settings.Timestamp", "1"},
      {"General.User_Agent", "$"},
      {"General.Language", "English"},
      {"COption.1", ""},
      {"Torrent.InPort", "6881"},
      {"Torrent.MaxPeers", "30"},
      {"Torrent.TorrentPath", root.Path() + "/Torrents"},
      {"TOption.5", "4"},
      {"General.TempPath", root.Path() + "/Temp"},
      {"General.DownloadPath", root.Path() + "/Downloads"},
      {"Downloads.SearchPeriod", "120000"},
      {"Downloads.StarveTimeout", "2700"},
      {"DOption.13", "65536"},
      {"DOption.2", "4294967295"},
      {"Uploads.FilterMask", "4294967293"},
      {"ROption.3", ""},
      {"Skins.Blue\\Blue.xml", "1"},
      {"DHT.Enable", "1"},
      {"DHT.Bootstrap", "router.bittorrent.com:6881,dht.transmissionbt.com:6881,router.utorrent.com:6881"},
  };
  for (const auto& d : defaults) EXPECT_EQ(Text(store, d.key), d.value) << d.key;
  // The same values read through the typed members, which must agree with the key table.
  EXPECT_EQ(store.Torrent.MaxPeers, 30);
  EXPECT_EQ(store.DOption.O2, 4294967295u);
  EXPECT_EQ(store.General.TempPath.Get(), root.Path() + "/Temp");
  // With no Settings key in the registry Load takes the run for a first one and leaves the disk
  // alone.
  EXPECT_FALSE(platform::FolderExists(root.File("Data")));
}

TEST_F(SettingsTest, TableHoldsEveryKeyInOrder) {
  const auto& items = store.Items();
  // The program's keys come first, in their order (Torrent.PEX among them); the remote control's follow.
  ASSERT_EQ(items.size(), 100u);
  // A key is section, dot, value name. The leading dot means an empty section, which the checks on
  // front() below confirm.
  EXPECT_EQ(items.front().Key(), ".Path");
  EXPECT_EQ(items[6].Key(), "Settings.Start");
  EXPECT_EQ(items[55].Key(), "DOption.16");  // behind Torrent.PEX
  // Indexes 0 to 90 are the program's 91 keys and 91 to 99 the nine of the remote control, so a
  // key added in between shifts the positions checked here.
  EXPECT_EQ(items[90].Key(), "Skins.Blue\\Blue.xml");
  EXPECT_EQ(items[90].Section(), "Skins");
  // The name is split at its first dot. A split at the last would leave only "xml" as the value
  // name.
  EXPECT_EQ(items[90].ValueName(), "Blue\\Blue.xml");
  EXPECT_EQ(items[91].Key(), "Remote.Enable");
  EXPECT_EQ(items[96].Key(), "Remote.Whitelist");
  EXPECT_EQ(items.back().Key(), "Remote.FreeLogins");
  EXPECT_EQ(items.front().Section(), "");
  EXPECT_EQ(items.front().ValueName(), "Path");
  for (size_t i = 0; i < items.size(); ++i)
    for (size_t k = i + 1; k < items.size(); ++k) EXPECT_NE(items[i].Key(), items[k].Key());
}

TEST_F(SettingsTest, SaveWritesEveryKeyWithItsType) {
  ASSERT_TRUE(store.Save());
  // Opening the same path again makes the checks below read the stored file instead of what Save
  // left in memory.
  Reg().Open(Reg().Path());  // what reached the file
  for (const CSettingItem& item : store.Items()) {
    const std::string key = CSettingsStore::SectionKey(item.Section());
    const std::string name(item.ValueName());
    uint32_t word = 0;
    std::string text;
    // Text items are stored as strings, all other types, switches included, as 32-bit words.
    if (item.GetType() == CSettingItem::Type::Text) {
      EXPECT_TRUE(Reg().GetString(RegRoot::CurrentUser, key, name, text)) << item.Key();
      EXPECT_EQ(text, item.ToText()) << item.Key();
    } else {
      EXPECT_TRUE(Reg().GetDword(RegRoot::CurrentUser, key, name, word)) << item.Key();
      // word is unsigned, so this comparison suits the defaults but not a negative setting: -7
      // would print as 4294967289.
      EXPECT_EQ(std::to_string(word), item.ToText()) << item.Key();
    }
  }
  // Keys without a section sit in the program's own key.
  uint32_t hash = 0;
  EXPECT_TRUE(Reg().GetDword(RegRoot::CurrentUser, "Software\\Tessary Software\\Brindle", "HashIntegrity", hash));
  EXPECT_EQ(hash, 1u);
}

TEST_F(SettingsTest, ChangedValuesComeBackAfterARestart) {
  store.Debug = true;
  // A negative number has to survive storage as an unsigned 32-bit word and come back with its
  // sign.
  store.Torrent.MaxPeers = -7;
  store.DOption.O2 = 123u;
  store.General.User_Agent = "My Client 1.0";
  store.General.TempPath = "/mnt/data/partial";
  ASSERT_TRUE(store.Save());

  // Reopened so that the second store gets its values from the file, as after a real restart.
  Reg().Open(Reg().Path());
  CSettingsStore next;
  next.UseProgramFolder(root.Path());
  next.Load();
  EXPECT_TRUE(next.Debug);
  EXPECT_EQ(next.Torrent.MaxPeers, -7);
  EXPECT_EQ(next.DOption.O2, 123u);
  EXPECT_EQ(next.General.User_Agent.Get(), "My Client 1.0");
  EXPECT_EQ(next.General.TempPath.Get(), "/mnt/data/partial");
  // A setting nobody changed comes back with its default.
  EXPECT_EQ(next.Torrent.InPort, 6881u);
  // Loading makes the data folders.
  EXPECT_TRUE(platform::FolderExists(root.File("Data")));
}

// SearchPeriod is capped at 240000 and has no floor at 100, while StarveTimeout is raised to at
// least 2700, zero included. The values on or inside the bounds must pass unchanged.
TEST_F(SettingsTest, LoadClampsThePeriods) {
  const struct {
    const char* name;
    uint32_t stored;
    uint32_t loaded;
  } cases[] = {
      {"SearchPeriod", 600000, 240000}, {"SearchPeriod", 240000, 240000}, {"SearchPeriod", 100, 100},
      {"StarveTimeout", 100, 2700},     {"StarveTimeout", 0, 2700},       {"StarveTimeout", 5000, 5000},
  };
  // Load ignores stored values unless this key exists, see NothingIsReadWithoutTheSettingsKey.
  Reg().CreateKey(RegRoot::CurrentUser, CSettingsStore::SectionKey("Settings"));
  for (const auto& c : cases) {
    Reg().SetDword(RegRoot::CurrentUser, CSettingsStore::SectionKey("Downloads"), c.name, c.stored);
    // A new store for each row, so that a value loaded for an earlier row cannot stand in for this
    // one.
    CSettingsStore loaded;
    loaded.UseProgramFolder(root.Path());
    loaded.Load();
    EXPECT_EQ(Text(loaded, (std::string("Downloads.") + c.name).c_str()), std::to_string(c.loaded))
        << c.name << " stored as " << c.stored;
  }
}

// Each value is judged on its own: a word where text belongs, or text where a number belongs,
// leaves that one default in place, while the good MinPeers beside them is still taken.
TEST_F(SettingsTest, ValuesOfTheWrongTypeKeepTheDefault) {
  Reg().CreateKey(RegRoot::CurrentUser, CSettingsStore::SectionKey("Settings"));
  Reg().SetString(RegRoot::CurrentUser, CSettingsStore::SectionKey("Torrent"), "MaxPeers", "50");
  Reg().SetDword(RegRoot::CurrentUser, CSettingsStore::SectionKey("General"), "Language", 7);
  Reg().SetString(RegRoot::CurrentUser, CSettingsStore::SectionKey("General"), "User_Agent", "");  // empty text
  Reg().SetDword(RegRoot::CurrentUser, CSettingsStore::SectionKey("Torrent"), "MinPeers", 9);  // this one is fine
  store.Load();
  EXPECT_EQ(store.Torrent.MaxPeers, 30);
  EXPECT_EQ(store.General.Language.Get(), "English");
  EXPECT_EQ(store.General.User_Agent.Get(), "$");
  EXPECT_EQ(store.Torrent.MinPeers, 9);
}

TEST_F(SettingsTest, NothingIsReadWithoutTheSettingsKey) {
  // This creates the Torrent key but not Settings, so the presence of other keys of the program is
  // not enough for Load to read them.
  Reg().SetDword(RegRoot::CurrentUser, CSettingsStore::SectionKey("Torrent"), "MaxPeers", 50);
  store.Load();
  EXPECT_EQ(store.Torrent.MaxPeers, 30);
  EXPECT_FALSE(platform::FolderExists(root.File("Data")));
  // The section key counts whatever its letter case.
  Reg().CreateKey(RegRoot::CurrentUser, "SOFTWARE\\TESSARY SOFTWARE\\BRINDLE\\SETTINGS");
  // The same store loads again, and the 50 planted at the start now counts.
  store.Load();
  EXPECT_EQ(store.Torrent.MaxPeers, 50);
}

// The folder given to UseProgramFolder wins over stored paths, so a registry written on another
// device cannot redirect the program.
TEST_F(SettingsTest, ProgramFoldersAreTheDeviceRootWhateverIsStored) {
  Reg().CreateKey(RegRoot::CurrentUser, CSettingsStore::SectionKey("Settings"));
  Reg().SetString(RegRoot::CurrentUser, CSettingsStore::SectionKey(""), "Path", "\\Program Files\\Brindle");
  Reg().SetString(RegRoot::CurrentUser, CSettingsStore::SectionKey(""), "UserPath", "/elsewhere");
  store.Load();
  EXPECT_EQ(store.Path.Get(), root.Path());
  EXPECT_EQ(store.UserPath.Get(), root.Path());
}

TEST_F(SettingsTest, FolderDefaultsFollowTheProgramFolder) {
  store.UseProgramFolder("/srv/brindle/");
  // The trailing slash is dropped, which keeps the folders derived below free of a double one.
  EXPECT_EQ(store.Path.Get(), "/srv/brindle");
  EXPECT_EQ(store.General.DownloadPath.Get(), "/srv/brindle/Downloads");
  EXPECT_EQ(store.Torrent.TorrentPath.Get(), "/srv/brindle/Torrents");
  store.Torrent.MaxPeers = 1;
  // Resets the values but keeps the program folder: TempPath is again built from /srv/brindle, not
  // from the test root.
  store.ResetDefaults();
  EXPECT_EQ(store.Torrent.MaxPeers, 30);
  EXPECT_EQ(store.General.TempPath.Get(), "/srv/brindle/Temp");
}

// Rows depend on their order, because a refused value must leave the one set before it, as the
// three rows that still read -3 show. Blanks around a number are trimmed, but trailing letters and
// hex are refused. 2147483648 is one above the signed range and 4294967296 one above the unsigned,
// yet -1 is accepted for an unsigned key and wraps to 4294967295.
TEST_F(SettingsTest, SetFromKeyText) {
  const struct {
    const char* key;
    const char* value;
    bool ok;
    const char* after;  // the value read back by the same key
  } cases[] = {
      {"Torrent.MaxPeers", "55", true, "55"},
      {"torrent.maxpeers", " 60 ", true, "60"},
      {"Torrent.MaxPeers", "-3", true, "-3"},
      {"Torrent.MaxPeers", "2147483648", false, "-3"},
      {"Torrent.MaxPeers", "12abc", false, "-3"},
      {"Torrent.MaxPeers", "", false, "-3"},
      {"Torrent.InPort", "51413", true, "51413"},
      {"Torrent.InPort", "4294967296", false, "51413"},
      {"DOption.2", "-1", true, "4294967295"},
      {"Torrent.InPort", "0x10", false, "51413"},
      {".Debug", "yes", true, "1"},
      {".Debug", "0", true, "0"},
      {".Debug", "TRUE", true, "1"},
      {".Debug", "2", false, "1"},
      {"General.User_Agent", "Brindle Test", true, "Brindle Test"},
      {"General.User_Agent", "", true, ""},
      {"Skins.Blue\\Blue.xml", "0", true, "0"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(store.SetFromText(c.key, c.value, error), c.ok) << c.key << "=" << c.value;
    // The error text is filled exactly when the call fails.
    EXPECT_EQ(error.empty(), c.ok) << error;
    if (!c.ok) {
      // The message names the key as the table spells it, whatever case was typed. FindItem finds
      // an item here because each refused row uses a known key.
      EXPECT_NE(error.find(store.FindItem(c.key)->Key()), std::string::npos) << error;
    }
    EXPECT_EQ(Text(store, c.key), c.after) << c.key << "=" << c.value;
  }
  EXPECT_EQ(store.Torrent.InPort, 51413u);

  std::string error;
  EXPECT_FALSE(store.SetFromText("Torrent.NoSuchKey", "1", error));
  // With no table entry to quote, the message repeats the key as given.
  EXPECT_NE(error.find("Torrent.NoSuchKey"), std::string::npos);
  // The program folder cannot be changed this way, and the refusal leaves it as it was.
  EXPECT_FALSE(store.SetFromText(".Path", "/tmp", error));
  EXPECT_EQ(store.Path.Get(), root.Path());
  std::string value;
  EXPECT_FALSE(store.GetAsText("NoSection", value));
}

// Steps are of 1024. Automatic scaling shows KB cut to a whole number, so 1048575 gives 1023 KB,
// MB with two decimals and larger units with three; whole drops the decimals. The units 1, 2 and 3
// fix the scale to single, kilo and mega, and there kilo has two decimals as well. For a rate in
// bytes, 28 kilobits are 28 * 1024 / 8 = 3584 bytes, shown as 3 KB/s.
TEST_F(SettingsTest, FormatVolume) {
  const struct {
    uint64_t value;
    bool inKilo, isRate, whole;
    bool bytes;       // General.RIB
    uint32_t unit;    // General.RatesUnit
    const char* expected;
  } cases[] = {
      // volumes, automatic scaling
      {0, false, false, false, true, 0, "0 B"},
      {512, false, false, false, true, 0, "512 B"},
      {1023, false, false, false, true, 0, "1023 B"},
      {1024, false, false, false, true, 0, "1 KB"},
      {1048575, false, false, false, true, 0, "1023 KB"},
      {1048576, false, false, false, true, 0, "1.00 MB"},
      {1536000, false, false, false, true, 0, "1.46 MB"},
      {1536000, false, false, true, true, 0, "1 MB"},
      {1073741824, false, false, false, true, 0, "1.000 GB"},
      {5ull << 40, false, false, false, true, 0, "5.000 TB"},
      {3ull << 50, false, false, false, true, 0, "3.000 PB"},
      {~0ull, false, false, false, true, 0, "16.000 EB"},
      {1500, true, false, false, true, 0, "1.46 MB"},
      {0, true, false, false, true, 0, "0 KB"},
      // rates: bits per second in, bytes or bits out
      {8192, false, true, false, false, 2, "8.00 Kb/s"},
      {8192, false, true, false, true, 2, "1.00 KB/s"},
      {28, true, true, false, true, 0, "3 KB/s"},
      {800, false, true, false, true, 0, "100 B/s"},
      {800, false, true, false, false, 0, "800 b/s"},
      {81920, false, true, false, true, 1, "10240 B/s"},
      {8388608, false, true, false, true, 3, "1.00 MB/s"},
      {28, true, true, false, false, 1, "28672 b/s"},
      {8192, false, true, false, false, 9, "8 Kb/s"},  // unknown unit: automatic
      {64, true, true, false, false, 9, "64 Kb/s"},
  };
  for (const auto& c : cases) {
    // Both settings are read at the time of the call, so they are set afresh for each row.
    store.General.RIB = c.bytes;
    store.General.RatesUnit = c.unit;
    EXPECT_EQ(store.FormatVolume(c.value, c.inKilo, c.isRate, c.whole), c.expected)
        << c.value << (c.inKilo ? " kilo" : "") << (c.isRate ? " rate" : "") << " unit " << c.unit;
  }
}

// Rates come back in bits per second: "3 KB/s" is 3 * 1024 * 8 = 24576, and with a small b the
// factor 8 falls away, leaving 3072. Volumes stay in bytes. Negative, infinite and missing numbers
// give 0, and a result too large for 64 bits stops at the highest value.
TEST_F(SettingsTest, ParseVolume) {
  const struct {
    const char* text;
    bool isRate;
    uint64_t expected;
  } cases[] = {
      {"3 KB/s", true, 24576},
      {"MAX B/s", true, 0},
      {"3 Kb/s", true, 3072},
      {"1.5 MB/s", true, 12582912},
      {"12", true, 0},  // no unit: no rate
      {"100 B", false, 100},
      {"1.5 MB", false, 1572864},
      {"2 GB", false, 2147483648ull},
      {"1 TB", false, 1099511627776ull},
      {"  7 KB", false, 7168},
      {"+7 KB", false, 7168},
      {"1 K k", false, 1048576},  // each unit test counts on its own
      {"-5 KB", false, 0},
      {"inf KB", false, 0},
      {"nan MB", false, 0},
      {"KB", false, 0},
      {"", false, 0},
      {"1e30 TB", false, 18446744073709551615ull},
  };
  for (const auto& c : cases) EXPECT_EQ(store.ParseVolume(c.text, c.isRate), c.expected) << '"' << c.text << '"';
}

TEST_F(SettingsTest, ParseVolumeOfArbitraryText) {
  // The fixed seed makes this generator yield the same texts on each run, so a failure can be
  // repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 24, '\0');
    // Keeps the low 8 bits, so zero bytes and broken UTF-8 turn up in the texts, which are 0 to 23
    // bytes long.
    for (char& ch : text) ch = static_cast<char>(random());
    // Without a number at its start a text is worth nothing.
    EXPECT_EQ(store.ParseVolume("x" + text, round % 2 == 0), 0u);
    // The result is not checked, as random text may well start with a number. The call just has to
    // return.
    store.ParseVolume(text, round % 2 == 0);
  }
}

// Works on a static function, so no store or device root is needed. The dollar sign stands for
// name and version only when it is the whole text; "$$" and " $" pass through as they are.
TEST(SettingsUserAgent, MakeUserAgent) {
  EXPECT_EQ(CSettingsStore::MakeUserAgent(""), "");
  EXPECT_EQ(CSettingsStore::MakeUserAgent("$"), "Brindle " + VersionNumberText(BRINDLE_FILE_VERSION));
  EXPECT_EQ(CSettingsStore::MakeUserAgent("Brindle 1.201"), "Brindle 1.201");
  EXPECT_EQ(CSettingsStore::MakeUserAgent("$$"), "$$");
  EXPECT_EQ(CSettingsStore::MakeUserAgent(" $"), " $");
}
