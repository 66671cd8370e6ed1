#pragma once
// What the file chooser's folder tree and file list share: the questions and messages they show
// (replaceable, so tests answer them), their context-menu actions, and the delegate that turns an
// edited label into a rename.
#include <functional>

#include <QAction>
#include <QKeySequence>
#include <QString>
#include <QStyledItemDelegate>

class QWidget;

// Yes/No questions and error messages of the chooser. Empty functions mean message boxes.
struct CChooserPrompts {
  std::function<bool(const QString& question)> ask;
  std::function<void(const QString& message)> tell;

  bool Ask(QWidget* parent, const QString& question) const;
  void Tell(QWidget* parent, const QString& message) const;
};

// An action of the control, for its context menu, whose shortcut works while the control has the
// focus; triggering it calls slot on the control (a member function or a callable).
template <typename Owner, typename Slot>
QAction* AddControlAction(Owner* owner, const QString& text, const QKeySequence& key, Slot slot) {
  auto* action = new QAction(text, owner);
  action->setShortcut(key);
  action->setShortcutContext(Qt::WidgetShortcut);
  QObject::connect(action, &QAction::triggered, owner, slot);
  owner->addAction(action);
  return action;
}

// Edits column 0 only. When editing ends the new text goes to the commit function, which does
// the rename and sets the label itself (the new name, or the old one back when it failed).
// The highlight function names the column drawn on a tinted background (-1: none).
class CNameEditDelegate : public QStyledItemDelegate {
 public:
  using Commit = std::function<void(const QModelIndex& index, const QString& text)>;
  CNameEditDelegate(QObject* parent, Commit commit, std::function<int()> highlight = {});

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

 private:
  Commit m_commit;
  std::function<int()> m_highlight;
};
