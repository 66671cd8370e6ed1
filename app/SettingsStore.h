#pragma once
// All configuration of the program: one global object, `Settings`, whose members every part reads
// directly at the moment it needs them.
//
// Naming: a setting's key is "Section.Name" and its member is Settings.Section.Name:
//   "Torrent.MaxPeers"      → Settings.Torrent.MaxPeers
//   "Settings.Timestamp"    → Settings.Settings.Timestamp
//   ".Debug" (no section)   → Settings.Debug
//   "DOption.12" (numbered) → Settings.DOption.O12   (a name that is a number gets an "O" before it)
//   "Skins.Blue\Blue.xml"   → Settings.Skins.Blue
// The key texts themselves reach every setting through FindItem / SetFromText / GetAsText (the
// command line's --set KEY=VALUE); keys compare without regard to case.
//
// Types: a flag is a SettingBool, a signed number a SettingInt, an unsigned one a SettingUint
// (atomic words: any thread reads them while the user interface changes them); a text is a
// CSettingText, whose Get() returns a copy taken under its own lock.
//
// Folders: the program folder (.Path) and the user folder (.UserPath) are the device root, whatever
// the registry holds. General.TempPath, General.DownloadPath and Torrent.TorrentPath default to
// folders under it; UseProgramFolder sets the root and derives those defaults (Load does it with
// the device root when nobody has). Paths are native "/" paths.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

using SettingBool = std::atomic<bool>;
using SettingInt = std::atomic<int32_t>;
using SettingUint = std::atomic<uint32_t>;

class CSettingText {
 public:
  std::string Get() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_value;
  }
  void Set(std::string value) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_value = std::move(value);
  }
  operator std::string() const { return Get(); }
  CSettingText& operator=(std::string value) {
    Set(std::move(value));
    return *this;
  }

 private:
  mutable std::mutex m_lock;
  std::string m_value;
};

// One key of the settings table: its name, its member and its default.
class CSettingItem {
 public:
  enum class Type { Bool, Int, Uint, Text };

  const std::string& Key() const { return m_key; }
  std::string_view Section() const;    // before the first full stop, may be empty
  std::string_view ValueName() const;  // after it
  Type GetType() const { return m_type; }

  // The value as text: "0"/"1" for a flag, decimal for numbers, the text itself.
  std::string ToText() const;
  // Parses and stores the value; false with a message naming the key when the text does not fit.
  bool FromText(std::string_view text, std::string& error);

 private:
  friend class CSettingsStore;
  std::string m_key;
  Type m_type = Type::Uint;
  void* m_member = nullptr;   // SettingBool / SettingInt / SettingUint / CSettingText by m_type
  uint32_t m_defaultNumber = 0;
  std::string m_defaultText;
  bool m_folderDefault = false;  // the default is the program folder followed by m_defaultText
  bool m_secret = false;         // a password: FromText stores its hash
};

class CSettingsStore {
 public:
  CSettingsStore();
  CSettingsStore(const CSettingsStore&) = delete;
  CSettingsStore& operator=(const CSettingsStore&) = delete;

  // Sets .Path and .UserPath to the folder and derives the folder defaults from it.
  void UseProgramFolder(const std::string& folder);
  // Puts every setting back to its default.
  void ResetDefaults();

  // Reads every setting from the registry; a setting that is missing or stored with another type
  // keeps its value. Does nothing when no settings were ever saved.
  void Load();
  // Writes every setting to the registry, reaching the file once.
  bool Save();

  const std::vector<CSettingItem>& Items() const { return m_items; }
  const CSettingItem* FindItem(std::string_view key) const;
  // For --set KEY=VALUE: false with a message for an unknown key or a value of the wrong form.
  bool SetFromText(std::string_view key, std::string_view value, std::string& error);
  bool GetAsText(std::string_view key, std::string& value) const;

  // A volume (bytes) or a rate (bits per second) as the user reads it: "1.46 MB", "8.00 Kb/s".
  std::string FormatVolume(uint64_t value, bool valueInKilo = false, bool isRate = false,
                           bool wholeNumbers = false) const;
  // The reverse: "3 KB/s" → 24576 (bits per second), "1.5 MB" → 1572864 (bytes); 0 when the text
  // does not start with a number.
  uint64_t ParseVolume(std::string_view text, bool isRate) const;
  // The client name: "$" stands for "Brindle " and the version number.
  static std::string MakeUserAgent(std::string_view setting);

  // Keys without a section.
  CSettingText Path;
  CSettingText UserPath;
  SettingBool Debug;
  SettingBool DebugLog;
  SettingUint MaxDebugLogSize;
  SettingBool HashIntegrity;

