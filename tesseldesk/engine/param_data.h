#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/data_protect.h"
#include "platform/ini_profile.h"
#include "tesseldesk/engine/trans_records.h"

// Every persistent setting of TesselDesk and its layout in the settings
// file "TesselDesk.ini" (common application-data folder): the sections
// SystemParam, TermInitParam, FileMainteParam, TermServerParam,
// AutoFileTransParam1, AutoFileTransParam2 and TestMode. Integers are signed
// decimal text, every key of a section is written even when it holds its
// default, and sections and keys the model does not own (the framework's
// "Recent File List" and "Settings", TempFolder, BarcodePrintSetting, ...)
// are left as they are.
//
// One instance lives in the document; only the UI thread reads or writes it
// (sessions get copies through CopySysParamTo).
namespace tesseldesk {

inline constexpr char kSettingsFileName[] = "TesselDesk.ini";

// <common application-data folder>/TesselDesk.ini.
std::string DefaultSettingsPath();

// The program-wide options (section SystemParam).
class CSysParam {
 public:
  CSysParam() { SetDefaults(); }
  virtual ~CSysParam() = default;

  // The constructor's values.
  void SetDefaults();
  // Reads the section. In hidden mode PrevMultiInst, MinimizeStart,
  // PopupCommState, TaskTrayIcon, Vemo_Dir and ResizeWnd take 1, 0, 0, 0, ""
  // and 0 without reading. Values are taken as stored (the pages refuse
  // what they do not allow): only the ports keep 16 bits and LogDriveType
  // is always 2.
  void Load(const qk::ini::Snapshot& ini);
  // Queues the section's keys (in hidden mode without the six above).
  void Save(qk::ini::Batch& ini) const;

  int PrevMultiInst;   // 1: a single instance only
  int MinimizeStart;   // 1: start minimised
  int PopupCommState;  // progress-dialog mode of every connection
  int AdjustTime;      // 1: set the terminal's clock on connecting
  int TaskTrayIcon;    // 1: minimise to the notification area
  int SearchTimeout;   // seconds to find and connect a terminal
  int CommTimeout;     // seconds per request
  int LogFormat;       // column mask of terminal log files (bit 31 included)
  std::string Vemo_Dir;
  int LogDriveType;
  int EchoLog;
  int EchoLogPort;
  int ResizeWnd;
  // The ports as stored: the fixed defaults are never moved by the port map
  // (QK_PORT_MAP) here, so a file written under a map holds what it held.
  uint16_t DefLanPort;
  uint16_t DefRfPort;
  uint16_t DefNIPort;

  // The port the Name-IP service's queries go to: DefNIPort through the
  // process's port map (the service's fixed query port moves with it).
  uint16_t NameIpQueryPort() const;
};

class CParamData {
 public:
  // The part every transfer block shares.
  class CCommonParam {
   public:
    CCommonParam();
    virtual ~CCommonParam() = default;
    int Enable = 0;
    std::string RecvDir;  // the application folder
    std::string SendDir;  // the application folder
    int ExistSubRecvDir = 0;
    int ExistSubSendDir = 0;
    int GetSameFile = 0;  // 0 append, 1 new numbered name, 2 overwrite
    std::vector<SCommTarget> targets;
    int RetryCount = 3;
    int StopOnErr = 1;
    int IsCompressed = 0;
  };

  // Listening (section TermServerParam).
  class CListenCommParam : public CCommonParam {
   public:
    int AutoStartup = 0;
    int AutoSeachUSB = 0;
    int ModemModeEnable = 0;
    int AutoExitOnListening = 0;
    int DisableCloseOnListening = 0;
    int ModemMode = 0;
    int SocketServerMode = 0;
  };

  // An automatic (scheduled) setting (AutoFileTransParam1 and 2).
  class CAutoCommParam : public CCommonParam {
   public:
    CAutoCommParam();
    std::vector<CFileCmd> commands;
    int Cycle = 0;         // 0 daily, 1 every N days, 2 weekly, 3 monthly
    int WhatEveryDay = 1;  // N of the every-N-days cycle
    uint8_t Week = 1;      // bit 0 Sunday .. bit 6 Saturday
    int Day = 1;
    int64_t OpeningDay = 0;       // seconds since 1970
    int64_t StartTime = 0;        // hour and minute are used
    int64_t InputOpeningDay = 0;  // the constructor's: now
    int RemoteStart = 0;
    int ListenPort = 10000;
    int HTDrv = 1;
    std::string FolderName;
    // Copies of ExistSubSendDir and ExistSubRecvDir taken by the loader;
    // never written to the file.
    int LoadedExistSubSendDir = 0;
    int LoadedExistSubRecvDir = 0;
    int64_t NextRunTime = 0;  // never written to the file
  };

  // The manual file-maintenance page (FileMainteParam). Its own RecvDir and
  // targets hide the inherited ones: these are the ones stored.
  class CManualCommParam : public CCommonParam {
   public:
    CManualCommParam();
    std::string RecvDir;  // the PC folder the page shows
    int HTDrv = 1;
    std::vector<SCommTarget> targets;
    int ConfirmDelete = 0;
  };

