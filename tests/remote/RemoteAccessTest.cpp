// Who gets in: the password hash, the whitelist, the Host check and the slowing of wrong
// passwords.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/PasswordHash.h"
#include "app/SettingsStore.h"
#include "platform/Registry.h"
#include "platform/Tick.h"
#include "remote/RemoteAccess.h"
#include "TestRoot.h"

namespace {

// Checks the password hashing, the setting that stores the hash, and the decisions of
// CRemoteAccess, mostly from tables of input and expected answer. Basic turns a user:password text
// into the Authorization value that the login test hands to CheckLogin. There every case starts
// with a fresh CRemoteAccess and runs its steps in order, because the wrong passwords counted so
// far decide the next delay. Time is moved on by shifting the tick count, so no delay is waited
// for here.
std::string Basic(const std::string& credentials) {
  // Base64 of short ASCII test texts.
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < credentials.size(); i += 3) {
    // Three bytes go into 24 bits and come out as four 6-bit indexes. The cast keeps a byte above
    // 127 from being sign-extended over its neighbours. In "admin:pw" the last group is only "pw":
    // n is 0x707700, the indexes are 28, 7 and 28, and the text is "cHc=".
    uint32_t n = static_cast<uint8_t>(credentials[i]) << 16;
    if (i + 1 < credentials.size()) n |= static_cast<uint8_t>(credentials[i + 1]) << 8;
    if (i + 2 < credentials.size()) n |= static_cast<uint8_t>(credentials[i + 2]);
    out += table[n >> 18 & 63];
    out += table[n >> 12 & 63];
    out += i + 1 < credentials.size() ? table[n >> 6 & 63] : '=';
    out += i + 2 < credentials.size() ? table[n & 63] : '=';
  }
  return "Basic " + out;
}

TEST(PasswordHash, MatchesOnlyItsPasswordAndNeverHoldsIt) {
  std::string a = MakePasswordHash("correct horse");
  std::string b = MakePasswordHash("correct horse");
  EXPECT_TRUE(IsPasswordHash(a));
  EXPECT_NE(a, b) << "every hash has its own salt";
  EXPECT_EQ(a.find("correct"), std::string::npos);
  EXPECT_TRUE(CheckPasswordHash("correct horse", a));
  EXPECT_TRUE(CheckPasswordHash("correct horse", b));
  EXPECT_FALSE(CheckPasswordHash("correct horsE", a));
  EXPECT_FALSE(CheckPasswordHash("", a));
  // An empty password gives an empty text and not the hash of nothing; the first stored text of
  // the loop below shows that this empty text matches no password.
  EXPECT_EQ(MakePasswordHash(""), "");
  // Stored texts that are not hashes of ours match nothing, the clear text included.
  for (const char* stored : {"", "correct horse", "pbkdf2-sha256$0$00$00", "pbkdf2-sha256$99999999999$00$00",
                             "pbkdf2-sha256$1$zz$00", "pbkdf2-sha256$1$00"})
    EXPECT_FALSE(CheckPasswordHash("correct horse", stored)) << stored;
}

TEST(PasswordHash, TheSettingKeepsOnlyTheHash) {
  // Has to come before Settings is used: the Registry.reg that Save writes is read back from under
  // this root.
  testing_support::TestRoot root;
  std::string error;
  ASSERT_TRUE(Settings.SetFromText("Remote.Password", "s3cret", error)) << error;
  std::string stored = Settings.Remote.Password.Get();
  EXPECT_TRUE(IsPasswordHash(stored));
  EXPECT_TRUE(CheckPasswordHash("s3cret", stored));
  ASSERT_TRUE(Settings.Save());
  EXPECT_EQ(testing_support::ReadBytes(root.File("Registry.reg")).find("s3cret"), std::string::npos);

  // A password written into the settings file by hand is hashed when it is loaded.
  platform::Registry::Instance().SetString(platform::RegRoot::CurrentUser, CSettingsStore::SectionKey("Remote"),
                                           "Password", "typed by hand");
  // SetString went around SetFromText, so the clear text reaches Load as it was typed and Load has
  // to do the hashing.
  Settings.Load();
  EXPECT_TRUE(IsPasswordHash(Settings.Remote.Password.Get()));
  EXPECT_TRUE(CheckPasswordHash("typed by hand", Settings.Remote.Password.Get()));
  // Settings is a global that outlives the test, so the password must not stay behind for the next
  // one.
  Settings.ResetDefaults();
}

TEST(RemoteAccess, Whitelist) {
  struct Case {
    const char* address;
    const char* whitelist;
    bool admitted;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1,::1", true},
      {"::1", "127.0.0.1,::1", true},
      {"::ffff:127.0.0.1", "127.0.0.1,::1", true},  // IPv4 on an IPv6 socket
      {"192.168.1.20", "127.0.0.1,::1", false},
      {"192.168.1.20", "127.0.0.1, 192.168.1.*", true},
      {"192.168.10.20", "192.168.1.*", false},
      {"10.0.0.7", "10.0.0.?", true},
      {"10.0.0.17", "10.0.0.?", false},
      {"fe80::1", "FE80::*", true},
      {"8.8.8.8", "*", true},
      {"127.0.0.1", "", true},   // an empty list still admits loopback
      {"10.1.1.1", " , ", false},
      {"", "*", false},
      {"127.0.0.10", "127.0.0.1", false},  // a pattern matches the whole address
  };
  for (const Case& c : cases)
    EXPECT_EQ(CRemoteAccess::IsWhitelisted(c.address, c.whitelist), c.admitted) << c.address << " in " << c.whitelist;
}

