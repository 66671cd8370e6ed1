/*
 * Lays out the connection settings and binds each control to its setting through the helpers of
 * COptPage. The constructor only registers fields: values are read when the page is first shown
 * and written back by Apply(). Times are typed in seconds or minutes but stored in milliseconds,
 * with the scale given per field.
 */
#include "ui/OptBandwidthPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>

#include "ui/SpinEdit.h"

const uint32_t COptBandwidthPage::kLineSpeeds[13] = {28, 33, 56, 64, 128, 350, 576, 768, 1544, 3072, 45000, 100000, 155000};

namespace {

// Seconds (or minutes) typed, milliseconds stored: the largest value whose product fits the setting.
constexpr int64_t kMaxSeconds = 4294967;

} // namespace

COptBandwidthPage::COptBandwidthPage(QWidget* parent) : COptPage(parent) {
  auto* grid = new QGridLayout(this);
  grid->setColumnStretch(1, 1);

  // The stored speed and the offered ones go through the same FormatVolume() flags, so they read
  // alike; typed text is divided by 1024 on its way back.
  m_speed = AddRate(
      [] { return ToQString(Settings.FormatVolume(Settings.Connection.Speed, true, true)); },
      [] {
        QStringList texts;
        for (uint32_t kbit : kLineSpeeds) texts << ToQString(Settings.FormatVolume(kbit, true, true));
        return texts;
      },
      [](const QString& text) { Settings.Connection.Speed = RateSettingFromText(text, 1024); });
  AddLabel(grid, 0, QStringLiteral("Speed"))->setBuddy(m_speed);
  grid->addWidget(m_speed, 0, 1, Qt::AlignLeft);

  grid->addWidget(AddCheck(QStringLiteral("Discard Local IP"), Settings.Connection.DiscLIP), 1, 1, 1, 2);
  grid->addWidget(AddCheck(QStringLiteral("Discard own IP"), Settings.Connection.DiscOIP), 2, 1, 1, 2);

  // A time-out of 0 would end every connection attempt, handshake or idle link at once.
  m_connectTime = AddNumber(grid, 3, QStringLiteral("Connection Time (seconds)"), 1, 480, 1, 480, 1000,
                            Settings.Connection.TimeoutConnect);
  m_handshakeTime = AddNumber(grid, 4, QStringLiteral("Handshake Time (seconds)"), 1, 480, 1, 480, 1000,
                              Settings.Connection.TimeoutHandshake);
  m_pingTime = AddNumber(grid, 5, QStringLiteral("Ping Time (seconds)"), 10, 600, 10, 600, 1000, Settings.Connection.Ping);
  // Typed values may go beyond the 10 to 600 given to the spin control: 4294967 * 1000 =
  // 4294967000 still fits 32 bits, one second more would not.
  m_linkTime = AddNumber(grid, 6, QStringLiteral("Link Time (seconds)"), 10, 600, 1, kMaxSeconds, 1000,
                         Settings.Connection.Timeout);
  // With a scale of 60000, 5 to 120 minutes are stored as 300000 to 7200000 ms.
  m_trackerPeriod = AddNumber(grid, 7, QStringLiteral("Tracker Period (mins)"), 5, 120, 5, 120, 60000,
                              Settings.Torrent.TrackerPeriod);
  grid->setRowStretch(8, 1);
}
