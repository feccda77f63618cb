// Sessions against a scripted communication library, driven by a page core
// on the test thread: the retry rule, the command list, finding files,
// storing, terminal names and pseudo addresses.
#include "tesseldesk/engine/file_trans_thread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "addrkeeper/tests/nameip_test_peers.h"
#include "platform/testing/files.h"
#include "tesseldesk/engine/recv_spool.h"
#include "tesseldesk/engine/term_names.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/fs_hooks.h"
#include "tesseldesk/engine/tests/fake_comm.h"
#include "tesseldesk/engine/tests/fake_units.h"

namespace tesseldesk {
namespace {

using testing::EngineSandbox;
using testing::Cmd;
using testing::FakeComm;
using testing::PumpUntil;
using testing::Wireless;

// access with F_OK only tests presence, so a folder counts as well as a file; the tests use it to
// show that work folders and escaping names are gone.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A page with one wireless target on a scripted library.
struct Rig {
  // Every Rig starts from these values: a 5 s search and a 10 s comm timeout, which the expected
  // "Connect 5" and "PutFile 10" calls are read against. RetryCount 0 gives one attempt, and
  // StopOnErr 1 ends the list at the first failure unless a test changes it.
  explicit Rig(const EngineSandbox& box) {
    page.setting.SendDir = box.root() + "/send/";
    page.setting.RecvDir = box.root() + "/recv/";
    page.setting.SearchTimeout = 5;
    page.setting.CommTimeout = 10;
    page.setting.RetryCount = 0;
    page.setting.StopOnErr = 1;
    page.targets = {Wireless("127.0.0.1", 5000)};
  }
  // Connects, runs `commands` (receiving into RecvDir), disconnects; true
  // once the page is idle.
  bool Run(std::vector<CFileCmd> commands) {
    // Every command is pointed at the same receive folder before the page takes the list, so tests
    // only name terminal and local files.
    for (CFileCmd& c : commands) c.recv_folder = page.setting.RecvDir;
    page.commands = commands;
    page.run_commands = 1;
    // StartConnect only starts the session; PumpUntil then drives the page's messages on this
    // thread, and its false result means the page never became idle.
    page.StartConnect();
    return PumpUntil([this] { return page.Idle(); });
  }
  std::vector<CFileCmd> Results() const {
    // Only the first result list is read, which fits these single-target rigs; an empty results
    // vector yields an empty list rather than an out-of-range index.
    return page.results.empty() ? std::vector<CFileCmd>{} : page.results[0];
  }
  // The pause recorded right before each call of `op`, or -1 for a call
  // that came without one.
  std::vector<int> PausesBefore(const std::string& op) {
    // Walks the fake's call log in order; a pause is credited only when the call directly before
    // the operation is "sleep", so a pause followed by some other call first yields -1.
    std::vector<int> out;
    std::vector<testing::CommCall> calls = fake.Calls();
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].op == op)
        out.push_back(i > 0 && calls[i - 1].op == "sleep" ? int(calls[i - 1].n) : -1);
    return out;
  }

  // fake is bound from comm.fake, so comm must be declared first; the scoped fake keeps the
  // scripted library installed for the rig's lifetime.
  testing::ScopedFakeComm comm;
  FakeComm& fake = *comm.fake;
  testing::ViewWindow view;
  // host is built from view's handle and page from host, so these members' declaration order is
  // the construction order they need.
  ThreadQueuePageHost host{view.handle()};
  testing::TestPage page{&host};
};

