// The update queries and the keep-alives of a conversion on real endpoints:
// a client and a server in one process, joined by an in-memory pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "commcore/comm_context.h"
#include "commcore/fileservice/convert_endpoint.h"
#include "commcore/fileservice/srecord.h"
#include "commcore/message/connect_messages.h"
#include "commcore/message/file_messages.h"
#include "commcore/message/msg_file_transfer.h"
#include "commcore/message/msg_service.h"
#include "commcore/terminal/comm_client.h"
#include "commcore/terminal/comm_server.h"
#include "commcore/terminal/progress.h"
#include "commcore/terminal/tests/pipe_transport.h"
#include "commcore/fileservice/tests/test_folder.h"
#include "platform/tempfile.h"

namespace {

using qktest::ReadAll;
using qktest::WriteAll;

// Matches the two-argument ConvertSRecordFile signature. The 1.1 s sleep makes one conversion
// outlast several of the 200 ms pauses that ReportConverting describes.
int SlowConverter(const std::string& source, const std::string& output) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  return ConvertSRecordFile(source, output);
}

class ConvertEndpoints : public qktest::FolderTest {
 protected:
  ConvertEndpoints() : FolderTest("convep") {}
  // The conversion services are installed before the server thread starts, so the server already
  // has them for the first request. The client connect must succeed before any test body runs.
  void SetUp() override {
    MakeFolders({"send", "recv", "cli"});
    UseTempFolder();
    InstallConversionServices();
    client_.NotifyDefaultPath(P("cli") + "/", P("cli") + "/");
    server_ = std::make_unique<CommServer>(&pipe_.server(), nullptr);
    server_->NotifyDefaultPath(P("send") + "/", P("recv") + "/");
    // The server works under its own CommContext in its own thread, listening and then accepting
    // once.
    server_thread_ = std::thread([this] {
      CommContext::Scope scope(server_ctx_);
      if (server_->Listen(10) == QKCOMM_OK) server_->Accept(10);
    });
    ReqConnect req;
    ASSERT_EQ(req.Execute(&client_, 5), QKCOMM_OK);
  }
  // The client disconnects first, then StopForce releases a server thread that may still be
  // blocked before it is joined. The test hooks are reset so later tests see the defaults.
  void TearDown() override {
    ReqDisconnect bye;
    bye.Execute(&client_, 5);
    if (server_thread_.joinable()) {
      server_->StopForce();
      server_thread_.join();
    }
    SetConvertersForTest(nullptr, nullptr);
    SetSendPreparer(nullptr);
    SetUpdateQueryHandlers(UpdateQueryHandlers{});
  }
  // When Execute answers QKCOMM_WOULDBLOCK, the final result is taken from client_.GetResult().
  QKCOMM_RESULT Run(CRequest& req) {
    QKCOMM_RESULT r = req.Execute(&client_, 10);
    return r == QKCOMM_WOULDBLOCK ? client_.GetResult() : r;
  }

  qktest::PipePair pipe_;
  CommContext server_ctx_;
  CommContext client_ctx_;
  // Members are initialised in declaration order, so this scope is active by the time client_ is
  // constructed.
  CommContext::Scope client_scope_{client_ctx_};
  CommClient client_{&pipe_.client(), nullptr};
  std::unique_ptr<CommServer> server_;
  std::thread server_thread_;
};

TEST_F(ConvertEndpoints, TerminalQueriesAreAnswered) {
  // The layout is the "SCB" signature, the title at byte 8, and the major and minor version bytes
  // at 70 and 71.
  std::string sb3(128, '\0');
  std::memcpy(sb3.data(), "SCB", 3);
  std::memcpy(sb3.data() + 8, "Stock", 5);
  sb3[70] = 3;
  sb3[71] = 1;
  ASSERT_EQ(::mkdir(P("send/APP").c_str(), 0755), 0);
  WriteAll(P("send/APP/STOCK.SB3"), sb3);

  ReqQuQuery query;
  // The query asks for 3.0 but the file holds 3.1. The answer therefore carries the file's minor
  // version 1 and its path with a backslash separator.
  query.record.version1 = 3;
  query.record.version2 = 0;
  SetText(query.record.text, "Stock");
  SetText(query.record.path, "APP");
  QKCOMM_APP_INFO answer{};
  query.caller = &answer;
  ASSERT_EQ(query.Execute(&client_, 5), QKCOMM_OK);
  EXPECT_EQ(query.result, 3);
  EXPECT_EQ(answer.version2, 1);
  EXPECT_EQ(GetText(answer.path), "APP\\STOCK.SB3");

  // The eighth byte '3' is the kind character, which the answer puts into the high byte of `word`.
  WriteAll(P("send/SYS.PRG"), std::string("SYSPG  3") + std::string("00123\0", 6));
  ReqGetSysUpFileVersion sysup;
  SetText(sysup.record.file, "SYS.PRG");
  SysUpVersionRecord rec{};
  sysup.caller = &rec;
  ASSERT_EQ(sysup.Execute(&client_, 5), QKCOMM_OK);
  EXPECT_EQ(sysup.result, QKCOMM_OK);
  EXPECT_STREQ(rec.version, "00123");
  EXPECT_EQ(rec.word >> 8, '3');
}

