/*
 * Runs the setting-code printing dialog. OnInitDialog restores the stored choices and fills the
 * view, and the view reports selection changes and button presses back. A preview or print
 * validates the values for the chosen print data and checks the comment's CP932 length. It then
 * writes a header and the encoded setting records into the code-info file held by file_, appends
 * the end record and runs the print program on it while every control is disabled. values_ is read
 * again from the view before each step and is what OnClose saves. time_text_ is fixed at opening
 * and goes into every header.
 */
#include "tesseldesk/ui/logic/barcode_print.h"

#include <cstdio>

#include "platform/codepage.h"
#include "platform/ini_profile.h"
#include "platform/paths.h"
#include "platform/string_table.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/term_records.h"
#include "tesseldesk/ui/logic/program_version.h"
#include "tesseldesk/ui/logic/term_set_security.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

// One section name serves both loading and saving, so the keys read and the keys written stay
// paired.
constexpr char kSection[] = "BarcodePrintSetting";

// Message and string-table ids handed to ShowErrorMessage and UiText.
enum : uint32_t {
  kMsgBadIpAddress = 7042,
  kMsgCommentTooLong = 7096,
  kMsgTermCountOutOfRange = 7097,
  kStrPrintTermIp = 61231,
  kStrPrintWireless = 61232,
  kStrPrintCertificates = 61233,
  kStrTitleWireless = 61241,
  kStrTitleTermIp = 61243,
  kStrTitleCertificates = 61244,
  kMsgPrinterNotStarted = 61254,
  kMsgCodesNotMade = 61255,
  kStrRecordTermIp = 61261,
  kStrRecordRootCert = 61262,
  kStrRecordClientCert = 61263,
  kStrRecordPrivateKey = 61264,
};

// A certificate for printing: the whole file, 1 to 2560 bytes.
constexpr std::size_t kPrintCertMaxData = 2560;
// The highest last address byte a printed terminal address may take, so an address ending in 255
// is never printed.
constexpr int kLastAddressField = 254;

// Only authority values 2 and 3 add the certificate item as the third entry of the print-data
// list.
bool HasCertificateItem(int authority) { return authority == 2 || authority == 3; }

// Local time as zero-padded year/month/day hour:minute:second; the 19 characters fit the 32-byte
// buffer.
std::string FormatTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Missing keys fall back to QR code, terminal addresses, an empty comment and a count of 1. Values
// come back unchecked; OnInitDialog corrects an out-of-range code type or print data.
BarcodePrintSettings LoadBarcodePrintSettings(const std::string& ini_path) {
  qk::ini::Snapshot ini(ini_path);
  BarcodePrintSettings s;
  s.code_type = ini.GetInt(kSection, "CodeType", kCodeTypeQr);
  s.parameter_type = ini.GetInt(kSection, "ParameterType", kPrintTermIp);
  s.comment = ini.GetString(kSection, "Comment", "");
  s.term_count = ini.GetInt(kSection, "TermCount", 1);
  return s;
}

// All four keys go out in one batch committed with file mode 0660; OnClose ignores the returned
// result.
bool SaveBarcodePrintSettings(const std::string& ini_path, const BarcodePrintSettings& s) {
  qk::ini::Batch ini(ini_path);
  ini.WriteInt(kSection, "CodeType", s.code_type);
  ini.WriteInt(kSection, "ParameterType", s.parameter_type);
  ini.WriteString(kSection, "Comment", s.comment);
  ini.WriteInt(kSection, "TermCount", s.term_count);
  return ini.Commit(0660);
}

BarcodePrintEnvironment DefaultBarcodePrintEnvironment() {
  BarcodePrintEnvironment env;
  env.ini_path = ProfilePath();
  env.code_info_path = CodeInfoFilePath();
  env.program_folder = qk::paths::ProgramFolder();
  // The clock is a callable; OnInitDialog falls back to std::time when it is left empty.
  env.now = [] { return std::time(nullptr); };
  env.version_text = CVersion().GetFileVersion();
  return env;
}

// file_ is built from env_.code_info_path after env_ has been moved into the member. This works
// only because env_ is declared before file_.
BarcodePrintController::BarcodePrintController(const CParamData::CTermSetParam& settings, IBarcodePrintView& view,
                                               BarcodePrintEnvironment env)
    : settings_(settings), view_(view), env_(std::move(env)), file_(env_.code_info_path) {}

// Removing the file here covers dialogs that end without OnClose, so no written records are left
// behind.
BarcodePrintController::~BarcodePrintController() { file_.Remove(); }

