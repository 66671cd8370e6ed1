#pragma once
// A link that the transfer pump services: it registers with the pump when it gets a connection
// (ConnectTo, AttachTo) and unregisters when it closes. Peer links derive from it. Accepted
// sockets reach a transfer link only by AttachTo from the link that accepted them.
#include <string>
#include <vector>

#include "net/NetLink.h"

class CTransferLink : public CNetLink {
 public:
  CTransferLink() = default;
  ~CTransferLink() override;

  using CNetLink::ConnectTo;
  bool ConnectTo(in_addr address, uint16_t port) override;
  void AttachTo(CNetLink& other) override;
  void Close() override;

  void ClearHeaders();

  std::vector<std::string> m_headerNames;   // header lines received, in order
  std::vector<std::string> m_headerValues;

 protected:
  bool OnHeaderLine(const std::string& name, const std::string& value) override;

 private:
  friend class CTransferPump;
  uint32_t m_passStamp = 0;   // the last pump pass that serviced this link
  bool m_registered = false;  // in the pump's list
};
