#include "ui/WindowLogSink.h"

#include "ui/WindowQueue.h"

CWindowLogSink::CWindowLogSink(QObject* receiver, Handler handler)
    : m_queue(new CWindowQueue(receiver)), m_handler(std::move(handler)) {}

void CWindowLogSink::OnLogMessage(int type, const std::string& text) {
  // Queued even from the window thread itself, so that messages keep their order.
  m_queue->Post([handler = m_handler, type, text] { handler(type, text); });
}
