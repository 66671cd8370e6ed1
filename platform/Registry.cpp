/*
 * Keeps a tree of typed values in memory and mirrors it to one text file. Keys live in a flat map
 * under their full lower-case path, so the hierarchy exists only in the names. Operations take
 * m_lock, load the file on first use through EnsureOpen, then work through Find or Make and
 * FindValue. Changes end in SaveFile, which writes the whole store, or just marks it dirty while a
 * batch is open. The lock is recursive because these calls nest, and because a batch holds it from
 * BeginBatch to EndBatch.
 */
#include "platform/Registry.h"

#include <cstdlib>

#include "platform/DeviceRoot.h"
#include "platform/FileUtil.h"
#include "platform/PrivateFiles.h"
#include "platform/Text.h"

namespace platform {

namespace {

// LoadFile does not check this line; it passes over it because no key section has started yet.
const char kHeader[] = "Windows Registry Editor Version 5.00";

// Line breaks must be escaped because LoadFile splits the file at '\n' before it looks at quotes.
// Unquote reverses this.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Reads a quoted string starting at line[pos] == '"'; pos ends after the closing quote.
bool Unquote(const std::string& line, size_t& pos, std::string& out) {
  // On failure pos and out may already have changed, so callers give up on the line.
  if (pos >= line.size() || line[pos] != '"') return false;
  out.clear();
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') { ++pos; return true; }
    if (c == '\\' && pos + 1 < line.size()) {
      char n = line[++pos];
      // A backslash before a character other than n or r yields that character itself, which
      // covers the escaped quote and backslash.
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += c;
    }
  }
  // The line ended before a closing quote.
  return false;
}

// Gives each spelling of a path one form: "/Software//App/" becomes "Software\App". Letter case is
// kept here and lowered only for the map key.
std::string NormalizeKey(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

} // namespace

Registry& Registry::Instance() {
  static Registry registry;
  return registry;
}

void Registry::Open(const std::string& path) {
  // EnsureOpen gets here with the lock already held by the same thread, which the recursive mutex
  // allows.
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_path = path;
  m_open = true;
  LoadFile();
}

const std::string& Registry::Path() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  EnsureOpen();
  return m_path;
}

void Registry::EnsureOpen() {
  if (!m_open) Open(DevicePath("\\Registry.reg"));
}

// An empty key names the root itself. For CurrentUser, "Software/App" gives
// "HKEY_CURRENT_USER\Software\App".
std::string Registry::FullName(RegRoot root, const std::string& key) {
  std::string k = NormalizeKey(key);
  std::string base = root == RegRoot::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_CLASSES_ROOT";
  return k.empty() ? base : base + "\\" + k;
}

Registry::Key* Registry::Find(RegRoot root, const std::string& key) {
  auto it = m_keys.find(ToLowerAscii(FullName(root, key)));
  return it == m_keys.end() ? nullptr : &it->second;
}

// Creates just this one entry, not its parents: after making "A\B", KeyExists for "A" is still
// false unless "A" was made too.
Registry::Key& Registry::Make(RegRoot root, const std::string& key) {
  std::string full = FullName(root, key);
  Key& k = m_keys[ToLowerAscii(full)];
  // The name is empty only in a new entry, so the spelling used first is the one written to the
  // file.
  if (k.name.empty()) k.name = full;
  return k;
}

// The pointer leads into the key's vector, so adding or erasing a value there invalidates it.
Registry::Value* Registry::FindValue(Key& key, const std::string& name) {
  for (Value& v : key.values)
    if (EqualsNoCase(v.name, name)) return &v;
  return nullptr;
}

bool Registry::GetDword(RegRoot root, const std::string& key, const std::string& name, uint32_t& out) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  EnsureOpen();
  Key* k = Find(root, key);
  Value* v = k ? FindValue(*k, name) : nullptr;
  // A missing value or one of the other type leaves out untouched, so a caller can preset its
  // default.
  if (!v || !v->isDword) return false;
  out = v->dword;
  return true;
}

bool Registry::GetString(RegRoot root, const std::string& key, const std::string& name, std::string& out) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  EnsureOpen();
  Key* k = Find(root, key);
  Value* v = k ? FindValue(*k, name) : nullptr;
  if (!v || v->isDword) return false;
  out = v->text;
  return true;
}

bool Registry::SetValue(RegRoot root, const std::string& key, const std::string& name, const Value& value) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  EnsureOpen();
  Key& k = Make(root, key);
  Value* v = FindValue(k, name);
  if (!v) {
    k.values.push_back(Value());
    v = &k.values.back();
    v->name = name;
  }
  // Both payload fields are replaced along with the type, so a value can change type and nothing
  // of the old one remains. The name keeps its first spelling.
  v->isDword = value.isDword;
  v->dword = value.dword;
  v->text = value.text;
  // A false result means the file was not written; the new value is in memory all the same.
  return SaveFile();
}

bool Registry::SetDword(RegRoot root, const std::string& key, const std::string& name, uint32_t value) {
  Value v;
  v.isDword = true;
  v.dword = value;
  return SetValue(root, key, name, v);
}

