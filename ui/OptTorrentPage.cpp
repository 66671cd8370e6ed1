/*
 * Lays out the BitTorrent and DHT controls in one grid and binds them to their settings, nearly
 * all through the base page's helpers. Numbers carry two ranges, one for the arrows and one for
 * what may be typed. The speed limits pass through rate texts in both directions, and the DHT
 * bootstrap line registers its own load, check and store steps because its entries need
 * validating.
 */
#include "ui/OptTorrentPage.h"

#include <limits>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

#include "dht/DhtService.h"
#include "ui/SpinEdit.h"

COptTorrentPage::COptTorrentPage(QWidget* parent) : COptPage(parent) {
  auto* grid = new QGridLayout(this);
  grid->setColumnStretch(1, 1);
  constexpr int64_t kAnyCount = std::numeric_limits<int32_t>::max();

  m_maxTorrents = AddNumber(grid, 0, QStringLiteral("Max Torrents"), 1, 100, 1, 100, Settings.Torrent.MaxSim);
  // The arrows stop at 200, but typing 500 is accepted: the upper bound for typed values is the
  // largest 32-bit signed number.
  m_maxPeers = AddNumber(grid, 1, QStringLiteral("Max Peers"), 0, 200, 0, kAnyCount, Settings.Torrent.MaxPeers);
  // The port goes on the wire as 16 bits: anything else would listen somewhere the user did not ask.
  m_port = AddNumber(grid, 2, QStringLiteral("Port"), 6781, 6981, 1, 65535, 1, Settings.Torrent.InPort);
  m_minPeers = AddNumber(grid, 3, QStringLiteral("Min Peers"), 0, 6, 0, 6, Settings.Torrent.MinPeers);
  m_peerExchange = AddNumber(grid, 4, QStringLiteral("Peers Ex.Time"), 1, 300, 1, 300, 1,
                             Settings.Torrent.PeerExchangePeriod);
  // Shown in KB and stored in bytes: 16 becomes 16 × 1024 = 16384.
  m_packetSize = AddNumber(grid, 5, QStringLiteral("Packet Size (KB)"), 8, 128, 8, 128, 1024, Settings.Traffics.RequestSize);

  AddLabel(grid, 6, QStringLiteral("Speed"));
  // The closures keep a reference to limit after this call returns, so it must be a member of the
  // global Settings and not a local. Limits are stored in bytes per second while rates parse to
  // bits, hence the divisor 8: 800,000 bit/s is stored as 100,000. "MAX" is stored as 0, which
  // means no limit.
  auto addLimit = [&](int row, const QString& label, SettingUint& limit) {
    QComboBox* combo = AddRate([&limit] { return LimitText(limit); },
                               [] { return LineSpeedShares(Settings.Connection.Speed); },
                               [&limit](const QString& text) { limit = RateSettingFromText(text, 8); });
    AddLabel(grid, row, label)->setBuddy(combo);
    grid->addWidget(combo, row, 1, Qt::AlignLeft);
    return combo;
  };
  m_downloads = addLimit(7, QStringLiteral("Download "), Settings.Torrent.Downloads);
  m_uploads = addLimit(8, QStringLiteral("Upload"), Settings.Torrent.Uploads);

  grid->addWidget(AddCheck(QStringLiteral("Auto Delete"), Settings.Torrent.AutoDel), 9, 0);
  grid->addWidget(AddCheck(QStringLiteral("End Game"), Settings.Torrent.Endgame), 9, 1);

  // No accept callback is given, so this page refuses no chosen folder.
  AddFolder(grid, 10, QStringLiteral("Torrent's folder"), Settings.Torrent.TorrentPath);

  // The DHT: on or off, and where it starts when it knows no node yet ("host:port,host:port").
  grid->addWidget(AddCheck(QStringLiteral("DHT"), Settings.DHT.Enable), 12, 0);
  // Peer exchange with other clients (never for private torrents).
  grid->addWidget(AddCheck(QStringLiteral("Peer Exchange"), Settings.Torrent.PEX), 12, 1);
  AddLabel(grid, 13, QStringLiteral("DHT bootstrap"));
  m_dhtBootstrap = new QLineEdit(this);
  m_dhtBootstrap->setToolTip(QStringLiteral("host:port entries separated by commas"));
  grid->addWidget(m_dhtBootstrap, 14, 0, 1, 3);
  AddField({[this] { m_dhtBootstrap->setText(ToQString(Settings.DHT.Bootstrap.Get())); },
            [this](QString& message) -> QWidget* {
              std::string bad;
              if (IsValidDhtBootstrap(m_dhtBootstrap->text().toStdString(), &bad)) return nullptr;
              // The message quotes only the entry that failed, which the user can then find in a
              // long list. Returning the edit lets the sheet put the focus there.
              message = QStringLiteral("\"%1\" is not a host:port entry.").arg(ToQString(bad));
              return m_dhtBootstrap;
            },
            [this] {
              std::string text = m_dhtBootstrap->text().trimmed().toStdString();
              // Compared after trimming, so spaces added around an unchanged list do not write the
              // setting.
              if (text != Settings.DHT.Bootstrap.Get()) Settings.DHT.Bootstrap = text;
            }});
  grid->setRowStretch(15, 1);
}