void BarcodePrintController::OnInitDialog() {
  // A file left by an earlier run is cleared before anything new is written.
  file_.Remove();
  time_text_ = FormatTime(env_.now ? env_.now() : std::time(nullptr));
  const BarcodePrintSettings stored = LoadBarcodePrintSettings(env_.ini_path);
  values_.code_type = stored.code_type;
  values_.print_data = stored.parameter_type;
  values_.comment = stored.comment;
  values_.term_count = stored.term_count;

  std::vector<std::string> items = {UiText(kStrPrintTermIp), UiText(kStrPrintWireless)};
  if (HasCertificateItem(settings_.Authority)) items.push_back(UiText(kStrPrintCertificates));
  // A stored ParameterType the list cannot show falls back to terminal addresses (0). For example,
  // 2 was saved while certificates were offered, but the list now has two items.
  if (values_.print_data < 0 || values_.print_data >= static_cast<int>(items.size())) values_.print_data = 0;
  view_.FillPrintDataCombo(items);
  // The start address always comes from the settings' TermIP, never from the stored choices.
  values_.start_address = IpFieldsOf(settings_.TermIP);
  // Any stored code type other than Code128 (0) becomes QR (1).
  if (values_.code_type != kCodeTypeCode128) values_.code_type = kCodeTypeQr;
  view_.WriteValues(values_);
  // This must follow WriteValues, because the rule reads the list's selection back from the view.
  ApplyEnablingRule();
}

void BarcodePrintController::ApplyEnablingRule() {
  // Terminal-address controls are enabled only while print data 0 is selected; no selection (-1)
  // disables them.
  view_.EnableTermIpControls(view_.SelectedPrintData() == kPrintTermIp);
}

void BarcodePrintController::OnPrintDataChanged() { ApplyEnablingRule(); }

bool BarcodePrintController::ValidatePrintInput() {
  // ReadValues reports its own failure, so no message is shown here.
  if (!view_.ReadValues(&values_)) return false;
  // Shows the message, focuses the named control (0 means none) and yields false, so each branch
  // can return it directly.
  auto fail = [&](uint32_t message, int control) {
    ShowErrorMessage(message);
    if (control != 0) view_.FocusControl(control);
    return false;
  };
  switch (values_.print_data) {
    case kPrintTermIp: {
      if (FirstBlankField(values_.start_address) >= 0) return fail(kMsgBadIpAddress, kIdcStartAddress);
      const int count = values_.term_count;
      // The count must lie in 1 to 100, and the last address must stay below 255. Starting at a
      // last byte of 250, a count of 5 ends at 254 and passes; a count of 6 reaches 255 and fails.
      if (count < 1 || count > kMaxTermCount || values_.start_address[3] + count - 1 >= 255)
        return fail(kMsgTermCountOutOfRange, kIdcTermCount);
      return true;
    }
    case kPrintWireless:
      return true;
    case kPrintCertificates:
      // The first problem found supplies the message; no control is focused, since none of this
      // dialog's controls holds the certificate paths.
      if (auto problem = CheckCertPaths(settings_.Authority, settings_.RootCertificate, settings_.ClientCertificate,
                                        settings_.SecretKey))
        return fail(problem->message, 0);
      return true;
    // No selection (-1) fails without a message.
    default:
      return false;
  }
}

void BarcodePrintController::PreviewOrPrint(const char* option) {
  if (!ValidatePrintInput()) return;
  // The comment is measured in CP932 bytes. Text CP932 cannot hold and text over 80 bytes both get
  // the too-long message.
  auto comment = qk::cp::Utf8ToCp932(values_.comment);
  if (!comment || comment->size() > kMaxCommentBytes) {
    ShowErrorMessage(kMsgCommentTooLong);
    return;
  }
  // The controls stay disabled while the print program runs and is waited for. Enabling all of
  // them afterwards needs the enabling rule again to disable the address controls.
  view_.EnableAllControls(false);
  MakeCodesAndRunPrinter(option);
  view_.EnableAllControls(true);
  ApplyEnablingRule();
}

int BarcodePrintController::MakeCodesAndRunPrinter(const char* option) {
  // Reads the values again, so a direct call to this public method works on the current controls.
  if (!view_.ReadValues(&values_)) return 0;
  // Anything but Code128 is made as QR.
  const int code_kind = values_.code_type == kCodeTypeCode128 ? kCodeKindCode128 : kCodeKindQr;
  bool made = false;
  switch (values_.print_data) {
    case kPrintTermIp: made = AddTermIpCodes(code_kind); break;
    case kPrintWireless: made = AddWirelessCodes(code_kind); break;
    case kPrintCertificates: made = AddCertificateCodes(code_kind); break;
    default: break;
  }
  // A missing end record fails like failed codes, with the same message.
  if (!made || !file_.AppendEndRecord()) {
    ShowErrorMessage(kMsgCodesNotMade);
    return 0;
  }
  // Runs the print program on the file and waits, pumping the view's messages meanwhile so the
  // window keeps repainting; only kSucceeded returns 1.
  switch (CPrintProgramRunner(env_.program_folder).Run(option, file_.path(), [this] { view_.PumpMessages(); })) {
    case PrintRunResult::kStartFailed: ShowErrorMessage(kMsgPrinterNotStarted); return 0;
    case PrintRunResult::kSucceeded: return 1;
    case PrintRunResult::kFailed: return 0;
  }
  return 0;
}

