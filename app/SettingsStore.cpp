/*
 * Keeps a table that ties each key text to a member of the global Settings object, its type and
 * its default. The constructor fills the table, and loading, saving, resetting and access by key
 * all walk it, so a new setting needs only a member and one Add line. Load expects the program
 * folder first, because folder defaults derive from it, and then lays the stored values over the
 * defaults. Passwords turn into hashes on their way in, through FromText or Load. The last methods
 * convert volumes and rates to text and back.
 */
#include "app/SettingsStore.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "app/PasswordHash.h"
#include "app/VersionInfo.h"
#include "platform/DeviceRoot.h"
#include "platform/FileUtil.h"
#include "platform/PrivateFiles.h"
#include "platform/Registry.h"
#include "platform/Text.h"

CSettingsStore Settings;

namespace {

const char kProgramKey[] = "Software\\Tessary Software\\Brindle\\";

// Whole decimal number with an optional sign, nothing else but blanks around it.
bool ParseWhole(std::string_view text, int64_t& out) {
  std::string t = platform::Trim(text);
  const char* begin = t.data();
  const char* end = t.data() + t.size();
  // from_chars accepts a minus sign but no plus, so the plus is stepped over here.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  // Stopping before the end means there was something after the digits, so "12x" is refused
  // instead of read as 12.
  return ec == std::errc() && ptr == end && begin != end;
}

// Formats a double with a fixed number of decimals, whatever the process locale says.
std::string Fixed(double value, int decimals) {
  // The largest double has 309 digits before the point, so 400 characters hold any value with the
  // few decimals used here.
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return ec == std::errc() ? std::string(buf, ptr) : std::string();
}

} // namespace

std::string_view CSettingItem::Section() const {
  std::string_view key = m_key;
  return key.substr(0, key.find('.'));
}

std::string_view CSettingItem::ValueName() const {
  std::string_view key = m_key;
  // Only the first full stop divides the key. ".Debug" has an empty section and the name "Debug";
  // a key without a full stop is all section and has no name.
  size_t dot = key.find('.');
  return dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
}

std::string CSettingItem::ToText() const {
  switch (m_type) {
    case Type::Bool: return static_cast<SettingBool*>(m_member)->load() ? "1" : "0";
    case Type::Int: return std::to_string(static_cast<SettingInt*>(m_member)->load());
    case Type::Uint: return std::to_string(static_cast<SettingUint*>(m_member)->load());
    // For a secret setting this is the stored hash, since the member never receives the clear text
    // from FromText.
    case Type::Text: return static_cast<CSettingText*>(m_member)->Get();
  }
  return std::string();
}

bool CSettingItem::FromText(std::string_view text, std::string& error) {
  if (m_type == Type::Text) {
    // A text setting accepts any input. A secret one is hashed even if the input already looks
    // like a hash, and an empty password stays empty.
    static_cast<CSettingText*>(m_member)->Set(m_secret ? MakePasswordHash(text) : std::string(text));
    return true;
  }
  if (m_type == Type::Bool) {
    // Trimming and lower case let " Yes " count as on; a word outside the two lists leaves the
    // member unchanged.
    std::string t = platform::ToLowerAscii(platform::Trim(text));
    if (t == "1" || t == "true" || t == "yes" || t == "on") {
      *static_cast<SettingBool*>(m_member) = true;
      return true;
    }
    if (t == "0" || t == "false" || t == "no" || t == "off") {
      *static_cast<SettingBool*>(m_member) = false;
      return true;
    }
    error = platform::Format("%s is a switch: give 0 or 1, not \"%s\"", m_key.c_str(), std::string(text).c_str());
    return false;
  }
  // Parsing into 64 bits lets both 32-bit ranges be checked before the value is narrowed:
  // 4294967296 is refused, not wrapped to 0.
  int64_t n = 0;
  bool whole = ParseWhole(text, n);
  if (m_type == Type::Int) {
    if (whole && n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
      *static_cast<SettingInt*>(m_member) = static_cast<int32_t>(n);
      return true;
    }
    error = platform::Format("%s takes a whole number from -2147483648 to 2147483647, not \"%s\"", m_key.c_str(),
                             std::string(text).c_str());
    return false;
  }
  // Unsigned settings also take the negative form their stored word has (-1 is 4294967295).
  if (whole && n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<uint32_t>::max()) {
    *static_cast<SettingUint*>(m_member) = static_cast<uint32_t>(n);
    return true;
  }
  error = platform::Format("%s takes a whole number from 0 to 4294967295, not \"%s\"", m_key.c_str(),
                           std::string(text).c_str());
  return false;
}

