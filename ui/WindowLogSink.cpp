#include "ui/WindowLogSink.h"

#include <QMetaObject>

CWindowLogSink::CWindowLogSink(QObject* receiver, Handler handler)
    : m_receiver(receiver), m_handler(std::move(handler)) {}

void CWindowLogSink::OnLogMessage(int type, const std::string& text) {
  // Posted even from the window thread itself, so that messages keep their order.
  QMetaObject::invokeMethod(m_receiver, [handler = m_handler, type, text] { handler(type, text); },
                            Qt::QueuedConnection);
}
