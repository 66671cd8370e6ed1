#include "app/UserProfile.h"

#include <pugixml.hpp>

#include <random>

#include "app/SettingsStore.h"
#include "platform/DeviceRoot.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

CUserProfile Profile;

namespace {

// The file's text as UTF-8, decoded by its byte-order mark.
std::string DecodeText(const std::string& bytes) {
  auto starts = [&](const char* mark, size_t n) { return bytes.size() >= n && bytes.compare(0, n, mark, n) == 0; };
  if (starts("\xFF\xFE", 2) || starts("\xFE\xFF", 2)) {
    bool big = bytes[0] == '\xFE';
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      auto lo = static_cast<unsigned char>(bytes[big ? i + 1 : i]);
      auto hi = static_cast<unsigned char>(bytes[big ? i : i + 1]);
      units += static_cast<char16_t>(lo | (hi << 8));
    }
    return platform::Utf16ToUtf8(units);
  }
  if (starts("\xEF\xBB\xBF", 3)) return bytes.substr(3);
  return bytes;
}

// The element tree of a profile file, or nothing when the file cannot be read, is too large,
// lacks the XML declaration or is not well-formed.
std::unique_ptr<pugi::xml_document> ReadDocument(const std::string& path) {
  auto bytes = platform::ReadWholeFile(path, CUserProfile::kMaxFileBytes);
  if (!bytes) return nullptr;
  std::string text = DecodeText(*bytes);
  if (text.compare(0, 14, "<?xml version=") != 0 || text.find("?>") == std::string::npos) return nullptr;
  auto doc = std::make_unique<pugi::xml_document>();
  // Comments and the DOCTYPE declaration are read past; only XML's own entities are expanded, so
  // nothing in the file can grow on reading.
  pugi::xml_parse_result result = doc->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result || !doc->document_element()) return nullptr;
  return doc;
}

pugi::xml_node ChildNoCase(pugi::xml_node parent, const char* name) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element && platform::EqualsNoCase(child.name(), name)) return child;
  return pugi::xml_node();
}

pugi::xml_attribute AttributeNoCase(pugi::xml_node node, const char* name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    if (platform::EqualsNoCase(a.name(), name)) return a;
  return pugi::xml_attribute();
}

bool IsProfile(const pugi::xml_document& doc) {
  pugi::xml_node root = doc.document_element();
  return platform::EqualsNoCase(root.name(), "gProfile") &&
         platform::EqualsNoCase(AttributeNoCase(root, "xmlns").value(), CUserProfile::kNamespace) &&
         ChildNoCase(root, "gnutella");
}

} // namespace

CUserProfile::CUserProfile() = default;
CUserProfile::~CUserProfile() = default;

bool CUserProfile::Load(const std::string& path) {
  m_document.reset();
  std::string file = path;
  if (file.empty()) {
    std::string userFolder = Settings.UserPath.Get();
    file = userFolder.empty() ? platform::DevicePath("\\Data\\Profile.xml") : userFolder + "/Data/Profile.xml";
  }
  std::unique_ptr<pugi::xml_document> doc = ReadDocument(file);
  if (doc) {
    if (!IsProfile(*doc)) return false;
    m_document = std::move(doc);
    return true;
  }
  if (path.empty()) MakeFresh();
  return false;
}

void CUserProfile::MakeFresh() {
  std::random_device random;
  for (size_t i = 0; i < m_identity.size(); i += 4) {
    uint32_t word = random();
    for (size_t k = 0; k < 4; ++k) m_identity[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  m_document = std::make_unique<pugi::xml_document>();
  pugi::xml_node root = m_document->append_child("gProfile");
  root.append_attribute("xmlns") = kNamespace;
  root.append_child("gnutella").append_attribute("guid") = GuidText(m_identity).c_str();
}

std::string CUserProfile::GetNickname() const {
  if (!m_document) return std::string();
  pugi::xml_node handle = ChildNoCase(ChildNoCase(m_document->document_element(), "identity"), "handle");
  // A file in another encoding without a byte-order mark still gives UTF-8 text.
  return platform::SystemBytesToUtf8(AttributeNoCase(handle, "primary").value());
}

std::string CUserProfile::GuidText(const Identity& g) {
  // The first three fields are little-endian words in the GUID's memory, written as numbers.
  return platform::Format("{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3], g[2], g[1],
                          g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}
