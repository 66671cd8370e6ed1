#pragma once
// A fresh device root and download list for window tests, networking on loopback only, modal
// hooks that record what they were asked and answer from a script instead of waiting for a user,
// and peer sources on this machine.
#include <deque>
#include <string>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QUrl>

#include "app/SettingsStore.h"
#include "downloads/DownloadTestSupport.h"
#include "downloads/PeerSource.h"
#include "net/Network.h"
#include "ui/ModalHooks.h"

namespace uitest {

// A source at 127.0.0.last that a download could dial; the caller hands it to a download.
inline CPeerSource* NewSource(uint8_t last, uint16_t port = 6881) {
  auto* s = new CPeerSource;
  s->m_address[0] = 127;
  s->m_address[3] = last;
  s->m_port = port;
  s->m_url = "btc://127.0.0." + std::to_string(last) + ":" + std::to_string(port) + "//X/";
  return s;
}

class WindowTest : public dltest::DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // Any listener or dialled connection stays on this machine.
    Settings.COption.O1 = "127.0.0.1";
    Settings.COption.O2 = "127.0.0.1:0";
    Settings.COption.O3 = true;
    QGuiApplication::clipboard()->clear();
    CModalHooks& hooks = ModalHooks();
    hooks.askYesNo = [this](QWidget*, const QString& text) {
      m_asked.push_back(text.toStdString());
      if (m_answers.empty()) return false;
      bool yes = m_answers.front();
      m_answers.pop_front();
      return yes;
    };
    hooks.askOkCancel = [this](QWidget*, const QString& text) {
      m_asked.push_back(text.toStdString());
      return false;
    };
    hooks.warn = [this](QWidget*, const QString& text) { m_warnings.push_back(text.toStdString()); };
    hooks.inform = [this](QWidget*, const QString& text) { m_informed.push_back(text.toStdString()); };
    hooks.chooseFiles = [this](QWidget*, const QString& title, const QString&) {
      m_chooserTitles.push_back(title.toStdString());
      return m_chosen;
    };
    hooks.chooseFolder = [](QWidget*, const QString&, const std::string&) { return std::string(); };
    hooks.chooseTorrentFiles = [this](QWidget*, const CTorrentMeta&, std::vector<bool>& wanted) {
      ++m_fileChoices;
      wanted = m_wantedFiles;
      return m_acceptFileChoice;
    };
    hooks.runOptions = [this](QWidget*) { ++m_optionsRuns; };
    hooks.runSeeding = [this](QWidget*, const std::string& path) {
      m_seeded.push_back(path);
      return 2;
    };
    hooks.popupMenu = [](QMenu&, const QPoint&) {};
    hooks.openUrl = [this](const QUrl& url) {
      m_opened.push_back(url);
      return true;
    };
    hooks.notify = [this](const QString& title, const QString& text) {
      m_notified.push_back(title.toStdString() + ": " + text.toStdString());
    };
  }

  void TearDown() override {
    ModalHooks() = CModalHooks::Defaults();
    QGuiApplication::clipboard()->clear();
    Network.Disconnect();
    DownloadTest::TearDown();
  }

  // Puts local files on the clipboard the way a file manager's Copy does.
  static void CopyFiles(const std::vector<std::string>& paths, const std::vector<QUrl>& others = {}) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const std::string& p : paths) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(p)));
    for (const QUrl& u : others) urls.push_back(u);
    data->setUrls(urls);
    QGuiApplication::clipboard()->setMimeData(data);
  }

  std::deque<bool> m_answers;             // for askYesNo, in order; No once they run out
  std::vector<std::string> m_asked;       // every question's text
  std::vector<std::string> m_warnings;
  std::vector<std::string> m_informed;
  std::vector<std::string> m_chosen;      // what the file chooser returns
  std::vector<std::string> m_chooserTitles;
  std::vector<std::string> m_seeded;
  std::vector<QUrl> m_opened;
  std::vector<std::string> m_notified;  // "title: text"
  int m_optionsRuns = 0;
  int m_fileChoices = 0;
  std::vector<bool> m_wantedFiles;  // what the file choice answers (empty: every file)
  bool m_acceptFileChoice = true;
};

} // namespace uitest
