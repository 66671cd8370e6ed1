#pragma once
// "Seeding Torrent ...": checks the data of one torrent on the seeding worker, showing its
// progress and messages, and closes with 1 once the torrent is seeded, 2 when it is not. The
// first Cancel asks the worker to stop (it then ends quietly); a second one closes at once.
#include <memory>
#include <mutex>
#include <string>

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;
class CSeedingWorker;
class CWindowQueue;

class CSeedingDlg : public QDialog {
  Q_OBJECT
 public:
  enum : int { kSeeded = 1, kNotSeeded = 2 };

  explicit CSeedingDlg(const std::string& torrentPath, QWidget* parent = nullptr);
  ~CSeedingDlg() override;

  // The message field's text.
  QString MessageText() const;
  // Presses Cancel, as the user would.
  void PressCancel();

 public slots:
  void reject() override;  // Escape and the window's close button press Cancel

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Thread-safe target of the worker's notices; cleared before the dialog goes away.
  struct Relay {
    std::mutex lock;
    CSeedingDlg* dialog = nullptr;
  };

  void Begin();
  void OnNotice(int notice);

  std::string m_torrentPath;
  QProgressBar* m_progress;
  QLabel* m_message;
  QPushButton* m_cancel;
  CWindowQueue* m_notices;  // the worker's notices, handed to this dialog's thread
  std::unique_ptr<CSeedingWorker> m_worker;
  std::shared_ptr<Relay> m_relay;
  bool m_begun = false;
  int m_progressShown = 0;  // the bar's position (0 to 1,000)
};
