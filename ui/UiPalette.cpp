#include "ui/UiPalette.h"

#include <QApplication>
#include <QPalette>

QColor CUiPalette::Blend(const QColor& a, const QColor& b, int weight) {
  auto mix = [weight](int x, int y) { return x * (255 - weight) / 255 + y * weight / 255; };
  return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()));
}

void CUiPalette::CreateFonts(const QString& face, int pixelHeight) {
  // Tahoma is rarely installed on Linux; the desktop's own face reads best next to the rest of
  // the desktop.
  QFont base = QApplication::font();
  if (!face.isEmpty()) base.setFamily(face);
  base.setPixelSize(pixelHeight);
  base.setWeight(QFont::Normal);
  base.setItalic(false);
  base.setUnderline(false);

  m_fntNormal = base;
  m_fntBold = base;
  m_fntBold.setWeight(QFont::Bold);
  m_fntUnder = base;
  m_fntUnder.setUnderline(true);
  m_fntCaption = m_fntBold;
  m_fntCaption.setPixelSize(pixelHeight + 2);
  m_fntItalic = base;
  m_fntItalic.setItalic(true);
}

void CUiPalette::CreateColours() {
  const QPalette pal = QApplication::palette();
  // The list and view backgrounds are the desktop's "base" (what text fields use), as the
  // system window colour is on other systems.
  m_crWindow = pal.color(QPalette::Active, QPalette::Base);
  m_crButtonFace = pal.color(QPalette::Active, QPalette::Button);
  m_crHighlight = pal.color(QPalette::Active, QPalette::Highlight);
  m_crWindowText = pal.color(QPalette::Active, QPalette::Text);
  m_crHighlightText = pal.color(QPalette::Active, QPalette::HighlightedText);
  m_crButtonShadow = pal.color(QPalette::Active, QPalette::Dark);
  m_crBorder = pal.color(QPalette::Active, QPalette::Shadow);
  m_crFrame = m_crBorder;
  m_crGreyText = pal.color(QPalette::Disabled, QPalette::Text);
  m_crTipBack = pal.color(QPalette::Active, QPalette::ToolTipBase);
  m_crTipText = pal.color(QPalette::Active, QPalette::ToolTipText);
  m_crActiveCaption = m_crHighlight;

  m_crBackNormal = Blend(m_crButtonFace, m_crWindow, 215);
  m_crBackSel = Blend(m_crHighlight, m_crWindow, 178);
  m_crBackCheck = Blend(m_crHighlight, m_crWindow, 200);
  m_crBackCheckSel = Blend(m_crHighlight, m_crWindow, 127);
  m_crMargin = Blend(m_crButtonFace, m_crWindow, 39);
  m_crShadow = Blend(m_crHighlight, m_crButtonShadow, 200);
  m_crTipBorder = Blend(m_crTipBack, QColor(0, 0, 0), 100);
  m_crCmdText = m_crHighlight;
}

CUiPalette& UiPalette() {
  static CUiPalette* palette = [] {
    // Never destroyed: fonts must not be released after the application object is gone.
    auto* p = new CUiPalette;
    p->CreateFonts();
    p->CreateColours();
    return p;
  }();
  return *palette;
}
