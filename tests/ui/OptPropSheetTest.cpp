// The options sheet over the settings: what each page shows, what it writes back and when, and the
// checks that keep the sheet open.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include "TestRoot.h"
#include "app/SettingsStore.h"
#include "app/VersionInfo.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "net/TransferLock.h"
#include "platform/FileUtil.h"
#include "platform/Locks.h"
#include "ui/OptBandwidthPage.h"
#include "ui/ModalHooks.h"
#include "ui/OptGeneralPage.h"
#include "ui/OptPropSheet.h"
#include "ui/OptTorrentPage.h"
#include "ui/SpinEdit.h"

namespace {

using Snapshot = std::map<std::string, std::string>;

// Turns every setting into text under its key. Comparing two such maps also catches a change to a
// setting that no page shows.
Snapshot TakeSnapshot() {
  Snapshot all;
  for (const CSettingItem& item : Settings.Items()) all[item.Key()] = item.ToText();
  return all;
}

// Collects the entries of a drop-down list in their order, so that a test can compare the whole
// list at once.
QStringList Items(const QComboBox* combo) {
  QStringList texts;
  for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
  return texts;
}

// Fixture with an open options sheet over default settings in a temporary folder. The chooser and
// the warning box are replaced by hooks that record their calls, so no dialog blocks the run. A
// page reads the settings when it is first shown, so a test that changes settings beforehand
// builds a new sheet.
class OptionsSheet : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings.UseProgramFolder(m_root.Path());
    Settings.ResetDefaults();
    // Stands in for the folder chooser: it notes where it was opened and returns m_chosen, where
    // an empty string means that the user cancelled.
    ModalHooks().chooseFolder = [this](QWidget*, const QString&, const std::string& start) {
      ++m_chooserRuns;
      m_chooserStarts.push_back(start);
      return m_chosen;
    };
    // Collects the warnings, so a test can check their wording as well as their number.
    ModalHooks().warn = [this](QWidget*, const QString& text) { m_messages << text; };
    m_sheet = std::make_unique<COptPropSheet>(QStringLiteral("Options"));
    m_sheet->show();
  }
  void TearDown() override {
    // The sheet goes first, while the hooks and settings it works with are still in place.
    m_sheet.reset();
    // The list is global, so a download added by one test would otherwise still be there in the
    // next.
    DownloadList.CloseAll();
    // The hooks hold a pointer to this fixture and must be replaced before it is destroyed.
    ModalHooks() = CModalHooks::Defaults();
    Settings.ResetDefaults();
  }

  // Making a tab current loads its page from the settings. OK passes over pages that were not
  // loaded, so a test that edits several pages calls this first. The last tab stays current.
  void ShowAllPages() {
    for (int i = 0; i < m_sheet->Tabs()->count(); ++i) m_sheet->Tabs()->setCurrentIndex(i);
  }
  void PressOk() { m_sheet->Buttons()->button(QDialogButtonBox::Ok)->click(); }
  void PressCancel() { m_sheet->Buttons()->button(QDialogButtonBox::Cancel)->click(); }
  // Both halves count: a refused OK leaves the sheet visible, and Cancel hides it with a different
  // result.
  bool Accepted() const { return !m_sheet->isVisible() && m_sheet->result() == QDialog::Accepted; }

  // Finds a control by its visible text, as a user would. The first match wins; without a match
  // the test is marked as failed and the result is null.
  template <typename T>
  T* Find(QWidget* page, const QString& text) {
    for (T* widget : page->findChildren<T*>())
      if (widget->text() == text) return widget;
    ADD_FAILURE() << "no control " << text.toStdString();
    return nullptr;
  }
  QCheckBox* Check(QWidget* page, const char* text) { return Find<QCheckBox>(page, QString::fromUtf8(text)); }
  // The folder row below a label: its text in the first column, its button in the third.
  QWidget* FolderRow(QWidget* page, const char* label, int column) {
    // The cast relies on the page using a grid layout, in which a folder's label and its row are
    // placed.
    auto* grid = static_cast<QGridLayout*>(page->layout());
    int row = 0, unused = 0;
    // The call also reports the column and the two spans. Only the row matters here, so the other
    // three share one variable.
    grid->getItemPosition(grid->indexOf(Find<QLabel>(page, QString::fromUtf8(label))), &row, &unused, &unused, &unused);
    return grid->itemAtPosition(row + 1, column)->widget();
  }
  QToolButton* FolderButton(QWidget* page, const char* label) {
    return qobject_cast<QToolButton*>(FolderRow(page, label, 2));
  }
  QLabel* FolderText(QWidget* page, const char* label) { return qobject_cast<QLabel*>(FolderRow(page, label, 0)); }
  // Creates the folder below the temporary root, with its parents where the name has several
  // parts, and returns the full path.
  std::string MakeFolder(const std::string& name) {
    std::string path = m_root.File(name);
    platform::CreateFolders(path);
    return path;
  }

  testing_support::TestRoot m_root;
  // Assigning a new sheet builds it before the old one is destroyed, so two sheets exist for a
  // moment.
  std::unique_ptr<COptPropSheet> m_sheet;
  // What the chooser returns next.
  std::string m_chosen;
  int m_chooserRuns = 0;
  std::vector<std::string> m_chooserStarts;  // where each chooser opened
  QStringList m_messages;
};