TEST(SessionRetry, AttemptsAndPauses) {
  EngineSandbox box;
  // RetryCount -> attempts of an operation that times out every time.
  const std::pair<int, int> table[] = {{-2, 1}, {0, 1}, {1, 2}, {3, 4}};
  for (const auto& [retries, attempts] : table) {
    SCOPED_TRACE(retries);
    Rig rig(box);
    rig.fake.SetFirstHandle(12345);  // its pause: (first MSVC value of seed 12345) * 500 / 32767
    // An empty script list with QKCOMM_TIMEOUT as the fallback makes every call of both operations
    // time out.
    rig.fake.Script("PutFile", {}, QKCOMM_TIMEOUT);
    rig.fake.Script("RenameFile", {}, QKCOMM_TIMEOUT);
    rig.page.setting.RetryCount = retries;
    // StopOnErr 0 lets the rename still run after the send has failed, so both operations'
    // attempts can be counted.
    rig.page.setting.StopOnErr = 0;
    ASSERT_TRUE(
        rig.Run({Cmd(kCmdSend, "1:A.DAT", "a.dat"), Cmd(kCmdRename, "1:A.DAT", "", "1:B.DAT")}));
    // Each send attempt is preceded by the same pause as the connect, while rename attempts follow
    // each other directly.
    EXPECT_EQ(rig.PausesBefore("PutFile"), std::vector<int>(attempts, 115));
    EXPECT_EQ(rig.PausesBefore("RenameFile"), std::vector<int>(attempts, -1))
        << "rename retries without a pause";
    EXPECT_EQ(rig.PausesBefore("Connect"), std::vector<int>{115});
    ASSERT_EQ(rig.Results().size(), 2u);
    // The failed send's result keeps the timeout, and the run's end reply carries the same code.
    EXPECT_EQ(rig.Results()[0].done, 0);
    EXPECT_EQ(rig.Results()[0].error, QKCOMM_TIMEOUT);
    EXPECT_EQ(rig.page.ReplyOf(WM_FT_EXECUTE_END), QKCOMM_TIMEOUT);
  }
  // Examples: PauseMs(1) is 0 and PauseMs(100) is 5, and even the largest 32-bit input stays at or
  // below 500.
  EXPECT_EQ(CFileTransThread::PauseMs(1), 0u);
  EXPECT_EQ(CFileTransThread::PauseMs(100), 5u);
  EXPECT_LE(CFileTransThread::PauseMs(0xFFFFFFFF), 500u);
}

TEST(SessionRetry, TimeoutsAsStoredOrAUsableFallback) {
  EngineSandbox box;
  // The settings keep what the file holds; a session waits what it can:
  // 0 or less is no wait, so the defaults (30 s, 10 s) stand in.
  const struct {
    int search, comm;
    // Each entry is one library call with the numeric argument the fake recorded; the reconnect's
    // value is checked exactly as listed, including the 61 s case where it is the 32-bit maximum.
    std::vector<std::string> calls;  // connect, put, reconnect, put, disconnect
  } cases[] = {
      {5,
       10,
       {"Connect 5", "PutFile 10", "Disconnect 10", "Connect 50", "PutFile 10", "Disconnect 10"}},
      {0,
       0,
       {"Connect 30", "PutFile 10", "Disconnect 10", "Connect 50", "PutFile 10", "Disconnect 10"}},
      {-1,
       -7,
       {"Connect 30", "PutFile 10", "Disconnect 10", "Connect 50", "PutFile 10", "Disconnect 10"}},
      {61,
       1000000000,
       {"Connect 61", "PutFile 1000000000", "Disconnect 1000000000", "Connect 4294967295",
        "PutFile 1000000000", "Disconnect 1000000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    Rig rig(box);
    // The first send loses the link and the second succeeds, so each case makes exactly one
    // reconnect within its single retry.
    rig.fake.Script("PutFile", {QKCOMM_NETDOWN, QKCOMM_OK});  // the link is lost once
    rig.page.setting.SearchTimeout = c.search;
    rig.page.setting.CommTimeout = c.comm;
    rig.page.setting.RetryCount = 1;
    ASSERT_TRUE(rig.Run({Cmd(kCmdSend, "1:A.DAT", "a.dat")}));
    // With true, Ops returns each listed call as its name followed by its recorded argument, in
    // call order.
    EXPECT_EQ(rig.fake.Ops({"Connect", "PutFile", "Disconnect"}, true), c.calls);
  }
}

TEST(SessionCommands, RefusalCancelsTheRestOfTheList) {
  EngineSandbox box;
  Rig rig(box);
  // The first send succeeds and the second is refused, so three of the five commands are never
  // attempted.
  rig.fake.Script("PutFile", {QKCOMM_OK, QKCOMM_REFUSED});
  rig.page.setting.StopOnErr = 0;  // the refusal alone ends the list, also on its only attempt
  std::vector<CFileCmd> five;
  for (int i = 0; i < 5; ++i) five.push_back(Cmd(kCmdSend, "1:F" + std::to_string(i), "f"));
  ASSERT_TRUE(rig.Run(five));
  // Two calls and two results show the list ended right after the refusal, not after all five.
  EXPECT_EQ(rig.fake.Count("PutFile"), 2);
  ASSERT_EQ(rig.Results().size(), 2u);
  EXPECT_EQ(rig.Results()[0].done, 1);
  EXPECT_EQ(rig.Results()[1].done, 0);
  EXPECT_EQ(rig.Results()[1].error, QKCOMM_REFUSED);
  EXPECT_EQ(rig.page.ReplyOf(WM_FT_EXECUTE_END), QKCOMM_REFUSED);
  // The terminal is told to stop waiting, with the refusal as the reason.
  EXPECT_EQ(
      rig.fake.Ops({"StopRemoteServer"}, true),
      std::vector<std::string>{"StopRemoteServer " + std::to_string(uint32_t(QKCOMM_REFUSED))});
  // The StopOnErr line (stop_line in the next test) must be absent, since the refusal rule, not
  // StopOnErr, ended this list.
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "相手側の接続待ちを強制終了しました"));
  EXPECT_FALSE(
      testing::Contains(box.LogTexts(), "通信エラーが発生したので指定時刻通信処理を中断します"));
}