// The table holds raw pointers to members of this very object, so a copied store would still write
// into the first one; that is what the deleted copy operations prevent. The type of the member
// chooses the Add overload. A key must be unique without regard to case, because FindItem returns
// the first match.
CSettingsStore::CSettingsStore() {
  // The empty suffix makes the default the program folder itself.
  AddFolder(".Path", Path, "");
  AddFolder(".UserPath", UserPath, "");
  Add(".Debug", Debug, false);
  Add(".DebugLog", DebugLog, false);
  Add(".MaxDebugLogSize", MaxDebugLogSize, 2097152u);
  Add(".HashIntegrity", HashIntegrity, true);
  Add("Settings.Start", Settings.Start, true);
  Add("Settings.Timestamp", Settings.Timestamp, true);
  Add("General.RIB", General.RIB, true);
  Add("General.RatesUnit", General.RatesUnit, 0u);
  Add("General.KeepAlive", General.KeepAlive, true);
  // The sign is stored as it stands and MakeUserAgent replaces it at use, so a saved setting does
  // not pin a version number.
  Add("General.User_Agent", General.User_Agent, "$");
  Add("General.Language", General.Language, "English");
  Add("SOption.1", SOption.O1, false);
  Add("SOption.2", SOption.O2, true);
  Add("SOption.3", SOption.O3, true);
  Add("SOption.4", SOption.O4, 40u);
  Add("COption.1", COption.O1, "");
  Add("COption.2", COption.O2, "");
  Add("COption.3", COption.O3, false);
  Add("COption.4", COption.O4, true);
  Add("Connection.Speed", Connection.Speed, 56u);
  Add("Connection.DiscLIP", Connection.DiscLIP, true);
  Add("Connection.DiscOIP", Connection.DiscOIP, true);
  Add("Connection.TimeoutConnect", Connection.TimeoutConnect, 16000u);
  Add("Connection.TimeoutHandshake", Connection.TimeoutHandshake, 45000u);
  Add("Connection.Ping", Connection.Ping, 45000u);
  Add("Connection.Timeout", Connection.Timeout, 180000u);
  Add("BOption.1", BOption.O1, 4096u);
  Add("BOption.2", BOption.O2, 0u);
  Add("BOption.3", BOption.O3, 0u);
  Add("Torrent.InPort", Torrent.InPort, 6881u);
  Add("Torrent.MaxPeers", Torrent.MaxPeers, 30);
  Add("Torrent.MinPeers", Torrent.MinPeers, 5);
  Add("Torrent.MaxSim", Torrent.MaxSim, 3);
  AddFolder("Torrent.TorrentPath", Torrent.TorrentPath, "/Torrents");
  Add("Torrent.AutoDel", Torrent.AutoDel, false);
  Add("Torrent.Endgame", Torrent.Endgame, true);
  Add("Torrent.Downloads", Torrent.Downloads, 0u);
  Add("Torrent.Uploads", Torrent.Uploads, 0u);
  Add("Torrent.TrackerPeriod", Torrent.TrackerPeriod, 300000u);
  Add("Torrent.PeerExchangePeriod", Torrent.PeerExchangePeriod, 10u);
  Add("Torrent.PEX", Torrent.PEX, true);
  Add("TOption.2", TOption.O2, 30000u);
  Add("TOption.3", TOption.O3, 131072u);
  Add("TOption.4", TOption.O4, 4u);
  Add("TOption.5", TOption.O5, 4);
  Add("Traffics.RequestSize", Traffics.RequestSize, 32768u);
  AddFolder("General.TempPath", General.TempPath, "/Temp");
  AddFolder("General.DownloadPath", General.DownloadPath, "/Downloads");
  Add("Downloads.SearchPeriod", Downloads.SearchPeriod, 120000u);
  // This default is also the lowest value Load lets through.
  Add("Downloads.StarveTimeout", Downloads.StarveTimeout, 2700u);
  Add("Downloads.StarveGiveUp", Downloads.StarveGiveUp, 5u);
  Add("Downloads.NeverDrop", Downloads.NeverDrop, false);
  Add("Downloads.RequestHash", Downloads.RequestHash, false);
  Add("DOption.16", DOption.O16, 60000u);
  Add("DOption.15", DOption.O15, true);
  Add("DOption.14", DOption.O14, 524288u);
  Add("DOption.13", DOption.O13, 65536u);
  Add("DOption.12", DOption.O12, 60000u);
  Add("DOption.11", DOption.O11, 200u);
  Add("DOption.10", DOption.O10, 8192u);
  Add("DOption.9", DOption.O9, true);
  Add("DOption.8", DOption.O8, true);
  Add("DOption.7", DOption.O7, 10000u);
  Add("DOption.6", DOption.O6, false);
  Add("DOption.5", DOption.O5, true);
  Add("DOption.4", DOption.O4, true);
  Add("DOption.3", DOption.O3, true);
  Add("DOption.2", DOption.O2, 4294967295u);
  Add("DOption.1", DOption.O1, true);
  Add("Uploads.MaxPerHost", Uploads.MaxPerHost, 2);
  Add("Uploads.FreeBandwidthValue", Uploads.FreeBandwidthValue, 2560u);
  Add("Uploads.FreeBandwidthFactor", Uploads.FreeBandwidthFactor, 15u);
  Add("Uploads.ClampdownFactor", Uploads.ClampdownFactor, 20u);
  Add("Uploads.ClampdownFloor", Uploads.ClampdownFloor, 1024u);
  Add("Uploads.ThrottleMode", Uploads.ThrottleMode, true);
  Add("Uploads.QueuePollMin", Uploads.QueuePollMin, 45000u);
  Add("Uploads.QueuePollMax", Uploads.QueuePollMax, 120000u);
  Add("Uploads.RotateChunkLimit", Uploads.RotateChunkLimit, 1048576u);
  Add("Uploads.SharePartials", Uploads.SharePartials, true);
  Add("UOption.1", UOption.O1, "");
  Add("Uploads.AutoClear", Uploads.AutoClear, false);
  Add("Uploads.ClearDelay", Uploads.ClearDelay, 30000u);
  Add("Uploads.FilterMask", Uploads.FilterMask, 4294967293u);
  Add("ROption.1", ROption.O1, false);
  Add("ROption.2", ROption.O2, "");
  Add("ROption.3", ROption.O3, "");
  Add("DHT.Enable", DHT.Enable, true);
  Add("DHT.Bootstrap", DHT.Bootstrap,
      "router.bittorrent.com:6881,dht.transmissionbt.com:6881,router.utorrent.com:6881");
  // The section ends at the first full stop, so the value name is "Blue\Blue.xml", the backslash
  // and second full stop included.
  Add("Skins.Blue\\Blue.xml", Skins.Blue, 1u);
  Add("Remote.Enable", Remote.Enable, false);
  Add("Remote.Port", Remote.Port, 9091u);
  Add("Remote.Address", Remote.Address, "127.0.0.1");
  Add("Remote.Username", Remote.Username, "");
  AddSecret("Remote.Password", Remote.Password);
  Add("Remote.Whitelist", Remote.Whitelist, "127.0.0.1,::1");
  Add("Remote.RequireLogin", Remote.RequireLogin, true);
  Add("Remote.LocalFiles", Remote.LocalFiles, false);
  Add("Remote.FreeLogins", Remote.FreeLogins, 5u);
}