// Values that do not survive the rounding of what the pages show, and a non-default everything else.
void SetAwkwardSettings(bool bits) {
  // RIB set means rates in bytes, so the bits run clears it.
  Settings.General.RIB = !bits;
  Settings.General.RatesUnit = bits ? 2 : 0;
  Settings.General.KeepAlive = false;
  Settings.Debug = true;
  Settings.Connection.Speed = 28;  // shown as "3 KB/s", which reads back as 24
  Settings.Connection.DiscLIP = false;
  // Shown in whole seconds as 16. Writing that back would store 16000 and lose the half second.
  Settings.Connection.TimeoutConnect = 16500;
  Settings.Connection.TimeoutHandshake = 1999;
  Settings.Connection.Ping = 45001;
  Settings.Connection.Timeout = 180999;
  // Just over five minutes in milliseconds; the page shows 5, which would read back as 300000.
  Settings.Torrent.TrackerPeriod = 300001;
  Settings.Torrent.MaxSim = 7;
  Settings.Torrent.MaxPeers = 250;
  Settings.Torrent.InPort = 51413;
  Settings.Torrent.MinPeers = 6;
  Settings.Torrent.PeerExchangePeriod = 300;
  // One byte over 16 KB: the page shows 16, which would read back as 16384.
  Settings.Traffics.RequestSize = 16385;
  Settings.Torrent.Downloads = 1500;  // shown as "1 KB/s"
  // Zero stands for no limit and is shown as "MAX" with the unit.
  Settings.Torrent.Uploads = 0;
  Settings.Torrent.AutoDel = true;
  Settings.Torrent.Endgame = false;
}

// OK must write just the controls that were changed. A page that wrote back what it shows would
// turn a speed of 28 into "3 KB/s" and store 3 * 8 = 24.
TEST_F(OptionsSheet, OkWithoutChangesLeavesEverySettingAsItWas) {
  for (bool bits : {false, true}) {
    SCOPED_TRACE(bits ? "bits" : "bytes");
    SetAwkwardSettings(bits);
    // The fixture's own sheet opened before these settings were made, so a new one has to read
    // them.
    m_sheet = std::make_unique<COptPropSheet>(QStringLiteral("Options"));
    m_sheet->show();
    const Snapshot before = TakeSnapshot();
    ShowAllPages();
    PressOk();
    EXPECT_TRUE(Accepted());
    EXPECT_EQ(TakeSnapshot(), before);
    // The setting holds "$" while the edit shows the name with the version. Storing the shown text
    // would freeze the name at this version.
    EXPECT_EQ(Settings.General.User_Agent.Get(), "$") << "the built-in name keeps following the version";
    EXPECT_TRUE(m_messages.isEmpty());
  }
}

TEST_F(OptionsSheet, ShowsTheSettings) {
  SetAwkwardSettings(false);
  m_sheet = std::make_unique<COptPropSheet>(QStringLiteral("Options"));
  m_sheet->show();
  ShowAllPages();
  COptGeneralPage* general = m_sheet->GeneralPage();
  EXPECT_EQ(general->UserAgentEdit()->text().toStdString(), "Brindle " + ProgramVersionText());
  // Bytes with RatesUnit 0 select this entry.
  EXPECT_EQ(general->RateUnitList()->currentText(), "bytes/s");
  EXPECT_FALSE(Check(general, "Keep Alive")->isChecked());
  EXPECT_TRUE(Check(general, "Debug")->isChecked());
  EXPECT_FALSE(Check(general, "Log File")->isChecked());
  EXPECT_EQ(FolderText(general, "Download Folder")->text().toStdString(), m_root.Path() + "/Downloads");
  EXPECT_EQ(FolderText(general, "Temporary Folder")->text().toStdString(), m_root.Path() + "/Temp");

  COptBandwidthPage* connection = m_sheet->BandwidthPage();
  EXPECT_EQ(connection->SpeedList()->currentText(), "3 KB/s");
  EXPECT_FALSE(Check(connection, "Discard Local IP")->isChecked());
  EXPECT_TRUE(Check(connection, "Discard own IP")->isChecked());
  EXPECT_EQ(connection->ConnectTimeEdit()->text(), "16");  // truncated, not rounded
  EXPECT_EQ(connection->HandshakeTimeEdit()->text(), "1");
  EXPECT_EQ(connection->PingTimeEdit()->text(), "45");
  EXPECT_EQ(connection->LinkTimeEdit()->text(), "180");
  // 300001 ms divided by 60000 gives 5 whole minutes.
  EXPECT_EQ(connection->TrackerPeriodEdit()->text(), "5");

  COptTorrentPage* bittorrent = m_sheet->TorrentPage();
  EXPECT_EQ(bittorrent->MaxTorrentsEdit()->text(), "7");
  EXPECT_EQ(bittorrent->MaxPeersEdit()->text(), "250");
  EXPECT_EQ(bittorrent->PortEdit()->text(), "51413");
  EXPECT_EQ(bittorrent->MinPeersEdit()->text(), "6");
  EXPECT_EQ(bittorrent->PeerExchangeEdit()->text(), "300");
  // 16385 bytes are shown as 16 whole KB.
  EXPECT_EQ(bittorrent->PacketSizeEdit()->text(), "16");
  EXPECT_EQ(bittorrent->DownloadLimitList()->currentText(), "1 KB/s");
  EXPECT_EQ(bittorrent->UploadLimitList()->currentText(), "MAX B/s");
  EXPECT_TRUE(Check(bittorrent, "Auto Delete")->isChecked());
  EXPECT_FALSE(Check(bittorrent, "End Game")->isChecked());
  EXPECT_EQ(FolderText(bittorrent, "Torrent's folder")->text().toStdString(), m_root.Path() + "/Torrents");
}

