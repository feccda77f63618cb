#include "tesseldesk/ui/logic/ui_texts.h"

#include <mutex>

#include "platform/string_table.h"

namespace tesseldesk::ui {
namespace {

// Sorted by id. Texts are byte-exact.
constexpr qk::strings::Entry kUiTexts[] = {
    {104, "Windows ｿｹｯﾄの初期化に失敗しました。"},
    {105, "QK Data Transfer Software"},
    {106, "タスクトレイ常駐に失敗しました。通常の最小化を行います。"},
    {107, "データ転送ソフトは既に起動しています。"},
    {120, "\\ZORVANE\\QK\\QK-D3\\"},
    {121, "ＭＳ Ｐゴシック"},
    {122, "ＭＳ ゴシック"},
    {128, "QK Data Transfer Software\n\nTessel\n\n\nTesselDesk.Document\nTessel Document"},
    {4006,
     "過去の通信記録を表示します。\r\n通常は簡易モードでお使いください。\r\n"
     "お問い合わせのときには詳細モードにしていただくことがあります。"},
    {7000, "継続するには通信を切断する必要があります。通信を切断してよろしいですか？"},
    {7001, "設定内容が変更されています。設定を保存しますか？"},
    {9057, "トップへボタン押下"},
    {9800, "日付"},
    {9801, "時刻"},
    {9802, "端末ID"},
    {9803, "通信内容"},
    {51267, "接続確認"},
    {61206, "COM"},
    {61207, "USB"},
    {61208, "LAN"},
    {61209, "無線"},
    {61210, "----"},
    {61211, "確認中"},
    {61212, " OK "},
    {61213, " NG "},
    {61214, "中止"},
    {61215, "端末側ｴﾗｰ"},
    {61265, "設定を保存中です。しばらくお待ちください。"},
    {61266, "キャンセル"},
    {61268, "フォルダを選択してください"},
};

}  // namespace

void RegisterUiTexts() {
  static std::once_flag once;
  std::call_once(once, [] { qk::strings::Register(kUiTexts, sizeof(kUiTexts) / sizeof(kUiTexts[0])); });
}

std::string UiText(uint32_t id) {
  RegisterUiTexts();
  return qk::strings::Load(id);
}

std::string ApplicationTitle() {
  std::string t = UiText(kStrDocTemplate);
  return t.substr(0, t.find('\n'));
}

}  // namespace tesseldesk::ui