TEST(SessionCommands, StopOnErrorEndsTheListUnlessTheLastFailed) {
  const std::string stop_line = "通信エラーが発生したので指定時刻通信処理を中断します";
  {
    EngineSandbox box;
    Rig rig(box);
    // Only the first delete is scripted to fail; with the rig's StopOnErr 1 the other two are
    // never sent.
    rig.fake.Script("RemoveFile", {QKCOMM_FILENOTFOUND});
    ASSERT_TRUE(rig.Run({Cmd(kCmdDelete, "1:A"), Cmd(kCmdDelete, "1:B"), Cmd(kCmdDelete, "1:C")}));
    EXPECT_EQ(rig.fake.Count("RemoveFile"), 1);
    ASSERT_EQ(rig.Results().size(), 1u);
    EXPECT_TRUE(testing::Contains(box.LogTexts(), stop_line));
    // The StopOnErr stop also tells the terminal to stop waiting, passing the failing code.
    EXPECT_EQ(rig.fake.Ops({"StopRemoteServer"}, true),
              std::vector<std::string>{"StopRemoteServer " +
                                       std::to_string(uint32_t(QKCOMM_FILENOTFOUND))});
  }
  {
    EngineSandbox box;
    Rig rig(box);
    // Here the failing delete is the last command, so StopOnErr has nothing left to cancel: no
    // stop line is logged and closing the handle is the session's final call.
    rig.fake.Script("RemoveFile", {QKCOMM_OK, QKCOMM_FILENOTFOUND});
    ASSERT_TRUE(rig.Run({Cmd(kCmdDelete, "1:A"), Cmd(kCmdDelete, "1:\\B")}));
    EXPECT_EQ(rig.fake.Count("RemoveFile"), 2);
    EXPECT_FALSE(testing::Contains(box.LogTexts(), stop_line)) << "the list ends anyway";
    EXPECT_EQ(rig.fake.Calls().back().op, "CloseHTHandle");
    // The root backslash is dropped before the library sees the name.
    EXPECT_TRUE(testing::Contains(box.LogTexts(), "1:Bの削除に失敗しました"));
  }
}

