/*
 * Answers one JSON request body with one JSON reply: Call checks and parses the text, Dispatch
 * picks the method by name, and that method fills the reply's arguments and returns "success" or
 * an error text, which becomes the reply's result. Methods that work on downloads first wait for
 * the transfer lock, then let Select turn the request's ids into pointers that are used only while
 * the lock is held. Calls into the host that add torrents or start networking are made without
 * that lock. The id table, the set of requested checks and the remembered speed limits carry over
 * from one call to the next.
 */
#include "remote/RpcHandler.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "app/SettingsStore.h"
#include "app/VersionInfo.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "meta/HashText.h"
#include "meta/TorrentMeta.h"
#include "net/ByteBuffer.h"
#include "net/TransferLock.h"
#include "platform/DeviceRoot.h"
#include "platform/FileUtil.h"
#include "platform/Locks.h"
#include "platform/Text.h"
#include "remote/FileSelection.h"
#include "remote/RemoteHost.h"
#include "remote/TorrentFields.h"

using nlohmann::json;

// Base64 turns 3 bytes into 4 characters, so the largest torrent needs 4/3 of its size as
// metainfo. The extra 1 MiB holds the JSON around it and the few bytes lost to rounding in the
// division.
const size_t CRpcHandler::kMaxBody = CTorrentMeta::kMaxFileSize / 3 * 4 + (1u << 20);

namespace {

constexpr uint32_t kLockMs = 5000;        // a remote call waits this long for the transfer lock
constexpr uint32_t kSpeedUnit = 1000;     // the RPC's speed unit: kB/s
constexpr int kRpcVersion = 17;           // the form of Transmission 4.0
constexpr int kRpcVersionMinimum = 14;
const char kBusy[] = "Brindle is busy; try again";
// One text for each kind of failure, whatever the cause: a remote learns nothing of this machine's
// files and ports from them.
const char kLocalFilesOff[] =
    "torrent files are not taken by a path on this machine; send the torrent itself (metainfo), or turn "
    "Remote.LocalFiles on";
const char kLocalFileFailed[] = "no torrent could be read from that path";
const char kFetchFailed[] = "could not fetch a torrent from that address";
const char kFolderForm[] = "download-dir must be an absolute path without .. components";
const char kFolderUnusable[] = "download-dir cannot be used: Brindle cannot create that folder or write to it";
const char kNotOwnFolder[] = "free-space answers only for Brindle's own folders";
const char kSpaceUnknown[] = "the free space of that folder cannot be read";

// Nesting deeper than the limit anywhere in the text (strings skipped).
bool TooDeep(std::string_view text, int limit) {
  // Counts brackets in the raw text, so that text nested too deeply is turned down before the JSON
  // parser builds anything from it. With a limit of 2, "[[1]]" passes and "[[[" stops at its third
  // bracket.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Steps over the escaped character, so the quote in \" does not end the string and brackets
      // after it are still taken as text.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      // A stray closing bracket can take the depth below zero. Such text is not valid JSON, so the
      // parse that follows refuses it.
      --depth;
    }
  }
  return false;
}

// Reads an optional switch, as a boolean or as a number where 0 is off and the rest is on. A
// missing key or another type returns false and leaves out alone, so the caller's default stands.
bool Flag(const json& args, const char* key, bool& out) {
  auto it = args.find(key);
  if (it == args.end()) return false;
  if (it->is_boolean()) out = it->get<bool>();
  else if (it->is_number()) out = it->get<double>() != 0;
  else return false;
  return true;
}

bool Number(const json& args, const char* key, int64_t& out) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return false;
  double d = it->get<double>();
  // Written so that NaN fails too. Within these bounds a double holds whole numbers exactly and
  // the cast cannot overflow; a fraction is cut off, so 2.9 becomes 2.
  if (!(d >= -9.0e15 && d <= 9.0e15)) return false;
  out = static_cast<int64_t>(d);
  return true;
}

bool Text(const json& args, const char* key, std::string& out) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::string Lower(const std::string& s) { return platform::ToLowerAscii(s); }

