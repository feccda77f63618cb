#pragma once
// The endpoint with which the PC calls a terminal: discovery and connect,
// one request and its response at a time, disconnect. Requests' Execute
// operations drive it.
#include <cstdint>

#include "commcore/message/connect_messages.h"
#include "commcore/terminal/comm_term.h"
#include "platform/export.h"

class CRequest;

class QK_EXPORT CommClient : public CommTerm {
 public:
  CommClient(MiddleLayer* ml, const char* log_name);
  CommClient();
  ~CommClient() override;

  void SetML(MiddleLayer* ml, const char* log_name) override;

  // 1 when the connect exchange succeeded and the transport has a link.
  int IsConnect();
  void NotifyConnected() { connected_ = 1; }
  void ClearConnected() { connected_ = 0; }

  // Initialises the endpoint, then the transport's discovery; the version
  // information of a kind-2 discovery lands in the endpoint's.
  QKCOMM_RESULT PreConnect(uint16_t* id, discovery_request_t kind, long timeout);
  // Kind 1 when `flag` is 0, else discovery only.
  QKCOMM_RESULT PreConnect(uint16_t* id, int flag, long timeout);
  // Builds the transport link; the maximum message size becomes the
  // transport's (at most 16384).
  QKCOMM_RESULT Connect(long timeout);
  // Ends the link, clears the connected mark and closes the debug log.
  QKCOMM_RESULT Disconnect(long timeout);
  // Drops stale input, sends the request and checks the one response. A
  // broken link disconnects and gives QKCOMM_NETDOWN.
  QKCOMM_RESULT SendAndWait(CRequest* request, long timeout);
  // Reads (2-s time-out) until a ResDisconnect came or a read fails.
  void ResetSequence();
  // Throws away what the transport still has waiting.
  void DeleteRecvData();

  // Find-file outputs the host binds to its status block (null until then).
  void BindFindFileOutputs(uint16_t* count, uint32_t* free_bytes, QKCOMM_FileInfo* records) {
    find_count_ = count;
    find_free_ = free_bytes;
    find_records_ = records;
  }
  uint16_t* FindFileCount() const { return find_count_; }
  uint32_t* FindFileFree() const { return find_free_; }
  QKCOMM_FileInfo* FindFileRecords() const { return find_records_; }

 protected:
  QKCOMM_RESULT WaitResponse(CRequest* request, long timeout);

 private:
  int connected_ = 0;
  uint16_t* find_count_ = nullptr;
  uint32_t* find_free_ = nullptr;
  QKCOMM_FileInfo* find_records_ = nullptr;
};
