/*
 * Maps the build's result codes to the Japanese texts the user sees, in a header that needs no
 * linking. Going by the texts, codes from -100 concern the master and output files, codes from
 * -150 the temporary files, and codes from -200 the index definition file. ResultMessage looks a
 * code up in kResultTexts and falls back to the shared other-error text.
 */
#pragma once
// Result codes of MakeSearchFile and the texts the index maker shows for
// them. Header-only so a program can show them without linking the builder.
#include <cstdint>
#include <string_view>

namespace qk::seekbook {

// Unnamed, so each constant converts implicitly to int for ResultMessage and to int16_t for
// ResultText.code; zero is success and every failure is negative.
enum : int16_t {
  MSF_OK = 0,
  MSF_ERR_MASTER_NOT_FOUND = -100,
  MSF_ERR_RECORD_LENGTH = -101,
  MSF_ERR_FIELD_TOO_LONG = -102,
  MSF_ERR_FIELD_COUNT = -103,
  MSF_ERR_EXTENSION_TOO_LONG = -104,
  MSF_ERR_MASTER_NAME = -105,
  MSF_ERR_NO_EXTENSION = -106,
  MSF_ERR_NO_EXTENSION_ENTRY = -107,
  MSF_ERR_EXTENSION_MISMATCH = -108,
  MSF_ERR_MASTER_READ = -109,
  MSF_ERR_OUTPUT_WRITE = -110,
  MSF_ERR_TEMP_PATH = -150,
  MSF_ERR_TEMP_CREATE = -151,
  MSF_ERR_TEMP_OPEN = -152,
  MSF_ERR_TEMP_WRITE = -153,
  MSF_ERR_DEF_NOT_FOUND = -200,
  MSF_ERR_DEF_TOO_MANY_LINES = -201,
  MSF_ERR_DEF_LINE_TOO_LONG = -202,
  MSF_ERR_SECTION_TWICE = -203,
  MSF_ERR_NO_SECTION = -204,
  MSF_ERR_NO_RECORD_SECTION = -205,
  MSF_ERR_NO_SORT_SECTION = -206,
  MSF_ERR_NO_INDEX_SECTION = -207,
  MSF_ERR_SECTION_ORDER = -208,
  MSF_ERR_RECORDFORMAT_ENTRY = -209,
  MSF_ERR_RECORDFORMAT_VALUE = -210,
  MSF_ERR_RECORDLENGTH_ENTRY = -211,
  MSF_ERR_RECORDLENGTH_VALUE = -212,
  MSF_ERR_SEPARATOR_ENTRY = -213,
  MSF_ERR_SEPARATOR_VALUE = -214,
  MSF_ERR_SORTTYPE_ENTRY = -215,
  MSF_ERR_SORTTYPE_VALUE = -216,
  MSF_ERR_POSITION_ENTRY = -217,
  MSF_ERR_POSITION_VALUE = -218,
  MSF_ERR_LENGTH_ENTRY = -219,
  MSF_ERR_LENGTH_VALUE = -220,
  MSF_ERR_DEF_INVALID = -221,
  MSF_ERR_ENTRY_NO_EQUAL = -222,
  MSF_ERR_ENTRY_BLANK = -223,
  MSF_ERR_NO_MEMORY = -300,
};

// One row of the lookup table; if a code were listed twice, ResultMessage would only ever return
// its first text.
struct ResultText {
  int16_t code;
  const char* text;  // UTF-8, exactly as shown to the user
};

// Every code with a text of its own; -300 and unknown codes have none.
inline constexpr ResultText kResultTexts[] = {
    {0, "正常終了"},
    {-100, "マスタファイルが見つからない"},
    {-101, "レコード長さが不正です"},
    {-102, "フィールド内文字数が長すぎます（１フィールドあたりの最大文字数のデフォルト：255）"},
    {-103, "フィールド数がインデックス定義ファイルの定義と一致しません"},
    {-104, "拡張子が長すぎます"},
    {-105, "マスタファイル名が不正です"},
    {-106, "マスタファイル名に拡張子が見当たりません"},
    {-107, "EXTENTIONエントリ1～5に対応する値が一つもありません"},
    {-108, "マスタファイル名の拡張子がインデックス情報定義ファイルに定義されている拡張子と一致しません"},
    {-109, "マスタファイルの読み込みに失敗しました"},
    {-110, "マスタファイルの作成に失敗しました"},
    {-150, "一時ファイル用のディレクトリのパスが取得できません"},
    {-151, "一時ファイルが作成できません"},
    {-152, "一時ファイルがオープンできません"},
    {-153, "一時ファイルの書き込みに失敗しました"},
    {-200, "インデックス情報定義ファイルが見つからない"},
    {-201, "１ファイルあたりの許容行数を超えています（デフォルト512行)"},
    {-202, "１行あたりの許容文字数を超えています（デフォルト512バイト）"},
    {-203, "セクションが多重定義されています"},
    {-204, "セクションが１つも定義されていません"},
    {-205, "レコードセクションが定義されていません"},
    {-206, "ソートセクションが定義されていません"},
    {-207, "インデックスセクションが定義されていません"},
    {-208, "セクションの並び順が不正です"},
    {-209, "RECORDFORMATエントリが不正です"},
    {-210, "RECORDFORMATに対応する値が不正です"},
    {-211, "RECORDLENGTHエントリが不正です"},
    {-212, "RECORDLENGTHに対応する値が不正です"},
    {-213, "SEPARATORエントリが不正です"},
    {-214, "SEPARATORエントリに対応する値が不正です"},
    {-215, "SORTTYPEエントリが不正です"},
    {-216, "SORTTYPEエントリに対応する値が不正です"},
    {-217, "POSITIONエントリが不正です"},
    {-218, "POSITIONエントリに対応する値が不正です"},
    {-219, "LENGTHエントリが不正です"},
    {-220, "LENGTHエントリに対応する値が不正です"},
    {-221, "インデックス情報ファイルが不正です"},
    {-222, "=のないエントリーがあります"},
    {-223, "エントリー内に不正な空白類があります"},
};

// A named constant, so a caller can compare what ResultMessage returns with it to tell that a code
// had no text of its own.
inline constexpr const char* kOtherErrorText = "その他エラー";

// The text shown for a result code; "その他エラー" for any code without one.
inline std::string_view ResultMessage(int code) {
  // Linear scan of about forty rows, stopping at the first equal code. Each int16_t code is
  // promoted to int before the comparison, so an argument outside int16_t's range, such as 40000,
  // matches no row and gets the fallback.
  for (const ResultText& r : kResultTexts) {
    if (r.code == code) return r.text;
  }
  return kOtherErrorText;
}

}  // namespace qk::seekbook
