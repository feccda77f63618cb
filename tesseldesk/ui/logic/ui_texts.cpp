#include "tesseldesk/ui/logic/ui_texts.h"

#include <mutex>

#include "platform/string_table.h"

namespace tesseldesk::ui {
namespace {

// Sorted by id. Texts are byte-exact.
constexpr qk::strings::Entry kUiTexts[] = {
    {110, "モデムに変更"},
    {111, "COMに変更"},
    {112, "無線端末をIPアドレスまたは端末名で登録します。"},
    {113, "PCに接続されている通信ユニットを検索して登録します。"},
    {121, "ＭＳ Ｐゴシック"},
    {122, "ＭＳ ゴシック"},
    {128, "QK Data Transfer Software\n\nTessel\n\n\nTesselDesk.Document\nTessel Document"},
    {3006, "ファイルの参照"},
    {4006,
     "過去の通信記録を表示します。\r\n通常は簡易モードでお使いください。\r\n"
     "お問い合わせのときには詳細モードにしていただくことがあります。"},
    {7005, "ファイル名を指定してください。"},
    {7025, "端末のファイル名を入力してください。"},
    {7026, "\n端末のファイル名は半角で最大253文字です。"},
    {7040, "接続先[%1]を削除します。よろしいですか？"},
    {7041, "QK-MA4/QK-MAXXは最大64台までです。"},
    {7042, "IPアドレスが不正です。"},
    {7044, "既に登録済みです。"},
    {7059, "無線端末情報の読み込みに失敗しました｡"},
    {7090, "破損している端末情報がありました。\n破損端末情報は読み飛ばされました。"},
    {7091, "管理する端末の個数が1000台を超えました。\n超える分は、一覧に追加できませんでした。"},
    {7099, "無線端末・LAN通信ユニット・PPPは、合計1000台までです。"},
    {7101, "送信フォルダ内のファイルではありません。"},
    {7102, "受信フォルダ内のファイルではありません。"},
    {7106, "端末名を設定してください。"},
    {7107, "フォルダ名に誤りがあります。"},
    {7108, "端末名に誤りがあります。"},
    {7109, "端末のファイル名を変更してください。"},
    {8210, "HANDY"},
    {9057, "トップへボタン押下"},
    {9800, "日付"},
    {9801, "時刻"},
    {9802, "端末ID"},
    {9803, "通信内容"},
    {51267, "接続確認"},
    {61204, "無線端末・LAN通信ユニットのIP登録"},
    {61205, "USB・RS232C通信ユニットのポート登録"},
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
    {61218, "無線端末管理情報ﾌｧｲﾙ (*.xml) |*.xml|無線端末情報ﾌｧｲﾙ (*.Vemo) |*.Vemo|"},
    {61265, "設定を保存中です。しばらくお待ちください。"},
    {61266, "キャンセル"},
    {61268, "フォルダを選択してください"},
    {61269, "←"},
    {61270, "→"},
    {61271, "全てのファイル(*.*)|*.*||"},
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
