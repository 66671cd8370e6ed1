#pragma once
// The texts of the headless progress report. Rates come in bytes per second, as the transfer
// counters count them; the volume formatter shows rates from bits per second (in bytes or bits
// as General.RIB chooses), so the conversion lives here once, for every line of the report.
#include <cstdint>
#include <string>

// A rate for the report ("128 KB/s").
std::string ProgressRateText(double bytesPerSecond);

// "[progress] NAME: 12.5% down 128 KB/s up 0 B/s peers 3 seeding" and a newline; state is empty
// or starts with a blank.
std::string ProgressLineText(const std::string& name, double percent, double downBytesPerSecond,
                             double upBytesPerSecond, unsigned peers, const char* state);