TEST(SessionCommands, LostLinkReconnectsWhileAttemptsRemain) {
  // Runs once with one retry and once with none, since a lost link is reconnected only while an
  // attempt remains.
  for (int retries : {1, 0}) {
    SCOPED_TRACE(retries);
    EngineSandbox box;
    Rig rig(box);
    rig.page.setting.RetryCount = retries;
    // Only the first send is scripted to fail; later sends fall back to success, which the retried
    // case's done result confirms.
    rig.fake.Script("PutFile", {QKCOMM_NETDOWN});
    ASSERT_TRUE(rig.Run({Cmd(kCmdSend, "1:A.DAT", "a.dat")}));
    const std::vector<std::string> ops = rig.fake.Ops({"Connect", "Disconnect", "PutFile"}, true);
    if (retries == 1) {
      EXPECT_EQ(ops, (std::vector<std::string>{"Connect 5", "PutFile 10", "Disconnect 10",
                                               "Connect 50", "PutFile 10", "Disconnect 10"}));
      EXPECT_TRUE(testing::Contains(box.LogTexts(), "再接続します 127.0.0.1 IP:127.0.0.1"));
      EXPECT_EQ(rig.Results()[0].done, 1);
    } else {
      // With no retry the session disconnects after the lost link and never reconnects, so the
      // result keeps QKCOMM_NETDOWN.
      EXPECT_EQ(ops, (std::vector<std::string>{"Connect 5", "PutFile 10", "Disconnect 10"}));
      EXPECT_EQ(rig.Results()[0].error, QKCOMM_NETDOWN);
    }
  }
}

TEST(SessionCommands, SendFailureTexts) {
  EngineSandbox box;
  Rig rig(box);
  // Every send fails with the conversion error, and StopOnErr 0 lets all four commands run so each
  // failure text can be checked.
  rig.fake.Script("PutFile", {}, QKCOMM_CONVERT_FAILED);
  rig.page.setting.StopOnErr = 0;
  CFileCmd zipped = Cmd(kCmdSend, "1:C.DAT", "c.dat");
  // compress routes the send through PutFile_Compress and changes the wording of its failure text.
  zipped.compress = 1;
  // The drive-0 .sb3 send gets its own text naming the local file, while the same file sent to
  // drive 1 gets the generic send failure text.
  ASSERT_TRUE(rig.Run({Cmd(kCmdSend, "0:APP.SB3", "app.sb3"), Cmd(kCmdSend, "1:APP.SB3", "app.sb3"),
                       zipped, Cmd(kCmdSend, "1:\xE2\x84\xA2.DAT", "tm.dat")}));
  const std::vector<std::string> texts = box.LogTexts();
  EXPECT_TRUE(testing::Contains(texts, "app.sb3は端末アプリケーションではありません"));
  EXPECT_TRUE(testing::Contains(texts, "app.sb3から1:APP.SB3の送信に失敗しました"));
  EXPECT_TRUE(testing::Contains(texts, "c.datから1:C.DATの送信(ZIP圧縮)に失敗しました"));
  EXPECT_EQ(rig.fake.Count("PutFile_Compress"), 1);
  // A terminal name CP932 cannot hold never reaches the library.
  EXPECT_EQ(rig.fake.Count("PutFile") + rig.fake.Count("PutFile_Compress"), 3);
  ASSERT_EQ(rig.Results().size(), 4u);
  // Four results come from three library calls; the fourth, whose name could not be converted,
  // reports QKCOMM_INVALID_VALUE.
  EXPECT_EQ(rig.Results()[3].error, QKCOMM_INVALID_VALUE);
}

TEST(SessionCommands, ReceiveStoresIntoTheTerminalsSubFolder) {
  EngineSandbox box;
  Rig rig(box);
  // ExistSubRecvDir stores under a sub folder named by the terminal's id, and overwrite mode lets
  // a stored file replace an existing one.
  rig.page.setting.ExistSubRecvDir = 1;
  rig.page.setting.GetSameFile = kSameFileOverwrite;
  rig.fake.files["1:A.TXT"] = "alpha";
  rig.fake.files["1:B.TXT"] = "beta";
  CFileCmd zipped = Cmd(kCmdReceive, "1:B.TXT", "b.txt");
  zipped.compress = 1;
  ASSERT_TRUE(rig.Run(
      {Cmd(kCmdReceive, "1:\\A.TXT", "sub/a.txt"), zipped, Cmd(kCmdReceive, "1:NONE", "n")}));
  const std::string recv = box.root() + "/recv/00007/";  // the terminal's id after connecting
  EXPECT_EQ(qk::testing::ReadAll(recv + "sub/a.txt"), "alpha");
  EXPECT_EQ(qk::testing::ReadAll(recv + "b.txt"), "beta");
  // The library fetched the bare name into the work folder.
  std::vector<testing::CommCall> calls = rig.fake.Calls();
  auto get = std::find_if(calls.begin(), calls.end(),
                          [](const testing::CommCall& c) { return c.op == "GetFile"; });
  ASSERT_NE(get, calls.end());
  // The library gets the name without the root backslash and only the bare local name; the sub
  // folder is applied when the file is stored.
  EXPECT_EQ(get->a, "1:A.TXT");
  EXPECT_EQ(get->b, "a.txt");
  EXPECT_EQ(rig.fake.Count("GetFile_Compress"), 1);
  const std::vector<std::string> texts = box.LogTexts();
  EXPECT_TRUE(testing::Contains(texts, "1:A.TXTを受信しました"));
  EXPECT_TRUE(testing::Contains(texts, "1:B.TXTを受信(ZIP圧縮)しました"));
  EXPECT_TRUE(testing::Contains(texts, "1:NONEからnの受信に失敗しました"));
  // The work folder went with the handle.
  const std::string work = GetText(rig.fake.ParamOf(100).recv_folder);
  EXPECT_FALSE(work.empty());
  // The work folder must have been named, yet be gone once the session has ended.
  EXPECT_FALSE(Exists(work));
}

