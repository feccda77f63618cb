/*
 * Holds the program's numbered UI texts in one constant table sorted by id, hands that whole table
 * to the shared string table once per process, and looks texts up by id. Every lookup goes through
 * UiText, which registers first, so no caller needs a separate start-up call.
 */
#include "tesseldesk/ui/logic/ui_texts.h"

#include <mutex>

#include "platform/string_table.h"

namespace tesseldesk::ui {
namespace {

// Sorted by id. Texts are byte-exact.
constexpr qk::strings::Entry kUiTexts[] = {
    {121, "ＭＳ Ｐゴシック"},
    {122, "ＭＳ ゴシック"},
    {128, "QK Data Transfer Software\n\nTessel\n\n\nTesselDesk.Document\nTessel Document"},
    {6000, "未設定です"},
    {6001, "通信中"},
    {6002, "通信していません"},
    {6003, "\r\n次回 %Y年%#m月%#d日 %#H時%M分"},
    {6004, "通信していません\nソケット接続 待ち受け中(%d)"},
    {6005, "通信していません\nソケット接続 待ち受け失敗(%d)"},
    {6006, "待ち受け中"},
    {6007, "待ち受けしていません"},
    {7017, "外部接続用のポート(%d)のオープン中にエラーが発生。"},
    {7018, "外部ログ出力用のポート(%d)のオープン中にエラーが発生。"},
    {7019, "外部接続用のポート(%d)が重複しました。"},
    {7020, "外部ログ出力用のポート(%d)が重複ました。"},
    {9044, "待ち受けボタン押下"},
    {9045, "自動通信ボタン押下"},
    {9047, "システム設定ボタン押下"},
    {9048, "端末の個別設定ボタン押下"},
    {9049, "手動通信ボタン押下"},
    {9050, "終了ボタン押下"},
    {9059, "外部接続待ち受け開始 設定[%d] ポート[%d]"},
    {9060, "クライアントソケット生成 %p"},
    {9061, "クライアントソケット破棄 %p"},
    {9062, "外部ログ出力待ち受け開始 ポート[%d]"},
    {9063, "サーバソケット生成 %p ポート[%d]"},
    {9064, "サーバソケット破棄 %p"},
    {9065, "「%s」を受信 ローカル[%s:%d] リモート[%s:%d]"},
    {9066, "「%s」で応答 ローカル[%s:%d] リモート[%s:%d]"},
    {9067, "自動通信開始(外部) 設定[%d]"},
    {9072, "接続許可 リモート[%1] ローカル[%2]"},
    {9073, "接続許可数を超えたので切断  リモート[%1] ローカル[%2]"},
    {9077, "サーバアドレス %1"},
    {9078, "%s:%d"},
    {9079, "クライアントソケット切断 %p"},
    {9080, "サーバーソケット切断 %p"},
    {9116, "通信ログ表示ボタン押下"},
    {61265, "設定を保存中です。しばらくお待ちください。"},
    {61268, "フォルダを選択してください"},
};

}  // namespace

void RegisterUiTexts() {
  static std::once_flag once;
  // std::call_once runs the registration exactly once even when several threads call at the same
  // time; the entry count comes from the array's own size, so adding a row needs no other change.
  std::call_once(once, [] { qk::strings::Register(kUiTexts, sizeof(kUiTexts) / sizeof(kUiTexts[0])); });
}

std::string UiText(uint32_t id) {
  RegisterUiTexts();
  return qk::strings::Load(id);
}

std::string ApplicationTitle() {
  std::string t = UiText(kStrDocTemplate);
  // The title is everything before the first '\n'. With no newline, find gives npos and the whole
  // text is kept; an empty text gives an empty title.
  return t.substr(0, t.find('\n'));
}

}  // namespace tesseldesk::ui
