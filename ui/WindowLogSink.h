#pragma once
// The window program's log sink: any thread may log; each message is queued to the window thread
// and handed to the frame there, so no worker ever touches a window.
#include <functional>
#include <string>

#include <QObject>

#include "app/MessageLog.h"

class CWindowQueue;

class CWindowLogSink : public CLogSink {
 public:
  using Handler = std::function<void(int type, const std::string& text)>;

  // The handler runs on `receiver`'s thread; messages queued for a receiver that is gone are dropped.
  CWindowLogSink(QObject* receiver, Handler handler);
  void OnLogMessage(int type, const std::string& text) override;

 private:
  CWindowQueue* m_queue;  // owned by the receiver
  Handler m_handler;
};