void CSettingsStore::AddSecret(const char* key, CSettingText& member) {
  Add(key, member, "");
  // The flag goes on the item Add has just appended, so nothing may be added between the two
  // lines.
  m_items.back().m_secret = true;
}

void CSettingsStore::Add(const char* key, SettingBool& member, bool def) {
  CSettingItem item;
  item.m_key = key;
  item.m_type = CSettingItem::Type::Bool;
  item.m_member = &member;
  item.m_defaultNumber = def ? 1 : 0;
  // The item is appended first and its default applied through the reference emplace_back returns,
  // so the member has a value as soon as it is registered.
  ApplyDefault(m_items.emplace_back(std::move(item)));
}

void CSettingsStore::Add(const char* key, SettingInt& member, int32_t def) {
  CSettingItem item;
  item.m_key = key;
  item.m_type = CSettingItem::Type::Int;
  item.m_member = &member;
  // All number defaults share one unsigned field. A negative default keeps its bit pattern and
  // ApplyDefault casts it back: -1 is held as 4294967295 and comes out as -1.
  item.m_defaultNumber = static_cast<uint32_t>(def);
  ApplyDefault(m_items.emplace_back(std::move(item)));
}

void CSettingsStore::Add(const char* key, SettingUint& member, uint32_t def) {
  CSettingItem item;
  item.m_key = key;
  item.m_type = CSettingItem::Type::Uint;
  item.m_member = &member;
  item.m_defaultNumber = def;
  ApplyDefault(m_items.emplace_back(std::move(item)));
}