// Every control changed, then OK: each setting takes the typed value in its own unit.
TEST_F(OptionsSheet, OkWritesWhatWasChanged) {
  // Loads the pages first, because a page that was not opened is skipped on OK.
  ShowAllPages();
  COptGeneralPage* general = m_sheet->GeneralPage();
  general->UserAgentEdit()->setText("Custom agent 2");
  // Sets two settings at once: RIB becomes false for bits and RatesUnit becomes 2 for the K units.
  general->RateUnitList()->setCurrentText("Kb/s");
  Check(general, "Keep Alive")->setChecked(false);
  Check(general, "Debug")->setChecked(true);
  Check(general, "Log File")->setChecked(true);

  COptBandwidthPage* connection = m_sheet->BandwidthPage();
  // The list can be edited, so a speed that is not among its entries may be typed, here in bits.
  connection->SpeedList()->setEditText("1544 Kb/s");
  Check(connection, "Discard Local IP")->setChecked(false);
  Check(connection, "Discard own IP")->setChecked(false);
  connection->ConnectTimeEdit()->SetText("30");
  connection->HandshakeTimeEdit()->SetText("480");
  connection->PingTimeEdit()->SetText("10");
  connection->LinkTimeEdit()->SetText("900");  // beyond the arrows' range, typed by hand
  connection->TrackerPeriodEdit()->SetText("120");

  COptTorrentPage* bittorrent = m_sheet->TorrentPage();
  bittorrent->MaxTorrentsEdit()->SetText("1");
  bittorrent->MaxPeersEdit()->SetText("250");
  bittorrent->PortEdit()->SetText("6999");
  bittorrent->MinPeersEdit()->SetText("0");
  bittorrent->PeerExchangeEdit()->SetText("1");
  bittorrent->PacketSizeEdit()->SetText("128");
  bittorrent->DownloadLimitList()->setEditText("2 KB/s");
  bittorrent->UploadLimitList()->setEditText("64 Kb/s");
  Check(bittorrent, "Auto Delete")->setChecked(true);
  Check(bittorrent, "End Game")->setChecked(false);

  PressOk();
  // If the sheet stays open, the failure shows the warnings that explain why.
  ASSERT_TRUE(Accepted()) << m_messages.join("; ").toStdString();
  EXPECT_EQ(Settings.General.User_Agent.Get(), "Custom agent 2");
  EXPECT_FALSE(Settings.General.RIB);
  EXPECT_EQ(Settings.General.RatesUnit, 2u);
  EXPECT_FALSE(Settings.General.KeepAlive);
  EXPECT_TRUE(Settings.Debug);
  EXPECT_TRUE(Settings.DebugLog);
  // The line speed is kept in kilobits per second, so the typed number is stored unchanged.
  EXPECT_EQ(Settings.Connection.Speed, 1544u);
  EXPECT_FALSE(Settings.Connection.DiscLIP);
  EXPECT_FALSE(Settings.Connection.DiscOIP);
  // Seconds become milliseconds: 30 * 1000.
  EXPECT_EQ(Settings.Connection.TimeoutConnect, 30000u);
  EXPECT_EQ(Settings.Connection.TimeoutHandshake, 480000u);
  EXPECT_EQ(Settings.Connection.Ping, 10000u);
  EXPECT_EQ(Settings.Connection.Timeout, 900000u);
  // Minutes become milliseconds: 120 * 60000.
  EXPECT_EQ(Settings.Torrent.TrackerPeriod, 7200000u);
  EXPECT_EQ(Settings.Torrent.MaxSim, 1);
  EXPECT_EQ(Settings.Torrent.MaxPeers, 250);
  EXPECT_EQ(Settings.Torrent.InPort, 6999u);
  EXPECT_EQ(Settings.Torrent.MinPeers, 0);
  EXPECT_EQ(Settings.Torrent.PeerExchangePeriod, 1u);
  // Kilobytes become bytes: 128 * 1024.
  EXPECT_EQ(Settings.Traffics.RequestSize, 131072u);
  EXPECT_EQ(Settings.Torrent.Downloads, 2048u);  // bytes per second
  EXPECT_EQ(Settings.Torrent.Uploads, 8192u);    // 64 Kbit/s in bytes per second
  EXPECT_TRUE(Settings.Torrent.AutoDel);
  EXPECT_FALSE(Settings.Torrent.Endgame);
}

// Changes something on each of three pages, including a folder, and expects Cancel to leave the
// whole set of settings as it was.
TEST_F(OptionsSheet, CancelWritesNothing) {
  const Snapshot before = TakeSnapshot();
  m_chosen = MakeFolder("elsewhere");
  ShowAllPages();
  m_sheet->GeneralPage()->UserAgentEdit()->setText("other");
  Check(m_sheet->GeneralPage(), "Debug")->setChecked(true);
  // The chosen folder is kept by the page until OK, so Cancel discards it as well.
  FolderButton(m_sheet->GeneralPage(), "Download Folder")->click();
  m_sheet->BandwidthPage()->ConnectTimeEdit()->SetText("99");
  m_sheet->TorrentPage()->DownloadLimitList()->setEditText("7 KB/s");
  Check(m_sheet->TorrentPage(), "End Game")->setChecked(false);
  PressCancel();
  EXPECT_FALSE(m_sheet->isVisible());
  EXPECT_EQ(m_sheet->result(), QDialog::Rejected);
  EXPECT_EQ(TakeSnapshot(), before);
}