TEST(SessionCommands, AReceiveStoredNowhereFailsAndTheDeleteAfterItIsNotSent) {
  struct Case {
    bool rescue_fails;
    int result;
    int deletes;
  };
  // A rescued file is a received file; one stored nowhere is not.
  for (const Case& c : {Case{false, QKCOMM_OK, 1}, Case{true, QKCOMM_INCOMPLETE, 0}}) {
    SCOPED_TRACE(c.rescue_fails);
    EngineSandbox box;
    Rig rig(box);
    ASSERT_NE(ProcessJournal(), nullptr);  // made while the disk still takes syncs
    rig.fake.files["1:F0.DAT"] = "f0";
    const std::string recv = box.root() + "/recv/";
    const std::string data = box.data() + "/";
    // A full disk under the receive folder (and the data folder).
    testing::SetStoreSync([&](const std::string& path) {
      // A rescue path lies under the data folder but outside its _spool sub folder; rfind at
      // position 0 is a prefix test.
      const bool rescue = path.rfind(data, 0) == 0 && path.rfind(data + "_spool/", 0) != 0;
      const bool fail = path.rfind(recv, 0) == 0 || (c.rescue_fails && rescue);
      // errno is set on both outcomes, so the code under test sees ENOSPC on a failure and a
      // cleared value on a success.
      errno = fail ? ENOSPC : 0;
      return !fail;
    });
    struct Restore {
      // The destructor removes the hook even when an ASSERT returns early, so later cases and
      // tests get real syncs.
      ~Restore() { testing::SetStoreSync(nullptr); }
    } restore;
    ASSERT_TRUE(rig.Run({Cmd(kCmdReceive, "1:F0.DAT", "f0.dat"), Cmd(kCmdDelete, "1:F0.DAT")}));
    EXPECT_EQ(rig.fake.Count("RemoveFile"), c.deletes);
    ASSERT_FALSE(rig.Results().empty());
    EXPECT_EQ(rig.Results()[0].done, c.result == QKCOMM_OK ? 1 : 0);
    if (c.result != QKCOMM_OK) {
      EXPECT_EQ(rig.Results()[0].error, c.result);
      EXPECT_EQ(rig.page.first_error, c.result) << "the run reports it";
      // The only copy is kept where it is, and the operator is told.
      const std::string work = GetText(rig.fake.ParamOf(100).recv_folder);
      EXPECT_EQ(qk::testing::ReadAll(work + "f0.dat"), "f0");
      EXPECT_TRUE(testing::Contains(box.LogTexts(), "ファイルコピーに失敗したため、" + work + "f0.datにファイルを保存します。"));
    }
    // In both cases nothing is left in the receive folder itself.
    EXPECT_FALSE(Exists(recv + "f0.dat"));
  }
}

