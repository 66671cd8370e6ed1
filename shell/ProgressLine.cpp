/*
 * Formats transfer rates and the progress line, with both rates going through the same conversion.
 */
#include "shell/ProgressLine.h"

#include "app/SettingsStore.h"
#include "platform/Text.h"

std::string ProgressRateText(double bytesPerSecond) {
  // Zero, negative and NaN rates become 0, since casting a negative double to unsigned is
  // undefined; 1000.9 becomes 1000 bytes, passed on as 8000 bits.
  const uint64_t bytes = bytesPerSecond > 0 ? static_cast<uint64_t>(bytesPerSecond) : 0;
  return Settings.FormatVolume(bytes * 8, false, true);
}

std::string ProgressLineText(const std::string& name, double percent, double downBytesPerSecond,
                             double upBytesPerSecond, unsigned peers, const char* state) {
  return platform::Format("[progress] %s: %.1f%% down %s up %s peers %u%s\n", name.c_str(), percent,
                          ProgressRateText(downBytesPerSecond).c_str(), ProgressRateText(upBytesPerSecond).c_str(),
                          peers, state);
}