// A page the user never opened has empty controls: OK neither checks nor writes them.
TEST_F(OptionsSheet, PagesNeverShownAreNotApplied) {
  // The page accepts 1 to 100. If OK checked the unopened page, this value would keep the sheet
  // open.
  Settings.Torrent.MaxSim = 0;  // out of the page's range, stored by hand
  // Writing back the shown "3 KB/s" would store 24, so this value reveals an unwanted write.
  Settings.Connection.Speed = 28;
  m_sheet = std::make_unique<COptPropSheet>(QStringLiteral("Options"));
  m_sheet->show();
  const Snapshot before = TakeSnapshot();
  // The General page is the first tab, so showing the sheet has already loaded it.
  EXPECT_TRUE(m_sheet->GeneralPage()->IsLoaded());
  EXPECT_FALSE(m_sheet->BandwidthPage()->IsLoaded());
  EXPECT_FALSE(m_sheet->TorrentPage()->IsLoaded());
  EXPECT_TRUE(m_sheet->TorrentPage()->MaxTorrentsEdit()->text().isEmpty());
  // One real change, so the test also proves that OK does write the page that was opened.
  Check(m_sheet->GeneralPage(), "Log File")->setChecked(true);
  PressOk();
  ASSERT_TRUE(Accepted()) << m_messages.join("; ").toStdString();
  Snapshot expected = before;
  // The complete difference that OK may make. This setting belongs to no section, so its key
  // starts with the dot.
  expected[".DebugLog"] = "1";
  EXPECT_EQ(TakeSnapshot(), expected);
}

// A text typed into a named control and what OK must make of it. The name is looked up in the
// table of controls.
struct RangeCase {
  const char* control;
  const char* text;
  bool fits;
  const char* message;  // when it does not fit
};

// Below, at and above each range; the message names the range.
TEST_F(OptionsSheet, ValuesOutOfRangeKeepTheSheetOpen) {
  // Describes where a control lives and how its value is stored: the tab index, the setting's key,
  // and how many stored units one shown unit makes. The edit is reached through a function because
  // every case builds a new sheet.
  struct Control {
    int page;
    std::function<CSpinEdit*(COptPropSheet&)> edit;
    const char* key;
    int64_t scale;
  };
  const std::map<std::string, Control> controls = {
      {"Connection Time",
       {1, [](COptPropSheet& s) { return s.BandwidthPage()->ConnectTimeEdit(); }, "Connection.TimeoutConnect", 1000}},
      {"Handshake Time",
       {1, [](COptPropSheet& s) { return s.BandwidthPage()->HandshakeTimeEdit(); }, "Connection.TimeoutHandshake", 1000}},
      {"Ping Time", {1, [](COptPropSheet& s) { return s.BandwidthPage()->PingTimeEdit(); }, "Connection.Ping", 1000}},
      {"Link Time", {1, [](COptPropSheet& s) { return s.BandwidthPage()->LinkTimeEdit(); }, "Connection.Timeout", 1000}},
      {"Tracker Period",
       {1, [](COptPropSheet& s) { return s.BandwidthPage()->TrackerPeriodEdit(); }, "Torrent.TrackerPeriod", 60000}},
      {"Max Torrents", {2, [](COptPropSheet& s) { return s.TorrentPage()->MaxTorrentsEdit(); }, "Torrent.MaxSim", 1}},
      {"Max Peers", {2, [](COptPropSheet& s) { return s.TorrentPage()->MaxPeersEdit(); }, "Torrent.MaxPeers", 1}},
      {"Port", {2, [](COptPropSheet& s) { return s.TorrentPage()->PortEdit(); }, "Torrent.InPort", 1}},
      {"Min Peers", {2, [](COptPropSheet& s) { return s.TorrentPage()->MinPeersEdit(); }, "Torrent.MinPeers", 1}},
      {"Peers Ex.Time",
       {2, [](COptPropSheet& s) { return s.TorrentPage()->PeerExchangeEdit(); }, "Torrent.PeerExchangePeriod", 1}},
      {"Packet Size",
       {2, [](COptPropSheet& s) { return s.TorrentPage()->PacketSizeEdit(); }, "Traffics.RequestSize", 1024}},
  };
  // The upper bound of Link Time is the largest number of seconds whose milliseconds fit in 32
  // bits: 4294967 * 1000 = 4294967000, while 4294968000 exceeds 4294967295. An empty text or a
  // lone sign is not a number and gets the message without a range.
  const RangeCase cases[] = {
      {"Connection Time", "0", false, "Please enter an integer between 1 and 480."},
      {"Connection Time", "1", true, ""},
      {"Connection Time", "480", true, ""},
      {"Connection Time", "481", false, "Please enter an integer between 1 and 480."},
      {"Handshake Time", "0", false, "Please enter an integer between 1 and 480."},
      {"Handshake Time", "481", false, "Please enter an integer between 1 and 480."},
      {"Ping Time", "9", false, "Please enter an integer between 10 and 600."},
      {"Ping Time", "10", true, ""},
      {"Ping Time", "600", true, ""},
      {"Ping Time", "601", false, "Please enter an integer between 10 and 600."},
      {"Link Time", "0", false, "Please enter an integer between 1 and 4294967."},
      {"Link Time", "4294967", true, ""},
      {"Link Time", "4294968", false, "Please enter an integer between 1 and 4294967."},
      {"Tracker Period", "4", false, "Please enter an integer between 5 and 120."},
      {"Tracker Period", "5", true, ""},
      {"Tracker Period", "120", true, ""},
      {"Tracker Period", "121", false, "Please enter an integer between 5 and 120."},
      {"Max Torrents", "0", false, "Please enter an integer between 1 and 100."},
      {"Max Torrents", "1", true, ""},
      {"Max Torrents", "100", true, ""},
      {"Max Torrents", "101", false, "Please enter an integer between 1 and 100."},
      {"Max Peers", "-1", false, "Please enter an integer between 0 and 2147483647."},
      {"Max Peers", "0", true, ""},
      {"Max Peers", "2147483647", true, ""},
      {"Max Peers", "2147483648", false, "Please enter an integer between 0 and 2147483647."},
      {"Port", "0", false, "Please enter an integer between 1 and 65535."},
      {"Port", "1", true, ""},
      {"Port", "65535", true, ""},
      {"Port", "65536", false, "Please enter an integer between 1 and 65535."},
      {"Min Peers", "-1", false, "Please enter an integer between 0 and 6."},
      {"Min Peers", "0", true, ""},
      {"Min Peers", "6", true, ""},
      {"Min Peers", "7", false, "Please enter an integer between 0 and 6."},
      {"Peers Ex.Time", "0", false, "Please enter an integer between 1 and 300."},
      {"Peers Ex.Time", "300", true, ""},
      {"Peers Ex.Time", "301", false, "Please enter an integer between 1 and 300."},
      {"Packet Size", "7", false, "Please enter an integer between 8 and 128."},
      {"Packet Size", "8", true, ""},
      {"Packet Size", "128", true, ""},
      {"Packet Size", "129", false, "Please enter an integer between 8 and 128."},
      {"Packet Size", "", false, "Please enter an integer."},
      {"Max Peers", "-", false, "Please enter an integer."},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(std::string(c.control) + " = \"" + c.text + "\"");
    // Starts from the defaults again, because a case that fits has stored its value.
    Settings.ResetDefaults();
    m_messages.clear();
    m_sheet = std::make_unique<COptPropSheet>(QStringLiteral("Options"));
    m_sheet->show();
    ShowAllPages();
    m_sheet->Tabs()->setCurrentIndex(0);  // the sheet must bring the page forward itself
    const Control& control = controls.at(c.control);
    CSpinEdit* edit = control.edit(*m_sheet);
    // Sets the text as a whole instead of typing it, so that texts such as "-1" reach the check on
    // OK.
    edit->SetText(QString::fromUtf8(c.text));
    const Snapshot before = TakeSnapshot();
    PressOk();
    if (c.fits) {
      EXPECT_TRUE(Accepted());
      EXPECT_TRUE(m_messages.isEmpty());
      std::string stored;
      ASSERT_TRUE(Settings.GetAsText(control.key, stored));
      // The stored value is the typed one times the scale: "600" for Ping Time is kept as 600000,
      // and "128" for Packet Size as 131072.
      EXPECT_EQ(stored, std::to_string(std::stoll(c.text) * control.scale));
    } else {
      EXPECT_TRUE(m_sheet->isVisible());
      EXPECT_EQ(m_messages, QStringList{QString::fromUtf8(c.message)});
      // The sheet must turn to the page with the bad value, since the General page was in front.
      EXPECT_EQ(m_sheet->Tabs()->currentIndex(), control.page);
      // The focus lands in the control to correct.
      EXPECT_EQ(m_sheet->focusWidget(), edit);
      EXPECT_EQ(TakeSnapshot(), before) << "nothing is written while a value does not fit";
    }
  }
}