void CSettingsStore::Add(const char* key, CSettingText& member, const char* def) {
  CSettingItem item;
  item.m_key = key;
  item.m_type = CSettingItem::Type::Text;
  item.m_member = &member;
  item.m_defaultText = def;
  ApplyDefault(m_items.emplace_back(std::move(item)));
}

void CSettingsStore::AddFolder(const char* key, CSettingText& member, const char* suffix) {
  // With the folder flag still off, this call sets the member to the bare suffix, such as "/Temp".
  // The second ApplyDefault below, run with the flag on, replaces that with the full path, or with
  // an empty text while the program folder is unknown.
  Add(key, member, suffix);
  m_items.back().m_folderDefault = true;
  ApplyDefault(m_items.back());
}

// The cast of m_member relies on m_type alone; a wrong pairing would write through a pointer of
// the wrong type, which is why only the typed Add overloads set the two.
void CSettingsStore::ApplyDefault(const CSettingItem& item) {
  switch (item.m_type) {
    case CSettingItem::Type::Bool: *static_cast<SettingBool*>(item.m_member) = item.m_defaultNumber != 0; break;
    case CSettingItem::Type::Int:
      *static_cast<SettingInt*>(item.m_member) = static_cast<int32_t>(item.m_defaultNumber);
      break;
    case CSettingItem::Type::Uint: *static_cast<SettingUint*>(item.m_member) = item.m_defaultNumber; break;
    case CSettingItem::Type::Text:
      // A folder default means nothing until the program folder is known.
      if (item.m_folderDefault)
        static_cast<CSettingText*>(item.m_member)->Set(m_programFolder.empty() ? std::string()
                                                                                : m_programFolder + item.m_defaultText);
      else
        static_cast<CSettingText*>(item.m_member)->Set(item.m_defaultText);
      break;
  }
}

void CSettingsStore::UseProgramFolder(const std::string& folder) {
  // Suffixes begin with a slash, so trailing slashes are dropped: "/srv/app/" and "/Temp" give
  // "/srv/app/Temp". A lone "/" is kept.
  m_programFolder = folder;
  while (m_programFolder.size() > 1 && m_programFolder.back() == '/') m_programFolder.pop_back();
  // This overwrites the folder settings whatever they hold, so a call after Load discards the
  // stored folders.
  for (const CSettingItem& item : m_items)
    if (item.m_folderDefault) ApplyDefault(item);
}

void CSettingsStore::ResetDefaults() {
  for (const CSettingItem& item : m_items) ApplyDefault(item);
}

std::string CSettingsStore::SectionKey(std::string_view section) {
  // An empty section yields the program key itself, with its trailing backslash.
  return kProgramKey + std::string(section);
}

void CSettingsStore::Load() {
  // This must precede the reading loop, since it resets the folder settings. A folder chosen
  // earlier, for example by the caller, is left in place.
  if (m_programFolder.empty()) UseProgramFolder(platform::DeviceRoot());
  platform::Registry& reg = platform::Registry::Instance();
  // Nothing was ever saved: every setting keeps its default and no folder is made.
  if (!reg.KeyExists(platform::RegRoot::CurrentUser, SectionKey("Settings"))) return;

  for (const CSettingItem& item : m_items) {
    std::string key = SectionKey(item.Section());
    std::string name(item.ValueName());
    if (item.m_type == CSettingItem::Type::Text) {
      std::string text;
      // An empty stored text counts as missing and the current value stays.
      if (reg.GetString(platform::RegRoot::CurrentUser, key, name, text) && !text.empty())
        static_cast<CSettingText*>(item.m_member)->Set(text);
      continue;
    }
    uint32_t word = 0;
    if (!reg.GetDword(platform::RegRoot::CurrentUser, key, name, word)) continue;
    switch (item.m_type) {
      case CSettingItem::Type::Bool: *static_cast<SettingBool*>(item.m_member) = word != 0; break;
      // Save wrote the signed number as its 32-bit pattern, so the cast restores the sign:
      // 4294967295 becomes -1.
      case CSettingItem::Type::Int: *static_cast<SettingInt*>(item.m_member) = static_cast<int32_t>(word); break;
      default: *static_cast<SettingUint*>(item.m_member) = word; break;
    }
  }

  // The bounds on this value and on StarveTimeout are applied to what Load reads; SetFromText does
  // not apply them.
  if (Downloads.SearchPeriod > 240000u) Downloads.SearchPeriod = 240000u;
  // A password typed into the settings file by hand is kept only as its hash from now on.
  for (const CSettingItem& item : m_items) {
    if (!item.m_secret) continue;
    auto* text = static_cast<CSettingText*>(item.m_member);
    std::string stored = text->Get();
    // The form check keeps a hash from being hashed again, which would make the real password
    // fail. A hash saved by an earlier run passes unchanged, so Load may run repeatedly.
    if (!stored.empty() && !IsPasswordHash(stored)) text->Set(MakePasswordHash(stored));
  }
  if (Downloads.StarveTimeout < 2700u) Downloads.StarveTimeout = 2700u;

  // The program and user folders are the device root, whatever an older run stored.
  Path = m_programFolder;
  UserPath = m_programFolder;
  // This is reached only when saved settings exist; a first run returns before it.
  platform::CreatePrivateFolders(Path.Get() + "/Data");
  platform::CreatePrivateFolders(UserPath.Get() + "/Data");
}

