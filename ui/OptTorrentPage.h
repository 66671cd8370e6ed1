#pragma once
// "BitTorrent": how many torrents and peers, the listening port, the request size, the speed limits
// the folder that keeps the added torrents, and the DHT.
#include "ui/OptPage.h"

class QComboBox;
class QLineEdit;
class CSpinEdit;

class COptTorrentPage : public COptPage {
  Q_OBJECT
 public:
  explicit COptTorrentPage(QWidget* parent = nullptr);

  CSpinEdit* MaxTorrentsEdit() const { return m_maxTorrents; }
  CSpinEdit* MaxPeersEdit() const { return m_maxPeers; }
  CSpinEdit* PortEdit() const { return m_port; }
  CSpinEdit* MinPeersEdit() const { return m_minPeers; }
  CSpinEdit* PeerExchangeEdit() const { return m_peerExchange; }
  CSpinEdit* PacketSizeEdit() const { return m_packetSize; }
  QComboBox* DownloadLimitList() const { return m_downloads; }
  QComboBox* UploadLimitList() const { return m_uploads; }
  QLineEdit* DhtBootstrapEdit() const { return m_dhtBootstrap; }

 private:
  CSpinEdit* m_maxTorrents = nullptr;
  CSpinEdit* m_maxPeers = nullptr;
  CSpinEdit* m_port = nullptr;
  CSpinEdit* m_minPeers = nullptr;
  CSpinEdit* m_peerExchange = nullptr;
  CSpinEdit* m_packetSize = nullptr;
  QComboBox* m_downloads = nullptr;
  QComboBox* m_uploads = nullptr;
  QLineEdit* m_dhtBootstrap = nullptr;
};
