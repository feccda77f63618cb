#pragma once
// The caller's end of one connection. A CommProxy never touches a port: it
// starts a host program (QKCommClient or QKCommServer) from the program
// folder with the port string of its QKCOMM_HTInfo, hands it requests
// through the shared-memory channel, wakes the host window and either waits
// for the 32-bit result or, when the caller gave a notify window, returns
// QKCOMM_WOULDBLOCK at once and lets the host post the result there.
// Connection state, terminal id, version information and found files are
// read from the host's status block.
//
// One caller thread uses a proxy at a time; Cancel may come from another
// thread while a request waits. Failures: QKCOMM_NOTCONNECT (no host),
// QKCOMM_OTHER (the host did not start, unless it ended with a start-up code
// of its own, which is passed on), QKCOMM_NETDOWN (the request did not fit
// into the channel, or the host ended before answering).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commcore/qkcomm_records.h"
#include "commcore/terminal/comm_term.h"
#include "commcore/transport/qkcomm_param.h"
#include "commcore/transport/status_block.h"
#include "platform/export.h"

namespace qk {
class Process;
}
class ML_Memory;

// Program names of the hosts in the program folder.
constexpr const char kClientHostProgram[] = "QKCommClient";
constexpr const char kServerHostProgram[] = "QKCommServer";
// The answer of a host window to WM_HOST_START.
constexpr int64_t kHostStartAnswer = 0x83A3;

// The name of the temporary archive of a compressed put or get ("Put" or
// "Get"), made from the calling thread's id and the tick count.
QK_EXPORT std::string TempArchiveName(const char* kind, uint32_t thread_id, uint32_t tick_ms);

class QK_EXPORT CommProxy : public CommTerm {
 public:
  // Copies port info and parameter block; no host runs yet. The proxy
  // writes no debug log (`log_name` is ignored).
  CommProxy(const QKCOMM_HTInfo* info, const QKCOMM_Param* param, const char* log_name = nullptr);
  // TerminateApp(10).
  ~CommProxy() override;

  // Where host programs are looked up: the program folder (never the current
  // folder or PATH). Tests point it at their build's program folder; an empty
  // text restores the default.
  static void SetProgramFolder(const std::string& folder);
  static std::string ProgramFolder();

  // The port string of the proxy's port info into `buffer` (cut to fit,
  // always terminated).
  void CreateCmdLine(char* buffer, int size);
  // Stops a previous host, starts a client (server = 0) or server host and
  // completes the handshake; `timeout_s` bounds each wait and counts the
  // WM_HOST_START attempts.
  QKCOMM_RESULT CreateApp(int server, unsigned long timeout_s, int listen_flag = 0);
  // Stops the host: WM_CLOSE (bounded), a wait of `timeout_s`, then
  // termination; the channel and the status block are closed, and whatever
  // named object of the host nobody holds any more is removed.
  // QKCOMM_NOTCONNECT when there is no host.
  QKCOMM_RESULT TerminateApp(unsigned long timeout_s);

  // Copies the parameter block and the port info (each when given); with a
  // nonzero state or `live` the terminal id is the status block's (0xFFFF
  // without block), and the second form adds its version information.
  void GetInfo(QKCOMM_HTInfo* info, QKCOMM_Param* param, int live);
  void GetInfo(QKCOMM_HTInfo2* info, QKCOMM_Param* param, int live);
  // The status block's connection state (0 without block): 0, 1, 2, 4, 5.
  // A host that has ended reads as 0 and is released at once, so a new
  // Connect or Listen needs no stop first: its named objects are removed
  // and, when it did not end by itself, the notify window (if any) gets
  // (notify message, 3, QKCOMM_NETDOWN), the end of a failed connection.
  // While another thread is inside a request of this proxy, the check is
  // left to that request (which sees the host gone within a 5-s round).
  int IsConnect();
  uint16_t* GetPortNo_Ptr() { return &info_.port; }
  // Kept, written into the status block when there is one, and handed to
  // every host started later. 0.
  QKCOMM_RESULT SetLogFileOption(uint32_t option);

