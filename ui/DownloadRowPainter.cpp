/*
 * Paints a download or one of its peer sources as a row of three text lines, with a bar at the
 * start of the third. PaintDownload and PaintSource format the figures first, size one shared
 * column to the widest of them, place the cells inwards from the right edge, and draw the bar last
 * because it changes the pen. Bars go through CBarFill, where the first colour on a pixel column
 * wins, so callers paint requests first, then known ranges, then Rest for what is left. The rows
 * read live download and transfer objects throughout, so the transfer lock must cover a whole
 * paint.
 */
#include "ui/DownloadRowPainter.h"

#include <arpa/inet.h>

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <algorithm>
#include <array>
#include <vector>

#include "app/SettingsStore.h"
#include "app/StringTable.h"
#include "downloads/Download.h"
#include "downloads/PeerSource.h"
#include "peer/DownloadTransferBT.h"
#include "platform/Tick.h"
#include "ui/FileTypeIcon.h"
#include "ui/UiPalette.h"

namespace {

// 17 pixels for each text line; 51 divides evenly by three, so the lines fill the row with no
// strip left over.
constexpr int kThird = CDownloadRowPainter::kRowHeight / 3;
// What GetTimeLeft returns when there is no estimate; test for it before formatting the value as a
// time.
constexpr uint32_t kNoEstimate = 0xFFFFFFFFu;

std::string Res(unsigned number) { return std::string(LoadStringRes(number)); }

// The parameter is 64 bits wide so that turning bytes into bits (times 8) cannot wrap, even for a
// rate near the 32-bit limit.
std::string Rate(uint64_t bytesPerSecond) { return Settings.FormatVolume(bytesPerSecond * 8, false, true); }

// Gives null for a null transfer as well as for one of another kind, so callers may pass
// m_transfer unchecked and test only the result.
const CDownloadTransferBT* AsBT(const CDownloadTransfer* transfer) {
  return dynamic_cast<const CDownloadTransferBT*>(transfer);
}

// A BitTorrent transfer words its own state. The switch serves other kinds, where states without a
// case, such as kIdle, share the default text.
std::string TransferStateText(const CDownloadTransfer& transfer) {
  if (const CDownloadTransferBT* bt = AsBT(&transfer)) return bt->GetStateText();
  switch (transfer.m_state) {
    case CDownloadTransfer::kConnecting: return Res(65042);
    case CDownloadTransfer::kRequesting: return Res(65043);
    case CDownloadTransfer::kDownloading: return Res(65045);
    default: return Res(65027);
  }
}

// Fills a bar from byte ranges of a file, each pixel column at most once: what is painted first
// stays.
class CBarFill {
 public:
  CBarFill(QPainter& painter, const QRect& bar) : m_painter(painter), m_bar(bar), m_done(std::max(0, bar.width())) {}

  void Range(uint64_t offset, uint64_t length, uint64_t size, const QColor& colour, bool bevel = false) {
    if (size == 0 || length == 0 || m_done.empty()) return;
    // The extra 1 lets the end of the file reach the last column. In a bar 99 wide, a 200-byte
    // file has scale 0.5: offset 100, length 50 covers columns 50 to 74, and the whole file maps
    // to 100, which is clamped to 99.
    const double scale = static_cast<double>(m_bar.width() + 1) / static_cast<double>(size);
    const double from = std::clamp(static_cast<double>(offset) * scale, 0.0, double(m_bar.width()));
    const double to = std::clamp(static_cast<double>(offset + length) * scale, 0.0, double(m_bar.width()));
    int first = static_cast<int>(from);
    // A range narrower than a pixel still shows.
    int last = std::max(static_cast<int>(to), std::min(first + 1, m_bar.width()));
    Columns(first, last, colour, bevel);
  }
  void Rest(const QColor& colour) { Columns(0, m_bar.width(), colour, false); }