// The DHT switch and its bootstrap entries: an entry that is not host:port keeps the sheet open
// on it; a good list is kept as typed, without the blanks around it.
TEST_F(OptionsSheet, DhtSwitchAndBootstrapEntries) {
  ShowAllPages();
  COptTorrentPage* bittorrent = m_sheet->TorrentPage();
  EXPECT_EQ(bittorrent->DhtBootstrapEdit()->text().toStdString(), Settings.DHT.Bootstrap.Get());
  EXPECT_TRUE(Check(bittorrent, "DHT")->isChecked());
  Check(bittorrent, "DHT")->setChecked(false);
  // The first entry is good and the second has a blank inside the host name, so the message has to
  // pick out the second one.
  bittorrent->DhtBootstrapEdit()->setText("127.0.0.2:7000, bad host:1");
  PressOk();
  EXPECT_TRUE(m_sheet->isVisible());
  EXPECT_EQ(m_messages, QStringList{QStringLiteral("\"bad host:1\" is not a host:port entry.")});
  // The sheet stays open with the cursor where the correction belongs.
  EXPECT_EQ(m_sheet->focusWidget(), bittorrent->DhtBootstrapEdit());
  // The switch itself was changed correctly but still must not be stored while its neighbour is
  // refused.
  EXPECT_TRUE(Settings.DHT.Enable) << "nothing is written while a value does not fit";

  // Corrects the text in the same sheet, which still holds the cleared DHT tick from before.
  bittorrent->DhtBootstrapEdit()->setText(" 127.0.0.2:7000,127.0.0.3:7001 ");
  PressOk();
  ASSERT_TRUE(Accepted()) << m_messages.join("; ").toStdString();
  EXPECT_FALSE(Settings.DHT.Enable);
  // The blanks at both ends are gone, and the list is otherwise stored as typed.
  EXPECT_EQ(Settings.DHT.Bootstrap.Get(), "127.0.0.2:7000,127.0.0.3:7001");
}

// A bad value on one page keeps every page from writing, even the ones that fit.
TEST_F(OptionsSheet, NoPageWritesWhileAnotherHoldsABadValue) {
  ShowAllPages();
  Check(m_sheet->GeneralPage(), "Debug")->setChecked(true);
  // The range ends at 6, so the Torrent page refuses while the General page has a valid change
  // waiting.
  m_sheet->TorrentPage()->MinPeersEdit()->SetText("9");
  PressOk();
  EXPECT_TRUE(m_sheet->isVisible());
  // The pages are checked before the first one writes; otherwise the General page would already
  // have stored its tick.
  EXPECT_FALSE(Settings.Debug);
  m_sheet->TorrentPage()->MinPeersEdit()->SetText("3");
  // The second OK works on the same sheet, so the tick set at the start is now written together
  // with the corrected number.
  PressOk();
  ASSERT_TRUE(Accepted());
  EXPECT_TRUE(Settings.Debug);
  EXPECT_EQ(Settings.Torrent.MinPeers, 3);
}