  // Requests (t: time-out in seconds, handed to the host with the request).
  QKCOMM_RESULT Connect(long t);
  QKCOMM_RESULT Discovery(long t, int flags);
  QKCOMM_RESULT Disconnect(long t);
  QKCOMM_RESULT Listen(int flag);
  QKCOMM_RESULT StopListening();
  QKCOMM_RESULT StopRemoteServer(QKCOMM_RESULT code, long t);
  // t >= 1000 asks for compression (1000 is taken off); 1000 < t < 1100
  // moves the file through a temporary single-entry archive.
  QKCOMM_RESULT PutFile(const char* local, const char* terminal, long t);
  QKCOMM_RESULT GetFile(const char* terminal, const char* local, long t);
  QKCOMM_RESULT GetLogFiles(uint8_t selector, long t);
  QKCOMM_RESULT FindFile(int drive, int* count, long t);
  QKCOMM_RESULT FindFileNext(QKCOMM_FileInfo* out);
  QKCOMM_RESULT InitializeHT(const QKCOMM_InitInfo* info, long t);
  QKCOMM_RESULT RenameFile(const char* old_name, const char* new_name, long t);
  QKCOMM_RESULT RemoveFile(const char* name, long t);
  // Drive 255: every drive image in turn.
  QKCOMM_RESULT PutDriveImage(uint8_t drive, long t);
  QKCOMM_RESULT QuQuery(const QKCOMM_APP_INFO* query, QKCOMM_APP_INFO* answer, long t);
  // where = 1: on the PC at once, no host involved.
  QKCOMM_RESULT CompressFile(QKCOMM_COMPRESS_INFO* info, uint16_t where, long t);
  QKCOMM_RESULT UnCompressFile(QKCOMM_UNCOMPRESS_INFO* info, uint16_t where, long t);
  QKCOMM_RESULT SendMessage(uint32_t a, uint32_t b, uint32_t c, long t);
  QKCOMM_RESULT SendData(uint32_t a, const uint8_t* data, long t);
  // WM_HOST_CANCEL to the host window: its answer (0 without host).
  QKCOMM_RESULT Cancel();
  // Hands an accepted socket to the server host with WM_HOST_SOCKET and
  // closes the caller's copy. The host's answer (QKCOMM_NOTCONNECT without
  // host).
  QKCOMM_RESULT SocketAccept(int socket);

  // Serialises `message` with its time-out into the channel and waits for
  // the result (or returns QKCOMM_WOULDBLOCK with a notify window).
  QKCOMM_RESULT SendMess(CMessage* message, long t);

  // Limit of a host's answer to WM_CLOSE (tests); 0 restores the default.
  static void SetCloseAnswerLimitForTest(int64_t ms);

  bool HasHost() const { return hwnd_.load() != 0; }
  uint32_t HostWindow() const { return hwnd_.load(); }
  int HostPid() const;

 private:
  // Reads the 4-byte result from queue B, waiting at most `ms`.
  bool ReadResult(int64_t ms, int32_t* result);
  void CloseChannel();
  // Waits until the host has ended (without reaping), at most `ms`.
  bool WaitHostEnded(int64_t ms);
  // Once the host has ended: removes its status block, and its channel and
  // channel mutex unless another process holds them; reaps it and forgets
  // the process. Its exit code, or nullopt when it was still running (or
  // there was none).
  std::optional<int> ReleaseHost();
  // A known host whose process has ended (killed, crashed or ended by
  // itself). REQUIRES: call_mu_ held.
  bool HostEnded();
  // Drops such a host like TerminateApp. True when the notify window must
  // be told (the host did not end by itself): the caller then calls
  // TellHostGone once it has let call_mu_ go. REQUIRES: call_mu_ held.
  bool ReleaseEndedHost();
  // Posts (notify message, 3, QKCOMM_NETDOWN) to the notify window. May wait
  // for room in the window's queue: REQUIRES: call_mu_ not held.
  void TellHostGone();

  // Held by whatever starts, stops or talks to the host, so a state check
  // from another thread never releases a host a request still uses.
  std::recursive_mutex call_mu_;
  QKCOMM_HTInfo info_{};
  QKCOMM_Param param_{};
  std::atomic<uint32_t> hwnd_{0};
  std::unique_ptr<qk::Process> process_;
  std::string host_channel_;  // the channel name of the current host
  ML_Memory* channel_ = nullptr;  // also the CommTerm transport
  SharedMemory status_;
  uint32_t find_cursor_ = 0;      // index of the next found file
  bool find_valid_ = false;
  uint32_t log_option_ = 0;
};
