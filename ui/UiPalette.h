#pragma once
// The fonts and colours every view draws with, in one place so that the views look alike. Built
// from the desktop's palette the first time it is asked for (a QApplication must exist); Create
// builds it again, for example after the desktop's colours changed.
#include <QColor>
#include <QFont>
#include <QString>

class CUiPalette {
 public:
  // Mixes per channel a × (255 − weight) ÷ 255 + b × weight ÷ 255, in integers.
  static QColor Blend(const QColor& a, const QColor& b, int weight);

  // Fonts of the given face (empty: the desktop's general font) and pixel height.
  void CreateFonts(const QString& face = QString(), int pixelHeight = 11);
  // The colours from the desktop's current palette, and the blends derived from them.
  void CreateColours();

  QFont m_fntNormal;     // weight 400
  QFont m_fntBold;       // 700
  QFont m_fntUnder;      // 400, underlined
  QFont m_fntCaption;    // 700, two pixels larger
  QFont m_fntItalic;     // 400, italic

  // The desktop's colours.
  QColor m_crWindow;
  QColor m_crButtonFace;
  QColor m_crHighlight;
  QColor m_crWindowText;
  QColor m_crHighlightText;
  QColor m_crButtonShadow;
  QColor m_crBorder;      // window frame
  QColor m_crFrame;       // window frame
  QColor m_crGreyText;
  QColor m_crTipBack;
  QColor m_crTipText;
  QColor m_crActiveCaption;

  // Blends of them.
  QColor m_crBackNormal;     // button face into window, 215
  QColor m_crBackSel;        // highlight into window, 178: the selected row
  QColor m_crBackCheck;      // highlight into window, 200
  QColor m_crBackCheckSel;   // highlight into window, 127
  QColor m_crMargin;         // button face into window, 39
  QColor m_crShadow;         // highlight into button shadow, 200
  QColor m_crTipBorder;      // tooltip background into black, 100
  QColor m_crCmdText;        // the highlight itself

  // Fixed colours of the banners and tabs.
  QColor m_crBannerBack{122, 161, 230};
  QColor m_crBannerText{250, 250, 255};
  QColor m_crBannerEdge{30, 87, 199};
  QColor m_crTabBack{34, 93, 217};
  QColor m_crTabText{255, 255, 255};
  QColor m_crTabLight{84, 143, 255};
  QColor m_crTabPale{214, 223, 247};
};

// The program's one palette, built on first use.
CUiPalette& UiPalette();
