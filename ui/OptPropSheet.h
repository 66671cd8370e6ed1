#pragma once
// The modal "Options" sheet: General, Connection and BitTorrent pages over the settings.
// Each page loads its controls when it is first shown; accepting the sheet checks every shown page
// and only when all values fit writes them back, page by page. Cancelling writes nothing.
#include <QDialog>
#include <QString>

class QDialogButtonBox;
class QTabWidget;
class COptPage;
class COptGeneralPage;
class COptBandwidthPage;
class COptTorrentPage;
class COptRemotePage;

class COptPropSheet : public QDialog {
  Q_OBJECT
 public:
  explicit COptPropSheet(const QString& caption, QWidget* parent = nullptr);

  QTabWidget* Tabs() const { return m_tabs; }
  QDialogButtonBox* Buttons() const { return m_buttons; }
  COptGeneralPage* GeneralPage() const { return m_general; }
  COptBandwidthPage* BandwidthPage() const { return m_bandwidth; }
  COptTorrentPage* TorrentPage() const { return m_torrent; }
  COptRemotePage* RemotePage() const { return m_remote; }

  // A value that does not fit brings its page forward, tells the user, takes the focus and keeps
  // the sheet open.
  void accept() override;

 private:
  QTabWidget* m_tabs = nullptr;
  QDialogButtonBox* m_buttons = nullptr;
  COptGeneralPage* m_general = nullptr;
  COptBandwidthPage* m_bandwidth = nullptr;
  COptTorrentPage* m_torrent = nullptr;
  COptRemotePage* m_remote = nullptr;
};