// Rebinding needs a name that somebody else's DNS answers for, so literal addresses pass, as do
// localhost and names ending in .localhost. Port, brackets, letter case and a final dot make no
// difference. Brackets around a word do not turn it into an address, and localhost as the first
// label of a longer name counts for nothing.
TEST(RemoteAccess, HostHeaderAgainstDnsRebinding) {
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:9091", true}, {"127.0.0.1", true},        {"[::1]:9091", true},       {"::1", true},
      {"192.168.1.5:80", true}, {"localhost:9091", true},   {"LOCALHOST.", true},       {"brindle.localhost", true},
      {"", true},               {"evil.example:9091", false}, {"127.0.0.1.evil.example", false},
      {"[evil]:9091", false},   {"localhost.evil.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CRemoteAccess::IsHostAllowed(c.host), c.allowed) << c.host;
}

// Each step: who sends what after how long, and what comes back (the delay the wrong answer waits).
TEST(RemoteAccess, WrongPasswordsSlowOnlyWrongAnswers) {
  const std::string hash = MakePasswordHash("pw");
  using Login = CRemoteAccess::Login;
  struct Step {
    // Counted from the step before, not from the start of the case. In the decay case three wrong
    // tries are on record; 60000 ms later one has gone, the new one makes three again and waits
    // 2000, and after 180000 ms more the record is empty.
    uint32_t afterMs;
    const char* address;
    std::string authorization;
    Login login;
    uint32_t delayMs;
  };
  const std::string right = Basic("admin:pw"), wrong = Basic("admin:px"), wrongUser = Basic("root:pw");
  const char* a = "10.0.0.1";
  const char* b = "10.0.0.2";
  // The expected delays follow one rule: the first wrong try past freeTries waits 1000 ms and each
  // further one doubles that, up to 30000. With two free tries the seventh wrong one waits 16000,
  // and the eighth would wait 32000 but is held to 30000.
  struct Case {
    const char* what;
    uint32_t freeTries;
    std::vector<Step> steps;
  } cases[] = {
      {"the free tries, then the right password: accepted at once",
       5,
       {{0, a, wrong, Login::Wrong, 0}, {0, a, wrong, Login::Wrong, 0}, {0, a, wrong, Login::Wrong, 0},
        {0, a, wrong, Login::Wrong, 0}, {0, a, wrong, Login::Wrong, 0}, {0, a, right, Login::Ok, 0}}},
      {"past the free tries each wrong answer waits longer, up to a bound",
       2,
       {{0, a, wrong, Login::Wrong, 0}, {0, a, wrongUser, Login::Wrong, 0}, {0, a, wrong, Login::Wrong, 1000},
        {0, a, "Basic !!!!", Login::Wrong, 2000}, {0, a, Basic("admin"), Login::Wrong, 4000},
        {0, a, wrong, Login::Wrong, 8000}, {0, a, wrong, Login::Wrong, 16000}, {0, a, wrong, Login::Wrong, 30000},
        {0, a, wrong, Login::Wrong, 30000}}},
      {"the right password in the middle of a delay is neither refused nor delayed",
       0,
       {{0, a, wrong, Login::Wrong, 1000}, {0, a, right, Login::Ok, 0}, {0, a, wrong, Login::Wrong, 2000},
        {500, a, right, Login::Ok, 0}, {0, a, right, Login::Ok, 0}}},
      {"a right password does not give the address its free tries back (a guesser may share it)",
       1,
       {{0, a, wrong, Login::Wrong, 0}, {0, a, right, Login::Ok, 0}, {0, a, wrong, Login::Wrong, 1000}}},
      {"wrong passwords decay, one a minute",
       1,
       {{0, a, wrong, Login::Wrong, 0}, {0, a, wrong, Login::Wrong, 1000}, {0, a, wrong, Login::Wrong, 2000},
        {60000, a, wrong, Login::Wrong, 2000}, {180000, a, wrong, Login::Wrong, 0}}},
      {"an address does not slow another down",
       0,
       {{0, a, wrong, Login::Wrong, 1000}, {0, a, wrong, Login::Wrong, 2000}, {0, b, wrong, Login::Wrong, 1000}}},
      {"a request without a login is no wrong password",
       0,
       {{0, a, "", Login::Missing, 0}, {0, a, "Bearer x", Login::Missing, 0}, {0, a, wrong, Login::Wrong, 1000}}},
  };
  for (const Case& c : cases) {
    CRemoteAccess access;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      platform::ShiftTickCount(step.afterMs);
      // A value no step expects, so CheckLogin has to write the delay itself, also when it answers
      // Ok or Missing.
      uint32_t delay = 12345;
      EXPECT_EQ(access.CheckLogin(step.address, step.authorization, "admin", hash, c.freeTries, delay), step.login)
          << c.what << ", step " << i;
      EXPECT_EQ(delay, step.delayMs) << c.what << ", step " << i;
    }
  }
  uint32_t delay = 0;
  EXPECT_EQ(CRemoteAccess().CheckLogin(a, "", "", "", 0, delay), Login::Ok) << "no user name: no login";
  EXPECT_NE(CRemoteAccess().SessionId(), CRemoteAccess().SessionId());
  EXPECT_GE(CRemoteAccess().SessionId().size(), 32u);
}

} // namespace