bool CSettingsStore::Save() {
  platform::Registry& reg = platform::Registry::Instance();
  // The batch gathers all the writes below so the file is written once, and EndBatch alone decides
  // the result.
  reg.BeginBatch();
  for (const CSettingItem& item : m_items) {
    std::string key = SectionKey(item.Section());
    std::string name(item.ValueName());
    switch (item.m_type) {
      case CSettingItem::Type::Bool:
        reg.SetDword(platform::RegRoot::CurrentUser, key, name, static_cast<SettingBool*>(item.m_member)->load());
        break;
      case CSettingItem::Type::Int:
        reg.SetDword(platform::RegRoot::CurrentUser, key, name,
                     static_cast<uint32_t>(static_cast<SettingInt*>(item.m_member)->load()));
        break;
      case CSettingItem::Type::Uint:
        reg.SetDword(platform::RegRoot::CurrentUser, key, name, static_cast<SettingUint*>(item.m_member)->load());
        break;
      case CSettingItem::Type::Text:
        // A secret needs no special case here, as its member already holds the hash.
        reg.SetString(platform::RegRoot::CurrentUser, key, name, static_cast<CSettingText*>(item.m_member)->Get());
        break;
    }
  }
  return reg.EndBatch();
}

// The returned pointer goes into m_items. It stays valid for the life of the store because items
// are added only in the constructor.
const CSettingItem* CSettingsStore::FindItem(std::string_view key) const {
  for (const CSettingItem& item : m_items)
    if (platform::EqualsNoCase(item.m_key, key)) return &item;
  return nullptr;
}

bool CSettingsStore::SetFromText(std::string_view key, std::string_view value, std::string& error) {
  const CSettingItem* found = FindItem(key);
  if (!found) {
    error = platform::Format("unknown setting \"%s\"", std::string(key).c_str());
    return false;
  }
  // These two are refused because Load sets them from the program folder, so a value given here
  // would not last.
  if (found->m_member == &Path || found->m_member == &UserPath) {
    error = platform::Format("%s is the device root: choose it with --root", found->m_key.c_str());
    return false;
  }
  // FindItem returns a const item, so its position is used to reach the same item in a form
  // FromText may change.
  return m_items[static_cast<size_t>(found - m_items.data())].FromText(value, error);
}

bool CSettingsStore::GetAsText(std::string_view key, std::string& value) const {
  const CSettingItem* found = FindItem(key);
  if (!found) return false;
  // An unknown key returns above and leaves the caller's value untouched.
  value = found->ToText();
  return true;
}