TEST_F(ConvertEndpoints, KeepAlivesGoOverTheLinkWhileConverting) {
  SetConvertersForTest(&SlowConverter, nullptr);
  // A single S3 record with bytes 0x11 0x22 at 0x100, whose checksum works out as traced in
  // srecord.cpp.
  WriteAll(P("APP.MOT"), "S307000001001122C4\r\n");
  std::string name = P("APP.MOT");
  int converted = 0;
  ASSERT_EQ(ConvertForSending(&client_, &name, "0:APP.MOT", &converted), QKCOMM_OK);
  EXPECT_EQ(converted, 1);
  // The name is replaced by the path of the converted output.
  EXPECT_NE(name, P("APP.MOT"));
  // The server skipped the keep-alives and still serves requests.
  ReqInitializeHT init;
  // The server still answers after the keep-alives it skipped.
  EXPECT_EQ(init.Execute(&client_, 5), QKCOMM_OK);
}

// Two data bytes 0x11 0x22 at 0x100.
constexpr char kMot[] = "S00600004844521B\r\nS307000001001122C4\r\nS70500000000FA\r\n";

TEST_F(ConvertEndpoints, FilesAreConvertedBeforeTheyGo) {
  // A terminal fetches an application: it gets the image; the converted
  // file does not stay behind.
  WriteAll(P("send/APP.MOT"), kMot);
  MacGetFile get;
  get.terminal_name.Set("APP.MOT");
  get.local_name.Set("got.bin");
  ASSERT_EQ(Run(get), QKCOMM_OK);
  // A name without a drive prefix is converted like one on drive 0.
  EXPECT_EQ(ReadAll(P("cli/got.bin")), "\x11\x22");

  // Other files for drive 0 are refused before anything moves.
  WriteAll(P("send/DATA.DAT"), "x");
  MacGetFile refused;
  refused.terminal_name.Set("0:DATA.DAT");
  refused.local_name.Set("data.bin");
  EXPECT_EQ(Run(refused), QKCOMM_CONVERT_FAILED);

  // The caller puts an application: the terminal gets the image.
  WriteAll(P("cli/PUT.mot"), kMot);
  MacPutFile put;
  put.local_name.Set("PUT.mot");
  put.terminal_name.Set("PUT.BIN");
  ASSERT_EQ(Run(put), QKCOMM_OK);
  EXPECT_EQ(ReadAll(P("recv/PUT.BIN")), "\x11\x22");

  // ... and a file that is no application cannot go to drive 0.
  WriteAll(P("cli/PLAIN.DAT"), "x");
  MacPutFile plain;
  plain.local_name.Set("PLAIN.DAT");
  plain.terminal_name.Set("0:PLAIN.DAT");
  EXPECT_EQ(Run(plain), QKCOMM_CONVERT_FAILED);

  // The work output for each converted file must no longer exist in the temporary folder.
  std::string tmp = PcTempFolder();
  for (const char* n : {"APP.MOT", "PUT.mot"}) {
    struct stat st;
    std::string path = WorkOutputPath(tmp + "/" + n);
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << n;
  }
}

std::atomic<int> g_converting{0};
void OnProgress(QKCOMM_TransProgress p) {
  // State 5 is the converting state that ReportConverting sends for each file.
  if (p.state == 5) ++g_converting;
}

TEST_F(ConvertEndpoints, LogFilesArriveAsText) {
  // A layout-1 image: file header "LOG     TXT", one data record.
  std::string body = std::string("\x01\x00,\x7F", 4) + "20240101\x7F" "0800\x7F" "00\x7F" "00001\x7F" "A\r\n";
  std::string header = "LOG     TXT\r\n";
  // Each block is two tag bytes, a length byte, a zero byte and its payload, and an odd payload is
  // padded with one zero byte. The 13-byte header is padded. The 30-byte body is not, and its
  // length byte is 30 - 4 = 26.
  std::string image = std::string("\x11\x11") + static_cast<char>(header.size()) + '\0' + header + '\0' +
                      "\x22\x22" + static_cast<char>(body.size() - 4) + '\0' + body;
  if (body.size() % 2 == 1) image += '\0';
  WriteAll(P("cli/log.img"), image);
  RegistCallback(&OnProgress);
  MacPutFile put;
  put.local_name.Set("log.img");
  // Drive 3 makes the transfer convert the image. The output's name comes from the header "LOG
  // TXT" and appears in the receive folder as LOG.TXT.
  put.terminal_name.Set("3:LOG.IMG");
  EXPECT_EQ(Run(put), QKCOMM_OK);
  RegistCallback(nullptr);
  EXPECT_EQ(ReadAll(P("recv/LOG.TXT")), "20240101,0800,00,00001,A\n");
  // At least one conversion report must have reached the callback.
  EXPECT_GE(g_converting.load(), 1);
}

}  // namespace
