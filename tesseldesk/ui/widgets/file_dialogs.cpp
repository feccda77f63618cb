/*
 * Maps Windows-style file-dialog arguments onto QFileDialog and provides the folder browser. The
 * constructor turns OFN flags into Qt file modes and options, and turns the filter text into Qt
 * name filters; DoModal and GetPathName read the outcome back. BrowseForFolder calls a replaceable
 * chooser kept in one function-local static, or the Qt folder dialog when none is installed. A
 * process-wide flag lets only the first shown file dialog widen itself.
 */
#include "tesseldesk/ui/widgets/file_dialogs.h"

#include <QShowEvent>
#include <atomic>

#include "tesseldesk/ui/logic/dialog_texts.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {

// Set through exchange, so checking and setting are one step and only one dialog ever sees false.
std::atomic<bool> g_widened{false};  // one widening per program run

FolderChooser& Chooser() {
  // Built on first use and shared by SetFolderChooser and BrowseForFolder.
  static FolderChooser chooser;
  return chooser;
}

std::optional<QString> QtChooseFolder(QWidget* owner, const QString& title, const QString& start) {
  QString chosen = QFileDialog::getExistingDirectory(owner, title, start, QFileDialog::ShowDirsOnly);
  // The Qt dialog returns an empty string on cancel, which becomes nullopt.
  if (chosen.isEmpty()) return std::nullopt;
  return chosen;
}

QStringList NameFilters(const QString& filter) {
  QStringList out;
  for (const FileFilter& f : ParseFileFilter(ToU8(filter))) {
    QString desc = U8(f.description);
    // A description that already shows its patterns in brackets drops them;
    // the dialog shows the patterns of the filter itself.
    int open = static_cast<int>(desc.lastIndexOf(QLatin1Char('(')));
    // Example: "Text files (*.txt)" becomes "Text files". open > 0 keeps a description that starts
    // with a bracket.
    if (open > 0 && desc.endsWith(QLatin1Char(')'))) desc = desc.left(open).trimmed();
    QString pats = U8(f.patterns);
    // Qt separates a name filter's patterns with spaces: "*.txt;*.log" becomes "*.txt *.log".
    pats.replace(QLatin1Char(';'), QLatin1Char(' '));
    out << QStringLiteral("%1 (%2)").arg(desc, pats);
  }
  return out;
}

}  // namespace

CFileDialogEx::CFileDialogEx(bool open, const QString& default_ext, const QString& file_name, unsigned flags,
                             const QString& filter, QWidget* parent)
    : QFileDialog(parent) {
  setOption(QFileDialog::DontUseNativeDialog, true);
  setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  if (open) {
    // Multi-select wins over file-must-exist; with neither flag any name may be typed.
    setFileMode((flags & OFN_ALLOWMULTISELECT) ? QFileDialog::ExistingFiles
                : (flags & OFN_FILEMUSTEXIST)  ? QFileDialog::ExistingFile
                                               : QFileDialog::AnyFile);
  } else {
    setFileMode(QFileDialog::AnyFile);
    // Overwrite confirmation is asked only when OFN_OVERWRITEPROMPT is set.
    setOption(QFileDialog::DontConfirmOverwrite, !(flags & OFN_OVERWRITEPROMPT));
  }
  if (!default_ext.isEmpty()) setDefaultSuffix(default_ext);
  QStringList filters = NameFilters(filter);
  if (!filters.isEmpty()) setNameFilters(filters);
  if (!file_name.isEmpty()) selectFile(file_name);
  setSizeGripEnabled((flags & OFN_ENABLESIZING) != 0);
}

int CFileDialogEx::DoModal() { return exec() == QDialog::Accepted ? IDOK : IDCANCEL; }

QString CFileDialogEx::GetPathName() const {
  QStringList files = selectedFiles();
  // Gated on result() so that a cancelled dialog yields an empty path even when a file was
  // selected.
  return result() == QDialog::Accepted && !files.isEmpty() ? files.first() : QString();
}

void CFileDialogEx::showEvent(QShowEvent* event) {
  QFileDialog::showEvent(event);
  // Only a show requested by the program counts, not one from the window system. Only the first
  // such show in the run adds 40 pixels.
  if (!event->spontaneous() && !g_widened.exchange(true)) resize(width() + 40, height());
}

FolderChooser SetFolderChooser(FolderChooser chooser) {
  // The current chooser is moved out before the new one goes in. An empty function makes
  // BrowseForFolder fall back to the Qt dialog, since it tests the chooser for emptiness.
  FolderChooser previous = std::move(Chooser());
  Chooser() = std::move(chooser);
  return previous;
}

int BrowseForFolder(QWidget* owner, const std::string& initial_folder, std::string& out) {
  const QString title = U8(UiText(kStrChooseFolder));
  const QString start = U8(BrowseStartFolder(initial_folder));
  std::optional<QString> chosen = Chooser() ? Chooser()(owner, title, start) : QtChooseFolder(owner, title, start);
  // On cancel `out` is left untouched.
  if (!chosen) return 2;
  out = ToU8(*chosen);
  return 1;
}

}  // namespace tesseldesk::ui
