#pragma once
// CRaptIF: the interface programs use. It holds no data; every member works
// on the process's one update manager, which the first default-constructed
// CRaptIF starts (settings, stores, first scan, watch thread). The manager
// runs until the library is unloaded; destroying a CRaptIF leaves it alone.
// A program that only reads terminal-management files (TesselDesk) calls the
// static WriteTermInfoList and never constructs one.
//
// Members may be called from any thread. Results (int):
//   0 done                 1 not found, or ambiguous
//   2 a store cannot be read                3 a store cannot be written
//   4 no name              5 already registered, or duplicate address
//   6 the terminal-management file cannot be written
//   7 the terminal-management file cannot be read
// Addresses are 32-bit values with the first octet in the lowest byte. To
// "honour the monitor state" means that records whose MONITOR_STATE has bit
// value 4 are not found.
#include <cstdint>

#include "platform/export.h"
#include "raptlib/app_file.h"
#include "raptlib/app_info.h"
#include "raptlib/mylist.h"
#include "raptlib/rapt_info.h"

class QK_EXPORT CRaptIF {
 public:
  // Starts the update manager on the first call in the process.
  CRaptIF();
  // Neither starts nor stops anything.
  CRaptIF(const CRaptIF& other);
  CRaptIF& operator=(const CRaptIF& other);
  virtual ~CRaptIF();

  // Registers `hwnd` (a MessageWindow handle) for the store notifications
  // and gives the message id of "_RAPT_UNIQUE_MESSAGE_ID_": 0, 2, 3, 5
  // (this process registered a window already). The message's wParam: 1 the
  // terminal store changed (lParam the address concerned or 0), 2 the
  // application store changed (lParam the number of applications), 3 the
  // same and at least one STATE changed.
  int NotifyHWnd(uint32_t hwnd, uint32_t* message_id);
  void DeleteHWnd();
  // The watch folder (absolute; "" before the manager started).
  const char* GetFolderPath();

  // Copies of the stores; the caller frees list->data with RaptFree (or
  // list->Free()). Any earlier block of the list is released first. 0, 2.
  int GetRaptInfoList(mylist<CRaptInfo>* list);
  int GetAPPInfoList(mylist<CAPPInfo>* list);

  // The new application, priority and STATE of the unique fixed-address
  // record (honouring the monitor state), of the first record with the MAC
  // address, or of the unique DHCP record with the nickname. The outs may be
  // null. 0, 1, 2.
  int GetAPPInfo(uint32_t ip, CAPPInfo* app, int16_t* priority, int* state);
  int GetAPPInfoByMac(const uint8_t* mac, CAPPInfo* app, int16_t* priority, int* state);
  int GetAPPInfoByNickname(const char* nickname, CAPPInfo* app, int16_t* priority, int* state);

  // Records the application a terminal reports as running as its current
  // one (nothing is written when it is that already). 0, 1, 2, 3.
  int SetAPPInfo(uint32_t ip, CAPPInfo app);
  int SetAPPInfoByMac(const uint8_t* mac, CAPPInfo app);
  int SetAPPInfoByNickname(const char* nickname, CAPPInfo app);

  // Sets comment, priority and new application (the application-store
  // entry with that file name, compared without regard to case; a name not
  // in the store keeps the record's earlier new application; null makes it
  // invalid) of the fixed-address record, appending a new record for an
  // unknown address. 0, 1, 2, 3.
  int SetRaptInfo(uint32_t ip, const char* comment, int16_t priority, const char* filename);
  // Stores a record made of the four parts by the host part's MAC address,
  // appending when no record has it; a valid new application found in the
  // application store by file name takes the store's title, version and
  // model. 0, 1, 2, 3.
  int SetRaptInfo(const SRaptBaseInfo& base, const SRaptHostInfo& host,
                  const SRaptSecurityInfo& security, const SRaptAdvanceInfo& advance);

  // 0, 1, 2, 3.
  int DeleteRaptInfo(uint32_t ip);
  int DeleteRaptInfoByMac(const uint8_t* mac);
  int DeleteRaptInfoByNickname(const char* nickname);

  // Rebuilds each record of `list` in place from its own parts (as the
  // four-part SetRaptInfo does) with its STATE recomputed, then replaces the
  // terminal store by the list. 0, 2, 3.
  int SetRaptInfoList(mylist<CRaptInfo>* list);

  // The names run against the data: ReadTermInfoFile writes the terminal
  // store to a terminal-management file (0, 2, 6); WriteTermInfoList reads
  // such a file, appending its valid records to `list` with each STATE
  // recomputed against the application store (empty when the manager never
  // started), `*skipped` the invalid entries (0, 7); WriteTermInfoFile reads
  // a file into the terminal store (0, 7, 2, 3).
  int ReadTermInfoFile(const char* path);
  static int WriteTermInfoList(const char* path, mylist<CRaptInfo>* list, int* skipped);
  int WriteTermInfoFile(const char* path);

  // True when the entry of `folder` is an application of that kind built
  // for that model group.
  static bool IsValidSB2ForQKR2R6(const FoundFileEntry& entry, const char* folder);
  static bool IsValidXhoForQKR2R6(const FoundFileEntry& entry, const char* folder);
  static bool IsValidXhoForQKT4(const FoundFileEntry& entry, const char* folder);
  static bool IsValidXhoForQKL7(const FoundFileEntry& entry, const char* folder);
  static bool IsValidXhoForQKV9(const FoundFileEntry& entry, const char* folder);
  static bool IsValidSB3ForQKT4(const FoundFileEntry& entry, const char* folder);
  static bool IsValidSB3ForQKL7(const FoundFileEntry& entry, const char* folder);
  static bool IsValidSB3ForQKV9(const FoundFileEntry& entry, const char* folder);

 protected:
  // The record the address form of SetRaptInfo stores. 0, 2.
  int SetRaptInfo(CRaptInfo* out, uint32_t ip, const char* comment, int16_t priority,
                  const char* filename);
  // The record the four-part form stores. 0, 2.
  int SetRaptInfo(CRaptInfo* out, const SRaptBaseInfo& base, const SRaptHostInfo& host,
                  const SRaptSecurityInfo& security, const SRaptAdvanceInfo& advance);
};