// A session that ends while the receive folder's sync fails leaves its
// file for the spool (the store is unconfirmed: the file stays until a
// sync confirms it); once a retry confirms it, the work folder goes with
// the file, and its record too.
TEST(SessionCommands, AWorkFolderHeldByAnUnconfirmedStoreGoesWithItsFile) {
  EngineSandbox box;
  Rig rig(box);
  // The journal is kept so its work-folder records can be inspected after the retry.
  std::shared_ptr<RecvJournal> journal = ProcessJournal();
  ASSERT_NE(journal, nullptr);
  rig.fake.files["1:F0.DAT"] = "f0";
  const std::string recv = box.root() + "/recv/";
  // The folder must exist for the hook's exact-path match to apply: syncing it fails with EIO
  // while syncing the file succeeds.
  ASSERT_TRUE(qk::paths::MakeFolders(recv));
  testing::SetStoreSync([&](const std::string& path) {
    errno = path == recv ? EIO : 0;
    return path != recv;
  });
  testing::FsHooksOff off;
  ASSERT_TRUE(rig.Run({Cmd(kCmdReceive, "1:F0.DAT", "f0.dat")}));
  // Storing may finish on another thread, so all threads are waited for before the files are
  // checked.
  ASSERT_TRUE(CFileTransThread::WaitAllEnded(20000));
  const std::string work = GetText(rig.fake.ParamOf(100).recv_folder);
  EXPECT_EQ(qk::testing::ReadAll(recv + "f0.dat"), "f0");
  ASSERT_EQ(qk::testing::ReadAll(work + "f0.dat"), "f0") << "kept until a sync confirms it";

  testing::SetStoreSync(nullptr);
  // With syncs working again, the retry confirms the kept store, which removes the work folder and
  // its journal record.
  RetryKeptVersionsNow();
  EXPECT_TRUE(qk::testing::ListDir(box.temp()).empty()) << "the work folder went with its file";
  JournalState state;
  ASSERT_TRUE(journal->State(&state));
  EXPECT_TRUE(state.work_folders.empty()) << "and its record";
  EXPECT_EQ(qk::testing::ReadAll(recv + "f0.dat"), "f0");
}

TEST(SessionFind, ListFileFallbackAndCap) {
  EngineSandbox box;
  Rig rig(box);
  // Drive 2 holds one file and drive 3 none, while find_count makes the fake report 300 entries.
  rig.fake.drives[2] = {"2:FROM.DRV"};
  rig.fake.drives[3] = {};
  rig.fake.find_count = 300;  // the terminal reports more than a list holds
  ASSERT_TRUE(rig.Run({Cmd(kCmdFind, "2:"), Cmd(kCmdFind, "3:")}));
  const std::vector<std::string> ops = rig.fake.Ops({"GetFile", "FindFile"}, true);
  // Drive 2 asks for its list file first and falls back to the drive; drive 3
  // goes to the drive at once.
  EXPECT_EQ(ops, (std::vector<std::string>{"GetFile 10", "FindFile 2", "FindFile 3"}));
  // The fake counts 256 follow-up calls, yet the page keeps one list of 128 entries, starting at
  // F129 as asserted.
  EXPECT_EQ(rig.fake.next_calls, 256);
  ASSERT_EQ(rig.page.found.size(), 1u);
  ASSERT_EQ(rig.page.found[0].size(), 128u);
  EXPECT_EQ(rig.page.found[0][0].name, "2:\\F129");
  EXPECT_EQ(GetText(rig.page.found[0][0].info.name), "2:\\F129");
}

TEST(SessionFind, ListFileLines) {
  EngineSandbox box;
  Rig rig(box);
  // The list mixes CRLF and LF endings and has an empty line, a two-byte CP932 name, a
  // 300-character name and 200 numbered names, so it runs past the 128-line cap.
  std::string list = "2:A.TXT\r\n\r\n2:\x95\x5C.TXT\r\n2:" + std::string(300, 'L') + "\r\n";
  for (int i = 0; i < 200; ++i) list += "2:N" + std::to_string(i) + "\n";
  // Storing the list under the drive's list-file name makes the session read it instead of calling
  // FindFile.
  rig.fake.files["2:__FindFile2__"] = list;
  ASSERT_TRUE(rig.Run({Cmd(kCmdFind, "2:")}));
  EXPECT_EQ(rig.fake.Count("FindFile"), 0);
  ASSERT_EQ(rig.page.found.size(), 1u);
  const std::vector<FoundFile>& found = rig.page.found[0];
  ASSERT_EQ(found.size(), 127u) << "128 lines read, the empty one names nothing";
  EXPECT_EQ(found[0].name, "2:\\A.TXT");
  EXPECT_EQ(found[1].name, "2:\\\u8868.TXT") << "a CP932 name arrives in UTF-8";
  EXPECT_EQ(found[2].name.size(), 256u) << "cut to 255 bytes, then the root backslash";
  // 128 lines are read: four come before the numbered names, so N0 through N123 make up the other
  // 124.
  EXPECT_EQ(found.back().name, "2:\\N123");
  EXPECT_EQ(found[0].info.size, 0u);
  // The list was read and removed, so the work folder went with the handle.
  EXPECT_FALSE(Exists(GetText(rig.fake.ParamOf(100).recv_folder)));
}

