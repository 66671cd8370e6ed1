/*
 * Keeps pointers to the controls that the constructor creates, so that callers can reach them
 * directly, while loading, checking and storing are left to COptPage.
 */
#pragma once
// "Connection": the line speed, the address filters and the connection time-outs.
#include "ui/OptPage.h"

class QComboBox;
class CSpinEdit;

class COptBandwidthPage : public COptPage {
  Q_OBJECT
 public:
  explicit COptBandwidthPage(QWidget* parent = nullptr);

  QComboBox* SpeedList() const { return m_speed; }
  CSpinEdit* ConnectTimeEdit() const { return m_connectTime; }
  CSpinEdit* HandshakeTimeEdit() const { return m_handshakeTime; }
  CSpinEdit* PingTimeEdit() const { return m_pingTime; }
  CSpinEdit* LinkTimeEdit() const { return m_linkTime; }
  CSpinEdit* TrackerPeriodEdit() const { return m_trackerPeriod; }

  // The line speeds offered, Kbit/s.
  static const uint32_t kLineSpeeds[13];

 private:
  // The controls are children of the page, so Qt deletes them with it and nothing here may free
  // them.
  QComboBox* m_speed = nullptr;
  CSpinEdit* m_connectTime = nullptr;
  CSpinEdit* m_handshakeTime = nullptr;
  CSpinEdit* m_pingTime = nullptr;
  CSpinEdit* m_linkTime = nullptr;
  CSpinEdit* m_trackerPeriod = nullptr;
};