  // Terminal setup (TermInitParam). In memory the keys, PSK, UserID,
  // Password and paths hold what the operator typed; in the file the keys,
  // PSK and Password are protected (DataProtect).
  class CTermSetParam : public CCommonParam {
   public:
    CTermSetParam();
    std::vector<CFileCmd> commands;
    std::string SSID;
    std::string HostIP = "0.0.0.0";
    std::string HostSubnet = "255.255.255.0";
    std::string HostGateway = "0.0.0.0";
    std::string TermIP = "0.0.0.0";
    int SendTermIP = 1;
    int Authority = 0;
    int Encrypt = 0;
    int WEP_KeyNo = 0;
    std::array<int, 4> WEP_KeySize{};
    std::array<int, 4> WEP_KeyInpMode{};
    std::array<std::string, 4> WEP_Key;
    std::string PSK;
    std::string UserID;
    std::string Password;
    std::string RootCertificate;
    std::string ClientCertificate;
    std::string SecretKey;
    int HTDrv = 1;
    std::string FolderName;  // the application folder

   private:
    friend class CParamData;
    // The stored text of a protected value this PC could not open, by slot
    // (WEP_Key1-4, PSK, Password): written back unchanged while the value
    // in memory stays empty.
    std::array<std::optional<std::string>, 6> unopened_;
  };

  // `path`: the settings file (default: ProfilePath()). `protect`: the
  // machine-scope protection of the secret keys (default: the machine key
  // of the common application-data folder).
  explicit CParamData(std::string path = "", std::shared_ptr<const qk::DataProtect> protect = nullptr);
  virtual ~CParamData() = default;

  const std::string& path() const { return path_; }
  void SetPath(std::string path) { path_ = std::move(path); }

  // Reads every section; a missing file or key gives the defaults. Target
  // lists are replaced; a block whose list is empty in memory gets the
  // communication units found on this PC merged in.
  void LoadAll();
  // Writes SystemParam, TermInitParam, FileMainteParam, TermServerParam,
  // AutoFileTransParam1 and AutoFileTransParam2 in one replacement of the
  // file (created mode 0660). TestMode is never written. False when the file
  // cannot be written or a value cannot be protected or stored: the file is
  // then unchanged, line 9111 (the file, the error number) is logged and
  // errno holds that number.
  bool SaveAll();
  // A page's save: `apply` puts the page's values into the settings, then
  // SaveAll. When the file does not take them, every block goes back to
  // what it held before `apply` (what the file holds, plus what the program
  // merged in at run time, such as units found by a search), so no other
  // page shows and no later save writes what was never stored; the values
  // stay only in the page that was edited. False then, errno as SaveAll
  // left it.
  bool ApplyAndSaveAll(const std::function<void(CParamData&)>& apply);
  // The text of a write the file refused with `error` (errno): line 9111
  // "%sの保存に失敗しました(%d)" with the file, as logged and as the pages
  // show it.
  std::string SaveFailureText(int error) const;

  // One section each (the Load functions read the file anew).
  void LoadSysParam();
  bool SaveSysParam();
  void LoadTermSetParam();
  bool SaveTermSetParam();
  void LoadManualCommParam();
  bool SaveManualCommParam();
  void LoadListenCommParam();
  bool SaveListenCommParam();
  // n == 1: AutoFileTransParam1 (setting 0); any other n: AutoFileTransParam2.
  void LoadAutoCommParam(int n);
  bool SaveAutoCommParam(int n);

  // Back to the initial state, in memory only (the pages save afterwards).
  void ResetListenCommParam();
  void ResetTermSetParam();
  void ResetAutoCommParam(int index);

  // PopupCommState, AdjustTime, SearchTimeout, CommTimeout and LogFormat
  // into the run setting, then its PrepareTargets.
  void CopySysParamTo(CFileTransSetting& setting) const;

  CSysParam SysParam;
  CListenCommParam ListenParam;
  std::array<CAutoCommParam, 2> AutoParam;
  CManualCommParam ManualParam;
  CTermSetParam TermSetParam;
  int TestMode = 0;  // read only

 private:
  void ReadTermSet(const qk::ini::Snapshot& ini);
  void ReadManual(const qk::ini::Snapshot& ini);
  void ReadListen(const qk::ini::Snapshot& ini);
  void ReadAuto(const qk::ini::Snapshot& ini, int index);
  // 0, or the error number of a value that could not be protected.
  int QueueTermSet(qk::ini::Batch& ini) const;
  void QueueManual(qk::ini::Batch& ini) const;
  void QueueListen(qk::ini::Batch& ini) const;
  void QueueAuto(qk::ini::Batch& ini, int index) const;
  // Commits `ini` unless `error` already tells a failure; logs a failure.
  bool Commit(qk::ini::Batch& ini, int error);
  // Copies of the blocks a save may change.
  struct Blocks {
    CSysParam sys;
    CListenCommParam listen;
    std::array<CAutoCommParam, 2> autos;
    CManualCommParam manual;
    CTermSetParam term;
  };
  Blocks CopyBlocks() const;
  void RestoreBlocks(Blocks&& blocks);
  // A protected value: its plain text, or "" with the stored text kept.
  std::string ReadSecret(const qk::ini::Snapshot& ini, const char* key, std::optional<std::string>* unopened) const;
  int QueueSecret(qk::ini::Batch& ini, const char* key, const std::string& value,
                  const std::optional<std::string>& unopened) const;

  std::string path_;
  std::shared_ptr<const qk::DataProtect> protect_;
};

}  // namespace tesseldesk