bool Registry::SetString(RegRoot root, const std::string& key, const std::string& name, const std::string& value) {
  Value v;
  v.text = value;
  return SetValue(root, key, name, v);
}

bool Registry::CreateKey(RegRoot root, const std::string& key) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  EnsureOpen();
  if (Find(root, key)) return true;
  Make(root, key);
  return SaveFile();
}

bool Registry::KeyExists(RegRoot root, const std::string& key) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  EnsureOpen();
  return Find(root, key) != nullptr;
}

bool Registry::DeleteValue(RegRoot root, const std::string& key, const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  EnsureOpen();
  Key* k = Find(root, key);
  if (!k) return false;
  for (auto it = k->values.begin(); it != k->values.end(); ++it) {
    if (EqualsNoCase(it->name, name)) {
      // The erase invalidates the iterator, so the loop is left at once.
      k->values.erase(it);
      return SaveFile();
    }
  }
  return false;
}

bool Registry::DeleteKey(RegRoot root, const std::string& key) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  EnsureOpen();
  std::string full = ToLowerAscii(FullName(root, key));
  bool found = false;
  for (auto it = m_keys.begin(); it != m_keys.end();) {
    // The added separator limits the match to real subkeys: deleting "App" takes "App\Window" but
    // not "Apple". Subkeys go even when the key has no entry of its own.
    if (it->first == full || it->first.rfind(full + "\\", 0) == 0) {
      it = m_keys.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  return found && SaveFile();
}

std::vector<std::string> Registry::ValueNames(RegRoot root, const std::string& key) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  EnsureOpen();
  std::vector<std::string> names;
  if (Key* k = Find(root, key))
    for (const Value& v : k->values) names.push_back(v.name);
  return names;
}

void Registry::LoadFile() {
  m_keys.clear();
  // The limit is 64 MiB.
  auto data = ReadWholeFile(m_path, 64u << 20);
  if (!data) return;
  Key* current = nullptr;
  size_t start = 0;
  while (start < data->size()) {
    size_t end = data->find('\n', start);
    if (end == std::string::npos) end = data->size();
    std::string line = data->substr(start, end - start);
    start = end + 1;
    // Accepts files with CR LF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // Cleared first, so that values after a malformed header are skipped and not added to the
      // previous key.
      current = nullptr;
      if (line.back() != ']') continue;
      // Hand-edited files may double or end separators; lookups normalise names the same way.
      std::string full = NormalizeKey(line.substr(1, line.size() - 2));
      if (full.empty()) continue;
      Key& k = m_keys[ToLowerAscii(full)];
      if (k.name.empty()) k.name = full;
      current = &k;
      continue;
    }
    if (!current) continue;
    Value v;
    size_t pos = 0;
    // "@" stands for the default value, whose name stays empty.
    if (line[0] == '@') {
      pos = 1;
    } else if (!Unquote(line, pos, v.name)) {
      continue;
    }
    if (pos >= line.size() || line[pos] != '=') continue;
    ++pos;
    if (line.compare(pos, 6, "dword:") == 0) {
      std::string hex = line.substr(pos + 6);
      // At most 8 hex digits keep the number within 32 bits: "dword:0000001f" reads as 31. A sign,
      // a space or other text rejects the line.
      if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        continue;
      v.isDword = true;
      v.dword = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    } else if (!Unquote(line, pos, v.text)) {
      continue;
    }
    // When a name occurs twice in a key, the later line wins but keeps the earlier position.
    if (Value* old = FindValue(*current, v.name))
      *old = v;
    else
      current->values.push_back(v);
  }
}

void Registry::BeginBatch() {
  // The lock stays held until EndBatch, so other threads wait for the whole batch, and EndBatch
  // must run on the same thread.
  m_lock.lock();
  EnsureOpen();
  ++m_batch;
}

bool Registry::EndBatch() {
  bool ok = true;
  // Batches nest: after two BeginBatch calls only the second EndBatch can write, and only if a
  // change was made.
  if (--m_batch == 0 && m_dirty) ok = SaveFile();
  m_lock.unlock();
  return ok;
}

bool Registry::SaveFile() {
  // True here means only that the write is postponed; its real result comes from EndBatch.
  if (m_batch > 0) {
    m_dirty = true;
    return true;
  }
  m_dirty = false;
  std::string out = std::string(kHeader) + "\n";
  // The map's sorted order makes equal contents give equal text, which the comparison at the end
  // relies on. Comments and unparsed lines of a loaded file are not in the map, so a rewrite drops
  // them.
  for (const auto& [lower, key] : m_keys) {
    out += "\n[" + key.name + "]\n";
    for (const Value& v : key.values) {
      out += v.name.empty() ? std::string("@") : "\"" + Escape(v.name) + "\"";
      if (v.isDword)
        out += Format("=dword:%08x\n", v.dword);
      else
        out += "=\"" + Escape(v.text) + "\"\n";
    }
  }
  // The result is not needed: if the folder is still missing, the write below fails and reports
  // it.
  CreatePrivateFolders(FolderOf(m_path));
  return WriteFileAtomicIfChanged(m_path, out);  // a save that changed nothing leaves the file be
}

} // namespace platform
