#pragma once
// A small registry: typed values (REG_DWORD, REG_SZ) under hierarchical keys, kept in one text
// file in the ".reg" form. Key and value names compare without regard to case. Every write
// rewrites the file through a temporary file and a rename, so a crash never loses it.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class RegRoot { CurrentUser, ClassesRoot };

class Registry {
 public:
  // The process-wide store. It opens DevicePath("\Registry.reg") on first use unless Open
  // chose another file.
  static Registry& Instance();

  // Loads the store from a file (missing file: empty store). Later writes go to that file.
  void Open(const std::string& path);
  const std::string& Path();

  // Reads fail (false) when the value is missing or has the other type.
  bool GetDword(RegRoot root, const std::string& key, const std::string& name, uint32_t& out);
  bool GetString(RegRoot root, const std::string& key, const std::string& name, std::string& out);
  // The empty name is the key's default value.
  bool SetDword(RegRoot root, const std::string& key, const std::string& name, uint32_t value);
  bool SetString(RegRoot root, const std::string& key, const std::string& name, const std::string& value);
  bool CreateKey(RegRoot root, const std::string& key);
  bool KeyExists(RegRoot root, const std::string& key);
  bool DeleteValue(RegRoot root, const std::string& key, const std::string& name);
  // Removes the key with all its subkeys.
  bool DeleteKey(RegRoot root, const std::string& key);
  // Names of the key's values in the order they were first written.
  std::vector<std::string> ValueNames(RegRoot root, const std::string& key);

  // Writes made between BeginBatch and EndBatch reach the file once, at EndBatch.
  void BeginBatch();
  bool EndBatch();

 private:
  struct Value {
    std::string name;
    bool isDword = false;
    uint32_t dword = 0;
    std::string text;
  };
  struct Key {
    std::string name;           // as first written
    std::vector<Value> values;  // in order of first write
  };

  void EnsureOpen();
  void LoadFile();
  bool SaveFile();
  static std::string FullName(RegRoot root, const std::string& key);
  Key* Find(RegRoot root, const std::string& key);
  Key& Make(RegRoot root, const std::string& key);
  static Value* FindValue(Key& key, const std::string& name);
  bool SetValue(RegRoot root, const std::string& key, const std::string& name, const Value& value);

  std::recursive_mutex m_lock;
  std::string m_path;
  bool m_open = false;
  int m_batch = 0;
  bool m_dirty = false;
  std::map<std::string, Key> m_keys;  // by lower-case full name
};

} // namespace platform
