#pragma once
#include <QFileDialog>
#include <QString>
#include <functional>
#include <optional>
#include <string>

// The file dialog that widens itself and the folder browser.
namespace tesseldesk::ui {

// File-dialog flags the pages pass (the Windows OFN_ values).
enum : unsigned {
  OFN_OVERWRITEPROMPT = 0x2,
  OFN_HIDEREADONLY = 0x4,
  OFN_ALLOWMULTISELECT = 0x200,
  OFN_PATHMUSTEXIST = 0x800,
  OFN_FILEMUSTEXIST = 0x1000,
  OFN_ENABLESIZING = 0x800000,
};

// A file dialog (open or save) built from the arguments of the Windows one:
// default extension, initial file name, OFN_ flags and a filter text
// "description|patterns|...|". The first one shown in the program's run is
// 40 pixels wider than it would be; later ones keep their width.
class CFileDialogEx : public QFileDialog {
  Q_OBJECT
 public:
  CFileDialogEx(bool open, const QString& default_ext, const QString& file_name, unsigned flags,
                const QString& filter, QWidget* parent = nullptr);

  void SetInitialFolder(const QString& folder) { setDirectory(folder); }
  // Runs the dialog: IDOK (1) or IDCANCEL (2).
  int DoModal();
  // The chosen file (empty before OK).
  QString GetPathName() const;

 protected:
  void showEvent(QShowEvent* event) override;
};

// The folder chooser behind BrowseForFolder: the chosen folder, or
// std::nullopt when cancelled. Tests replace it.
using FolderChooser =
    std::function<std::optional<QString>(QWidget* owner, const QString& title, const QString& start_folder)>;
// Installs `chooser` (null: the Qt folder dialog again); the previous one.
FolderChooser SetFolderChooser(FolderChooser chooser);

// Asks for a folder, titled with string 61268, starting at `initial_folder`
// (its trailing '/' dropped unless it is the root). 1 with the chosen
// folder's path in `out`, 2 when cancelled (`out` unchanged).
int BrowseForFolder(QWidget* owner, const std::string& initial_folder, std::string& out);

}  // namespace tesseldesk::ui
