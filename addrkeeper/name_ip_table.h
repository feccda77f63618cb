#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "addrkeeper/ni_datagram.h"
#include "addrkeeper/rw_lock.h"

namespace addrkeeper {

inline constexpr char kUnreadableSuffix[] = ".unreadable";

struct NameIpEntry {
  IPv4 address{};
  std::string nickname;  // CP932 bytes
  int64_t updated = 0;   // seconds since 1970-01-01 UTC
};

// Writes the table file: a Shift_JIS document with the stylesheet
// processing instruction and explicit indentation nodes. Replaces the file
// crash-safe; true on success.
bool WriteTableXml(const std::string& xml_path, const std::string& xsl_path,
                   const std::vector<NameIpEntry>& rows);

// Reads the table file into `rows` (emptied first). A member that lacks an
// element or attribute, or holds an address byte out of range, ends the
// reading with false; the rows read until then stay.
bool ReadTableXml(const std::string& xml_path, std::vector<NameIpEntry>* rows);

// The background writer of the table file: works on its snapshot only.
class CTableSaver {
 public:
  CTableSaver() = default;
  ~CTableSaver() { Wait(); }
  CTableSaver(const CTableSaver&) = delete;
  CTableSaver& operator=(const CTableSaver&) = delete;

  void SetFiles(const std::string& xml, const std::string& xsl);
  const std::string& XmlFile() const { return m_xml; }
  const std::string& XslFile() const { return m_xsl; }
  bool IsBusy() const { return m_busy.load(); }
  // Starts the thread on `rows`; false while a save runs.
  bool Start(std::vector<NameIpEntry> rows);
  // Waits for a running save and marks the saver idle.
  void Wait();
  // Result of the last finished save.
  bool LastResult() const { return m_last_ok.load(); }
  // Saves started so far.
  int StartCount() const { return m_starts.load(); }
  // Test seam: `hook` runs on the save's thread before each save writes
  // (set it while no save runs).
  void SetBeforeWriteHook(std::function<void()> hook) { m_before_write = std::move(hook); }

 private:
  std::string m_xml;
  std::string m_xsl;
  std::vector<NameIpEntry> m_snapshot;
  std::atomic<bool> m_busy{false};
  std::atomic<bool> m_last_ok{false};
  std::atomic<int> m_starts{0};
  std::function<void()> m_before_write;
  std::thread m_thread;
};

// The name/IP rows in insertion order. REQUIRES: the caller holds the
// table's lock (shared for the two look-ups, exclusive for the rest).
class CNameIpTable {
 public:
  using Now = std::function<int64_t()>;
  explicit CNameIpTable(Now now = nullptr);
  ~CNameIpTable() { StopSaving(); }
  CNameIpTable(const CNameIpTable&) = delete;
  CNameIpTable& operator=(const CNameIpTable&) = delete;

  // The first row of that name gets the address, the time and the name's
  // bytes as given; else a row is appended. Returns 1. Names are the same
  // when their CP932 normal forms are (qk::cp::Cp932NormalForm), so a name
  // is found by the bytes the terminal used also after the table file was
  // read back.
  int Register(const IPv4& address, const std::string& name);
  // The newest row of that name (compared as Register does) / address
  // (first in order among equals). Answered from an index kept with every
  // change, in constant time.
  bool FindIPByName(const std::string& name, IPv4* address) const;
  bool FindNameByIP(const IPv4& address, std::string* name) const;
  // Removes rows whose age is at least `term` seconds; the count.
  std::size_t RemoveExpired(int64_t term);
  std::size_t RemoveByIP(const IPv4& address);

  // Gives both paths to the saver and loads the table file (or writes an
  // empty one when it does not exist). Refused while a save runs. A file
  // that cannot be read whole is copied to <file> + kUnreadableSuffix first,
  // since the next save replaces it. Temporary files of saves whose writer
  // was killed are removed first.
  bool SetFiles(const std::string& xml_path, const std::string& xsl_path);

  bool IsDirty() const { return m_dirty; }
  void ClearDirty() { m_dirty = false; }
  // Starts a background save of a snapshot: 1 started, 0 a save still runs.
  int Save();
  void StopSaving() { m_saver.Wait(); }
  bool IsSaving() const { return m_saver.IsBusy(); }
  int SavesStarted() const { return m_saver.StartCount(); }
  // Test seam: runs on the save's thread before each save writes (set it
  // while no save runs).
  void SetBeforeSaveHook(std::function<void()> hook) { m_saver.SetBeforeWriteHook(std::move(hook)); }

  const std::vector<NameIpEntry>& Rows() const { return m_rows; }

 private:
  // The look-up answers: for each name and each address, the newest row
  // (the first in table order among equals), kept up to date by every
  // change; a change re-reads the rows only for the names and addresses it
  // touched.
  // Names are indexed by their CP932 normal form.
  void IndexName(const std::string& key);
  void IndexAddress(const IPv4& address);
  void Reindex();
  static uint32_t Key(const IPv4& a) {
    return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
  }

  Now m_now;
  std::vector<NameIpEntry> m_rows;
  bool m_dirty = false;
  CTableSaver m_saver;
  std::unordered_map<std::string, IPv4> m_ip_of_name;
  std::unordered_map<uint32_t, std::string> m_name_of_ip;
};

// The lock and the table it guards.
struct NameIpStore {
  explicit NameIpStore(CNameIpTable::Now now = nullptr) : table(std::move(now)) {}
  CReadWriteLock lock;
  CNameIpTable table;
};

// The process-wide store, made on first use.
NameIpStore& GetNameIpTable();

}  // namespace addrkeeper
