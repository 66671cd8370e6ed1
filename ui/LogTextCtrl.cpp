/*
 * Keeps the log's lines and paints them itself. AddLine only stores a line and asks for a repaint;
 * the next paint runs Layout, which wraps lines that have no pieces yet, counts them and sets the
 * scroll bar, and then draws. Positions are counted in visual lines, that is in wrapped pieces,
 * not in stored lines. The pieces stay cached in each line until Rewrap empties them, so they may
 * be used only after Layout has run.
 */
#include "ui/LogTextCtrl.h"

#include <algorithm>

#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>

#include "ui/UiPalette.h"

CLogTextCtrl::CLogTextCtrl(QWidget* parent) : QAbstractScrollArea(parent) {
  setObjectName("Txt Control");
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A bar that is always there keeps the viewport's width, and with it the wrapping, the same when
  // the text outgrows the view.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Qt no longer clears the viewport before a paint, so paintEvent has to fill all of it, even
  // without lines.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);

  m_font.setFamilies({"Tahoma", "DejaVu Sans", "Sans Serif"});
  m_font.setPixelSize(11);
  m_font.setWeight(QFont::Normal);
  m_font.setStyleStrategy(QFont::PreferAntialias);
  const QFontMetrics metrics(m_font);
  // At least 1 each way, as CharsPerLine and PageLines divide by these.
  m_cell = QSize(std::max(1, metrics.horizontalAdvance('X')), std::max(1, metrics.height()));
  verticalScrollBar()->setRange(0, 0);
}

QColor CLogTextCtrl::TypeColour(int type) {
  switch (type) {
    case 1: return QColor(0, 0, 127);
    case 2: return QColor(255, 0, 0);
    case 3: return QColor(192, 192, 192);
    case 4: return QColor(0, 0, 255);
    default: return QColor(0, 0, 0);
  }
}

void CLogTextCtrl::AddLine(int type, const std::string& text) {
  if (m_lines.size() >= kMaxLines) {
    // The view keeps its place in the text: what it showed moves up by the lines dropped.
    int dropped = 0;
    for (size_t i = 0; i < kDropLines; ++i)
      dropped += std::max<int>(1, static_cast<int>(m_lines[i].segments.size()));
    m_lines.erase(m_lines.begin(), m_lines.begin() + kDropLines);
    // Read before m_total shrinks, because ScrollPos is limited by it.
    const int pos = ScrollPos();
    const bool atEnd = pos >= m_total - 1;
    m_total = std::max(0, m_total - dropped);
    if (!atEnd) verticalScrollBar()->setValue(std::max(0, pos - dropped - (PageLines() - 1)));
    Rewrap();
  }
  m_lines.push_back(Line{QString::fromStdString(text), type, {}});
  viewport()->update();
}

void CLogTextCtrl::Clear() {
  m_lines.clear();
  m_total = 0;
  verticalScrollBar()->setRange(0, 0);
  viewport()->update();
}

void CLogTextCtrl::Rewrap() {
  for (Line& line : m_lines) line.segments.clear();
}

std::vector<int> CLogTextCtrl::WrapSegments(const QString& text, int maxChars) {
  maxChars = std::max(1, maxChars);
  const int size = static_cast<int>(text.size());
  auto isBlank = [&](int i) { return text[i] == u' ' || text[i] == u'\t'; };
  // A surrogate pair is one character.
  auto next = [&](int i) { return i + (text[i].isHighSurrogate() && i + 1 < size ? 2 : 1); };

  std::vector<int> segments;
  int start = 0;
  // With maxChars 5, "ab cd efg" gives 6 and 3: "ab cd " fills the first piece, its last blank
  // going over the limit, and "efg" starts the next.
  while (start < size) {
    int i = start, chars = 0, cut = -1;
    while (i < size) {
      // The word from i, and the blanks after it.
      int wordEnd = i, wordChars = 0;
      while (wordEnd < size && !isBlank(wordEnd)) wordEnd = next(wordEnd), ++wordChars;
      // cut is still -1 for the first word of a piece, so that word is taken however long it is
      // and the loop always moves on.
      if (cut >= 0 && chars + wordChars > maxChars) break;
      chars += wordChars;
      int end = wordEnd;
      while (end < size && isBlank(end)) ++end, ++chars;
      cut = end;
      i = end;
      if (chars >= maxChars) break;
    }
    segments.push_back(cut - start);
    start = cut;
  }
  // Layout takes an empty list for a line not wrapped yet, so an empty text has to give one piece
  // of length 0.
  if (segments.empty()) segments.push_back(0);
  return segments;
}

