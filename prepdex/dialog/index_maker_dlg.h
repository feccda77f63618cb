#pragma once
#include <QDialog>
#include <QString>
#include <functional>
#include <memory>

#include "prepdex/index_maker.h"

class QLineEdit;
class QPushButton;

namespace qk::prepdex {

// Asks the user for a file. An empty result means the dialog was cancelled.
class IFileChooser {
 public:
  virtual ~IFileChooser() = default;
  virtual QString OpenFile(QWidget* parent, const QString& filter) = 0;
  virtual QString SaveFile(QWidget* parent) = 0;
};

// The standard file dialogs.
class QtFileChooser : public IFileChooser {
 public:
  QString OpenFile(QWidget* parent, const QString& filter) override;
  QString SaveFile(QWidget* parent) override;
};

// Dialog 102: three file names and "変換". Thin: the work is done by
// IndexMakerProfile and Convert.
class CIndexMakerDlg : public QDialog {
 public:
  static constexpr int kDialogId = 102;
  // Shows a result text; the default is a message box with an OK button.
  using MessageSink = std::function<void(const QString& title, const QString& text)>;

  explicit CIndexMakerDlg(IndexMakerProfile profile, std::shared_ptr<IFileChooser> chooser = nullptr,
                          MessageSink sink = nullptr, QWidget* parent = nullptr);

  QLineEdit* MasterEdit() const { return master_; }          // 1000
  QLineEdit* DefinitionEdit() const { return definition_; }  // 1002
  QLineEdit* OutputEdit() const { return output_; }          // 1004
  QPushButton* BrowseMasterButton() const { return browse_master_; }          // 1001
  QPushButton* BrowseDefinitionButton() const { return browse_definition_; }  // 1003
  QPushButton* BrowseOutputButton() const { return browse_output_; }          // 1005
  QPushButton* ConvertButton() const { return convert_; }                      // 1

  void OnInitDialog();
  void OnConvert();
  void OnBrowseMaster();
  void OnBrowseDefinition();
  void OnBrowseOutput();

 protected:
  // OnClose: the three names go to the profile, then the dialog closes.
  void closeEvent(QCloseEvent* event) override;

 private:
  IndexMakerPaths EditPaths() const;

  IndexMakerProfile profile_;
  std::shared_ptr<IFileChooser> chooser_;
  MessageSink sink_;
  QLineEdit* master_ = nullptr;
  QLineEdit* definition_ = nullptr;
  QLineEdit* output_ = nullptr;
  QPushButton* browse_master_ = nullptr;
  QPushButton* browse_definition_ = nullptr;
  QPushButton* browse_output_ = nullptr;
  QPushButton* convert_ = nullptr;
};

// The program's icon (PNG artwork in the resources).
QIcon IndexMakerIcon();

// Creates the application object and runs the dialog modally; the exit
// status of the dialog path.
int RunIndexMakerDialog(int& argc, char** argv);

}  // namespace qk::prepdex
