/*
 * Builds the search-file dialog: three path edits, each with a browse button, and a convert button
 * on a grid. The paths are loaded from the profile when the dialog is made and saved back on
 * close. Convert runs on the edited paths, and its message goes to the sink, which is a message
 * box by default. Files are chosen through IFileChooser, so the Qt file dialogs can be replaced.
 * RunIndexMakerDialog stops without a display; otherwise it runs the dialog modally.
 */
#include "prepdex/dialog/index_maker_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <iostream>

#include "platform/display.h"

// The resources live in a static library: register them explicitly.
static void InitIndexMakerResources() { Q_INIT_RESOURCE(prepdex); }

namespace qk::prepdex {
namespace {

const char* const kTitle = "マスタファイル変換";
const char* const kProgramTitle = "Prepdex";
const char* const kMasterFilter = "TXT Files (*.txt *.csv);;All Files (*)";
const char* const kDefinitionFilter = "Idx Files (*.idx);;All Files (*)";

QString FromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
std::string ToUtf8(const QString& s) { return s.toUtf8().toStdString(); }

// autoDefault is off so that focusing a browse button does not make it the default; Enter stays
// with the convert button.
QPushButton* Button(const char* text, const char* id, QWidget* parent) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setObjectName(QString::fromLatin1(id));
  b->setAutoDefault(false);
  return b;
}

// Each widget's object name is its numeric id string, so findChild can locate it.
QLineEdit* Edit(const char* id, QWidget* parent) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromLatin1(id));
  e->setMinimumWidth(360);
  return e;
}

}  // namespace

QString QtFileChooser::OpenFile(QWidget* parent, const QString& filter) {
  return QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
}

QString QtFileChooser::SaveFile(QWidget* parent) {
  return QFileDialog::getSaveFileName(parent);
}

QIcon IndexMakerIcon() {
  InitIndexMakerResources();
  QIcon icon;
  for (const char* name : {":/prepdex/prepdex_16.png", ":/prepdex/prepdex_32.png",
                           ":/prepdex/prepdex_48.png"}) {
    icon.addFile(QString::fromLatin1(name));
  }
  return icon;
}

// A null chooser falls back to the Qt file dialogs.
CIndexMakerDlg::CIndexMakerDlg(IndexMakerProfile profile, std::shared_ptr<IFileChooser> chooser,
                               MessageSink sink, QWidget* parent)
    : QDialog(parent),
      profile_(std::move(profile)),
      chooser_(chooser ? std::move(chooser) : std::make_shared<QtFileChooser>()),
      sink_(std::move(sink)) {
  // An empty sink is replaced with a modal message box parented to the dialog.
  if (!sink_) {
    sink_ = [this](const QString& title, const QString& text) {
      QMessageBox::information(this, title, text, QMessageBox::Ok);
    };
  }
  setObjectName(QString::number(kDialogId));
  setWindowTitle(QString::fromUtf8(kTitle));

  auto* grid = new QGridLayout(this);
  master_ = Edit("1000", this);
  browse_master_ = Button("…", "1001", this);
  definition_ = Edit("1002", this);
  browse_definition_ = Button("…", "1003", this);
  output_ = Edit("1004", this);
  browse_output_ = Button("…", "1005", this);
  convert_ = Button("変換", "1", this);
  convert_->setDefault(true);

  grid->addWidget(new QLabel(QString::fromUtf8("マスタファイル名"), this), 0, 0, 1, 2);
  grid->addWidget(master_, 1, 0);
  grid->addWidget(browse_master_, 1, 1);
  grid->addWidget(new QLabel(QString::fromUtf8("インデックス情報定義ファイル名"), this), 2, 0, 1, 2);
  grid->addWidget(definition_, 3, 0);
  grid->addWidget(browse_definition_, 3, 1);
  grid->addWidget(new QLabel(QString::fromUtf8("出力ファイル名"), this), 4, 0, 1, 2);
  grid->addWidget(output_, 5, 0);
  grid->addWidget(browse_output_, 5, 1);
  // Each label spans both columns, and each edit sits beside its browse button. The convert button
  // is alone on row 6, aligned right.
  grid->addWidget(convert_, 6, 0, 1, 2, Qt::AlignRight);

  connect(browse_master_, &QPushButton::clicked, this, [this] { OnBrowseMaster(); });
  connect(browse_definition_, &QPushButton::clicked, this, [this] { OnBrowseDefinition(); });
  connect(browse_output_, &QPushButton::clicked, this, [this] { OnBrowseOutput(); });
  connect(convert_, &QPushButton::clicked, this, [this] { OnConvert(); });

  // Runs last, once the edits exist, because it fills them from the profile.
  OnInitDialog();
}

void CIndexMakerDlg::OnInitDialog() {
  setWindowIcon(IndexMakerIcon());
  const IndexMakerPaths p = profile_.Load();
  master_->setText(FromUtf8(p.master));
  definition_->setText(FromUtf8(p.definition));
  output_->setText(FromUtf8(p.output));
}

IndexMakerPaths CIndexMakerDlg::EditPaths() const {
  return IndexMakerPaths{ToUtf8(master_->text()), ToUtf8(definition_->text()),
                         ToUtf8(output_->text())};
}

void CIndexMakerDlg::OnConvert() {
  // The result's message is shown whether or not the conversion succeeded.
  const ConvertResult r = Convert(EditPaths());
  sink_(QString::fromUtf8(kProgramTitle), FromUtf8(r.message));
}

// The edit takes whatever the file dialog gives, so cancelling empties it.
void CIndexMakerDlg::OnBrowseMaster() {
  master_->setText(chooser_->OpenFile(this, QString::fromUtf8(kMasterFilter)));
}

void CIndexMakerDlg::OnBrowseDefinition() {
  definition_->setText(chooser_->OpenFile(this, QString::fromUtf8(kDefinitionFilter)));
}

void CIndexMakerDlg::OnBrowseOutput() { output_->setText(chooser_->SaveFile(this)); }

void CIndexMakerDlg::closeEvent(QCloseEvent* event) {
  // Saves the edits as they stand on every window close, even when no conversion ran.
  profile_.Save(EditPaths());
  QDialog::closeEvent(event);
}

// argc is taken by reference because QApplication keeps a reference to it while it lives.
int RunIndexMakerDialog(int& argc, char** argv) {
  if (!display::HasDisplay()) {
    std::cerr << display::NoDisplayMessage(
                     kProgramTitle,
                     "give the master, index definition and output file names to build "
                     "without a window")
              << "\n";
    // The exit code is 1 without a display, and 0 after the dialog whatever Convert reported.
    return 1;
  }
  QApplication app(argc, argv);
  app.setWindowIcon(IndexMakerIcon());
  CIndexMakerDlg dlg{IndexMakerProfile()};
  dlg.exec();
  return 0;
}

}  // namespace qk::prepdex