TEST(SessionFind, LogFilesStoredEvenWhenTheFetchReportsFailure) {
  EngineSandbox box;
  Rig rig(box);
  // The padded drive entry and the fake's log-file list name the same two files.
  rig.fake.drives[3] = {"3:LOG1    .TXT", "3:LOG2.TXT"};
  rig.fake.log_files = {"LOG1.TXT", "LOG2.TXT"};
  // GetLogFiles reports a timeout once, yet both files are stored and the result still carries the
  // timeout.
  rig.fake.Script("GetLogFiles", {QKCOMM_TIMEOUT});
  rig.fake.Script("FindFile", {QKCOMM_OK, QKCOMM_FILENOTFOUND});  // afterwards the drive is empty
  ASSERT_TRUE(rig.Run({Cmd(kCmdReceiveLogFiles, "3:")}));
  EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/LOG1.TXT"), "log LOG1.TXT");
  EXPECT_EQ(qk::testing::ReadAll(box.root() + "/recv/LOG2.TXT"), "log LOG2.TXT");
  const std::vector<std::string> texts = box.LogTexts();
  EXPECT_TRUE(testing::Contains(texts, "ログファイル強制変換。(-312)"));
  EXPECT_TRUE(testing::Contains(texts, "ログファイルを受信しました"));
  EXPECT_EQ(rig.fake.Ops({"GetLogFiles"}, true), std::vector<std::string>{"GetLogFiles 3"});
  // The single GetLogFiles call is preceded by a recorded pause of 5.
  EXPECT_EQ(rig.PausesBefore("GetLogFiles"), std::vector<int>{5});
  ASSERT_EQ(rig.Results().size(), 1u);
  EXPECT_EQ(rig.Results()[0].done, 0);
  EXPECT_EQ(rig.Results()[0].error, QKCOMM_TIMEOUT);
}

TEST(SessionFind, LogFileNamesStayInTheReceiveFolder) {
  EngineSandbox box;
  Rig rig(box);
  // The drive lists a name that climbs two folders up; the store refuses to open it and logs the
  // failure, so nothing lands above the receive folder.
  rig.fake.drives[4] = {"4:..\\..\\ESCAPE.TXT"};
  rig.fake.log_files = {};
  ASSERT_TRUE(rig.Run({Cmd(kCmdReceiveLogFiles, "4:")}));
  EXPECT_FALSE(Exists(box.root() + "/ESCAPE.TXT"));
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "..\\..\\ESCAPE.TXTのオープンに失敗しました(22)"));
}

TEST(SessionHandle, FailedCreationIsReportedAndEndsTheRun) {
  for (bool too_long : {false, true}) {
    SCOPED_TRACE(too_long);
    EngineSandbox box;
    Rig rig(box);
    if (too_long) {
      // A 300-character send folder fails before the library is called, with QKCOMM_INVALID_VALUE;
      // the other case has the library refuse the handle, reported as QKCOMM_NOTINITIALISED.
      rig.page.setting.SendDir = "/" + std::string(300, 's') + "/";
    } else {
      rig.fake.Script("CreateHTHandle", {}, QKCOMM_OTHER);
    }
    ASSERT_TRUE(rig.Run({Cmd(kCmdSend, "1:A", "a")}));
    EXPECT_EQ(rig.page.ReplyOf(WM_FT_CONNECT_END),
              too_long ? QKCOMM_INVALID_VALUE : QKCOMM_NOTINITIALISED);
    // The run's first error equals the connect-end reply in both cases.
    EXPECT_EQ(rig.page.first_error, rig.page.ReplyOf(WM_FT_CONNECT_END));
    EXPECT_EQ(rig.fake.Count("CreateHTHandle"), too_long ? 0 : 1);
    EXPECT_TRUE(testing::Contains(box.LogTexts(), "HTハンドルの生成に失敗 127.0.0.1"));
    EXPECT_EQ(rig.fake.Count("PutFile"), 0);
  }
}

