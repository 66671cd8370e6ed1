#pragma once
// The text area of the log window: coloured lines by message type, wrapped at blanks to the
// width, newest at the bottom. It keeps at most kMaxLines lines, dropping the oldest in blocks.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QSize>
#include <QString>

class CLogTextCtrl : public QAbstractScrollArea {
  Q_OBJECT
 public:
  static constexpr size_t kMaxLines = 1024;
  static constexpr size_t kDropLines = 64;

  struct Line {
    QString text;
    int type = 0;
    std::vector<int> segments;  // lengths in text units, in order; empty until wrapped
  };

  explicit CLogTextCtrl(QWidget* parent = nullptr);

  void AddLine(int type, const std::string& text);
  void Clear();

  // Cuts a text at blanks into pieces of at most maxChars characters; a word longer than that
  // is one piece of its own. Blanks at a cut stay at the end of the piece before it. Returns the
  // lengths of the pieces (in text units; they add up to the text's length). An empty text is
  // one empty piece.
  static std::vector<int> WrapSegments(const QString& text, int maxChars);
  static QColor TypeColour(int type);

  // Wraps what needs it, counts the visual lines and sets the scroll range; a view that showed
  // the last line keeps showing it. Painting does this; it is public for callers that need the
  // figures before the next paint.
  void Layout();

  size_t LineCount() const { return m_lines.size(); }
  const Line& LineAt(size_t i) const { return m_lines[i]; }
  // Whole lines the view shows.
  int PageLines() const;
  // As of the last Layout.
  int VisualLineCount() const { return m_total; }
  // The visual line shown lowest in the view.
  int ScrollPos() const;
  // Characters per visual line at the current width.
  int CharsPerLine() const;
  int LineHeight() const { return m_cell.height(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void Rewrap();

  std::deque<Line> m_lines;
  int m_total = 0;       // visual lines at the last Layout (less those dropped since)
  int m_wrapChars = 0;   // the width the lines were wrapped at
  QFont m_font;
  QSize m_cell;          // of "X" in m_font
};
