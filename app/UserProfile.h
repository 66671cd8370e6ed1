#pragma once
// The installation's identity (16 bytes, the starting material of every peer ID) and the user's
// nickname, read from "Data/Profile.xml" in the user folder. The program never writes that file;
// without a readable one it makes a fresh identity in memory at every start.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace pugi {
class xml_document;
}

class CUserProfile {
 public:
  using Identity = std::array<uint8_t, 16>;

  // The namespace a profile's root element must carry.
  static constexpr const char* kNamespace = "http://brindle.invalid/Profile";
  // Files larger than this are not read.
  static constexpr uint64_t kMaxFileBytes = 4194304;

  CUserProfile();
  ~CUserProfile();
  CUserProfile(const CUserProfile&) = delete;
  CUserProfile& operator=(const CUserProfile&) = delete;

  // Reads the profile; with an empty path the one in the user folder (Settings.UserPath). True
  // when a valid profile was read. A file that cannot be read as XML makes a fresh profile (only
  // when no path was given); a readable XML file that is no profile leaves none at all.
  bool Load(const std::string& path = std::string());

  bool HasDocument() const { return m_document != nullptr; }
  // "primary" of gProfile/identity/handle; empty when any of them is missing.
  std::string GetNickname() const;
  const Identity& GetIdentity() const { return m_identity; }

  // The registry text form of a GUID: "{0A1B2C3D-...}", 38 characters, upper-case hexadecimal.
  static std::string GuidText(const Identity& guid);

 private:
  void MakeFresh();

  Identity m_identity{};
  std::unique_ptr<pugi::xml_document> m_document;
};

extern CUserProfile Profile;