 private:
  // Paints the columns from "from" up to but not including "to", skipping those already taken.
  // Each unbroken stretch of free columns becomes one rectangle, so a range crossed by an earlier
  // one is drawn as separate pieces, each with its own bevel.
  void Columns(int from, int to, const QColor& colour, bool bevel) {
    for (int x = from; x < to;) {
      if (m_done[x]) {
        ++x;
        continue;
      }
      int end = x;
      while (end < to && !m_done[end]) m_done[end++] = true;
      QRect run(m_bar.left() + x, m_bar.top(), end - x, m_bar.height());
      m_painter.fillRect(run, colour);
      // The bevel is drawn inside the run; at one or two pixels wide its edges would hide the fill
      // colour entirely.
      if (bevel && run.width() > 2) {
        m_painter.setPen(CUiPalette::Blend(colour, Qt::white, 75));
        m_painter.drawLine(run.topLeft(), run.topRight());
        m_painter.drawLine(run.topLeft(), run.bottomLeft());
        m_painter.setPen(CUiPalette::Blend(colour, Qt::black, 75));
        m_painter.drawLine(run.bottomLeft(), run.bottomRight());
        m_painter.drawLine(run.topRight(), run.bottomRight());
      }
      x = end;
    }
  }

  QPainter& m_painter;
  QRect m_bar;
  // One flag per pixel column, counted from the bar's left edge. Flags are only ever set, so a new
  // CBarFill is needed for each bar.
  std::vector<bool> m_done;
};

// Two frames in the background, one in dark grey, and the bar inside them.
QRect DrawBarFrame(QPainter& painter, const QRect& cell, const QColor& background) {
  // A rectangle drawn with a one-pixel pen covers one pixel more to the right and below than its
  // size, hence the extra -1 on those sides. The three frames take 3 pixels per side: a cell of
  // 100 by 17 leaves a bar of 94 by 11. A tiny cell leaves an empty or negative bar, which callers
  // must check for.
  painter.setBrush(Qt::NoBrush);
  painter.setPen(background);
  painter.drawRect(cell.adjusted(0, 0, -1, -1));
  painter.drawRect(cell.adjusted(1, 1, -2, -2));
  painter.setPen(QColor(50, 50, 50));
  painter.drawRect(cell.adjusted(2, 2, -3, -3));
  return cell.adjusted(3, 3, -3, -3);
}

// Marks the ranges asked for but still pending. Only BitTorrent transfers carry such a list here;
// for others nothing is drawn and the later layers show through.
void PaintRequests(CBarFill& fill, const CDownloadTransfer& transfer, uint64_t size, const QColor& colour,
                   bool bevel) {
  if (const CDownloadTransferBT* bt = AsBT(&transfer))
    for (const CByteRange* r = bt->m_pending.Head(); r; r = r->next) fill.Range(r->offset, r->length, size, colour, bevel);
}

// Prefers the address of the live connection. Without a BitTorrent transfer, or while its address
// is still zero, the address text kept by the source is used.
QString AddressOf(const CPeerSource& source) {
  if (const CDownloadTransferBT* bt = AsBT(source.m_transfer); bt && bt->m_address.sin_addr.s_addr != 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &bt->m_address.sin_addr, text, sizeof text)) return QString::fromLatin1(text);
  }
  return QString::fromStdString(source.AddressText());
}

}  // namespace

int CDownloadRowPainter::ValueWidth(const QFontMetrics& metrics, std::initializer_list<std::string> texts) {
  // Wide enough for the widest figure any size or rate can have, so the columns of all rows line
  // up, and for the texts at hand should they be wider still.
  int width = 60;
  // DrawText takes kTextInset off the cell again, so it has to be added here or the widest text
  // would be elided. A text 70 pixels wide asks for a 76-pixel cell, which leaves it 72.
  for (const char* sample : {"1023.99 MB", "1023.99 KB/s", "1023.99 Mb/s", "100.00%"})
    width = std::max(width, metrics.horizontalAdvance(QString::fromLatin1(sample)) + kTextInset + 2);
  for (const std::string& text : texts)
    width = std::max(width, metrics.horizontalAdvance(QString::fromStdString(text)) + kTextInset + 2);
  return width;
}

CDownloadRowPainter::CDownloadRowPainter(QPainter& painter, const CUiPalette& palette)
    : m_painter(painter), m_palette(palette) {}

