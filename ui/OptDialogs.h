#pragma once
// The modal dialogs the options pages open. Tests replace these functions so that no modal loop
// ever runs under them.
#include <functional>
#include <string>

#include <QString>

class QWidget;

struct COptDialogs {
  // Asks for a folder; the chosen folder without a final "/", empty when the user cancelled.
  static std::function<std::string(QWidget* parent)> ChooseFolder;
  // Tells the user something went wrong with what was entered.
  static std::function<void(QWidget* parent, const QString& text)> ShowMessage;

  // "Select a Folder": the chooser's title, also the folder buttons' tool tip.
  static QString FolderTitle();

  // The program's own chooser and a warning box.
  static std::string ChooseFolderWithChooser(QWidget* parent);
  static void ShowMessageBox(QWidget* parent, const QString& text);
};
