/*
 * Maps the settings file onto CParamData's blocks: system parameters, terminal set-up, manual
 * maintenance, the listen server and two automatic transfer settings. Each Load opens a fresh
 * qk::ini::Snapshot of path_ and fills its fields, using defaults for missing keys. Each Save
 * queues writes into a qk::ini::Batch, and Commit writes them in one step with mode 0660, logging
 * and returning false on failure. Six terminal secrets pass through DataProtect. A stored secret
 * this PC cannot open is kept in unopened_ and written back unchanged while its field stays empty.
 * In hidden mode, some window-related values are fixed on load and their keys are left untouched
 * on save.
 */
#include "tesseldesk/engine/param_data.h"

#include <cerrno>
#include <ctime>

#include "platform/paths.h"
#include "platform/port_map.h"
#include "platform/string_table.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/engine_strings.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/mode_flags.h"
#include "tesseldesk/engine/target_lists.h"

namespace tesseldesk {
namespace {

constexpr char kSystem[] = "SystemParam";
constexpr char kTermInit[] = "TermInitParam";
constexpr char kFileMainte[] = "FileMainteParam";
constexpr char kTermServer[] = "TermServerParam";
constexpr char kAuto1[] = "AutoFileTransParam1";
constexpr char kAuto2[] = "AutoFileTransParam2";
constexpr char kTestMode[] = "TestMode";

// Read and write for owner and group, applied when a batch is committed.
constexpr unsigned kSettingsFileMode = 0660;
constexpr int kDefaultRetryCount = 3;
// The first automatic setting listens on 10000 and the second on 10001.
constexpr int kFirstListenPort = 10000;
constexpr uint16_t kLanPort = 9004;
constexpr uint16_t kRfPort = 65003;
constexpr uint16_t kNameIpPort = 65021;

// The six protected values of TermInitParam, in the order of unopened_.
constexpr const char* kSecretKeys[] = {"WEP_Key1", "WEP_Key2", "WEP_Key3", "WEP_Key4", "PSK", "Password"};

// Index 0 selects AutoFileTransParam1; any other index selects AutoFileTransParam2.
const char* AutoSection(int index) { return index == 0 ? kAuto1 : kAuto2; }

// A time stored as a 32-bit integer, read back as its unsigned value.
int64_t ReadTime(const qk::ini::Snapshot& ini, const char* section, const char* key, int64_t def) {
  // Times are stored as signed 32-bit values. A stored -1 reads back as 4294967295, and the
  // default goes through the same truncation, so both round-trip alike.
  return int64_t(uint32_t(ini.GetInt(section, key, int32_t(uint32_t(def)))));
}

void WriteTime(qk::ini::Batch& ini, const char* section, const char* key, int64_t t) {
  // Only the low 32 bits are written. Any time from 0 to 4294967295 comes back unchanged through
  // ReadTime.
  ini.WriteInt(section, key, int32_t(uint32_t(t)));
}

// The receive folder TermInitParam defaults to: SendDir + "Recv/".
std::string RecvBelow(const std::string& send) { return AddBackslash(send) + "Recv/"; }

// Seconds since the epoch, as std::time gives them.
int64_t Now() { return int64_t(std::time(nullptr)); }

// The keys TermInitParam and the automatic sections end with, in this
// order: the target list, FolderName, HTDrv, RetryCount, StopOnErr,
// IsCompressed and the command list.
template <class Block>
void ReadListsAndTail(const qk::ini::Snapshot& ini, const char* s, Block& p) {
  // The block's current list is handed to ReadTargetList, and its result replaces the list.
  p.targets = ReadTargetList(ini, s, p.targets);
  // FolderName falls back to the application folder, as it does on reset.
  p.FolderName = ini.GetString(s, "FolderName", GetAppFolder());
  p.HTDrv = ini.GetInt(s, "HTDrv", 1);
  p.RetryCount = ini.GetInt(s, "RetryCount", kDefaultRetryCount);
  p.StopOnErr = ini.GetInt(s, "StopOnErr", 1);
  p.IsCompressed = ini.GetInt(s, "IsCompressed", 0);
  p.commands = ReadCommandList(ini, s);
}

// What resetting TermInitParam and an automatic setting share: no target
// selected, the tail keys at their defaults, no commands.
template <class Block>
void ResetListsAndTail(Block& p) {
  // The targets are kept, only deselected.
  for (SCommTarget& t : p.targets) t.Select = 0;
  p.FolderName = GetAppFolder();
  p.HTDrv = 1;
  p.RetryCount = kDefaultRetryCount;
  p.StopOnErr = 1;
  p.IsCompressed = 0;
  p.commands.clear();
}

// Writes the same keys as ReadListsAndTail, in the same order.
template <class Block>
void WriteListsAndTail(qk::ini::Batch& ini, const char* s, const Block& p) {
  WriteTargetList(ini, s, p.targets);
  ini.WriteString(s, "FolderName", p.FolderName);
  ini.WriteInt(s, "HTDrv", p.HTDrv);
  ini.WriteInt(s, "RetryCount", p.RetryCount);
  ini.WriteInt(s, "StopOnErr", p.StopOnErr);
  ini.WriteInt(s, "IsCompressed", p.IsCompressed);
  WriteCommandList(ini, s, p.commands);
}

}  // namespace

// The settings file name inside the common application-data folder.
std::string DefaultSettingsPath() { return qk::paths::Join(qk::paths::CommonAppDataFolder(), kSettingsFileName); }

// ---- CSysParam ----

uint16_t CSysParam::NameIpQueryPort() const { return qk::MapPort(DefNIPort); }

// Uses the same values Load falls back to for missing keys. PopupCommState differs only in hidden
// mode, where Load fixes it at 0.
void CSysParam::SetDefaults() {
  PrevMultiInst = 1;
  MinimizeStart = 0;
  PopupCommState = 1;
  AdjustTime = 1;
  TaskTrayIcon = 0;
  SearchTimeout = 30;
  CommTimeout = 10;
  LogFormat = 0;
  Vemo_Dir = GetAppFolder();
  LogDriveType = 2;
  EchoLog = 0;
  EchoLogPort = 9999;
  ResizeWnd = 0;
  DefLanPort = kLanPort;
  DefRfPort = kRfPort;
  DefNIPort = kNameIpPort;
}

void CSysParam::Load(const qk::ini::Snapshot& ini) {
  // In hidden mode these six values are fixed and not read from the file; Vemo_Dir is left empty.
  if (IsHiddenMode()) {
    PrevMultiInst = 1;
    MinimizeStart = 0;
    PopupCommState = 0;
    TaskTrayIcon = 0;
    Vemo_Dir.clear();
    ResizeWnd = 0;
  } else {
    PrevMultiInst = ini.GetInt(kSystem, "PrevMultiInst", 1);
    MinimizeStart = ini.GetInt(kSystem, "MinimizeStart", 0);
    PopupCommState = ini.GetInt(kSystem, "PopupCommState", 1);
    TaskTrayIcon = ini.GetInt(kSystem, "TaskTrayIcon", 0);
    Vemo_Dir = ini.GetString(kSystem, "Vemo_Dir", GetAppFolder());
    ResizeWnd = ini.GetInt(kSystem, "ResizeWnd", 0);
  }
  AdjustTime = ini.GetInt(kSystem, "AdjustTime", 1);
  SearchTimeout = ini.GetInt(kSystem, "SearchTimeout", 30);
  CommTimeout = ini.GetInt(kSystem, "CommTimeout", 10);
  LogFormat = ini.GetInt(kSystem, "LogFormat", 0);
  EchoLog = ini.GetInt(kSystem, "EchoLog", 0);
  EchoLogPort = ini.GetInt(kSystem, "EchoLogPort", 9999);
  // Ports are cut to 16 bits, so a stored 70000 becomes 4464.
  DefLanPort = uint16_t(ini.GetInt(kSystem, "DefLanPort", kLanPort));
  DefRfPort = uint16_t(ini.GetInt(kSystem, "DefRfPort", kRfPort));
  DefNIPort = uint16_t(ini.GetInt(kSystem, "DefNIPort", kNameIpPort));
  // After every load LogDriveType is 2, and Save writes 2 back.
  LogDriveType = 2;  // whatever the file holds
}

void CSysParam::Save(qk::ini::Batch& ini) const {
  // In hidden mode these keys are not written, so the file keeps whatever it holds for them.
  if (!IsHiddenMode()) {
    ini.WriteInt(kSystem, "PrevMultiInst", PrevMultiInst);
    ini.WriteInt(kSystem, "MinimizeStart", MinimizeStart);
    ini.WriteInt(kSystem, "PopupCommState", PopupCommState);
    ini.WriteInt(kSystem, "TaskTrayIcon", TaskTrayIcon);
    ini.WriteString(kSystem, "Vemo_Dir", Vemo_Dir);
    ini.WriteInt(kSystem, "ResizeWnd", ResizeWnd);
  }
  ini.WriteInt(kSystem, "AdjustTime", AdjustTime);
  ini.WriteInt(kSystem, "SearchTimeout", SearchTimeout);
  ini.WriteInt(kSystem, "CommTimeout", CommTimeout);
  ini.WriteInt(kSystem, "LogFormat", LogFormat);
  ini.WriteInt(kSystem, "EchoLog", EchoLog);
  ini.WriteInt(kSystem, "EchoLogPort", EchoLogPort);
  ini.WriteInt(kSystem, "DefLanPort", DefLanPort);
  ini.WriteInt(kSystem, "DefRfPort", DefRfPort);
  ini.WriteInt(kSystem, "DefNIPort", DefNIPort);
  ini.WriteInt(kSystem, "LogDriveType", LogDriveType);
}

// ---- the blocks ----

CParamData::CCommonParam::CCommonParam() : RecvDir(GetAppFolder()), SendDir(RecvDir) {}

// A new automatic setting takes the current time as its InputOpeningDay.
CParamData::CAutoCommParam::CAutoCommParam() : InputOpeningDay(Now()) {}

// The manual block has its own RecvDir, set to the application folder. The inherited
// CCommonParam::RecvDir and SendDir are emptied.
CParamData::CManualCommParam::CManualCommParam() : RecvDir(GetAppFolder()) {
  CCommonParam::RecvDir.clear();
  SendDir.clear();
  GetSameFile = 2;
  RetryCount = 0;
  StopOnErr = 1;
}

CParamData::CTermSetParam::CTermSetParam() : FolderName(GetAppFolder()) {}

// An empty path takes ProfilePath as it is at construction; a later SetProfilePath does not change
// path_. A null protector is replaced by a default-constructed DataProtect.
CParamData::CParamData(std::string path, std::shared_ptr<const qk::DataProtect> protect)
    : path_(path.empty() ? ProfilePath() : std::move(path)),
      protect_(protect ? std::move(protect) : std::make_shared<const qk::DataProtect>()) {
  // The listen ports are 10000 and 10001 before anything is loaded.
  for (int i = 0; i < 2; ++i) AutoParam[i].ListenPort = kFirstListenPort + i;
}

// ---- reading ----

std::string CParamData::ReadSecret(const qk::ini::Snapshot& ini, const char* key,
                                   std::optional<std::string>* unopened) const {
  std::string stored = ini.GetString(kTermInit, key, "");
  unopened->reset();
  // Text that is not in protected form is returned as it stands, with unopened left empty.
  if (!qk::DataProtect::IsProtected(stored)) return stored;  // typed into the file: used as it stands
  if (std::optional<std::string> plain = protect_->Unprotect(stored)) return *plain;
  *unopened = stored;
  return "";
}

void CParamData::ReadTermSet(const qk::ini::Snapshot& ini) {
  CTermSetParam& p = TermSetParam;
  const std::string app = GetAppFolder();
  p.Enable = ini.GetInt(kTermInit, "Enable", 0);
  p.SSID = ini.GetString(kTermInit, "SSID", "");
  p.HostIP = ini.GetString(kTermInit, "HostIP", "0.0.0.0");
  p.HostSubnet = ini.GetString(kTermInit, "HostSubnet", "255.255.255.0");
  p.HostGateway = ini.GetString(kTermInit, "HostGateway", "0.0.0.0");
  p.TermIP = ini.GetString(kTermInit, "TermIP", "0.0.0.0");
  p.SendTermIP = ini.GetInt(kTermInit, "SendTermIP", 1);
  p.Authority = ini.GetInt(kTermInit, "Authority", 0);
  p.Encrypt = ini.GetInt(kTermInit, "Encrypt", 0);
  p.WEP_KeyNo = ini.GetInt(kTermInit, "WEP_KeyNo", 0);
  for (int n = 0; n < 4; ++n) {
    const std::string suffix = std::to_string(n + 1);
    p.WEP_KeySize[n] = ini.GetInt(kTermInit, "WEP_KeySize" + suffix, 0);
    p.WEP_KeyInpMode[n] = ini.GetInt(kTermInit, "WEP_KeyInpMode" + suffix, 0);
    // kSecretKeys[0..3] go to unopened_[0..3], PSK to slot 4 and Password to slot 5, the order
    // Commit relies on.
    p.WEP_Key[n] = ReadSecret(ini, kSecretKeys[n], &p.unopened_[n]);
  }
  p.PSK = ReadSecret(ini, "PSK", &p.unopened_[4]);
  p.UserID = ini.GetString(kTermInit, "UserID", "");
  p.Password = ReadSecret(ini, "Password", &p.unopened_[5]);
  p.RootCertificate = ini.GetString(kTermInit, "RootCertificate", "");
  p.ClientCertificate = ini.GetString(kTermInit, "ClientCertificate", "");
  p.SecretKey = ini.GetString(kTermInit, "SecretKey", "");
  p.SendDir = ini.GetString(kTermInit, "SendDir", app);
  p.ExistSubSendDir = ini.GetInt(kTermInit, "ExistSubSendDir", 0);
  // The default is derived from the SendDir just read, so SendDir must come first. For example,
  // SendDir "/srv/send" gives "/srv/send/Recv/".
  p.RecvDir = ini.GetString(kTermInit, "RecvDir", RecvBelow(p.SendDir));
  ReadListsAndTail(ini, kTermInit, p);
}

void CParamData::ReadManual(const qk::ini::Snapshot& ini) {
  CManualCommParam& p = ManualParam;
  p.Enable = ini.GetInt(kFileMainte, "Enable", 0);
  p.RecvDir = ini.GetString(kFileMainte, "RecvDir", GetAppFolder());
  p.HTDrv = ini.GetInt(kFileMainte, "HTDrv", 1);
  p.IsCompressed = ini.GetInt(kFileMainte, "IsCompressed", 0);
  p.ConfirmDelete = ini.GetInt(kFileMainte, "ConfirmDelete", 0);
  // The manual section has no FolderName, retry or command keys; only its target list is read.
  p.targets = ReadTargetList(ini, kFileMainte, p.targets);
}

void CParamData::ReadListen(const qk::ini::Snapshot& ini) {
  CListenCommParam& p = ListenParam;
  const std::string app = GetAppFolder();
  p.Enable = ini.GetInt(kTermServer, "Enable", 0);
  p.AutoStartup = ini.GetInt(kTermServer, "AutoStartup", 0);
  p.AutoSeachUSB = ini.GetInt(kTermServer, "AutoSeachUSB", 0);
  p.ModemModeEnable = ini.GetInt(kTermServer, "ModemModeEnable", 0);
  // In hidden mode both listen-close options read as 0, whatever the file holds.
  if (IsHiddenMode()) {
    p.AutoExitOnListening = 0;
    p.DisableCloseOnListening = 0;
  } else {
    p.AutoExitOnListening = ini.GetInt(kTermServer, "AutoExitOnListening", 0);
    p.DisableCloseOnListening = ini.GetInt(kTermServer, "DisableCloseOnListening", 0);
  }
  p.SocketServerMode = ini.GetInt(kTermServer, "SocketServerMode", 0);
  p.RecvDir = ini.GetString(kTermServer, "RecvDir", app);
  p.SendDir = ini.GetString(kTermServer, "SendDir", app);
  p.ExistSubRecvDir = ini.GetInt(kTermServer, "ExistSubRecvDir", 0);
  p.GetSameFile = ini.GetInt(kTermServer, "GetSameFile", 0);
  p.ModemMode = ini.GetInt(kTermServer, "ModemMode", 0);
  p.targets = ReadTargetList(ini, kTermServer, p.targets);
}

void CParamData::ReadAuto(const qk::ini::Snapshot& ini, int index) {
  CAutoCommParam& p = AutoParam[index];
  const char* s = AutoSection(index);
  const std::string app = GetAppFolder();
  const int64_t now = Now();
  p.Enable = ini.GetInt(s, "Enable", 0);
  p.Cycle = ini.GetInt(s, "Cycle", 0);
  p.WhatEveryDay = ini.GetInt(s, "WhatEveryDay", 1);
  // Missing times default to the time of this read.
  p.OpeningDay = ReadTime(ini, s, "OpeningDay", now);
  p.InputOpeningDay = ReadTime(ini, s, "InputOpeningDay", now);
  p.StartTime = ReadTime(ini, s, "StartTime", now);
  p.Day = ini.GetInt(s, "Day", 1);
  // Only the low seven bits are kept, so a stored 0x81 reads as 1.
  p.Week = uint8_t(ini.GetInt(s, "Week", 1) & 0x7F);
  p.RemoteStart = ini.GetInt(s, "RemoteStart", 0);
  p.ListenPort = ini.GetInt(s, "ListenPort", kFirstListenPort + index);
  p.RecvDir = ini.GetString(s, "RecvDir", app);
  p.SendDir = ini.GetString(s, "SendDir", app);
  p.ExistSubRecvDir = ini.GetInt(s, "ExistSubRecvDir", 0);
  p.ExistSubSendDir = ini.GetInt(s, "ExistSubSendDir", 0);
  p.GetSameFile = ini.GetInt(s, "GetSameFile", 0);
  // These copies hold the values as read, and later edits of ExistSubSendDir and ExistSubRecvDir
  // leave them alone.
  p.LoadedExistSubSendDir = p.ExistSubSendDir;
  p.LoadedExistSubRecvDir = p.ExistSubRecvDir;
  ReadListsAndTail(ini, s, p);
}

void CParamData::LoadAll() {
  // One snapshot serves every block, so all of them come from the same file state.
  qk::ini::Snapshot ini(path_);
  SysParam.Load(ini);
  ReadTermSet(ini);
  ReadManual(ini);
  ReadListen(ini);
  ReadAuto(ini, 0);
  ReadAuto(ini, 1);
  TestMode = ini.GetInt(kTestMode, "TestMode", 0);
}

void CParamData::LoadSysParam() { SysParam.Load(qk::ini::Snapshot(path_)); }
void CParamData::LoadTermSetParam() { ReadTermSet(qk::ini::Snapshot(path_)); }
void CParamData::LoadManualCommParam() { ReadManual(qk::ini::Snapshot(path_)); }
void CParamData::LoadListenCommParam() { ReadListen(qk::ini::Snapshot(path_)); }
// An n of 1 reads the first automatic section (index 0); any other n reads the second.
void CParamData::LoadAutoCommParam(int n) { ReadAuto(qk::ini::Snapshot(path_), n == 1 ? 0 : 1); }

// ---- writing ----

int CParamData::QueueSecret(qk::ini::Batch& ini, const char* key, const std::string& value,
                            const std::optional<std::string>& unopened) const {
  // An empty field writes back the unopened text when there is one, and otherwise an empty value.
  if (value.empty()) {
    // A value another PC protected stays as it was stored.
    ini.WriteString(kTermInit, key, unopened ? *unopened : std::string());
    return 0;
  }
  std::optional<std::string> protected_text = protect_->Protect(value);
  // A failed Protect reports errno, or EIO when errno is 0, so the error is never 0.
  if (!protected_text) return errno ? errno : EIO;
  ini.WriteString(kTermInit, key, *protected_text);
  return 0;
}

int CParamData::QueueTermSet(qk::ini::Batch& ini) const {
  const CTermSetParam& p = TermSetParam;
  int error = 0;
  // Keeps the first nonzero error while still queuing every later key.
  auto secret = [&](const char* key, const std::string& value, const std::optional<std::string>& unopened) {
    int e = QueueSecret(ini, key, value, unopened);
    if (error == 0) error = e;
  };
  ini.WriteInt(kTermInit, "Enable", p.Enable);
  ini.WriteString(kTermInit, "SSID", p.SSID);
  ini.WriteString(kTermInit, "HostIP", p.HostIP);
  ini.WriteString(kTermInit, "HostSubnet", p.HostSubnet);
  ini.WriteString(kTermInit, "HostGateway", p.HostGateway);
  ini.WriteString(kTermInit, "TermIP", p.TermIP);
  ini.WriteInt(kTermInit, "SendTermIP", p.SendTermIP);
  ini.WriteInt(kTermInit, "Authority", p.Authority);
  ini.WriteInt(kTermInit, "Encrypt", p.Encrypt);
  ini.WriteInt(kTermInit, "WEP_KeyNo", p.WEP_KeyNo);
  for (int n = 0; n < 4; ++n) {
    const std::string suffix = std::to_string(n + 1);
    ini.WriteInt(kTermInit, "WEP_KeySize" + suffix, p.WEP_KeySize[n]);
    ini.WriteInt(kTermInit, "WEP_KeyInpMode" + suffix, p.WEP_KeyInpMode[n]);
    secret(kSecretKeys[n], p.WEP_Key[n], p.unopened_[n]);
  }
  secret("PSK", p.PSK, p.unopened_[4]);
  ini.WriteString(kTermInit, "UserID", p.UserID);
  secret("Password", p.Password, p.unopened_[5]);
  ini.WriteString(kTermInit, "RootCertificate", p.RootCertificate);
  ini.WriteString(kTermInit, "ClientCertificate", p.ClientCertificate);
  ini.WriteString(kTermInit, "SecretKey", p.SecretKey);
  ini.WriteString(kTermInit, "SendDir", p.SendDir);
  ini.WriteInt(kTermInit, "ExistSubSendDir", p.ExistSubSendDir);
  ini.WriteString(kTermInit, "RecvDir", p.RecvDir);
  WriteListsAndTail(ini, kTermInit, p);
  return error;
}

void CParamData::QueueManual(qk::ini::Batch& ini) const {
  const CManualCommParam& p = ManualParam;
  ini.WriteInt(kFileMainte, "Enable", p.Enable);
  ini.WriteString(kFileMainte, "RecvDir", p.RecvDir);
  ini.WriteInt(kFileMainte, "HTDrv", p.HTDrv);
  // The target count is written before IsCompressed and ConfirmDelete, and the target keys after
  // them.
  WriteTargetCount(ini, kFileMainte, p.targets);
  ini.WriteInt(kFileMainte, "IsCompressed", p.IsCompressed);
  ini.WriteInt(kFileMainte, "ConfirmDelete", p.ConfirmDelete);
  WriteTargetKeys(ini, kFileMainte, p.targets);
}

void CParamData::QueueListen(qk::ini::Batch& ini) const {
  const CListenCommParam& p = ListenParam;
  ini.WriteInt(kTermServer, "Enable", p.Enable);
  ini.WriteInt(kTermServer, "AutoStartup", p.AutoStartup);
  ini.WriteInt(kTermServer, "AutoSeachUSB", p.AutoSeachUSB);
  ini.WriteInt(kTermServer, "ModemModeEnable", p.ModemModeEnable);
  if (!IsHiddenMode()) {
    ini.WriteInt(kTermServer, "AutoExitOnListening", p.AutoExitOnListening);
    ini.WriteInt(kTermServer, "DisableCloseOnListening", p.DisableCloseOnListening);
  }
  ini.WriteInt(kTermServer, "SocketServerMode", p.SocketServerMode);
  ini.WriteString(kTermServer, "RecvDir", p.RecvDir);
  ini.WriteString(kTermServer, "SendDir", p.SendDir);
  ini.WriteInt(kTermServer, "ExistSubRecvDir", p.ExistSubRecvDir);
  ini.WriteInt(kTermServer, "GetSameFile", p.GetSameFile);
  ini.WriteInt(kTermServer, "ModemMode", p.ModemMode);
  WriteTargetList(ini, kTermServer, p.targets);
}

void CParamData::QueueAuto(qk::ini::Batch& ini, int index) const {
  const CAutoCommParam& p = AutoParam[index];
  const char* s = AutoSection(index);
  ini.WriteInt(s, "Enable", p.Enable);
  ini.WriteInt(s, "Cycle", p.Cycle);
  ini.WriteInt(s, "WhatEveryDay", p.WhatEveryDay);
  ini.WriteInt(s, "Week", p.Week);
  ini.WriteInt(s, "Day", p.Day);
  WriteTime(ini, s, "StartTime", p.StartTime);
  WriteTime(ini, s, "InputOpeningDay", p.InputOpeningDay);
  WriteTime(ini, s, "OpeningDay", p.OpeningDay);
  ini.WriteInt(s, "RemoteStart", p.RemoteStart);
  ini.WriteInt(s, "ListenPort", p.ListenPort);
  ini.WriteString(s, "RecvDir", p.RecvDir);
  ini.WriteString(s, "SendDir", p.SendDir);
  ini.WriteInt(s, "ExistSubRecvDir", p.ExistSubRecvDir);
  ini.WriteInt(s, "ExistSubSendDir", p.ExistSubSendDir);
  ini.WriteInt(s, "GetSameFile", p.GetSameFile);
  WriteListsAndTail(ini, s, p);
}

bool CParamData::Commit(qk::ini::Batch& ini, int error) {
  // When an error is already set, ini.Commit is not called. The failure is logged and errno set to
  // the error before returning false.
  if (error == 0 && !ini.Commit(kSettingsFileMode)) error = errno;
  if (error != 0) {
    WriteCommLog(kLogSummary, 0, SaveFailureText(error), 0);
    errno = error;
    return false;
  }
  // A protected value the operator replaced no longer needs its old text.
  for (std::size_t i = 0; i < TermSetParam.unopened_.size(); ++i) {
    // Slots 0..3 are the WEP keys, 4 is PSK and 5 is Password, matching ReadTermSet.
    const std::string& value = i < 4 ? TermSetParam.WEP_Key[i] : i == 4 ? TermSetParam.PSK : TermSetParam.Password;
    if (!value.empty()) TermSetParam.unopened_[i].reset();
  }
  return true;
}

std::string CParamData::SaveFailureText(int error) const {
  return qk::strings::Printf(EngineText(kStrSaveFailed).c_str(), path_.c_str(), error);
}

bool CParamData::SaveAll() {
  qk::ini::Batch ini(path_);
  SysParam.Save(ini);
  int error = QueueTermSet(ini);
  QueueManual(ini);
  QueueListen(ini);
  QueueAuto(ini, 0);
  QueueAuto(ini, 1);
  return Commit(ini, error);
}

CParamData::Blocks CParamData::CopyBlocks() const {
  return Blocks{SysParam, ListenParam, AutoParam, ManualParam, TermSetParam};
}

void CParamData::RestoreBlocks(Blocks&& blocks) {
  SysParam = std::move(blocks.sys);
  ListenParam = std::move(blocks.listen);
  AutoParam = std::move(blocks.autos);
  ManualParam = std::move(blocks.manual);
  TermSetParam = std::move(blocks.term);
}

bool CParamData::ApplyAndSaveAll(const std::function<void(CParamData&)>& apply) {
  // The blocks are copied before apply runs. If saving fails they are restored, and errno is set
  // back afterwards so the caller sees the save error.
  Blocks before = CopyBlocks();
  // A null apply only saves.
  if (apply) apply(*this);
  if (SaveAll()) return true;
  const int error = errno;
  RestoreBlocks(std::move(before));
  errno = error;
  return false;
}

bool CParamData::SaveSysParam() {
  qk::ini::Batch ini(path_);
  SysParam.Save(ini);
  return Commit(ini, 0);
}

bool CParamData::SaveTermSetParam() {
  qk::ini::Batch ini(path_);
  // QueueTermSet's error goes to Commit, so a failed Protect stops the whole section from being
  // written.
  return Commit(ini, QueueTermSet(ini));
}

bool CParamData::SaveManualCommParam() {
  qk::ini::Batch ini(path_);
  QueueManual(ini);
  return Commit(ini, 0);
}

bool CParamData::SaveListenCommParam() {
  qk::ini::Batch ini(path_);
  QueueListen(ini);
  return Commit(ini, 0);
}

bool CParamData::SaveAutoCommParam(int n) {
  qk::ini::Batch ini(path_);
  // Same mapping as LoadAutoCommParam: n of 1 saves the first section, any other n the second.
  QueueAuto(ini, n == 1 ? 0 : 1);
  return Commit(ini, 0);
}

// ---- resets ----

void CParamData::ResetListenCommParam() {
  CListenCommParam& p = ListenParam;
  // Every listen flag is cleared; ModemMode is not touched by the reset.
  p.Enable = p.AutoStartup = p.AutoSeachUSB = p.ModemModeEnable = 0;
  p.AutoExitOnListening = p.DisableCloseOnListening = p.SocketServerMode = 0;
  p.ExistSubRecvDir = p.GetSameFile = 0;
  p.RecvDir = p.SendDir = GetAppFolder();
  for (SCommTarget& t : p.targets) t.Select = 0;
}

void CParamData::ResetTermSetParam() {
  CTermSetParam& p = TermSetParam;
  const std::string app = GetAppFolder();
  p.Enable = 0;
  p.SSID.clear();
  p.HostIP = "0.0.0.0";
  p.HostSubnet = "255.255.255.0";
  p.HostGateway = "0.0.0.0";
  p.TermIP = "0.0.0.0";
  p.SendTermIP = 1;
  p.Authority = p.Encrypt = p.WEP_KeyNo = 0;
  p.WEP_KeySize = {};
  p.WEP_KeyInpMode = {};
  for (std::string& k : p.WEP_Key) k.clear();
  p.PSK.clear();
  p.UserID.clear();
  p.Password.clear();
  p.RootCertificate.clear();
  p.ClientCertificate.clear();
  p.SecretKey.clear();
  p.unopened_ = {};  // deleting the settings deletes what this PC could not read too
  p.SendDir = app;
  p.ExistSubSendDir = 0;
  ResetListsAndTail(p);
}

void CParamData::ResetAutoCommParam(int index) {
  // Index 0 resets the first automatic setting; any other index resets the second.
  CAutoCommParam& p = AutoParam[index == 0 ? 0 : 1];
  const std::string app = GetAppFolder();
  p.Enable = 0;
  p.Cycle = 0;
  p.WhatEveryDay = 1;
  p.Week = 1;
  p.Day = 1;
  // OpeningDay and StartTime go to 0, while InputOpeningDay takes the current time.
  p.OpeningDay = 0;
  p.StartTime = 0;
  p.InputOpeningDay = Now();
  p.RemoteStart = 0;
  p.ListenPort = kFirstListenPort + (index == 0 ? 0 : 1);
  p.RecvDir = p.SendDir = app;
  p.ExistSubRecvDir = p.ExistSubSendDir = p.GetSameFile = 0;
  ResetListsAndTail(p);
}

void CParamData::CopySysParamTo(CFileTransSetting& setting) const {
  setting.PopupCommState = SysParam.PopupCommState;
  setting.AdjustTime = SysParam.AdjustTime;
  setting.SearchTimeout = SysParam.SearchTimeout;
  setting.CommTimeout = SysParam.CommTimeout;
  setting.LogFormat = SysParam.LogFormat;
  // PrepareTargets runs after the five system values have been copied.
  setting.PrepareTargets();
}

}  // namespace tesseldesk
