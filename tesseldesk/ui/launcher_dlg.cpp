/*
 * Builds the launcher page: a version label, three label/state text pairs, a hidden maintenance
 * label and bitmap buttons, each stored in `controls_` under its id. A button click passes its id
 * to the `LauncherController` while one is attached. The controller writes back through
 * `ShowStatus` and `EnableExitButton`. The page becomes the controller's view only at the end of
 * the constructor, once every control exists, and the destructor removes it unless
 * `DetachController` has already cleared the pointer.
 */
#include "tesseldesk/ui/launcher_dlg.h"

#include "commapi/qkcomm.h"
#include "tesseldesk/ui/logic/font_faces.h"
#include "tesseldesk/ui/logic/program_version.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {

// Background of the maintenance label only.
constexpr ColorRef kMaintenanceBack = 0xD9E8EB;

enum class Style { kLabel, kStatus, kMaintenance };

// State texts use 16 points, plain weight, white background and a rectangle border. The two label
// styles use 9 points, bold and no border, and differ only in background: page colour for labels,
// `kMaintenanceBack` for maintenance.
void ApplyStyle(CStyledStatic* s, Style style) {
  s->SetFontName(GetUIFontName());
  s->SetFontSize(style == Style::kStatus ? 16 : 9);
  s->SetBold(style != Style::kStatus);
  s->SetTextColor(kBlack);
  s->SetBkColor(style == Style::kStatus ? kWhite : style == Style::kLabel ? kPageColor : kMaintenanceBack);
  s->SetBorderStyle(style == Style::kStatus ? CStyledStatic::kRectangle : CStyledStatic::kNoBorder);
}

}  // namespace

CLauncherDlg::CLauncherDlg(LauncherController& controller, QWidget* parent)
    : CBitmapDialog(130, parent), controller_(&controller) {
  // The version line: white on black, right-aligned.
  auto* version = new QLabel(this);
  version->setGeometry(510, 0, 273, 32);
  version->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  version->setFont(DefaultGuiFont());
  version->setAutoFillBackground(true);
  QPalette pal = version->palette();
  pal.setColor(QPalette::Window, Qt::black);
  pal.setColor(QPalette::WindowText, Qt::white);
  version->setPalette(pal);
  // The controller formats the line from the program's file version and the comm library's
  // version.
  version->setText(U8(LauncherController::VersionLine(CVersion().GetFileVersion(), qkcommGetVersion())));
  controls_[kLauncherVersion] = version;

  // The statics, in the page's member order.
  ApplyStyle(AddStatic(kLauncherListenLabel, QStringLiteral("現在の状況"), {200, 87, 184, 18}), Style::kLabel);
  // State texts start empty; `ShowStatus` fills them.
  ApplyStyle(AddStatic(kLauncherListenState, {}, {200, 108, 418, 108}), Style::kStatus);
  ApplyStyle(AddStatic(kLauncherAuto1Label, QStringLiteral("現在の状況(設定1)"), {200, 282, 333, 18}), Style::kLabel);
  ApplyStyle(AddStatic(kLauncherAuto1State, {}, {200, 302, 418, 66}), Style::kStatus);
  ApplyStyle(AddStatic(kLauncherAuto2Label, QStringLiteral("現在の状況(設定2)"), {200, 374, 303, 18}), Style::kLabel);
  ApplyStyle(AddStatic(kLauncherAuto2State, {}, {200, 395, 418, 66}), Style::kStatus);
  CStyledStatic* maintenance = AddStatic(kLauncherMaintenanceLabel, QStringLiteral("メンテナンス"), {674, 272, 93, 20});
  ApplyStyle(maintenance, Style::kMaintenance);
  // Hidden here, and nothing in this file shows it again.
  maintenance->hide();

  // The buttons; the pictures carry the captions.
  AddButton(kLauncherListenButton, 156, {548, 222, 70, 33}, QStringLiteral("設定"));
  AddButton(kLauncherAuto1Button, 156, {548, 369, 70, 33}, QStringLiteral("設定"));
  AddButton(kLauncherAuto2Button, 156, {548, 462, 70, 33}, QStringLiteral("設定"));
  AddButton(kLauncherSysParamButton, 157, {660, 108, 109, 66}, QStringLiteral("システム設定"));
  // Created hidden but still stored in `controls_`, so `Control` finds it.
  AddButton(kLauncherTermSetButton, 158, {660, 302, 117, 74}, QStringLiteral("端末の個別設定"))->hide();
  AddButton(kLauncherManualButton, 159, {660, 395, 109, 66}, QStringLiteral("手動通信"));
  AddButton(kLauncherLogButton, 176, {660, 185, 109, 22}, QStringLiteral("通信ログ表示"))->hide();
  AddButton(kLauncherExitButton, 160, {660, 509, 109, 30}, QStringLiteral("終了"));

  // Done last, so the controller never reaches a half-built view.
  controller.SetView(this);
}

CLauncherDlg::~CLauncherDlg() {
  // Skipped once the controller is detached, since it may already be destroyed.
  if (controller_ != nullptr) controller_->SetView(nullptr);
}

CStyledStatic* CLauncherDlg::AddStatic(int id, const QString& text, QRect at) {
  auto* s = new CStyledStatic(this);
  s->setText(text);
  s->setGeometry(at);
  // Registering the same id again replaces the earlier entry in the map.
  controls_[id] = s;
  return s;
}

CHoverBitmapButton* CLauncherDlg::AddButton(int id, int bitmap, QRect at, const QString& caption) {
  auto* b = new CHoverBitmapButton(this);
  b->SetBitmap(bitmap, true);
  b->setGeometry(at);
  b->setAccessibleName(caption);
  // The id is captured by value, and the controller pointer is read at click time, so clicks after
  // `DetachController` are dropped.
  connect(b, &QAbstractButton::clicked, this, [this, id] {
    if (controller_ != nullptr) controller_->OnClicked(id);
  });
  controls_[id] = b;
  return b;
}

void CLauncherDlg::ShowStatus(const LauncherStatusSet& status) {
  for (int i = 0; i < 3; ++i) {
    // `status[i]` goes to the i-th id in `kLauncherStateControls`. Its bold and background
    // settings override those from `ApplyStyle`. `at()` throws if an id was never added.
    auto* s = static_cast<CStyledStatic*>(controls_.at(kLauncherStateControls[i]));
    s->setText(U8(status[i].text));
    s->SetBold(status[i].bold);
    s->SetBkColor(status[i].back);
  }
  update();
}

// `at()` is safe here only because the constructor always adds the exit button.
void CLauncherDlg::EnableExitButton(bool enable) { controls_.at(kLauncherExitButton)->setEnabled(enable); }

QWidget* CLauncherDlg::Control(int id) const {
  auto it = controls_.find(id);
  // `find` rather than `at`, so an unknown id yields null instead of throwing.
  return it == controls_.end() ? nullptr : it->second;
}

}  // namespace tesseldesk::ui
