#pragma once
// A terminal that calls a listening PC again and again and puts files: a
// client of the communication library (its own client host) on loopback.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench/common/stored_check.h"

namespace qk::bench {

// One put of a version, as the terminal saw it end.
struct PutRecord {
  uint32_t seq = 0;
  uint32_t size = 0;
  bool ok = false;  // the library said the PC has it
  // When the put began and when it ended, on the clock of PutPlan (the
  // version's number when there is none).
  uint64_t born = 0, told = 0;
  int to = 0;  // the PC it was put to (RunAlternatingTerminal: its index)
};

// What one terminal did: its puts by name, in the order put.
struct TerminalLog {
  std::map<std::string, std::vector<PutRecord>> by_name;
  uint64_t ok = 0, failed = 0, connects = 0, connect_failures = 0;
};

// Sizes of the versions put: `empty_percent` of them empty, `small_percent`
// between small_min and small_max bytes, the rest between large_min and
// large_max (all sizes at least kMinVersionSize).
struct SizeMix {
  uint32_t empty_percent = 15;
  uint32_t small_percent = 75;
  uint32_t small_min = 64, small_max = 8192;
  uint32_t large_min = (1u << 20) - 32768, large_max = (1u << 20) + 32767;
};

// What names the terminals use and how their puts are ordered among
// terminals.
struct PutPlan {
  // 0: the names used again and again are the terminal's own ("T<t>R0.DAT",
  // "T<t>R1.DAT"); n: they are "S0.DAT" .. "S<n-1>.DAT", shared by every
  // terminal.
  int shared_names = 0;
  // A clock shared by the terminals: a tick when a put begins and one when
  // it ends (PutRecord::born, told), so puts of several terminals can be
  // ordered. Null: a version's number serves for both.
  std::atomic<uint64_t>* clock = nullptr;
  // Raised by one each time a put is told OK, the moment it returns (may be
  // null).
  std::atomic<uint64_t>* told_ok = nullptr;
};

// Terminal `t` on the PC's socket-server port `port` (127.0.0.1) until
// `stop`: connect, put one to four versions, disconnect; again and again.
// Half the names are new each time ("T<t>U<seq>.DAT"), half are used again
// and again (see PutPlan). `folder` is the terminal's own folder (the
// version to put is written there first). A connect that fails (the PC is
// not listening) is tried again after a short pause; a put that fails ends
// the connection. `*ended` is raised when the terminal returns.
void RunPutTerminal(int t, uint16_t port, const std::string& folder, const SizeMix& sizes,
                    const std::atomic<bool>& stop, TerminalLog* log, std::atomic<int>* ended,
                    PutPlan plan = {});

// Terminal `t` putting to several PCs in turn until `stop`: version n goes
// to ports[(n - 1) % ports.size()] on a connection of its own (connect,
// put, disconnect), and each put begins only once the last one ended, so
// the versions told OK are told in the order of their numbers. A connect
// that fails is tried again on the same port after a short pause (the turn
// waits for its PC); a put that fails is not tried again, the next version
// goes to the next PC. A third of the names are new each time, a third the
// terminal's own ("T<t>R0.DAT", "T<t>R1.DAT"), a third shared (see
// PutPlan; the terminal's own when there are none).
void RunAlternatingTerminal(int t, const std::vector<uint16_t>& ports, const std::string& folder,
                            const SizeMix& sizes, const std::atomic<bool>& stop, TerminalLog* log,
                            std::atomic<int>* ended, PutPlan plan = {});

// The versions terminal `t` put under one name, as the check of the
// receive folder takes them: those the terminal was told arrived count,
// ordered by when they were put.
std::vector<GivenVersion> GivenVersions(int t, const std::vector<PutRecord>& puts);

}  // namespace qk::bench
