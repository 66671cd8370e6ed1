#pragma once
// Draws the rows of the downloads list: a download's name, size, rate, status, peers, progress
// bar and volumes on three lines, and a source's peer, state, rate and bar below it. Also draws a
// download's progress bar on its own for the other views. Every call is made with the transfer
// lock held.
#include <QColor>
#include <QFontMetrics>
#include <QIcon>
#include <QRect>
#include <QString>
#include <cstdint>
#include <initializer_list>
#include <string>

class CDownload;
class CPeerSource;
class CUiPalette;
class QPainter;

class CDownloadRowPainter {
 public:
  static constexpr int kRowHeight = 51;
  static constexpr int kExpandBoxWidth = 16;  // a tap this near the left edge toggles expansion
  static constexpr int kSourceIndent = 24;

  CDownloadRowPainter(QPainter& painter, const CUiPalette& palette);

  // showExpandBox: the download has sources that an expanded row would show.
  void PaintDownload(const QRect& row, CDownload& download, bool showExpandBox);
  void PaintSource(const QRect& row, CPeerSource& source);
  // The framed bar of what is present, missing and being requested, on the given background.
  void PaintProgress(const QRect& cell, CDownload& download, const QColor& background);

  // The colour of a download row's text: red when verification failed, green for a verified
  // download that has given back at least what it took, else the normal text colour.
  static QColor TextColour(const CDownload& download, bool selected, const CUiPalette& palette);
  // What the download is doing, as the status cell shows it. With liveWords (the property
  // window), a download with transfers reads "Downloading" or "Live" instead of its time left.
  static std::string StatusText(CDownload& download, bool liveWords = false);
  // What the download's transfers measure together, in bytes per second.
  static uint32_t ReceiveRate(const CDownload& download);
  static std::string SizeText(const CDownload& download);
  static std::string PercentText(const CDownload& download);
  // The colour a source's requests are drawn in, in its row and in its download's bar.
  static QColor SourceColour(const CPeerSource& source, const CUiPalette& palette);
  // The icon of a source's connection state.
  static void DrawStateIcon(QPainter& painter, const QRect& box, int state);
  static void DrawExpandBox(QPainter& painter, const QRect& box, bool expanded, const QColor& colour);
  // The width of a figure's cell (size, volume, rate, percentage) in the given font: at least the
  // widest figure, and each of the texts.
  static int ValueWidth(const QFontMetrics& metrics, std::initializer_list<std::string> texts);
  static constexpr int kTextInset = 4;  // texts start this far into their cell

 private:
  void DrawText(const QRect& cell, const QString& text);
  void DrawText(const QRect& cell, const std::string& text) { DrawText(cell, QString::fromStdString(text)); }
  void PaintSourceBar(const QRect& cell, CPeerSource& source, const QColor& background);
  static QIcon FileIcon(const CDownload& download);

  QPainter& m_painter;
  const CUiPalette& m_palette;
};
