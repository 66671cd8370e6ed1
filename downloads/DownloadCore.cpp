/*
 * Chooses the text shown for a download from whatever identity it has.
 */
#include "downloads/DownloadCore.h"

#include "meta/HashText.h"

std::string CDownloadCore::GetDisplayName() const {
  if (!m_displayName.empty()) return m_displayName;
  if (m_hasSHA1) return "sha1:" + HashToBase32(m_sha1.data());
  return "Unknown File";
}
