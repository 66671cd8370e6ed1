#include "peer/UploadTransferBT.h"

#include <utility>

#include "app/MessageLog.h"
#include "downloads/Download.h"
#include "peer/PeerSession.h"
#include "peer/UploadList.h"

CUploadTransferBT::CUploadTransferBT(CPeerSession* session, CDownload* download)
    : m_session(session), m_download(download) {
  if (session) {
    m_address = session->m_address;
    m_host = session->m_host;
  }
  if (download) {
    m_name = download->GetDisplayName();
    m_path = download->m_dataPath;
    m_size = download->m_size;
    download->AddUploadTransfer(this);
  }
  UploadList.Add(this);
}

CUploadTransferBT::~CUploadTransferBT() {
  if (m_session) m_session->DetachUploadSide();
  if (m_download) m_download->RemoveUploadTransfer(this);
  UploadList.Remove(this);
}

bool CUploadTransferBT::OnRun() {
  // Nothing is due before the peer has asked for a block; serving requests comes with the
  // request handling, which moves the state past idle.
  return true;
}

void CUploadTransferBT::Close(int reason) {
  if (CPeerSession* session = std::exchange(m_session, nullptr)) {
    session->DetachUploadSide();
    session->Close();
  }
  if (CDownload* download = std::exchange(m_download, nullptr)) download->RemoveUploadTransfer(this);
  m_pending.Clear();
  m_sent.Clear();

  if (m_state == kClosed) return;
  m_state = kClosed;
  if (reason != 0) Log.MessageRes(MSG_NOTICE, 65192, m_host);
  // An upload that sent nothing leaves no record behind.
  if (m_uploaded == 0 && !m_removing) Remove(false);
}

void CUploadTransferBT::Remove(bool log) {
  if (log && !m_name.empty()) Log.MessageRes(MSG_NOTICE, 65193, m_name, m_host);
  m_removing = true;
  Close(0);
  delete this;
}

uint32_t CUploadTransferBT::GetMeasuredSpeed() {
  if (!m_session) return m_measuredSpeed = 0;
  m_session->MeasureRates();
  return m_measuredSpeed = m_session->m_outMeter.rate;
}
