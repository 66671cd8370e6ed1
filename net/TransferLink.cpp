/*
 * Ties a link's pump registration to its connection: joined once a socket exists, left before it
 * closes.
 */
#include "net/TransferLink.h"

#include "net/TransferPump.h"

CTransferLink::~CTransferLink() {
  if (IsValid()) CTransferLink::Close();
  // Never leave a dangling pointer in the pump's list, whatever state the link is in.
  if (m_registered) TransferPump().Remove(this);
}

bool CTransferLink::ConnectTo(in_addr address, uint16_t port) {
  if (!CNetLink::ConnectTo(address, port)) return false;
  // Only a successful connect registers, because Add also joins the link to the pump's event set.
  TransferPump().Add(this);
  return true;
}

void CTransferLink::AttachTo(CNetLink& other) {
  CNetLink::AttachTo(other);
  TransferPump().Add(this);
}

void CTransferLink::Close() {
  // Unregistering first lets the event set drop the link before the base class closes it.
  TransferPump().Remove(this);
  CNetLink::Close();
}

void CTransferLink::ClearHeaders() {
  m_headerNames.clear();
  m_headerValues.clear();
}

bool CTransferLink::OnHeaderLine(const std::string& name, const std::string& value) {
  // Both lists grow together, so one index finds a name and its value; repeated names stay
  // separate.
  m_headerNames.push_back(name);
  m_headerValues.push_back(value);
  return CNetLink::OnHeaderLine(name, value);
}