// Counts a character as four fifths of an "X": a width of 560 with a cell of 7 gives 100
// characters, not 80.
int CLogTextCtrl::CharsPerLine() const {
  // "X" is wider than the average character.
  return std::max(1, viewport()->width() * 5 / (m_cell.width() * 4));
}

int CLogTextCtrl::PageLines() const { return std::max(1, viewport()->height() / m_cell.height()); }

// The bar's value is the top line shown, so its thumb covers the lines in view; the view itself
// is placed by the line shown lowest.
int CLogTextCtrl::ScrollPos() const {
  // With 30 visual lines, 10 a page and the bar at 20 this is 29, the last one. With only 5 lines
  // it is 4, and with none 0.
  return std::max(0, std::min(m_total - 1, verticalScrollBar()->value() + PageLines() - 1));
}

void CLogTextCtrl::Layout() {
  const int chars = CharsPerLine();
  if (chars != m_wrapChars) {
    m_wrapChars = chars;
    Rewrap();
  }
  // Asked before m_total and the bar's range change, as the answer depends on both.
  const bool atEnd = ScrollPos() >= m_total - 1;
  int total = 0;
  for (Line& line : m_lines) {
    if (line.segments.empty()) line.segments = WrapSegments(line.text, chars);
    total += static_cast<int>(line.segments.size());
  }
  m_total = total;
  QScrollBar* bar = verticalScrollBar();
  // One line less than a page, so a line of the old page stays in view.
  bar->setPageStep(std::max(1, PageLines() - 1));
  bar->setRange(0, std::max(0, total - PageLines()));
  if (atEnd) bar->setValue(bar->maximum());
}

void CLogTextCtrl::paintEvent(QPaintEvent*) {
  Layout();
  QPainter painter(viewport());
  painter.fillRect(viewport()->rect(), UiPalette().m_crWindow);
  if (m_lines.empty()) return;
  painter.setFont(m_font);
  const int ascent = QFontMetrics(m_font).ascent();

  // Find the line and piece shown lowest, then draw upwards from the bottom edge.
  int remaining = ScrollPos();
  size_t line = 0;
  // With pieces 1, 3 and 2 and position 2, the first line takes 1 and the rest, 1, is the second
  // piece of the second line.
  while (line + 1 < m_lines.size() && remaining >= static_cast<int>(m_lines[line].segments.size())) {
    remaining -= static_cast<int>(m_lines[line].segments.size());
    ++line;
  }
  int segment = std::min(remaining, static_cast<int>(m_lines[line].segments.size()) - 1);
  // Runs until a row would lie wholly above the view, so a row cut off by the top edge is drawn
  // too. A short log sits at the bottom.
  for (int y = viewport()->height() - m_cell.height(); y > -m_cell.height(); y -= m_cell.height()) {
    const Line& l = m_lines[line];
    int offset = 0;
    for (int s = 0; s < segment; ++s) offset += l.segments[s];
    painter.setPen(TypeColour(l.type));
    painter.drawText(2, y + ascent, l.text.mid(offset, l.segments[segment]));
    if (--segment < 0) {
      if (line == 0) break;
      --line;
      segment = static_cast<int>(m_lines[line].segments.size()) - 1;
    }
  }
}

void CLogTextCtrl::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  viewport()->update();
}

void CLogTextCtrl::keyPressEvent(QKeyEvent* event) {
  QScrollBar* bar = verticalScrollBar();
  switch (event->key()) {
    case Qt::Key_Home: bar->setValue(0); break;
    case Qt::Key_End: bar->setValue(bar->maximum()); break;
    default: QAbstractScrollArea::keyPressEvent(event); return;
  }
  event->accept();
}

// paintEvent works out the rows anew from the bar, so nothing needs to be moved here.
void CLogTextCtrl::scrollContentsBy(int, int) { viewport()->update(); }
