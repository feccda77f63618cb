#include "rapt/rapt_service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "commcore/qkcomm_records.h"
#include "platform/codepage.h"
#include "platform/confine.h"
#include "platform/tick.h"

namespace rapt {
namespace {

// Seconds each communication call may take.
constexpr uint32_t kCallTimeout = 10;
// Datagrams handled per PollUdpSocket.
constexpr int kDatagramsPerPoll = 64;
// The push slots of a terminal: one request of its own and one store change
// may wait behind its running push.
constexpr int kSlotTerminalRequest = 0;
constexpr int kSlotStoreChange = 1;

bool HasText(const char* s) { return s != nullptr && *s != '\0'; }

uint64_t CountOf(const KeyedTaskPool::SlotCounts& counts, int slot) {
  auto it = counts.find(slot);
  return it == counts.end() ? 0 : it->second;
}

// Two names in the terminals' code page (CP932), compared as the update
// library compares file names; a character with two codes matches by
// either.
bool SameStoredName(std::string_view a, std::string_view b) {
  if (a.find('\0') != std::string_view::npos || b.find('\0') != std::string_view::npos) return false;
  return qk::cp::CompareNoCaseCp932(qk::cp::Cp932NormalForm(a).c_str(),
                                    qk::cp::Cp932NormalForm(b).c_str()) == 0;
}

// The watch folder's file of a stored name (CP932, as the store holds it),
// kept inside the folder: the name in UTF-8, the file system's form.
std::optional<std::string> FileInFolder(const std::string& folder, const char* stored_name) {
  if (!HasText(stored_name) || folder.empty()) return std::nullopt;
  return qk::ConfinePeerName(folder, stored_name, qk::NameEncoding::kCp932);
}

// The pushes and look-ups of the two pools by kind.
WorkCounts CountWork(const KeyedTaskPool::SlotCounts& pushes,
                     const KeyedTaskPool::SlotCounts& lookups) {
  WorkCounts c;
  c.n[int(Refused::kPushRequest)] = CountOf(pushes, kSlotTerminalRequest);
  c.n[int(Refused::kStoreChange)] = CountOf(pushes, kSlotStoreChange);
  c.n[int(Refused::kQueryLookUp)] = CountOf(lookups, 0);
  return c;
}

}  // namespace

std::vector<SAppRequest> PendingPushes(const std::vector<CRaptInfo>& terminals) {
  std::vector<SAppRequest> out;
  for (const CRaptInfo& r : terminals) {
    const int state = r.GetState();
    if (r.GetPriority() != 0) continue;
    if ((state & (STATE_CUR_UNKNOWN | STATE_NEED_UPDATE)) == 0 || (state & STATE_FILE_MISSING))
      continue;
    // Terminals known only by name, and hidden ones, are not pushed.
    if (r.GetIp() == 0 || (r.GetMonitorState() & MONITOR_STATE_HIDDEN)) continue;
    CAPPInfo app;
    r.GetNewInfo(&app);
    if (!HasText(app.GetFilename()) || !HasText(app.GetTitle())) continue;
    char address[16];
    SAppRequest q;
    q.address = GetIPString(address, r.GetIp());
    q.kind = KindOfAppType(app.GetType());
    q.title = app.GetTitle();
    q.major = app.GetMajor();
    q.minor = app.GetMinor();
    q.state = 1;
    out.push_back(std::move(q));
  }
  return out;
}

RaptService::RaptService(UpdateStore& store, CommApi& api, RaptServiceOptions options)
    : store_(store),
      api_(api),
      options_(std::move(options)),
      refusals_(*options_.clock, options_.log),
      lookups_(options_.lookup_threads, options_.lookup_queue, 0, *options_.clock),
      pushes_(options_.push_threads, options_.push_queue, options_.push_rest_ms, *options_.clock) {}

RaptService::~RaptService() { Shutdown(-1); }

bool RaptService::OpenNetwork() {
  const char* bind = options_.bind_address.empty() ? nullptr : options_.bind_address.c_str();
  return socket_.CreateSocket(options_.ports.query, bind) == 1;
}

void RaptService::PollUdpSocket() {
  if (!socket_.IsOpen()) return;
  uint8_t buf[kMaxReceive];
  char from[16];
  for (int i = 0; i < kDatagramsPerPoll; ++i) {
    int n = socket_.ReceiveFrom(buf, sizeof buf, from, nullptr);
    if (n == 0) return;   // nothing more (or an empty datagram, which means nothing)
    if (n < 0) continue;  // over-long or failed: dropped
    HandleDatagram(buf, std::size_t(n), from);
  }
}

void RaptService::HandleDatagram(const uint8_t* data, std::size_t size, const std::string& from) {
  SAppRequest request;
  const int type = DecodeAppDatagram(data, size, &request);
  request.address = from;
  if (type == kTypeQuery)
    OnQuery(request);
  else if (type == kTypePushRequest)
    Submit(
        pushes_, Refused::kPushRequest, request.address, [this, request] { Push(request); },
        kSlotTerminalRequest);
}

void RaptService::Submit(KeyedTaskPool& pool, Refused what, const std::string& key,
                         KeyedTaskPool::Task task, int slot) {
  if (!pool.Submit(key, std::move(task), slot)) refusals_.Count(what);
}

void RaptService::PushPendingUpdates() {
  std::vector<CRaptInfo> terminals;
  if (store_.GetRaptInfoList(&terminals) != 0) return;
  for (const SAppRequest& request : PendingPushes(terminals)) {
    // The store may change again before the push's turn comes (a push to
    // the terminal runs or rests): it is looked at again then.
    const std::string address = request.address;
    Submit(
        pushes_, Refused::kStoreChange, address, [this, address] { PushIfPending(address); },
        kSlotStoreChange);
  }
}

void RaptService::PushIfPending(const std::string& address) {
  std::vector<CRaptInfo> terminals;
  if (store_.GetRaptInfoList(&terminals) != 0) return;
  for (const SAppRequest& request : PendingPushes(terminals)) {
    if (request.address != address) continue;
    Push(request);
    return;
  }
}

bool RaptService::Shutdown(int64_t wait_ms) {
  // Neither pool takes more from here on; what waits for its turn is
  // dropped, and said.
  const KeyedTaskPool::SlotCounts dropped_pushes = pushes_.Stop();
  const KeyedTaskPool::SlotCounts dropped_lookups = lookups_.Stop();
  refusals_.Flush(true);  // nothing refused goes untold
  const WorkCounts dropped = CountWork(dropped_pushes, dropped_lookups);
  if (dropped.total() != 0)
    refusals_.Write("Rapt: shutting down: " + DescribeWork(dropped, "dropped while waiting"));

  const uint64_t start = qk::MonotonicMs();
  bool done = pushes_.WaitIdle(wait_ms);
  int64_t left = -1;
  if (wait_ms >= 0) left = std::max<int64_t>(0, wait_ms - int64_t(qk::MonotonicMs() - start));
  done = lookups_.WaitIdle(left) && done;
  // What ended just after the wait ran out counts as ended.
  const WorkCounts running =
      done ? WorkCounts{} : CountWork(pushes_.Running(), lookups_.Running());
  if (running.total() == 0) {
    socket_.Close();
    return true;
  }
  // The owner goes on without them (the program ends).
  char head[96];
  std::snprintf(head, sizeof head, "Rapt: shutdown timed out after %lld ms: ", (long long)wait_ms);
  refusals_.Write(head + DescribeWork(running, "still running"));
  return false;
}

// ---- answers ----

int RaptService::RecordReportedApp(const SAppRequest& request, uint32_t* ip, CAPPInfo* reported) {
  if (!ParseAddress(request.address, ip)) return -1;
  const unsigned char version[2] = {request.major, request.minor};
  *reported =
      CAPPInfo("", AppTypeOfKind(request.kind), request.title.c_str(), version, ModelUnknown);
  return store_.SetAPPInfo(*ip, *reported);
}

void RaptService::OnQuery(const SAppRequest& request) {
  uint32_t ip = 0;
  CAPPInfo reported;
  const int recorded = RecordReportedApp(request, &ip, &reported);
  if (recorded == 0) {
    SendAnswer(request, BuildAnswer(request, ip, nullptr));
  } else if (recorded == 1) {
    // The name look-up waits on the network: off this thread. A query from
    // a terminal whose look-up is still on its way waits for it (the latest
    // one only).
    Submit(lookups_, Refused::kQueryLookUp, request.address, [this, request, ip, reported] {
      SendAnswer(request, AnswerUnknownAddress(request, ip, reported));
    });
  }
}

std::optional<std::vector<uint8_t>> RaptService::AnswerAppQuery(const SAppRequest& request) {
  uint32_t ip = 0;
  CAPPInfo reported;
  const int recorded = RecordReportedApp(request, &ip, &reported);
  if (recorded == 0) return BuildAnswer(request, ip, nullptr);
  if (recorded == 1) return AnswerUnknownAddress(request, ip, reported);
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> RaptService::AnswerUnknownAddress(const SAppRequest& request,
                                                                      uint32_t ip,
                                                                      const CAPPInfo& reported) {
  std::optional<std::string> name = LookUpName(request.address, kAnswerLookupMs);
  if (name) store_.SetAPPInfoByNickname(*name, reported);
  return BuildAnswer(request, ip, name ? &*name : nullptr);
}

std::optional<std::vector<uint8_t>> RaptService::BuildAnswer(const SAppRequest& request,
                                                             uint32_t ip, const std::string* name) {
  CAPPInfo app;
  int16_t priority = -1;
  int state = STATE_NO_NEW_APP;
  int found = store_.GetAPPInfo(ip, &app, &priority, &state);
  if (found == 1 && name) found = store_.GetAPPInfoByNickname(*name, &app, &priority, &state);
  if (found != 0 && found != 1) return std::nullopt;

  SAppRequest answer = request;
  answer.state = kStateNoUpdate;
  // Nothing to offer: no record, no application, or its file is missing (a
  // terminal must never ask for a file that is not there).
  if (found == 1 || !HasText(app.GetFilename()) || (state & STATE_FILE_MISSING))
    return EncodeAppDatagram(kTypeAnswer, answer);
  // The store's names are the terminals' code page already. A name that is
  // no file of the watch folder, or one longer than the field, cannot be
  // offered.
  const std::string filename = app.GetFilename();
  const std::string title = HasText(app.GetTitle()) ? app.GetTitle() : "";
  if (!FileInFolder(store_.FolderPath(), filename.c_str()) || filename.size() > kMaxFieldLength ||
      title.size() > kMaxFieldLength)
    return EncodeAppDatagram(kTypeAnswer, answer);
  answer.kind = KindOfAppType(app.GetType());
  answer.filename = filename;
  answer.title = title;
  answer.major = app.GetMajor();
  answer.minor = app.GetMinor();
  answer.state = StateOfPriority(priority);
  return EncodeAppDatagram(kTypeAnswer, answer);
}

void RaptService::SendAnswer(const SAppRequest& request,
                             const std::optional<std::vector<uint8_t>>& answer) {
  if (!answer || answer->empty()) return;
  socket_.SendTo(request.address.c_str(), options_.ports.answer, answer->data(), answer->size());
}

std::optional<std::string> RaptService::LookUpName(const std::string& address,
                                                   int default_timeout_ms) {
  NameIpQueryInfo q{};
  if (!SetText(q.server_ip, options_.name_server) || !SetText(q.terminal_ip, address))
    return std::nullopt;
  q.server_port = options_.ports.name_ip;
  q.attempts = options_.name_query.retry_count;
  q.timeout_ms = options_.name_query.TimeoutOr(default_timeout_ms);
  if (api_.GetNameByIP(&q) != 1) return std::nullopt;
  std::string name = GetText(q.terminal_name);
  if (name.empty()) return std::nullopt;
  return name;
}

// ---- pushes ----

bool RaptService::ResolvePushByName(const SAppRequest& request, std::string* path,
                                    const char** target) {
  *target = TargetNameOfFile(request.filename);
  if (*target == nullptr) return false;
  // Only an application of the store is sent, and only from the watch
  // folder: the terminal's name is compared with the store's names (both
  // CP932).
  std::vector<CAPPInfo> apps;
  if (store_.GetAPPInfoList(&apps) != 0) return false;
  for (const CAPPInfo& app : apps) {
    if (!HasText(app.GetFilename()) || !SameStoredName(app.GetFilename(), request.filename))
      continue;
    std::optional<std::string> file = FileInFolder(store_.FolderPath(), app.GetFilename());
    if (!file) return false;
    *path = *file;
    return true;
  }
  return false;
}

bool RaptService::ResolvePushFromStore(const SAppRequest& request, std::string* path,
                                       const char** target, CAPPInfo* app,
                                       std::optional<std::string>* name) {
  uint32_t ip = 0;
  if (!ParseAddress(request.address, &ip)) return false;
  int state = STATE_NO_NEW_APP;
  int found = store_.GetAPPInfo(ip, app, nullptr, &state);
  if (found == 1) {
    *name = LookUpName(request.address, kPushLookupMs);
    if (*name) found = store_.GetAPPInfoByNickname(**name, app, nullptr, &state);
  }
  if (found != 0 || (state & STATE_FILE_MISSING)) return false;
  *target = TargetNameOfType(app->GetType());
  if (*target == nullptr) return false;
  std::optional<std::string> file = FileInFolder(store_.FolderPath(), app->GetFilename());
  if (!file) return false;
  *path = *file;
  return true;
}

void RaptService::Push(const SAppRequest& request) {
  const bool from_store = request.filename.empty();
  std::string path;
  const char* target = nullptr;
  CAPPInfo app;
  std::optional<std::string> name;
  const bool ready = from_store ? ResolvePushFromStore(request, &path, &target, &app, &name)
                                : ResolvePushByName(request, &path, &target);

  QKCOMM_HTInfo info{};
  info.id = kAnyTerminalId;
  info.kind = QKPORT_RF;
  info.port = options_.ports.push;
  QKCOMM_Param param{};
  const std::string folder = store_.FolderPath() + "/";
  // A field that cannot hold its text refuses it; without them there is no
  // connection to tell the terminal anything on.
  if (!SetText(info.ipaddr, request.address) || !SetText(param.send_folder, folder) ||
      !SetText(param.recv_folder, folder))
    return;
  param.progress_mode = 0;
  param.set_clock = 1;
  const QKCOMM_HANDLE h = api_.CreateHTHandle(&info, &param);
  if (h == 0) return;
  // A connection that failed shows in the next call.
  api_.Connect(h, kCallTimeout);
  bool pushed = false;
  if (!ready) {
    api_.StopRemoteServer(h, QKCOMM_FILENOTFOUND, kCallTimeout);
  } else {
    const QKCOMM_RESULT put = api_.PutFile(h, path.c_str(), target, kCallTimeout);
    if (put != QKCOMM_OK)
      api_.StopRemoteServer(h, put, kCallTimeout);
    else
      pushed = true;
  }
  api_.Disconnect(h, kCallTimeout);
  api_.CloseHTHandle(h);
  // Recorded once the connection is over: whoever sees the terminal up to
  // date may reach it at once.
  if (pushed && from_store) RecordPushedApp(request, app, std::move(name));
}

void RaptService::RecordPushedApp(const SAppRequest& request, const CAPPInfo& app,
                                  std::optional<std::string> name) {
  // The terminal now runs what it was sent.
  uint32_t ip = 0;
  if (!ParseAddress(request.address, &ip) || store_.SetAPPInfo(ip, app) != 1) return;
  if (!name) name = LookUpName(request.address, kPushLookupMs);
  if (name) store_.SetAPPInfoByNickname(*name, app);
}

}  // namespace rapt