void CDownloadRowPainter::DrawText(const QRect& cell, const QString& text) {
  // Cells are computed by subtraction and can turn out tiny or negative in a narrow window; those
  // are skipped.
  if (cell.width() < 8 || text.isEmpty()) return;
  QRect room = cell.adjusted(kTextInset, 0, 0, 0);
  QString shown = m_painter.fontMetrics().elidedText(text, Qt::ElideRight, room.width());
  m_painter.drawText(room, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

QColor CDownloadRowPainter::TextColour(const CDownload& d, bool selected, const CUiPalette& palette) {
  // The order matters: red is kept even in a selected row, while selection overrides the green
  // below.
  if (d.m_verdict == CDownload::kVerdictUnverified) return QColor(255, 0, 0);
  if (selected || d.m_verdict != CDownload::kVerdictVerified) return palette.m_crWindowText;
  // Without a valid torrent there is no ratio to meet, so a verified download is green whatever
  // its volumes.
  if (!d.m_torrent.m_valid || d.m_uploaded >= d.m_downloaded) return QColor(0, 127, 0);
  return palette.m_crWindowText;
}

// The first matching state wins, so the order is part of the meaning: completed comes before
// paused, paused before finished, and the source and tracker texts are reached only when there are
// no transfers.
std::string CDownloadRowPainter::StatusText(CDownload& d, bool liveWords) {
  if (d.IsCompleted()) {
    if (d.m_seeding) return Res(d.m_trackerFailed ? 65010 : 65011);
    return Res(65012);
  }
  if (d.IsPaused()) {
    // The error's own text is added only while the download is unfinished; a finished one with a
    // file error gets a different message below.
    if (d.m_fileError && !d.IsFinished() && !d.m_fileErrorText.empty()) return Res(65015) + ": " + d.m_fileErrorText;
    if (d.m_fileError) return Res(d.IsFinished() ? 65013 : 65015);
    return Res(65016);
  }
  if (d.NeedsMetadata() && d.IsActive())
    return FormatText("Fetching metadata (%u peers)", d.CountTransfers(CDownload::kConnectedTransfers));
  if (d.IsFinished()) return Res(65014);
  if (d.GetProgress() >= 1.0f && d.HasDownloadedData()) return Res(65017);
  if (d.HasTransfers()) {
    // A missing estimate is reported even with liveWords, as it is tested first. Otherwise 3725
    // seconds reads 1:02:05.
    const uint32_t left = d.GetTimeLeft();
    if (left == kNoEstimate) return Res(65018);
    if (liveWords) return Res(65045);
    return FormatText("%i:%.2i:%.2i", left / 3600, left / 60 % 60, left % 60);
  }
  if (!d.IsActive()) return Res(65026);
  if (d.GetSourceCount() > 0) return Res(65019);
  if (d.HasKnownSize()) {
    if (!d.m_torrent.m_valid) return Res(65023);
    if (d.IsTaskRunning()) return Res(65021);
    return Res(d.m_trackerFailed ? 65010 : 65022);
  }
  return Res(65020);
}

uint32_t CDownloadRowPainter::ReceiveRate(const CDownload& d) {
  uint32_t rate = 0;
  for (const CDownloadTransfer* t : d.Transfers()) rate += t->GetMeasuredSpeed();
  return rate;
}

std::string CDownloadRowPainter::SizeText(const CDownload& d) {
  return d.HasKnownSize() ? Settings.FormatVolume(d.m_size) : Res(65027);
}

std::string CDownloadRowPainter::PercentText(const CDownload& d) {
  // A known size of zero has no meaningful percentage, so it gets the same text as an unknown
  // size.
  if (!d.HasKnownSize() || d.m_size == 0) return Res(65027);
  return FormatText("%.2f%%", static_cast<double>(d.GetProgress()) * 100.0);
}

QColor CDownloadRowPainter::SourceColour(const CPeerSource& source, const CUiPalette& palette) {
  static const std::array<QColor, 6> kSlots = {QColor(218, 242, 239), QColor(157, 204, 172), QColor(240, 240, 138),
                                               QColor(240, 204, 210), QColor(153, 153, 255), QColor(160, 135, 255)};
  QColor colour = palette.m_crActiveCaption;
  // A connected source takes the slot of its transfer's place in the download's list, so each of
  // the first six peers is told apart in the bar.
  if (source.m_transfer && source.m_download) {
    // The slot follows the position in the list, not the peer: the seventh transfer reuses the
    // first colour, and peers change colour when an earlier transfer leaves the list.
    const auto& transfers = source.m_download->Transfers();
    auto it = std::find(transfers.begin(), transfers.end(), source.m_transfer);
    if (it != transfers.end()) colour = kSlots[static_cast<size_t>(it - transfers.begin()) % kSlots.size()];
  }
  return CUiPalette::Blend(colour, palette.m_crHighlight, 90);
}

void CDownloadRowPainter::PaintProgress(const QRect& cell, CDownload& d, const QColor& background) {
  QRect bar = DrawBarFrame(m_painter, cell, background);
  if (bar.width() <= 0 || bar.height() <= 0) return;
  CBarFill fill(m_painter, bar);
  if (d.HasKnownSize() && d.m_size != 0) {
    // Requests first: they lie in missing ranges, which would otherwise cover them.
    for (const CDownloadTransfer* t : d.Transfers())
      if (t->m_source) PaintRequests(fill, *t, d.m_size, SourceColour(*t->m_source, m_palette), true);
    // Missing ranges take the background colour, so they look empty. Without a data file none are
    // known and nothing is marked.
    if (d.m_dataFile)
      for (const CByteRange* r = d.m_dataFile->Missing().Head(); r; r = r->next)
        fill.Range(r->offset, r->length, d.m_size, background);
  }
  // Columns neither requested nor missing hold data, provided that some has been downloaded;
  // otherwise the bar stays empty.
  fill.Rest(d.HasDownloadedData() ? QColor(223, 198, 220) : background);
}

void CDownloadRowPainter::PaintSourceBar(const QRect& cell, CPeerSource& source, const QColor& background) {
  QRect bar = DrawBarFrame(m_painter, cell, background);
  if (bar.width() <= 0 || bar.height() <= 0) return;
  CBarFill fill(m_painter, bar);
  const CDownload& d = *source.m_download;
  // Zero stands for an unknown size and makes CBarFill::Range paint nothing.
  const uint64_t size = d.HasKnownSize() ? d.m_size : 0;
  const CDownloadTransferBT* bt = AsBT(source.m_transfer);
  if (bt) PaintRequests(fill, *bt, size, SourceColour(source, m_palette), false);
  if (!bt || bt->m_availability.empty() || d.m_pieceLength == 0) {
    fill.Rest(background);
    return;
  }
  // One entry per piece, nonzero when the peer has it. Pieces it has are shown in the background
  // colour, and those it lacks in the button colour through Rest.
  const std::vector<uint8_t>& has = bt->m_availability;
  for (size_t piece = 0; piece < has.size();) {
    if (!has[piece]) {
      ++piece;
      continue;
    }
    size_t end = piece;
    while (end < has.size() && has[end]) ++end;
    // Neighbouring pieces go in as one range: pieces 2 to 4 of 256 KiB give offset 512 KiB, length
    // 768 KiB. A shorter last piece makes the range overshoot the file, which Range clamps to the
    // bar.
    fill.Range(uint64_t{piece} * d.m_pieceLength, uint64_t{end - piece} * d.m_pieceLength, size, background);
    piece = end;
  }
  fill.Rest(m_palette.m_crButtonFace);
}

QIcon CDownloadRowPainter::FileIcon(const CDownload& d) {
  if (d.m_torrent.m_valid && d.m_torrent.GetFileCount() > 1)
    return QIcon::fromTheme(QStringLiteral("folder"), QApplication::style()->standardIcon(QStyle::SP_DirIcon));
  return FileTypeIcon(QString::fromStdString(d.GetDisplayName()));
}

void CDownloadRowPainter::DrawExpandBox(QPainter& painter, const QRect& box, bool expanded, const QColor& colour) {
  QRect frame(box.center().x() - 4, box.center().y() - 4, 8, 8);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(colour);
  painter.drawRect(frame);
  // The drawn frame covers 9 pixels each way, while center() of the 8-pixel rectangle is at offset
  // 3; adding 1 puts the lines on the middle pixel.
  const int cx = frame.center().x() + 1, cy = frame.center().y() + 1;
  painter.drawLine(frame.left() + 2, cy, frame.right() - 2, cy);
  if (!expanded) painter.drawLine(cx, frame.top() + 2, cx, frame.bottom() - 2);
}

void CDownloadRowPainter::DrawStateIcon(QPainter& painter, const QRect& box, int state) {
  // One colour per connection state; the ring shows whether data can flow yet.
  QColor fill;
  switch (state) {
    case CDownloadTransfer::kNone: fill = QColor(200, 200, 200); break;
    case CDownloadTransfer::kConnecting: fill = QColor(240, 200, 40); break;
    case CDownloadTransfer::kRequesting: fill = QColor(90, 150, 240); break;
    case CDownloadTransfer::kDownloading: fill = QColor(40, 180, 60); break;
    case CDownloadTransfer::kIdle: fill = QColor(130, 130, 190); break;
    default: fill = QColor(230, 120, 40); break;
  }
  // Saved and restored so that antialiasing does not blur the rules and frames drawn afterwards.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  QRectF disc = QRectF(box).adjusted(3.5, 3.5, -3.5, -3.5);
  painter.setPen(QPen(fill.darker(160), 1.0));
  // Without a connection only the ring is drawn, in a darker shade of the fill.
  painter.setBrush(state == CDownloadTransfer::kNone ? QBrush(Qt::NoBrush) : QBrush(fill));
  painter.drawEllipse(disc);
  painter.restore();
}

void CDownloadRowPainter::PaintDownload(const QRect& row, CDownload& d, bool showExpandBox) {
  const QColor background = d.m_selected ? m_palette.m_crBackSel : m_palette.m_crWindow;
  m_painter.fillRect(row, background);
  // One past the last pixel, unlike QRect::right(), so that cell widths are plain differences.
  const int left = row.left(), right = row.left() + row.width();
  const int top = row.top(), middle = top + kThird, bottom = top + 2 * kThird;

  // Name line: expand box, file-type icon, a rule, the name.
  if (showExpandBox) DrawExpandBox(m_painter, QRect(left, top, 16, kThird), d.m_expanded, m_palette.m_crWindowText);
  QIcon::Mode mode = d.m_selected ? QIcon::Selected : QIcon::Normal;
  FileIcon(d).paint(&m_painter, QRect(left + 16, top, 16, kThird), Qt::AlignCenter, mode);
  m_painter.setPen(m_palette.m_crButtonShadow);
  m_painter.drawLine(left + 33, top + 1, left + 33, top + kThird - 2);

  const std::string size = SizeText(d), volume = Settings.FormatVolume(d.GetVolumeDownloaded()), percent = PercentText(d);
  const uint32_t rate = d.IsFinished() ? 0 : ReceiveRate(d);
  const std::string rateText = rate != 0 ? Rate(rate) : std::string();
  const QFontMetrics metrics = m_painter.fontMetrics();
  const int col = ValueWidth(metrics, {size, volume, percent, rateText});

  // Set again because the expand box and the rule changed the pen; the texts down to the
  // percentage rely on it.
  m_painter.setPen(TextColour(d, d.m_selected, m_palette));
  DrawText(QRect(left + 34, top, right - col - (left + 34), kThird), d.GetDisplayName());
  DrawText(QRect(right - col, top, col, kThird), size);

  if (rate != 0) DrawText(QRect(left, middle, col, kThird), rateText);
  // A completed download shows its verification result here, or nothing if there is none; others
  // show their number of sources.
  std::string peers;
  if (d.IsCompleted()) {
    if (d.m_verdict == CDownload::kVerdictVerified) peers = Res(65024);
    if (d.m_verdict == CDownload::kVerdictUnverified) peers = Res(65025);
  } else {
    const uint32_t count = d.GetSourceCount();
    if (count == 0)
      peers = Res(65023);
    else if (count == 1)
      peers = FormatText("(1 %s)", LoadStringRes(65053));
    else
      peers = FormatText("(%i %s)", count, LoadStringRes(65054));
  }
  // The status gets whatever the rate and this cell leave between them, so it is the text that is
  // shortened in a narrow window.
  const int peersWidth = std::max(65, metrics.horizontalAdvance(QString::fromStdString(peers)) + kTextInset + 2);
  DrawText(QRect(left + col, middle, right - peersWidth - (left + col), kThird), StatusText(d));
  DrawText(QRect(right - peersWidth, middle, peersWidth, kThird), peers);

  DrawText(QRect(right - 2 * col, bottom, col, kThird), volume);
  DrawText(QRect(right - col, bottom, col, kThird), percent);
  // With a row 300 wide and columns of 80, the bar spans 0 to 140, the volume starts at 140 and
  // the percentage at 220.
  PaintProgress(QRect(left, bottom, right - 2 * col - left, kThird), d, background);
}

void CDownloadRowPainter::PaintSource(const QRect& row, CPeerSource& source) {
  const QColor background = source.m_selected ? m_palette.m_crBackSel : m_palette.m_crWindow;
  m_painter.fillRect(row, background);
  const int left = row.left() + kSourceIndent, right = row.left() + row.width();
  const int top = row.top(), middle = top + kThird, bottom = top + 2 * kThird;
  // Null while the peer is not connected; the row then has a hollow icon, no speed and a dash for
  // the share.
  const CDownloadTransfer* transfer = source.m_transfer;
  const CDownload& d = *source.m_download;

  // Peer line: rule, state icon, rule, who the peer is.
  m_painter.setPen(m_palette.m_crButtonShadow);
  m_painter.drawLine(left, top + 1, left, top + kThird - 2);
  DrawStateIcon(m_painter, QRect(left + 1, top, 16, kThird), transfer ? transfer->m_state : CDownloadTransfer::kNone);
  m_painter.setPen(m_palette.m_crButtonShadow);
  m_painter.drawLine(left + 17, top + 1, left + 17, top + kThird - 2);

  QString who = AddressOf(source);
  if (Settings.SOption.O3 && !source.m_clientName.empty())
    who = QString::fromStdString(source.m_clientName) + QStringLiteral(" (") + who + QStringLiteral(")");
  if (source.m_push) who += QStringLiteral(" (push)");
  // One figure for what this peer gave, in both cells and in the share: everything received
  // from it over all its connections, so a Pause and Resume (a new connection) changes nothing.
  const uint64_t received = source.m_receivedRanges.Total();
  const std::string receivedText = Settings.FormatVolume(received);
  const uint32_t speed = transfer ? transfer->GetMeasuredSpeed() : 0;
  const std::string speedText = speed != 0 ? Rate(speed) : std::string();
  // The division is done in floating point and then cut, not rounded: 999 of 1000 bytes shows 99%,
  // so 100% appears only when all of it came from this peer.
  std::string share = "-";
  if (transfer && d.HasKnownSize() && d.m_size != 0)
    share = FormatText("%i%%", static_cast<int>(static_cast<double>(received) / d.m_size * 100.0));
  const int col = ValueWidth(m_painter.fontMetrics(), {receivedText, speedText, share});

  m_painter.setPen(m_palette.m_crWindowText);
  DrawText(QRect(left + 18, top, right - col - (left + 18), kThird), who);
  if (transfer) DrawText(QRect(right - col, top, col, kThird), receivedText);

  if (speed != 0) DrawText(QRect(left, middle, col, kThird), speedText);
  // The client name's cell shrinks from 100 to 65 pixels in rows up to 200 wide, to leave room for
  // the status.
  const int split = row.width() <= 200 ? right - 65 : right - 100;
  std::string status;
  // A connected peer shows its state; an unconnected one counts down to its next try, if one is
  // set and still ahead. With 95000 ms to go it reads 01:35.
  if (transfer) {
    status = TransferStateText(*transfer);
  } else if (source.m_retryTime != 0 && !platform::TickReached(platform::TickCount(), source.m_retryTime)) {
    const uint32_t seconds = (source.m_retryTime - platform::TickCount()) / 1000;
    status = FormatText("%.2u:%.2u", seconds / 60, seconds % 60);
  }
  DrawText(QRect(left + col, middle, split - (left + col), kThird), status);
  DrawText(QRect(split, middle, right - split, kThird), source.m_clientName);

  DrawText(QRect(right - 2 * col, bottom, col, kThird), receivedText);
  DrawText(QRect(right - col, bottom, col, kThird), share);
  PaintSourceBar(QRect(left, bottom, right - 2 * col - left, kThird), source, background);
}