// A way of showing rates and a line speed in kilobits per second, with the limits the lists must
// then offer.
struct RateCase {
  bool bytes;
  uint32_t ratesUnit;
  uint32_t speed;
  QStringList offered;
};

// The lists offer a quarter, a half, three quarters and the whole of the line speed. At 56 in
// bytes these are 1.75, 3.5, 5.25 and 7 KB/s, shown cut to 1, 3, 5 and 7. At 100000 the whole is
// 12500 KB/s, which is 12.21 MB/s with two decimals. With RatesUnit 1, a speed of 64 gives 64 *
// 1024 / 8 = 8192 B/s.
TEST_F(OptionsSheet, LimitListsOfferSharesOfTheLineSpeed) {
  const RateCase cases[] = {
      {true, 0, 56, {"1 KB/s", "3 KB/s", "5 KB/s", "7 KB/s", "MAX"}},
      {false, 0, 56, {"14 Kb/s", "28 Kb/s", "42 Kb/s", "56 Kb/s", "MAX"}},
      {true, 0, 100000, {"3.05 MB/s", "6.10 MB/s", "9.16 MB/s", "12.21 MB/s", "MAX"}},
      {false, 2, 1544, {"386.00 Kb/s", "772.00 Kb/s", "1158.00 Kb/s", "1544.00 Kb/s", "MAX"}},
      {true, 1, 64, {"2048 B/s", "4096 B/s", "6144 B/s", "8192 B/s", "MAX"}},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.offered.join(", ").toStdString());
    Settings.General.RIB = c.bytes;
    Settings.General.RatesUnit = c.ratesUnit;
    Settings.Connection.Speed = c.speed;
    m_sheet = std::make_unique<COptPropSheet>(QStringLiteral("Options"));
    m_sheet->show();
    // The lists are filled when the page is first shown, so this comes after the settings are
    // made.
    m_sheet->Tabs()->setCurrentWidget(m_sheet->TorrentPage());
    EXPECT_EQ(Items(m_sheet->TorrentPage()->DownloadLimitList()), c.offered);
    EXPECT_EQ(Items(m_sheet->TorrentPage()->UploadLimitList()), c.offered);
  }
}

// What a chosen or typed limit stores, in bytes per second; 0 is no limit.
TEST_F(OptionsSheet, LimitTextsStoreBytesPerSecond) {
  // The flag chooses bytes or bits for the display, while the expected value is in bytes per
  // second either way: "28 Kb/s" is 28 * 1024 / 8 = 3584 and "1.5 MB/s" is 1.5 * 1024 * 1024 =
  // 1572864. A text without a number counts as no limit.
  struct Case {
    bool bytes;
    const char* text;
    uint32_t stored;
  } cases[] = {
      {true, "MAX", 0},
      {true, "MAX B/s", 0},
      {true, "fast", 0},
      {true, "", 0},
      {true, "3 KB/s", 3072},
      {false, "28 Kb/s", 3584},  // a bit rate chosen in bits mode is stored as bytes
      {true, "1.5 MB/s", 1572864},
      {true, "800 B/s", 800},
      {true, "99999 TB/s", 4294967295u},  // as much as the setting holds, never wrapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Settings.General.RIB = c.bytes;
    // A start value that none of the cases expects, so that a stored 0 shows a real write and not
    // a setting left alone.
    Settings.Torrent.Downloads = 1;
    Settings.Torrent.Uploads = 1;
    m_sheet = std::make_unique<COptPropSheet>(QStringLiteral("Options"));
    m_sheet->show();
    m_sheet->Tabs()->setCurrentWidget(m_sheet->TorrentPage());
    m_sheet->TorrentPage()->DownloadLimitList()->setEditText(QString::fromUtf8(c.text));
    // Both lists get the same text, as they must read it by the same rules.
    m_sheet->TorrentPage()->UploadLimitList()->setEditText(QString::fromUtf8(c.text));
    PressOk();
    ASSERT_TRUE(Accepted());
    EXPECT_EQ(Settings.Torrent.Downloads, c.stored);
    EXPECT_EQ(Settings.Torrent.Uploads, c.stored);
  }
}

// Zero appears as "MAX" with the unit letter for bits or bytes. The other list carries a real
// limit for comparison: 2048 bytes per second are 2 KB/s, or 2048 * 8 / 1024 = 16 Kb/s.
TEST_F(OptionsSheet, NoLimitShowsMaxWithTheRateUnit) {
  for (bool bytes : {true, false}) {
    Settings.General.RIB = bytes;
    Settings.Torrent.Downloads = 0;
    Settings.Torrent.Uploads = 2048;
    m_sheet = std::make_unique<COptPropSheet>(QStringLiteral("Options"));
    m_sheet->show();
    m_sheet->Tabs()->setCurrentWidget(m_sheet->TorrentPage());
    EXPECT_EQ(m_sheet->TorrentPage()->DownloadLimitList()->currentText(), bytes ? "MAX B/s" : "MAX b/s");
    EXPECT_EQ(m_sheet->TorrentPage()->UploadLimitList()->currentText(), bytes ? "2 KB/s" : "16 Kb/s");
  }
}

