/*
 * Runs a CSeedingWorker behind a progress dialog and turns its notices into bar positions,
 * messages and a result code. Showing the dialog schedules Begin, which creates the worker, sets
 * its observer and starts it. The observer runs on the worker's thread and only posts to
 * m_notices; OnNotice does the work on the window thread. Dialog and observer share the Relay,
 * whose lock guards the pointer back to the dialog.
 */
#include "ui/SeedingDlg.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "downloads/SeedingWorker.h"
#include "ui/ModalHooks.h"
#include "ui/WindowQueue.h"

CSeedingDlg::CSeedingDlg(const std::string& torrentPath, QWidget* parent)
    : QDialog(parent),
      m_torrentPath(torrentPath),
      m_notices(new CWindowQueue(this)),
      m_relay(std::make_shared<Relay>()) {
  setWindowTitle(QStringLiteral("Seeding Torrent ..."));
  m_message = new QLabel(QStringLiteral("Message"), this);
  m_message->setWordWrap(true);
  m_message->setMinimumWidth(360);
  m_progress = new QProgressBar(this);
  m_progress->setRange(0, static_cast<int>(CSeedingWorker::kProgressScale));
  m_progress->setValue(0);
  m_progress->setTextVisible(false);
  m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
  connect(m_cancel, &QPushButton::clicked, this, &CSeedingDlg::PressCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_progress);
  layout->addWidget(m_message, 1);
  layout->addWidget(m_cancel, 0, Qt::AlignRight);
  // No lock is needed yet: the worker that shares the relay is only created in Begin.
  m_relay->dialog = this;
}

CSeedingDlg::~CSeedingDlg() {
  {
    // The lock is released before the worker is waited for. A worker inside its observer needs
    // this lock to go on, so holding it during the reset would leave both waiting.
    std::lock_guard<std::mutex> hold(m_relay->lock);
    m_relay->dialog = nullptr;
  }
  m_worker.reset();  // cancels the worker and waits for it
}

QString CSeedingDlg::MessageText() const { return m_message->text(); }

void CSeedingDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Started from the dialog's own loop, so that a refusal can close it.
  if (!m_begun) {
    // A dialog can be shown more than once; the flag keeps a later show from starting a second
    // worker.
    m_begun = true;
    QTimer::singleShot(0, this, &CSeedingDlg::Begin);
  }
}

void CSeedingDlg::Begin() {
  m_message->setText(QString::fromStdString(m_torrentPath));
  m_worker = std::make_unique<CSeedingWorker>(m_torrentPath);
  // The worker calls this on its own thread: hand the notice to the window thread.
  std::shared_ptr<Relay> relay = m_relay;
  // Set before Start, so that no early notice is lost. It captures the relay and not the dialog,
  // which may go away first.
  m_worker->SetObserver([relay](CSeedingWorker::Notice notice) {
    std::lock_guard<std::mutex> hold(relay->lock);
    if (CSeedingDlg* dialog = relay->dialog)
      dialog->m_notices->Post([dialog, notice] { dialog->OnNotice(static_cast<int>(notice)); });
  });
  if (!m_worker->Start()) {
    // Unloadable or already listed: nothing was read.
    m_message->setText(QString::fromStdString(m_worker->GetMessage()));
    ModalHooks().warn(this, m_message->text());
    done(kNotSeeded);
  }
}

void CSeedingDlg::OnNotice(int notice) {
  // Notices still queued when the dialog has closed are dropped, so they cannot change its result.
  if (!m_worker || !isVisible()) return;
  switch (static_cast<CSeedingWorker::Notice>(notice)) {
    case CSeedingWorker::Notice::Succeeded:
      done(kSeeded);
      break;
    case CSeedingWorker::Notice::Failed:
      m_message->setText(QString::fromStdString(m_worker->GetMessage()));
      if (!m_worker->CancelRequested()) ModalHooks().warn(this, m_message->text());
      done(kNotSeeded);
      break;
    case CSeedingWorker::Notice::Progress: {
      // The notice carries no number; the position is read now, so several queued notices may find
      // the same one and leave the bar alone.
      const int progress = static_cast<int>(m_worker->GetProgress());
      if (progress != m_progressShown) {
        m_progress->setValue(progress);
        m_progressShown = progress;
      }
      break;
    }
  }
}

void CSeedingDlg::PressCancel() {
  if (m_worker && !m_worker->CancelRequested()) {
    // The worker ends at its next check and closes the dialog without a message box.
    m_worker->Cancel();
    return;
  }
  done(kNotSeeded);
}

// QDialog's own reject would end with result 0, which is neither kSeeded nor kNotSeeded.
void CSeedingDlg::reject() { PressCancel(); }
