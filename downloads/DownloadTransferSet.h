#pragma once
// The download layer that holds the download sides of the peer links serving it.
#include <cstdint>
#include <vector>

#include "downloads/DownloadSourceSet.h"

class CDownloadTransfer;

class CDownloadTransferSet : public CDownloadSourceSet {
 public:
  // Filters for CountTransfers; a value of 0 or more counts transfers in that state.
  enum : int { kAllTransfers = -1, kDownloadingTransfers = -2, kConnectedTransfers = -3, kPastConnecting = -4 };

  ~CDownloadTransferSet() override;

  // Makes the source's transfer and links both ways; null when none could be made.
  CDownloadTransfer* CreateTransfer(CPeerSource* source);
  // Called by a transfer that ends.
  void RemoveTransfer(CDownloadTransfer* transfer);
  // Closes every transfer (reason 2).
  void CloseTransfers();
  // Transfers passing the filter, optionally only those whose source has the IPv4 address.
  uint32_t CountTransfers(int filter = kAllTransfers, const uint8_t* address = nullptr) const;
  // Sum of the measured speeds of the downloading transfers.
  uint32_t GetDownloadSpeed();
  // Starts a connection to the best source while data is missing. (The choice of sources comes
  // with the peer source code; until then it starts nothing.)
  bool StartNewTransfer(uint32_t now);

  const std::vector<CDownloadTransfer*>& Transfers() const { return m_transfers; }

 protected:
  std::vector<CDownloadTransfer*> m_transfers;
  uint32_t m_lastTransferStart = 0;
};