TEST(SessionNames, TerminalNameResolvedOrPseudoAddress) {
  EngineSandbox box;
  // The loopback service answers only for HT-0021, so HT-9999 stays unresolved.
  addrkeeper::testing::LoopbackQueryService service;
  ASSERT_TRUE(service.Started());
  service.Register({127, 0, 0, 9}, "HT-0021");
  // The port is set on the class, not on the rig, so it is set back at the end of this test.
  CFileTransThread::SetAddressServicePort(service.Port());
  Rig rig(box);
  rig.page.targets = {Wireless("HT-0021", 5000), Wireless("HT-9999", 5001)};
  ASSERT_TRUE(rig.Run({}));
  std::vector<std::string> created;
  for (const testing::CommCall& c : rig.fake.Calls())
    if (c.op == "CreateHTHandle") created.push_back(c.a);
  ASSERT_EQ(created.size(), 2u);
  // The two handles may be created in either order, so the names are sorted; the resolved address
  // sorts ahead of the pseudo one, which starts with 240.
  std::sort(created.begin(), created.end());
  EXPECT_EQ(created[0], "127.0.0.9");
  EXPECT_TRUE(CFileTransThread::IsPseudoAddress(created[1])) << created[1];
  // Both targets end their connect phase, and the unresolved one logs a failed connection.
  EXPECT_EQ(rig.page.CountOf(WM_FT_CONNECT_END), 2);
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "接続に失敗しました HT-9999"));
  CFileTransThread::SetAddressServicePort(65021);
}

TEST(SessionNames, PseudoAddresses) {
  // The second octet is the process id mod 255.
  const std::string p = std::to_string(::getpid() % 255);
  // After 3.254 the last octet wraps to 1 and the third advances to 4; after 254.254 the third
  // wraps to 0.
  testing::SetPseudoAddressCounters(3, 254);
  EXPECT_EQ(CFileTransThread::MakePseudoAddress(), "240." + p + ".3.254");
  EXPECT_EQ(CFileTransThread::MakePseudoAddress(), "240." + p + ".4.1");
  testing::SetPseudoAddressCounters(254, 254);
  EXPECT_EQ(CFileTransThread::MakePseudoAddress(), "240." + p + ".254.254");
  EXPECT_EQ(CFileTransThread::MakePseudoAddress(), "240." + p + ".0.1");

  // A pseudo address is 240 followed by exactly three more parts: the second 1 to 254, the third 0
  // to 254 and the fourth 1 to 254; names are never pseudo addresses.
  const std::pair<const char*, bool> table[] = {
      {"240.1.0.1", true},    {"240.254.254.254", true}, {"240.255.0.1", false},
      {"240.1.255.1", false}, {"240.1.0.0", false},      {"240.1.0.255", false},
      {"241.1.0.1", false},   {"240.1.0", false},        {"HT-0001", false},
  };
  for (const auto& [text, pseudo] : table)
    EXPECT_EQ(CFileTransThread::IsPseudoAddress(text), pseudo) << text;
}

TEST(SessionCommands, ConnectionCheckAndUnknownCodes) {
  EngineSandbox box;
  Rig rig(box);
  // 17 is an unknown code; the connection check, the none command and the unknown code all end as
  // done without stopping the terminal.
  ASSERT_TRUE(rig.Run({Cmd(kCmdCheckConnection, ""), Cmd(kCmdNone, ""), Cmd(17, "")}));
  ASSERT_EQ(rig.Results().size(), 3u);
  for (const CFileCmd& c : rig.Results()) EXPECT_EQ(c.done, 1);
  EXPECT_EQ(rig.fake.Count("StopRemoteServer"), 0);
}

}  // namespace
}  // namespace tesseldesk