TEST_F(OptionsSheet, LineSpeedListAndWhatItStores) {
  m_sheet->Tabs()->setCurrentWidget(m_sheet->BandwidthPage());
  QComboBox* speed = m_sheet->BandwidthPage()->SpeedList();
  EXPECT_EQ(speed->currentText(), "7 KB/s");
  // The entries are shown in bytes here because that is the default way of showing rates.
  EXPECT_EQ(Items(speed), (QStringList{"3 KB/s", "4 KB/s", "7 KB/s", "8 KB/s", "16 KB/s", "43 KB/s", "72 KB/s",
                                       "96 KB/s", "193 KB/s", "384 KB/s", "5.49 MB/s", "12.21 MB/s", "18.92 MB/s"}));
  // The text is turned into kilobits per second: "3 KB/s" gives 3 * 8 = 24 and "1 MB/s" gives 1024
  // * 8 = 8192. A text without a number and a negative rate both store 0.
  struct Case {
    const char* text;
    uint32_t kbit;
  } cases[] = {{"3 KB/s", 24}, {"1544 Kb/s", 1544}, {"1 MB/s", 8192}, {"unknown", 0}, {"-5 KB/s", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case starts from the same speed, which none of them expects, so the result must come
    // from the typed text.
    Settings.Connection.Speed = 56;
    m_sheet = std::make_unique<COptPropSheet>(QStringLiteral("Options"));
    m_sheet->show();
    m_sheet->Tabs()->setCurrentWidget(m_sheet->BandwidthPage());
    m_sheet->BandwidthPage()->SpeedList()->setEditText(QString::fromUtf8(c.text));
    PressOk();
    ASSERT_TRUE(Accepted());
    EXPECT_EQ(Settings.Connection.Speed, c.kbit);
  }
}

// The list pairs bits and bytes for each unit, so an odd index means bytes and half the index is
// the unit. "KB/s" at index 5 gives RIB true and RatesUnit 2.
TEST_F(OptionsSheet, RateUnitListMapsToBitsOrBytesAndUnit) {
  const char* names[] = {"bits/s", "bytes/s", "b/s", "B/s", "Kb/s", "KB/s", "Mb/s", "MB/s"};
  for (int index = 0; index < 8; ++index) {
    SCOPED_TRACE(names[index]);
    // Goes back to the defaults, since the previous round stored another unit.
    Settings.ResetDefaults();
    m_sheet = std::make_unique<COptPropSheet>(QStringLiteral("Options"));
    m_sheet->show();
    QComboBox* list = m_sheet->GeneralPage()->RateUnitList();
    EXPECT_EQ(list->currentText(), "bytes/s");
    list->setCurrentIndex(index);
    PressOk();
    ASSERT_TRUE(Accepted());
    EXPECT_EQ(Settings.General.RIB.load(), index % 2 == 1);
    EXPECT_EQ(Settings.General.RatesUnit, static_cast<uint32_t>(index / 2));
    // And back: the same settings select the same line.
    m_sheet = std::make_unique<COptPropSheet>(QStringLiteral("Options"));
    m_sheet->show();
    // A new sheet reads the two stored settings and must arrive at the entry that was chosen.
    EXPECT_EQ(m_sheet->GeneralPage()->RateUnitList()->currentText(), names[index]);
  }
}

// The edit shows the full name in place of the stored "$". Once the text is changed it is stored
// literally, even when it begins like the built-in name.
TEST_F(OptionsSheet, UserAgentIsShownExpandedAndStoredAsTyped) {
  QLineEdit* agent = m_sheet->GeneralPage()->UserAgentEdit();
  EXPECT_EQ(agent->text().toStdString(), "Brindle " + ProgramVersionText());
  agent->setText("Brindle 9.9 test");
  PressOk();
  ASSERT_TRUE(Accepted());
  EXPECT_EQ(Settings.General.User_Agent.Get(), "Brindle 9.9 test");
}

// The arrows and the typed text have different limits: stepping ends at 200, while a larger number
// may be typed and is accepted on OK.
TEST_F(OptionsSheet, ArrowsStayInTheSpinRangeWhileTypingMayLeaveIt) {
  m_sheet->Tabs()->setCurrentWidget(m_sheet->TorrentPage());
  CSpinEdit* peers = m_sheet->TorrentPage()->MaxPeersEdit();  // arrows 0 … 200
  peers->SetText("199");
  // 199 + 5 would be 204, so the step ends at the upper limit.
  peers->stepBy(5);
  EXPECT_EQ(peers->text(), "200");
  peers->SetText("250");
  // One step down from 250 would be 249, still above the arrows' range, so the value drops to 200.
  peers->stepBy(-1);
  EXPECT_EQ(peers->text(), "200");
  peers->SetText("0");
  // At the lower limit the key changes nothing.
  QTest::keyClick(peers, Qt::Key_Down);
  EXPECT_EQ(peers->text(), "0");
  QTest::keyClick(peers, Qt::Key_Up);
  EXPECT_EQ(peers->text(), "1");
  // Typing takes digits and a sign only.
  peers->SetText("");
  // The letter is refused, and so is the plus sign in the middle of the number, which leaves the
  // three digits.
  QTest::keyClicks(peers, "2x5+0");
  EXPECT_EQ(peers->text(), "250");
  PressOk();
  ASSERT_TRUE(Accepted());
  // The typed 250 is stored although the arrows could not reach it.
  EXPECT_EQ(Settings.Torrent.MaxPeers, 250);
}

TEST_F(OptionsSheet, FolderButtonsStoreTheChosenFolder) {
  const std::string downloads = MakeFolder("mine/downloads");
  const std::string temp = MakeFolder("mine/temp");
  const std::string torrents = MakeFolder("mine/torrents");
  // Kept to check where the chooser opens the first time.
  const std::string before = Settings.General.DownloadPath.Get();
  m_chosen = downloads + "/";  // a final "/" is not part of the setting
  FolderButton(m_sheet->GeneralPage(), "Download Folder")->click();
  // The second click picks the same folder again; it is there to see where the chooser starts
  // after a choice.
  FolderButton(m_sheet->GeneralPage(), "Download Folder")->click();
  // The chooser opens at the folder shown: the setting, then the one just chosen.
  EXPECT_EQ(m_chooserStarts, (std::vector<std::string>{before, downloads}));
  m_chosen = temp;
  FolderButton(m_sheet->GeneralPage(), "Temporary Folder")->click();
  EXPECT_EQ(FolderText(m_sheet->GeneralPage(), "Download Folder")->text().toStdString(), downloads);
  EXPECT_EQ(FolderText(m_sheet->GeneralPage(), "Temporary Folder")->text().toStdString(), temp);
  m_sheet->Tabs()->setCurrentWidget(m_sheet->TorrentPage());
  m_chosen = torrents;
  FolderButton(m_sheet->TorrentPage(), "Torrent's folder")->click();
  // Two runs for the download folder and one each for the other two.
  EXPECT_EQ(m_chooserRuns, 4);
  // The page shows the new folder already, but the setting still has its old value.
  EXPECT_NE(Settings.General.DownloadPath.Get(), downloads) << "nothing is written before OK";
  PressOk();
  ASSERT_TRUE(Accepted());
  EXPECT_EQ(Settings.General.DownloadPath.Get(), downloads);
  EXPECT_EQ(Settings.General.TempPath.Get(), temp);
  EXPECT_EQ(Settings.Torrent.TorrentPath.Get(), torrents);
}

// A cancelled chooser is silent, while a missing, a relative and a read-only folder each bring one
// warning. In each of these cases the shown folder and the stored one stay as they were.
TEST_F(OptionsSheet, FolderChoicesThatAreRefusedChangeNothing) {
  const std::string readOnly = MakeFolder("read-only");
  ::chmod(readOnly.c_str(), 0555);
  // Root may write in spite of the permission bits, so the read-only case cannot be refused then
  // and is left out of the loop.
  const bool canWriteAnyway = ::access(readOnly.c_str(), W_OK) == 0;  // running as root
  struct Case {
    std::string chosen;
    bool message;
  } cases[] = {
      {"", false},  // the chooser was cancelled
      {m_root.File("missing"), true},
      {"relative/folder", true},
      {readOnly, !canWriteAnyway},
  };
  for (const Case& c : cases) {
    if (c.chosen == readOnly && canWriteAnyway) continue;
    SCOPED_TRACE(c.chosen);
    // Cleared for each choice, so the count below belongs to this choice alone.
    m_messages.clear();
    m_chosen = c.chosen;
    FolderButton(m_sheet->GeneralPage(), "Download Folder")->click();
    EXPECT_EQ(FolderText(m_sheet->GeneralPage(), "Download Folder")->text().toStdString(), m_root.Path() + "/Downloads");
    EXPECT_EQ(m_messages.size(), c.message ? 1 : 0);
  }
  // OK after the refused choices must not store one of them either.
  PressOk();
  ASSERT_TRUE(Accepted());
  EXPECT_EQ(Settings.General.DownloadPath.Get(), m_root.Path() + "/Downloads");
  ::chmod(readOnly.c_str(), 0755);
}

// The state files of unfinished downloads are looked for in the temporary folder at start-up: it
// cannot move away from them.
TEST_F(OptionsSheet, TemporaryFolderStaysWhileUnfinishedDownloadsUseIt) {
  CDownloadRequest request;
  request.kind = CDownloadRequest::kFromTorrent;
  // The request describes a torrent by its hash and a name, which is enough here for the list to
  // take the download.
  request.hasInfoHash = true;
  request.infoHash[0] = 7;
  request.displayName = "unfinished";
  CDownload* download = DownloadList.AddDownload(request);
  ASSERT_NE(download, nullptr);
  {
    // The lock guards the fields of the download. The block ends before the button is clicked, so
    // the page's check does not run while the test holds it.
    platform::TimedHold hold(TransferLock());
    // Places the data inside the temporary folder, which is what ties the folder to this download.
    download->m_dataPath = Settings.General.TempPath.Get() + "/unfinished";
  }
  m_chosen = MakeFolder("new-temp");
  FolderButton(m_sheet->GeneralPage(), "Temporary Folder")->click();
  EXPECT_EQ(m_messages.size(), 1);
  // The refused choice is not even shown; the page keeps the folder in use.
  EXPECT_EQ(FolderText(m_sheet->GeneralPage(), "Temporary Folder")->text().toStdString(), m_root.Path() + "/Temp");

  {
    platform::TimedHold hold(TransferLock());
    // The path still points into the temporary folder, so it is this flag that releases it.
    download->m_completed = true;  // its data has left the temporary folder
  }
  FolderButton(m_sheet->GeneralPage(), "Temporary Folder")->click();
  // The count still includes the earlier warning, so 1 means that the second click brought no new
  // one.
  EXPECT_EQ(m_messages.size(), 1);
  PressOk();
  ASSERT_TRUE(Accepted());
  EXPECT_EQ(Settings.General.TempPath.Get(), m_chosen);
}

// Needs no fixture, as it reads titles without showing the sheet. The order matters to the range
// test above, which names its pages by tab index 1 and 2.
TEST(OptionsSheetLook, PagesInOrderWithTheirTitles) {
  COptPropSheet sheet(QStringLiteral("Options"));
  EXPECT_EQ(sheet.windowTitle(), "Options");
  // Stops if the number of pages differs, since the checks below go by index.
  ASSERT_EQ(sheet.Tabs()->count(), 4);
  EXPECT_EQ(sheet.Tabs()->tabText(0), "General");
  EXPECT_EQ(sheet.Tabs()->tabText(1), "Connection");
  EXPECT_EQ(sheet.Tabs()->tabText(2), "BitTorrent");
  EXPECT_EQ(sheet.Tabs()->tabText(3), "Remote");
  EXPECT_EQ(sheet.Tabs()->currentIndex(), 0);
}

} // namespace