  struct {
    SettingBool Start;
    SettingBool Timestamp;
  } Settings;

  struct {
    SettingBool RIB;
    SettingUint RatesUnit;
    SettingBool KeepAlive;
    CSettingText User_Agent;
    CSettingText Language;
    CSettingText TempPath;
    CSettingText DownloadPath;
  } General;

  struct {
    SettingBool O1;
    SettingBool O2;
    SettingBool O3;
    SettingUint O4;
  } SOption;

  struct {
    CSettingText O1;
    CSettingText O2;
    SettingBool O3;
    SettingBool O4;
  } COption;

  struct {
    SettingUint Speed;
    SettingBool DiscLIP;
    SettingBool DiscOIP;
    SettingUint TimeoutConnect;
    SettingUint TimeoutHandshake;
    SettingUint Ping;
    SettingUint Timeout;
  } Connection;

  struct {
    SettingUint O1;
    SettingUint O2;
    SettingUint O3;
  } BOption;

  struct {
    SettingUint InPort;
    SettingInt MaxPeers;
    SettingInt MinPeers;
    SettingInt MaxSim;
    CSettingText TorrentPath;
    SettingBool AutoDel;
    SettingBool Endgame;
    SettingUint Downloads;
    SettingUint Uploads;
    SettingUint TrackerPeriod;
    SettingUint PeerExchangePeriod;
    SettingBool PEX;  // peer exchange with other clients (never for private torrents)
  } Torrent;

  struct {
    SettingUint O2;
    SettingUint O3;
    SettingUint O4;
    SettingInt O5;
  } TOption;

  struct {
    SettingUint RequestSize;
  } Traffics;

  struct {
    SettingUint SearchPeriod;
    SettingUint StarveTimeout;
    SettingUint StarveGiveUp;
    SettingBool NeverDrop;
    SettingBool RequestHash;
  } Downloads;

  struct {
    SettingBool O1;
    SettingUint O2;
    SettingBool O3;
    SettingBool O4;
    SettingBool O5;
    SettingBool O6;
    SettingUint O7;
    SettingBool O8;
    SettingBool O9;
    SettingUint O10;
    SettingUint O11;
    SettingUint O12;
    SettingUint O13;
    SettingUint O14;
    SettingBool O15;
    SettingUint O16;
  } DOption;

  struct {
    SettingInt MaxPerHost;
    SettingUint FreeBandwidthValue;
    SettingUint FreeBandwidthFactor;
    SettingUint ClampdownFactor;
    SettingUint ClampdownFloor;
    SettingBool ThrottleMode;
    SettingUint QueuePollMin;
    SettingUint QueuePollMax;
    SettingUint RotateChunkLimit;
    SettingBool SharePartials;
    SettingBool AutoClear;
    SettingUint ClearDelay;
    SettingUint FilterMask;
  } Uploads;

  struct {
    CSettingText O1;
  } UOption;

  struct {
    SettingBool O1;
    CSettingText O2;
    CSettingText O3;  // the Base32 SHA-1 of the password, never the password
  } ROption;

  struct {
    SettingUint Blue;
  } Skins;

  struct {
    SettingBool Enable;
    CSettingText Bootstrap;  // "host:port" entries separated by commas
  } DHT;

  // The remote control (the Transmission-style RPC and the web interface).
  struct {
    SettingBool Enable;
    SettingUint Port;
    CSettingText Address;
    CSettingText Username;
    CSettingText Password;  // a salted hash (app/PasswordHash.h), never the password
    CSettingText Whitelist;  // client addresses allowed, separated by commas; * and ? match
    SettingBool RequireLogin;  // on: the remote control never runs without a login (one is made)
    SettingBool LocalFiles;    // torrent-add may name a torrent file on this machine by its path
    SettingUint FreeLogins;    // wrong passwords per client address answered without a delay
  } Remote;

  // The registry key of a section: "Software\Tessary Software\Brindle\<section>".
  static std::string SectionKey(std::string_view section);

 private:
  void Add(const char* key, SettingBool& member, bool def);
  void Add(const char* key, SettingInt& member, int32_t def);
  void Add(const char* key, SettingUint& member, uint32_t def);
  void Add(const char* key, CSettingText& member, const char* def);
  void AddFolder(const char* key, CSettingText& member, const char* suffix);
  void AddSecret(const char* key, CSettingText& member);
  void ApplyDefault(const CSettingItem& item);

  std::vector<CSettingItem> m_items;  // registration order: also the load and save order
  std::string m_programFolder;
};

extern CSettingsStore Settings;