// Decodes metainfo into raw bytes, dropping white space such as line breaks first because the
// padding is worked out from the number of characters left. Returns false when OpenSSL finds a
// character or length it cannot decode.
bool DecodeBase64(std::string_view text, std::string& out) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  while (clean.size() % 4 != 0) clean += '=';  // some clients leave the padding out
  out.assign(clean.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return false;
  size_t length = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is taken off for each
  // trailing "=". "TQ==" decodes to 3 bytes, loses 2 and leaves the single byte "M"; without this
  // the torrent would end in stray zeros.
  for (size_t i = clean.size(); i > 0 && clean[i - 1] == '=' && length > 0; --i) --length;
  out.resize(length);
  return true;
}

// Lets two spellings of a folder compare equal: "/data/" becomes "/data". The root "/" is kept, as
// it would otherwise become empty.
std::string TrimSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An absolute path without .. components, with its empty and "." components and trailing
// slashes dropped; empty when the path is not of that form.
std::string PlainAbsolute(const std::string& path) {
  // Works on the text alone and does not look at the disk: "/a//./b/" gives "/a/b", while "a/b"
  // and "/a/../b" give an empty string. Callers read the empty string as a refusal.
  if (path.empty() || path.front() != '/') return std::string();
  std::string out;
  size_t at = 0;
  while (at < path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string_view part(path.data() + at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::string();
    out += '/';
    out += part;
  }
  // A path of slashes and dots only, such as "/" or "/./", leaves nothing in out. It means the
  // root, and must not be returned as the empty string that stands for a refusal.
  return out.empty() ? "/" : out;
}

// Creating a file in a folder takes both write and search permission on it, so both are asked for.
bool IsWritableFolder(const std::string& path) {
  return platform::FolderExists(path) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

// A torrent file named by its path on this machine: a regular file only (a pipe would block the
// read), no larger than any torrent.
std::optional<std::string> ReadLocalTorrent(const std::string& path) {
  struct stat info;
  if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return platform::ReadWholeFile(path, CTorrentMeta::kMaxFileSize);
}

// Turns kB/s into the bytes per second that the settings hold: 100 gives 100000. A product above
// 32 bits is held at the largest value instead of wrapping round to a small limit; 5000000 kB/s
// would be such a case.
uint32_t ClampKb(int64_t kb) {
  if (kb < 0) return 0;
  int64_t bytes = kb * kSpeedUnit;
  return bytes > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

} // namespace

CRpcHandler::CRpcHandler(IRemoteHost& host, std::string sessionId)
    : m_host(host), m_sessionId(std::move(sessionId)), m_started(std::time(nullptr)) {}

// Builds a reply for every request, a broken one included: result is always set and arguments is
// always present, if only as an empty object. Exceptions from a method end up as the result text.
std::string CRpcHandler::Call(std::string_view body) {
  json answer = json::object();
  json out = json::object();
  std::string result;
  try {
    // Size and depth are tested first, and a body that fails either is given the same discarded
    // value that the parser returns for bad JSON, here asked not to throw. One test below then
    // covers all three cases.
    json request = body.size() > kMaxBody || TooDeep(body, kMaxDepth) ? json(json::value_t::discarded)
                                                                      : json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      result = "request is not a JSON object";
    } else {
      auto tag = request.find("tag");
      // The tag lets a client match replies to requests, so it is copied back before anything can
      // fail in the method. A tag that is not an integer is left out of the reply.
      if (tag != request.end() && tag->is_number_integer()) answer["tag"] = *tag;
      auto method = request.find("method");
      auto args = request.find("arguments");
      if (method == request.end() || !method->is_string()) result = "no method name";
      else if (args != request.end() && !args->is_object()) result = "arguments must be an object";
      else result = Dispatch(method->get<std::string>(), args != request.end() ? *args : json::object(), out);
    }
  } catch (const std::exception& e) {
    result = std::string("request could not be handled: ") + e.what();
    // The method may have filled part of its answer before it threw; an error must not carry half
    // a result.
    out = json::object();
  }
  answer["result"] = result;
  answer["arguments"] = std::move(out);
  // Names and paths may hold bytes that are not UTF-8, on which dump would throw by default, here
  // outside the try block. The replace handler writes a substitute character instead.
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Names are matched exactly, case included. Several names share one method, which receives the
// name again to tell them apart, so a name added to such a group here needs a branch there as
// well.
std::string CRpcHandler::Dispatch(const std::string& method, const json& args, json& out) {
  if (method == "session-get") return SessionGet(args, out);
  if (method == "session-set") return SessionSet(args);
  if (method == "session-stats") return SessionStats(out);
  if (method == "torrent-get") return TorrentGet(args, out);
  if (method == "torrent-add") return TorrentAdd(args, out);
  if (method == "torrent-remove") return TorrentRemove(args);
  if (method == "torrent-set") return TorrentSet(args);
  if (method == "torrent-start" || method == "torrent-start-now" || method == "torrent-stop" ||
      method == "torrent-verify" || method == "torrent-reannounce")
    return TorrentAction(method, args);
  if (method == "queue-move-top" || method == "queue-move-up" || method == "queue-move-down" ||
      method == "queue-move-bottom")
    return QueueMove(method, args);
  if (method == "free-space") return FreeSpace(args, out);
  if (method == "port-test")
    return "port-test is not available: Brindle does not ask an outside service whether its port can be reached";
  return "method name not recognized";
}

// Brings the id table up to date with the list of downloads. It reads that list, so the transfer
// lock must be held; ids are looked up only after this has run.
void CRpcHandler::Sync() { m_ids.Sync(m_host.Downloads().Snapshot()); }

// Finds the downloads a request means; the transfer lock must be held for the call and for as long
// as the pointers are used. Without "ids" it returns the whole list, otherwise the matches in the
// order the request gave them. An id that matches nothing is passed over without an error. recent
// tells the caller that "recently-active" was asked for.
std::vector<CDownload*> CRpcHandler::Select(const json& args, bool& recent) {
  recent = false;
  Sync();
  std::vector<CDownload*> all = m_host.Downloads().Snapshot();
  auto ids = args.find("ids");
  if (ids == args.end()) return all;
  std::vector<CDownload*> chosen;
  auto pick = [&](const json& one) {
    for (CDownload* d : all) {
      bool match = false;
      if (one.is_number_integer()) match = m_ids.IdOf(d) == one.get<int64_t>();
      else if (one.is_string()) match = Lower(one.get<std::string>()) == Lower(HashToHex(d->m_infoHash.data()));
      // A download named twice, for instance by its number and by its hash, is chosen once.
      // Otherwise a single queue move would shift it two places.
      if (match && std::find(chosen.begin(), chosen.end(), d) == chosen.end()) chosen.push_back(d);
    }
  };
  if (ids->is_string() && ids->get<std::string>() == "recently-active") {
    recent = true;
    // The same 60 seconds bound the list of removed ids in TorrentGet, so changes and removals are
    // reported over one period.
    std::time_t since = std::time(nullptr) - 60;
    for (CDownload* d : all)
      if (m_ids.ChangedSince(d, since) || d->HasTransfers() || !d->UploadTransfers().empty()) chosen.push_back(d);
  } else if (ids->is_array()) {
    for (const json& one : *ids) pick(one);
  } else {
    // A lone number or hash is taken like a list of one. Other values, null among them, match
    // nothing: the choice is then empty and not the whole list, which matters for torrent-remove.
    pick(*ids);
  }
  return chosen;
}

std::string CRpcHandler::SessionGet(const json& args, json& out) {
  // Each limit is read once, so that the number and the enabled switch in the reply agree even if
  // another thread changes the setting meanwhile.
  uint32_t down = Settings.Torrent.Downloads, up = Settings.Torrent.Uploads;
  uint32_t pendingDown, pendingUp;
  {
    std::lock_guard<std::mutex> guard(m_limitsLock);
    // A setting of 0 means no limit and so cannot also remember a number. The pending values keep
    // the last one a remote chose, and it is reported while the limit is off.
    pendingDown = m_pendingDown;
    pendingUp = m_pendingUp;
  }
  std::string folder = Settings.General.DownloadPath.Get();
  json all = {
      {"version", "Brindle " + ProgramVersionText()},
      {"rpc-version", kRpcVersion},
      {"rpc-version-minimum", kRpcVersionMinimum},
      {"rpc-version-semver", "5.3.0"},
      {"session-id", m_sessionId},
      {"config-dir", platform::DeviceRoot()},
      {"download-dir", folder},
      {"speed-limit-down", down ? down / kSpeedUnit : pendingDown},
      {"speed-limit-down-enabled", down != 0},
      {"speed-limit-up", up ? up / kSpeedUnit : pendingUp},
      {"speed-limit-up-enabled", up != 0},
      {"alt-speed-enabled", false},  // Brindle has no second set of limits
      {"alt-speed-down", 0},
      {"alt-speed-up", 0},
      {"alt-speed-time-enabled", false},
      {"alt-speed-time-begin", 0},
      {"alt-speed-time-end", 0},
      {"alt-speed-time-day", 0},
      // Features Brindle does not have, reported as switched off.
      {"trash-original-torrent-files", false},
      {"seed-queue-size", 0},
      {"idle-seeding-limit", 0},
      {"queue-stalled-enabled", false},
      {"queue-stalled-minutes", 0},
      {"blocklist-size", 0},
      {"blocklist-url", ""},
      {"cache-size-mb", 0},
      {"script-torrent-done-enabled", false},
      {"script-torrent-done-filename", ""},
      // At most Torrent.MaxPeers peers for each of the Torrent.MaxSim active downloads.
      {"peer-limit-global", static_cast<int64_t>(Settings.Torrent.MaxPeers.load()) * Settings.Torrent.MaxSim.load()},
      {"peer-limit-per-torrent", Settings.Torrent.MaxPeers.load()},
      {"peer-port", Settings.Torrent.InPort.load()},
      {"peer-port-random-on-start", false},
      {"port-forwarding-enabled", false},
      {"download-queue-enabled", true},
      {"download-queue-size", Settings.Torrent.MaxSim.load()},
      {"seed-queue-enabled", false},
      {"start-added-torrents", m_startAdded.load()},
      {"incomplete-dir-enabled", true},
      {"incomplete-dir", Settings.General.TempPath.Get()},
      {"rename-partial-files", false},
      {"seedRatioLimited", false},
      {"seedRatioLimit", 0.0},
      {"idle-seeding-limit-enabled", false},
      {"blocklist-enabled", false},
      {"lpd-enabled", false},
      {"utp-enabled", false},
      {"encryption", "tolerated"},
      {"units",
       {{"speed-units", {"kB/s", "MB/s", "GB/s", "TB/s"}},
        {"speed-bytes", kSpeedUnit},
        {"size-units", {"KiB", "MiB", "GiB", "TiB"}},
        {"size-bytes", 1024},
        {"memory-units", {"KiB", "MiB", "GiB", "TiB"}},
        {"memory-bytes", 1024}}},
  };
  // When the free space cannot be read the key is left out, so that a client does not take the
  // folder for a full one.
  if (auto space = platform::FreeDiskSpace(folder)) all["download-dir-free-space"] = *space;
  // Switches that exist once the DHT and peer exchange do.
  std::string value;
  // GetAsText must succeed as well as give "1", so a setting that does not exist is reported as
  // off.
  all["dht-enabled"] = Settings.GetAsText("DHT.Enable", value) && value == "1";
  all["pex-enabled"] = Settings.GetAsText("Torrent.PEX", value) && value == "1";

  auto fields = args.find("fields");
  if (fields == args.end() || !fields->is_array()) {
    out = std::move(all);
  } else {
    // Only the names asked for are copied, and unknown ones are dropped without an error. With no
    // field list the client gets everything.
    for (const json& f : *fields)
      if (f.is_string() && all.contains(f.get<std::string>())) out[f.get<std::string>()] = all[f.get<std::string>()];
  }
  return "success";
}

// Works in two passes, first checking and then storing, so a request with one bad value changes no
// setting. The folder comes last among the checks because testing it may create it on disk.
std::string CRpcHandler::SessionSet(const json& args) {
  std::string folder;
  if (Text(args, "download-dir", folder)) {
    // The cleaned form is what gets stored. An empty result means a relative path, one with ".."
    // or an empty string; a request without the key skips this, so an empty folder later on means
    // that none was given.
    folder = PlainAbsolute(folder);
    if (folder.empty()) return kFolderForm;
  }
  int64_t n = 0;
  // Every value is checked before any is stored.
  for (const char* key : {"peer-limit-per-torrent", "download-queue-size"})
    if (args.contains(key) && (!Number(args, key, n) || n < 1 || n > 10000))
      return std::string(key) + " must be a number from 1 to 10000";
  if (args.contains("peer-port") && (!Number(args, "peer-port", n) || n < 1 || n > 65535))
    return "peer-port must be a number from 1 to 65535";
  for (const char* key : {"speed-limit-down", "speed-limit-up"})
    if (args.contains(key) && (!Number(args, key, n) || n < 0)) return std::string(key) + " must be a number of kB/s";
  // A folder that is missing is made, as the download folder is at start-up.
  if (!folder.empty() && (!platform::CreateFolders(folder) || !IsWritableFolder(folder))) return kFolderUnusable;

  if (!folder.empty()) Settings.General.DownloadPath = folder;
  // Merges a limit and its switch, either of which may be missing. Sending 500 while the limit is
  // off only stores 500 as pending, and the setting stays 0; sending the switch alone later sets
  // 500 * 1000 = 500000 bytes per second. With neither key the setting is left as it is.
  auto applyLimit = [&](const char* limitKey, const char* enabledKey, SettingUint& setting, uint32_t& pending) {
    std::lock_guard<std::mutex> guard(m_limitsLock);
    int64_t kb = 0;
    bool hasLimit = Number(args, limitKey, kb);
    // The present state is the default, so a new number without a switch changes the value of an
    // active limit but does not turn on one that is off.
    bool enabled = setting.load() != 0;
    bool hasSwitch = Flag(args, enabledKey, enabled);
    // The cap is 4294967 kB/s, the largest number whose product with 1000 still fits in 32 bits.
    if (hasLimit) pending = static_cast<uint32_t>(std::min<int64_t>(kb, 0xFFFFFFFFll / kSpeedUnit));
    if (hasLimit || hasSwitch) setting = enabled ? ClampKb(pending) : 0;
  };
  applyLimit("speed-limit-down", "speed-limit-down-enabled", Settings.Torrent.Downloads, m_pendingDown);
  applyLimit("speed-limit-up", "speed-limit-up-enabled", Settings.Torrent.Uploads, m_pendingUp);
  if (Number(args, "peer-limit-per-torrent", n)) Settings.Torrent.MaxPeers = static_cast<int32_t>(n);
  if (Number(args, "download-queue-size", n)) Settings.Torrent.MaxSim = static_cast<int32_t>(n);
  bool on = false;
  std::string error;
  // Kept in this object and not in the settings; TorrentAdd uses it when a request does not say
  // whether to start paused.
  if (Flag(args, "start-added-torrents", on)) m_startAdded = on;
  if (Flag(args, "dht-enabled", on) && Settings.FindItem("DHT.Enable")) Settings.SetFromText("DHT.Enable", on ? "1" : "0", error);
  if (Flag(args, "pex-enabled", on) && Settings.FindItem("Torrent.PEX")) Settings.SetFromText("Torrent.PEX", on ? "1" : "0", error);
  // Done last, so the restart finds the other values already stored, and only for a port that
  // differs, as clients may send back the one they read. No transfer lock is held here, which
  // RestartNetwork requires.
  if (Number(args, "peer-port", n) && static_cast<uint32_t>(n) != Settings.Torrent.InPort) {
    Settings.Torrent.InPort = static_cast<uint32_t>(n);
    m_host.RestartNetwork();
  }
  return "success";
}

std::string CRpcHandler::SessionStats(json& out) {
  platform::TimedHold hold(TransferLock(), kLockMs);
  if (!hold) return kBusy;
  Sync();
  int active = 0, paused = 0;
  uint64_t down = 0, up = 0, rateDown = 0, rateUp = 0;
  std::vector<CDownload*> all = m_host.Downloads().Snapshot();
  for (CDownload* d : all) {
    // A download that is neither paused nor transferring counts in neither group. With five in the
    // list, two paused and one transferring, the reply says 1 active, 2 paused and 5 in total.
    if (d->IsPaused()) ++paused;
    else if (d->HasTransfers() || !d->UploadTransfers().empty()) ++active;
    down += d->m_downloaded;
    up += d->m_uploaded;
    json value;
    // The rates come from the same field code as torrent-get, so the sums match the rows a client
    // sees there.
    if (TorrentField("rateDownload", *d, {}, value)) rateDown += value.get<uint64_t>();
    if (TorrentField("rateUpload", *d, {}, value)) rateUp += value.get<uint64_t>();
  }
  // Brindle keeps no totals across runs: both sets count the downloads in the list now.
  json stats = {{"uploadedBytes", up},
                {"downloadedBytes", down},
                {"filesAdded", all.size()},
                {"sessionCount", 1},
                {"secondsActive", static_cast<int64_t>(std::time(nullptr) - m_started)}};
  out = {{"activeTorrentCount", active}, {"pausedTorrentCount", paused}, {"torrentCount", all.size()},
         {"downloadSpeed", rateDown},   {"uploadSpeed", rateUp},         {"cumulative-stats", stats},
         {"current-stats", stats}};
  return "success";
}

std::string CRpcHandler::TorrentGet(const json& args, json& out) {
  auto fields = args.find("fields");
  if (fields == args.end() || !fields->is_array()) return "no fields specified";
  std::vector<std::string> names;
  for (const json& f : *fields)
    if (f.is_string() && names.size() < 256) names.push_back(f.get<std::string>());
  std::string format;
  // In table form the first row holds the field names and each further row the values in that
  // order. Asking for "id" and an unknown "x" gives [["id","x"],[3,null]] for a download with id
  // 3.
  bool table = Text(args, "format", format) && format == "table";

  platform::TimedHold hold(TransferLock(), kLockMs);
  if (!hold) return kBusy;
  bool recent = false;
  std::vector<CDownload*> chosen = Select(args, recent);
  std::vector<CDownload*> all = m_host.Downloads().Snapshot();
  json torrents = json::array();
  if (table) torrents.push_back(names);
  for (CDownload* d : chosen) {
    // Forgets a requested check once the download is no longer verifying. This comes before the
    // context is filled, so that this same reply already shows the check as over.
    if (!d->IsVerifying() && !d->IsFullCheckRunning()) m_verifying.erase(d->m_listID);
    CFieldContext context;
    context.id = m_ids.IdOf(d);
    context.firstSeen = m_ids.FirstSeen(d);
    // The position is counted from 0 in the whole list, not among the chosen downloads.
    context.queuePosition = std::find(all.begin(), all.end(), d) - all.begin();
    context.verifyRequested = m_verifying.count(d->m_listID) != 0;
    json row = table ? json::array() : json::object();
    for (const std::string& name : names) {
      json value;
      bool known = TorrentField(name, *d, context, value);
      // A table needs null for an unknown field to keep the later columns in place; an object
      // simply leaves the key out.
      if (table) row.push_back(known ? value : json());
      else if (known) row[name] = std::move(value);
    }
    torrents.push_back(std::move(row));
  }
  out["torrents"] = std::move(torrents);
  if (recent) out["removed"] = m_ids.RemovedSince(std::time(nullptr) - 60);
  return "success";
}

// Gets the torrent from metainfo, a magnet link, a web address or a local path, in that order of
// choice, and gives it to the host. The transfer lock is taken only at the end: the fetch may be
// slow, and the host's add calls must be made without it.
std::string CRpcHandler::TorrentAdd(const json& args, json& out) {
  bool paused = !m_startAdded;
  Flag(args, "paused", paused);
  std::string folder;
  // Clients often send the download folder they read from session-get, so that same folder is
  // accepted, with or without a trailing slash. A different one is refused before anything is
  // fetched or added.
  if (Text(args, "download-dir", folder) && !folder.empty() &&
      TrimSlashes(folder) != TrimSlashes(Settings.General.DownloadPath.Get()))
    return "download-dir: Brindle moves every finished download into its download folder (" +
           Settings.General.DownloadPath.Get() + "); change that folder with session-set";

  std::string metainfo, filename, bytes;
  std::string failed = "invalid or corrupt torrent file";  // what a body that is no torrent gets
  CRemoteAddResult added;
  if (Text(args, "metainfo", metainfo)) {
    if (!DecodeBase64(metainfo, bytes)) return "invalid or corrupt torrent file";
  } else if (Text(args, "filename", filename)) {
    if (Lower(filename.substr(0, 7)) == "magnet:") {
      added = m_host.AddMagnet(filename, paused);
      if (!added.error.empty()) return added.error;
    } else if (Lower(filename.substr(0, 7)) == "http://" || Lower(filename.substr(0, 8)) == "https://") {
      // Waited for without any lock, up to the fetcher's bound.
      auto body = m_fetcher.Fetch(filename);
      if (!body) return kFetchFailed;
      bytes = std::move(*body);
      // What came back is not told apart from no answer: that would say whether a port answers.
      failed = kFetchFailed;
    } else {
      if (!Settings.Remote.LocalFiles) return kLocalFilesOff;
      auto file = ReadLocalTorrent(filename);
      if (!file) return kLocalFileFailed;
      bytes = std::move(*file);
      failed = kLocalFileFailed;
    }
  } else {
    return "no filename or metainfo specified";
  }
  // A magnet link that was added or found to be a duplicate is done by now and has no bytes to
  // load. The other sources still have to be parsed and added.
  if (!added.added && !added.duplicate) {
    if (bytes.size() >= CTorrentMeta::kMaxFileSize) return failed;
    CTorrentMeta torrent;
    CByteBuffer buffer;
    buffer.Add(bytes);
    if (!torrent.LoadBuffer(buffer)) return failed;
    added = m_host.AddTorrent(torrent, paused);
    if (!added.error.empty()) return added.error;
  }
  // The torrent is already in at this point, so failing to get the lock is no error. The reply
  // then carries id 0, as it does when the download has left the list again, and the hash still
  // identifies it.
  platform::TimedHold hold(TransferLock(), kLockMs);
  int64_t id = 0;
  if (hold) {
    Sync();
    if (CDownload* d = m_host.Downloads().FindByListID(added.listID)) id = m_ids.IdOf(d);
  }
  out[added.duplicate ? "torrent-duplicate" : "torrent-added"] = {
      {"id", id}, {"name", added.name}, {"hashString", Lower(HashToHex(added.infoHash.data()))}};
  return "success";
}

std::string CRpcHandler::TorrentAction(const std::string& method, const json& args) {
  // Must come before the lock is taken, as StartNetwork may not be called with it held.
  if (method == "torrent-start" || method == "torrent-start-now") m_host.StartNetwork();
  platform::TimedHold hold(TransferLock(), kLockMs);
  if (!hold) return kBusy;
  bool recent = false;
  std::string refused;  // the checks that cannot run, each with its reason
  for (CDownload* d : Select(args, recent)) {
    if (!m_host.Downloads().Contains(d)) continue;
    if (method == "torrent-start" || method == "torrent-start-now") {
      d->Resume();
    } else if (method == "torrent-stop") {
      // Paused and finished downloads are left as they are, so torrent-stop for the whole list
      // touches only those still in progress.
      if (!d->IsPaused() && !d->IsFinished()) d->Pause();
    } else if (method == "torrent-verify") {
      std::string why;
      if (d->StartCheck(why)) {
        // Remembered so that torrent-get can report the check as requested; TorrentGet removes the
        // entry when the check is over.
        m_verifying.insert(d->m_listID);
      } else {
        // One refusal does not stop the rest. If one of three downloads cannot be checked, the
        // other two are still started, and the result names the one that was not.
        refused += (refused.empty() ? "" : "; ") + d->GetDisplayName() + " cannot be checked: " + why;
      }
    } else {
      // Only torrent-reannounce gets here, since Dispatch passes on just the five names and the
      // other four are handled above.
      d->FindMoreSources();
    }
  }
  return refused.empty() ? "success" : refused;
}

// The files on disk stay unless delete-local-data is set. As in the other methods, a request
// without "ids" means every download in the list.
std::string CRpcHandler::TorrentRemove(const json& args) {
  bool deleteData = false;
  Flag(args, "delete-local-data", deleteData);
  platform::TimedHold hold(TransferLock(), kLockMs);
  if (!hold) return kBusy;
  bool recent = false;
  for (CDownload* d : Select(args, recent)) {
    // Removing may wait for a task with the lock released: the next one is checked again.
    if (!m_host.Downloads().Contains(d)) continue;
    // With the data: exactly the files and folders the download recorded as its own.
    d->Remove(deleteData);
  }
  // Lets the id table see the removals now, so that they are dated to this call and not to
  // whichever call comes next.
  Sync();
  return "success";
}

std::string CRpcHandler::TorrentSet(const json& args) {
  bool limited = false;
  // Only switching such a limit on is refused. A client that sends false asks for what is already
  // so, and the rest of its request is carried out.
  if ((Flag(args, "downloadLimited", limited) && limited) || (Flag(args, "uploadLimited", limited) && limited))
    return "per-download speed limits are not supported; use the session limits (session-set speed-limit-down/up)";
  platform::TimedHold hold(TransferLock(), kLockMs);
  if (!hold) return kBusy;
  bool recent = false;
  std::vector<CDownload*> chosen = Select(args, recent);
  for (const char* key : {"files-wanted", "files-unwanted"}) {
    auto list = args.find(key);
    if (list == args.end()) continue;
    if (!list->is_array()) return std::string(key) + " must be a list of file numbers";
    std::vector<uint32_t> files;
    for (const json& f : *list) {
      // Negative numbers, fractions and text are refused here, and numbers above 32 bits too, as
      // the cast below would turn them into the number of another file.
      if (!f.is_number_unsigned() || f.get<uint64_t>() > 0xFFFFFFFFu) return std::string(key) + " must be a list of file numbers";
      files.push_back(static_cast<uint32_t>(f.get<uint64_t>()));
    }
    std::string error;
    for (CDownload* d : chosen)
      if (!SetFilesWanted(*d, files, std::string(key) == "files-wanted", error)) return error;
  }
  return "success";
}

std::string CRpcHandler::QueueMove(const std::string& method, const json& args) {
  platform::TimedHold hold(TransferLock(), kLockMs);
  if (!hold) return kBusy;
  bool recent = false;
  bool up = method == "queue-move-top" || method == "queue-move-up";
  bool all = method == "queue-move-top" || method == "queue-move-bottom";
  std::vector<CDownload*> chosen = Select(args, recent);
  // When moving down, the last one chosen has to go first. With A and B chosen in the queue A B C,
  // moving B and then A gives C A B; moving A first would swap the two and then swap them back.
  if (!up) std::reverse(chosen.begin(), chosen.end());
  for (CDownload* d : chosen) {
    // As many steps as there are downloads reach either end from any place; the loop stops sooner
    // when Move returns false.
    size_t steps = all ? m_host.Downloads().Count() : 1;
    while (steps-- > 0 && m_host.Downloads().Move(d, up)) {
    }
  }
  return "success";
}

std::string CRpcHandler::FreeSpace(const json& args, json& out) {
  std::string path;
  if (!Text(args, "path", path) || path.empty() || path.front() != '/') return "path must be an absolute folder";
  // Only folders the program keeps or was told to use: any other path would be a probe of this
  // machine's files.
  std::string asked = PlainAbsolute(path);
  bool own = false;
  for (const std::string& folder : {platform::DeviceRoot(), Settings.General.DownloadPath.Get(),
                                    Settings.General.TempPath.Get(), Settings.Torrent.TorrentPath.Get()})
    own = own || (!asked.empty() && PlainAbsolute(folder) == asked);
  if (!own) return kNotOwnFolder;
  struct statvfs info;
  if (::statvfs(asked.c_str(), &info) != 0) return kSpaceUnknown;
  // The path goes back as the client wrote it, so that it can match the reply to its question.
  // Free space counts the blocks open to ordinary users, and the casts make the products 64 bits
  // wide.
  out = {{"path", path},
         {"size-bytes", static_cast<uint64_t>(info.f_bavail) * info.f_frsize},
         {"total_size", static_cast<uint64_t>(info.f_blocks) * info.f_frsize}};
  return "success";
}