// Rates arrive in bits per second. First the unit is settled, then either RatesUnit fixes the
// scale or the size of the number picks it. For example, 1536000 bytes make k 1500, which prints
// as "1.46 MB".
std::string CSettingsStore::FormatVolume(uint64_t value, bool valueInKilo, bool isRate, bool wholeNumbers) const {
  std::string unit = "B";
  if (isRate) {
    if (General.RIB) {
      unit = "B/s";
      // Eight bits make a byte: 24576 bits per second become 3072 bytes and print as "3 KB/s". The
      // shift drops a remainder, so 7 bits give 0.
      value >>= 3;
    } else {
      unit = "b/s";
    }
    uint32_t ratesUnit = General.RatesUnit;
    if (ratesUnit != 0) {
      // The fixed scales count from single units, so a value in kilo is expanded first. With
      // RatesUnit 2 and General.RIB off, 8192 prints as "8.00 Kb/s".
      if (valueInKilo) value *= 1024;
      if (ratesUnit == 1) return std::to_string(value) + " " + unit;
      if (ratesUnit == 2) return Fixed(static_cast<double>(value) / 1024, 2) + " K" + unit;
      if (ratesUnit == 3) return Fixed(static_cast<double>(value) / 1048576, 2) + " M" + unit;
      // A RatesUnit above 3 matches no fixed scale; the expansion is undone and the automatic
      // scale below takes over.
      if (valueInKilo) value /= 1024;
    }
  }

  uint64_t k;
  if (!valueInKilo) {
    if (value < 1024) return std::to_string(value) + " " + unit;
    // From here on everything counts in units of 1024. The division drops the remainder, so 2047
    // bytes print as "1 KB".
    k = value / 1024;
  } else {
    k = value;
  }
  // wholeNumbers affects only the automatic scale from M upwards; the fixed rate scales above keep
  // their two decimals.
  const int decimals2 = wholeNumbers ? 0 : 2;
  const int decimals3 = wholeNumbers ? 0 : 3;
  const double dk = static_cast<double>(k);
  const float fk = static_cast<float>(k);
  if (k < 1024) return std::to_string(k) + " K" + unit;
  if (k < 1048576) return Fixed(dk / 1024, decimals2) + " M" + unit;
  if (k < 1073741824) return Fixed(dk / 1048576, decimals3) + " G" + unit;
  // The float rounds a value just under the limit up to it, so it moves on to the next unit and
  // prints as "1.000 P" rather than "1024.000 T".
  if (fk < 1099511627776.0f) return Fixed(dk / 1073741824.0, decimals3) + " T" + unit;
  if (fk < 1125899906842624.0f) return Fixed(dk / 1099511627776.0, decimals3) + " P" + unit;
  return Fixed(dk / 1125899906842624.0, decimals3) + " E" + unit;
}

// Reads the number first, then looks for a unit anywhere in the text. "3 KB/s" as a rate goes 3,
// 3072 for the K, then 24576 for the B; "1.5 MB" as a volume gives 1572864, and its B plays no
// part.
uint64_t CSettingsStore::ParseVolume(std::string_view text, bool isRate) const {
  // A number at the start, after blanks, in the C form whatever the process locale is.
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || (text[start] >= '\t' && text[start] <= '\r'))) ++start;
  // from_chars takes no plus sign, so one is skipped.
  if (start < text.size() && text[start] == '+') ++start;
  double number = 0;
  auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + text.size(), number);
  // "inf", "nan" and negative numbers are no volume.
  if (ec != std::errc() || !std::isfinite(number) || number <= 0) return 0;

  auto has = [&](const char* s) { return text.find(s) != std::string_view::npos; };
  // The blank is part of the match: "3 KB" is scaled, while "3KB" keeps the plain 3. Upper and
  // lower case mean the same here, unlike the b and B below.
  if (has(" K")) number *= 1024;
  if (has(" k")) number *= 1024;
  if (has(" M")) number *= 1048576;
  if (has(" m")) number *= 1048576;
  if (has(" G")) number *= 1073741824.0;
  if (has(" g")) number *= 1073741824.0;
  if (has(" T")) number *= 1099511627776.0;
  if (has(" t")) number *= 1099511627776.0;
  if (isRate) {
    // A small b anywhere in the text wins over a capital B, so bits are tested first.
    if (has("b")) {
      // bits per second as they stand
    } else if (has("B")) {
      number *= 8;
    } else {
      // A rate that names neither bits nor bytes is ambiguous and counts as no value.
      return 0;
    }
  }
  // Beyond the 64-bit range the value saturates instead of wrapping.
  if (number >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  // The earlier checks leave a positive number below 2 to the power 64, the range in which this
  // conversion is defined; a fraction is cut off, so 1.9 gives 1.
  return static_cast<uint64_t>(number);
}

std::string CSettingsStore::MakeUserAgent(std::string_view setting) {
  if (setting.empty()) return std::string();
  // Only a setting that is exactly "$" is replaced; a longer text containing the sign is returned
  // as it stands.
  if (setting == "$") return "Brindle " + ProgramVersionText();
  return std::string(setting);
}
