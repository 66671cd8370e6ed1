/*
 * Questions and messages go to a caller's function when one is set and otherwise to a message box
 * titled like the parent's window. The delegate opens an editor in the first column alone and
 * passes the finished text on instead of writing it to the model. Cell colours are set as each
 * cell's style option is prepared.
 */
#include "ui/ChooserSupport.h"

#include <QLineEdit>
#include <QMessageBox>

namespace {

QString BoxTitle(QWidget* parent) { return parent ? parent->window()->windowTitle() : QString(); }

}  // namespace

bool CChooserPrompts::Ask(QWidget* parent, const QString& question) const {
  if (ask) return ask(question);
  // No is the default button, so a stray Enter declines.
  return QMessageBox::question(parent, BoxTitle(parent), question, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

void CChooserPrompts::Tell(QWidget* parent, const QString& message) const {
  if (tell)
    tell(message);
  else
    QMessageBox::warning(parent, BoxTitle(parent), message);
}

CNameEditDelegate::CNameEditDelegate(QObject* parent, Commit commit, std::function<int()> highlight)
    : QStyledItemDelegate(parent), m_commit(std::move(commit)), m_highlight(std::move(highlight)) {}

QWidget* CNameEditDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                         const QModelIndex& index) const {
  if (index.column() != 0) return nullptr;
  return QStyledItemDelegate::createEditor(parent, option, index);
}

void CNameEditDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const {
  // m_commit must hold a function; only m_highlight may be empty.
  if (auto* edit = qobject_cast<QLineEdit*>(editor)) m_commit(index, edit->text());
}

void CNameEditDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  // The base call fills option from the index, so it runs first and the colours below override it.
  QStyledItemDelegate::initStyleOption(option, index);
  if (!m_highlight) return;
  // The sorted column stands out in light blue, every other cell is white.
  option->backgroundBrush = index.column() == m_highlight() ? QColor(0xE0, 0xE0, 0xFF) : QColor(Qt::white);
  option->palette.setColor(QPalette::Text, Qt::black);  // readable on those under a dark theme too
}