// Each code-info file starts with this header: the code kind, the print data's title, the opening
// time, the program version and the comment.
bool BarcodePrintController::WriteHeader(int code_kind, uint32_t title) const {
  CodeInfoHeader h;
  h.code_kind = static_cast<uint16_t>(code_kind);
  h.title = UiText(title);
  h.time_text = time_text_;
  h.version_text = env_.version_text;
  h.comment = values_.comment;
  return file_.WriteHeader(h);
}

bool BarcodePrintController::AddTermIpCodes(int code_kind) {
  if (!WriteHeader(code_kind, kStrTitleTermIp)) return false;
  IpFields address = values_.start_address;
  // Repeats ValidatePrintInput's checks, because MakeCodesAndRunPrinter can be called without it.
  if (FirstBlankField(address) >= 0 || values_.term_count < 1) return false;
  for (int i = 0; i < values_.term_count; ++i) {
    if (address[3] > kLastAddressField) return false;  // never wraps to another network
    char text[32];
    std::snprintf(text, sizeof text, "%03d.%03d.%03d.%03d", address[0], address[1], address[2], address[3]);
    TermConfigRecord record;
    for (int j = 0; j < 4; ++j) record.term_ip[j] = static_cast<uint8_t>(address[j]);
    // The address is packed into a terminal-config record. It is then wrapped by
    // EncodeSettingRecord and appended under that record type.
    const TermConfigBytes bytes = EncodeTermConfigRecord(record);
    auto encoded = EncodeSettingRecord(bytes.data(), bytes.size());
    const std::string title = qk::strings::FormatPositional(UiText(kStrRecordTermIp), {text});
    if (!encoded || !file_.AppendRecords(*encoded, title, code_kind, kTermConfigRecordType)) return false;
    ++address[3];
  }
  return true;
}

bool BarcodePrintController::AddWirelessCodes(int code_kind) {
  if (!WriteHeader(code_kind, kStrTitleWireless)) return false;
  // The wireless settings become one record with an empty title. A failure to build or encode them
  // fails the whole print.
  auto bytes = BuildTermCommonBytes(settings_);
  auto encoded = bytes ? EncodeSettingRecord(bytes->data(), bytes->size()) : std::nullopt;
  return encoded && file_.AppendRecords(*encoded, "", code_kind, kTermCommonRecordType);
}

bool BarcodePrintController::AddCertificateCodes(int code_kind) {
  if (!WriteHeader(code_kind, kStrTitleCertificates)) return false;
  struct Entry {
    CertKind kind;
    uint32_t title;
  } entries[] = {{CertKind::kRootCertificate, kStrRecordRootCert},
                 {CertKind::kClientCertificate, kStrRecordClientCert},
                 {CertKind::kPrivateKey, kStrRecordPrivateKey}};
  // Each certificate the authority needs becomes one record, in the order root, client, private
  // key; kinds it does not need are skipped.
  for (const Entry& e : entries) {
    if (!AuthorityNeedsCert(settings_.Authority, e.kind)) continue;
    const CertKindInfo& info = CertInfo(e.kind);
    CertFileRecord record;
    record.type = info.type;
    record.name = info.base_name;
    // settings_.*info.path picks the settings field holding this kind's file. The file is read
    // with a 2560-byte limit, and a failed read or an empty file stops the print.
    if (ReadCertFile(settings_.*info.path, kPrintCertMaxData, &record.data) != CertReadResult::kOk ||
        record.data.empty())
      return false;
    auto bytes = EncodeCertFileRecord(record);
    auto encoded = bytes ? EncodeSettingRecord(bytes->data(), bytes->size()) : std::nullopt;
    if (!encoded || !file_.AppendRecords(*encoded, UiText(e.title), code_kind, info.type)) return false;
  }
  return true;
}

void BarcodePrintController::OnClose() {
  // On a data-exchange failure the dialog stays open, and nothing is saved or removed.
  if (!view_.ReadValues(&values_)) return;
  BarcodePrintSettings s;
  s.code_type = values_.code_type;
  s.parameter_type = values_.print_data;
  s.comment = values_.comment;
  s.term_count = values_.term_count;
  // The save result is ignored; the dialog closes either way.
  SaveBarcodePrintSettings(env_.ini_path, s);
  file_.Remove();
  view_.EndDialog();
}

}  // namespace tesseldesk::ui
