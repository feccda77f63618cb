/*
 * Keeps the service's name-to-address table in memory and mirrors it in a Shift_JIS XML file.
 * CNameIpTable holds rows in insertion order plus two hash indexes (normal-form name to address,
 * address key to name); each change refreshes only the names and addresses it touched, while a
 * load or expiry rebuilds them whole. SetFiles must come first: it hands both paths to CTableSaver
 * and loads the file through ReadTableXml. Save copies the rows into the saver, whose own thread
 * creates the folders and writes them with WriteTableXml, so the rows can change while the file is
 * written.
 */
#include "addrkeeper/name_ip_table.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include "addrkeeper/service_config.h"
#include "addrkeeper/service_log.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/xml_cp932.h"

namespace addrkeeper {
namespace {

// Reinterprets a plain C string as libxml2's unsigned byte string; the bytes are not converted.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// ctime's 24-character form of a local time, without its line feed.
std::string CTimeText(int64_t t) {
  // Day and month names come from these three-letter tables, indexed by 3 × tm_wday (0..6) and 3 ×
  // tm_mon (0..11), so the text does not follow the locale.
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  time_t tt = time_t(t);
  tm lt;
  // A time that localtime_r cannot convert gives an empty text, which still becomes the Update
  // element's content.
  if (!::localtime_r(&tt, &lt)) return std::string();
  char buf[64];
  // %3d pads the day of the month to three characters as ctime does, so day 5 of March reads "Mar
  // 5" with two spaces.
  std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDays + 3 * lt.tm_wday,
                kMonths + 3 * lt.tm_mon, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
                lt.tm_year + 1900);
  return buf;
}

void AddText(xmlNode* parent, const char* text) {
  xmlAddChild(parent, xmlNewDocText(parent->doc, X(text)));
}

// Only direct children are searched, and text or comment nodes are skipped; null when no element
// matches.
xmlNode* FirstChildElement(xmlNode* parent, const char* name) {
  for (xmlNode* c = parent->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, X(name)) == 0) return c;
  return nullptr;
}

// xmlGetNoNsProp returns a copy that must be freed with xmlFree; when the attribute is absent *out
// is left untouched.
bool GetAttr(xmlNode* node, const char* name, std::string* out) {
  xmlChar* v = xmlGetNoNsProp(node, X(name));
  if (!v) return false;
  *out = reinterpret_cast<const char*>(v);
  xmlFree(v);
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An unsigned byte written in decimal, blanks around it allowed.
bool ToByte(const std::string& s, uint8_t* out) {
  std::size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  if (i < s.size() && s[i] == '+') ++i;
  std::size_t start = i;
  unsigned v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + unsigned(s[i] - '0');
    // Checked after each digit, so a long digit run cannot overflow: "256" fails at its third
    // digit, while "0255" passes.
    if (v > 255) return false;
    ++i;
  }
  // Text with no digit after the blanks and the optional plus sign, such as "" or " + ", is
  // refused.
  if (i == start) return false;
  while (i < s.size() && IsBlank(s[i])) ++i;
  // Anything left after the trailing blanks, such as "12a" or "1.5", fails the whole value.
  if (i != s.size()) return false;
  *out = uint8_t(v);
  return true;
}

// A signed decimal 64-bit number from the leading digits; none gives 0.
int64_t ToInt64(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  uint64_t v = 0;
  // The negative side may reach one past INT64_MAX, so that INT64_MIN parses exactly.
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    uint64_t d = uint64_t(s[i] - '0');
    // The test runs before the multiply: once v × 10 + d would pass limit, the value clamps to
    // limit and the remaining digits are ignored.
    if (v > (limit - d) / 10) {
      v = limit;
      break;
    }
    v = v * 10 + d;
  }
  // Negation happens in unsigned arithmetic, so a clamped limit of 2^63 converts to INT64_MIN.
  // Text with no digits, such as "abc", gives 0.
  return neg ? int64_t(0 - v) : int64_t(v);
}

// Names are compared in CP932's normal form: a character with two codes
// (NEC row 13, the NEC-selected and the IBM extensions) matches by either,
// since the table file keeps the character, which reads back as one code.
bool SameName(const std::string& nickname, const std::string& key) {
  // key must already be in normal form; the raw comparison comes first and skips the normalising
  // when the stored bytes already equal it.
  return nickname == key || qk::cp::Cp932NormalForm(nickname) == key;
}

std::string Folder(const std::string& path) {
  // Only '/' counts as a separator. A path without one, or one like "/x", yields an empty folder,
  // and the caller then creates nothing.
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

bool WriteTableXml(const std::string& xml_path, const std::string& xsl_path,
                   const std::vector<NameIpEntry>& rows) {
  // The stylesheet path is placed into the processing instruction; the text is converted to CP932
  // and parsed, which gives an empty Root in a document declared Shift_JIS.
  const std::string text = "<?xml version=\"1.0\" encoding=\"Shift_JIS\" ?>\n"
                           "<?xml-stylesheet type=\"text/xsl\" href=\"" + xsl_path +
                           "\"?>\n<Root/>";
  // The template is parsed as the bytes it declares.
  auto bytes = qk::cp::Utf8ToCp932(text);
  // A stylesheet path that CP932 cannot hold fails the whole write.
  if (!bytes) return false;
  qk::xml::DocPtr doc = qk::xml::ReadMemory(*bytes);
  if (!doc) return false;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return false;
  for (const NameIpEntry& row : rows) {
    // Stored names are CP932 bytes, but libxml2 nodes take UTF-8; a single unconvertible name ends
    // the write, and no file is saved.
    auto nickname = qk::cp::Cp932ToUtf8(row.nickname);
    if (!nickname) return false;
    // These text nodes give the file its layout: members indented by one tab, their elements by
    // two.
    AddText(root, "\n\t");
    xmlNode* member = xmlNewChild(root, nullptr, X("Member"), nullptr);

    AddText(member, "\n\t\t");
    char ip[16];
    std::snprintf(ip, sizeof ip, "%d.%d.%d.%d", row.address[0], row.address[1], row.address[2],
                  row.address[3]);
    xmlNode* ipn = xmlNewTextChild(member, nullptr, X("IP"), X(ip));
    // Each octet is also written as one of the attributes IPValue1 to IPValue4; ReadTableXml reads
    // these, not the dotted text.
    for (int i = 0; i < 4; ++i) {
      char name[16], value[8];
      std::snprintf(name, sizeof name, "IPValue%d", i + 1);
      std::snprintf(value, sizeof value, "%d", row.address[i]);
      xmlNewProp(ipn, X(name), X(value));
    }

    AddText(member, "\n\t\t");
    xmlNewTextChild(member, nullptr, X("Nickname"), X(nickname->c_str()));

    AddText(member, "\n\t\t");
    // The ctime text is for display; UpdateValue holds the exact seconds, which ReadTableXml
    // restores.
    xmlNode* up = xmlNewTextChild(member, nullptr, X("Update"), X(CTimeText(row.updated).c_str()));
    xmlNewProp(up, X("UpdateValue"), X(std::to_string(row.updated).c_str()));

    AddText(member, "\n\t");
  }
  AddText(root, "\n");
  return qk::xml::SaveFile(doc.get(), xml_path, "Shift_JIS");
}

bool ReadTableXml(const std::string& xml_path, std::vector<NameIpEntry>* rows) {
  qk::xml::DocPtr doc = qk::xml::ReadFile(xml_path);
  if (!doc) return false;
  // rows is emptied only after the file parsed, so a missing or unparsable file leaves it as it
  // was.
  rows->clear();
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return false;
  for (xmlNode* member = root->children; member; member = member->next) {
    // White space between members is not kept.
    if (member->type == XML_TEXT_NODE && xmlIsBlankNode(member)) continue;
    xmlNode* ip = FirstChildElement(member, "IP");
    xmlNode* nick = FirstChildElement(member, "Nickname");
    xmlNode* update = FirstChildElement(member, "Update");
    // Any other node between members, such as a comment or non-blank text, or a Member lacking one
    // of the three elements, stops the reading with false.
    if (member->type != XML_ELEMENT_NODE || !ip || !nick || !update) return false;
    NameIpEntry row;
    for (int i = 0; i < 4; ++i) {
      // Address bytes come only from the four attributes; a missing one or a value like "300" ends
      // the read.
      std::string v;
      if (!GetAttr(ip, ("IPValue" + std::to_string(i + 1)).c_str(), &v) || !ToByte(v, &row.address[i]))
        return false;
    }
    xmlChar* text = xmlNodeGetContent(nick);
    // Element text comes back as UTF-8 and is stored as CP932; a Nickname element with no content
    // becomes an empty name.
    auto name = qk::cp::Utf8ToCp932(text ? reinterpret_cast<const char*>(text) : "");
    xmlFree(text);
    if (!name) return false;
    row.nickname = *name;
    std::string uv;
    if (!GetAttr(update, "UpdateValue", &uv)) return false;
    // An UpdateValue that is not a number becomes time 0, which makes the row as old as the
    // current time itself for RemoveExpired.
    row.updated = ToInt64(uv);
    rows->push_back(std::move(row));
  }
  return true;
}

// ---- CTableSaver ----

void CTableSaver::SetFiles(const std::string& xml, const std::string& xsl) {
  m_xml = xml;
  m_xsl = xsl;
}

bool CTableSaver::Start(std::vector<NameIpEntry> rows) {
  // Refused while the previous thread still writes. A finished thread is joined before its
  // std::thread is replaced, because assigning to a joinable std::thread terminates the program.
  if (m_busy.load()) return false;
  if (m_thread.joinable()) m_thread.join();
  // The thread reads only m_snapshot and the paths, so the caller's rows can change while it
  // writes.
  m_snapshot = std::move(rows);
  m_busy = true;
  ++m_starts;
  m_thread = std::thread([this] {
    if (m_before_write) m_before_write();
    // Parent folders of both the table path and the stylesheet path are created before the write.
    for (const std::string* path : {&m_xml, &m_xsl}) {
      std::string folder = Folder(*path);
      if (!folder.empty()) qk::paths::MakeFolders(folder);
    }
    m_last_ok = WriteTableXml(m_xml, m_xsl, m_snapshot);
    // m_last_ok is stored before m_busy clears, so a caller that sees the saver idle also sees
    // that save's result.
    m_busy = false;
  });
  return true;
}

void CTableSaver::Wait() {
  // Joining is the only wait; m_busy is also cleared when no thread ran.
  if (m_thread.joinable()) m_thread.join();
  m_busy = false;
}

// ---- CNameIpTable ----

CNameIpTable::CNameIpTable(Now now) : m_now(std::move(now)) {
  // When no clock is given, the wall clock in whole seconds is used.
  if (!m_now) m_now = [] { return int64_t(::time(nullptr)); };
}

int CNameIpTable::Register(const IPv4& address, const std::string& name) {
  const int64_t now = m_now();
  // The table is marked dirty even when nothing stored changes, as when the same name registers
  // the same address again.
  m_dirty = true;
  const std::string key = qk::cp::Cp932NormalForm(name);
  for (NameIpEntry& row : m_rows) {
    if (SameName(row.nickname, key)) {
      const IPv4 old = row.address;
      row.address = address;
      row.updated = now;
      row.nickname = name;  // the bytes the terminal uses now
      // The name's entry is refreshed, then the new address, then the old one if it moved: the old
      // address may now answer with another row's name or leave the index.
      IndexName(key);
      IndexAddress(address);
      if (old != address) IndexAddress(old);
      return 1;
    }
  }
  // Example: registering a name at address A and then at B keeps one row, and A leaves
  // m_name_of_ip unless another row still holds it.
  m_rows.push_back(NameIpEntry{address, name, now});
  IndexName(key);
  IndexAddress(address);
  return 1;
}

bool CNameIpTable::FindIPByName(const std::string& name, IPv4* address) const {
  // The query name is normalised like the index keys; on a miss *address becomes 0.0.0.0.
  auto it = m_ip_of_name.find(qk::cp::Cp932NormalForm(name));
  *address = it != m_ip_of_name.end() ? it->second : IPv4{};
  return it != m_ip_of_name.end();
}

bool CNameIpTable::FindNameByIP(const IPv4& address, std::string* name) const {
  auto it = m_name_of_ip.find(Key(address));
  // On a miss *name is cleared as well as false returned.
  if (it == m_name_of_ip.end()) {
    name->clear();
    return false;
  }
  *name = it->second;
  return true;
}

void CNameIpTable::IndexName(const std::string& key) {
  // Scans every row, so each call is linear in the table size. A later row replaces the best only
  // when it is strictly newer, so ties go to the earliest row.
  const NameIpEntry* best = nullptr;
  for (const NameIpEntry& row : m_rows)
    if (SameName(row.nickname, key) && (!best || row.updated > best->updated)) best = &row;
  // When no row with that name remains, the key is removed, as after RemoveByIP.
  if (best)
    m_ip_of_name[key] = best->address;
  else
    m_ip_of_name.erase(key);
}

void CNameIpTable::IndexAddress(const IPv4& address) {
  const NameIpEntry* best = nullptr;
  for (const NameIpEntry& row : m_rows)
    if (row.address == address && (!best || row.updated > best->updated)) best = &row;
  // The same tie rule applies: among rows of one address with equal times, the first in table
  // order wins.
  if (best)
    m_name_of_ip[Key(address)] = best->nickname;
  else
    m_name_of_ip.erase(Key(address));
}

void CNameIpTable::Reindex() {
  std::unordered_map<std::string, const NameIpEntry*> by_name;
  std::unordered_map<uint32_t, const NameIpEntry*> by_address;
  for (const NameIpEntry& row : m_rows) {
    // One pass picks the newest row per normal-form name and per address key, the first among
    // equal times. The pointers into m_rows hold only because no row is added or erased during the
    // pass.
    const NameIpEntry*& n = by_name[qk::cp::Cp932NormalForm(row.nickname)];
    if (!n || row.updated > n->updated) n = &row;
    const NameIpEntry*& a = by_address[Key(row.address)];
    if (!a || row.updated > a->updated) a = &row;
  }
  m_ip_of_name.clear();
  m_name_of_ip.clear();
  for (const auto& [name, row] : by_name) m_ip_of_name.emplace(name, row->address);
  for (const auto& [key, row] : by_address) m_name_of_ip.emplace(key, row->nickname);
}

std::size_t CNameIpTable::RemoveExpired(int64_t term) {
  const int64_t now = m_now();
  // Rows dated in the future are never removed, and the unsigned difference cannot overflow even
  // for a row at INT64_MIN. Example: with term 3600 and now 10000, a row at 6400 is removed and
  // one at 6401 stays.
  std::size_t n = std::erase_if(m_rows, [&](const NameIpEntry& r) {
    // Written to stay clear of overflow with odd times from the file.
    return r.updated <= now && uint64_t(now) - uint64_t(r.updated) >= uint64_t(term);
  });
  if (n) {
    m_dirty = true;
    // Erasing shifts rows, so both indexes are rebuilt whole rather than per key.
    Reindex();
  }
  return n;
}

std::size_t CNameIpTable::RemoveByIP(const IPv4& address) {
  // Names are collected before the erase: each name's entry may point at an erased row's address
  // and must be chosen again from the rows left.
  std::vector<std::string> names;
  for (const NameIpEntry& r : m_rows)
    if (r.address == address) names.push_back(r.nickname);
  if (names.empty()) return 0;
  std::size_t n = std::erase_if(m_rows, [&](const NameIpEntry& r) { return r.address == address; });
  m_dirty = true;
  IndexAddress(address);
  for (const std::string& name : names) IndexName(qk::cp::Cp932NormalForm(name));
  return n;
}

bool CNameIpTable::SetFiles(const std::string& xml_path, const std::string& xsl_path) {
  // Refused while saving, because the saver's thread reads the paths that are about to be
  // replaced.
  if (m_saver.IsBusy()) return false;
  m_saver.SetFiles(xml_path, xsl_path);
  // What saves interrupted by a kill left beside the file.
  qk::fileio::RemoveOrphanedAtomicTemps(xml_path);
  qk::fileio::RemoveOrphanedAtomicTemps(xml_path + kUnreadableSuffix);
  bool ok;
  // A missing file is written at once with no rows, and the rows in memory are dropped.
  if (!FileExists(xml_path)) {
    m_rows.clear();
    ok = WriteTableXml(xml_path, xsl_path, m_rows);
  } else {
    // A partial read keeps the rows read before the failing member, and these are indexed below.
    ok = ReadTableXml(xml_path, &m_rows);
    if (!ok) {
      // The next save replaces the file with the rows read so far; the
      // unreadable original is kept beside it so nothing is lost.
      std::ifstream in(xml_path, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      qk::xml::WriteFileAtomic(xml_path + kUnreadableSuffix, bytes.str());
      WriteServiceLog("[CNameIpTable::SetFiles] %s could not be read whole; kept as %s%s", xml_path.c_str(),
                      xml_path.c_str(), kUnreadableSuffix);
    }
  }
  Reindex();
  // After a failed load the table stays dirty, so the next save writes the rows that were read.
  if (ok) m_dirty = false;
  return ok;
}

int CNameIpTable::Save() {
  if (m_saver.IsBusy()) return 0;
  // m_rows is copied into Start's by-value parameter, so the snapshot is taken while the caller
  // still holds the lock.
  return m_saver.Start(m_rows) ? 1 : 0;
}

NameIpStore& GetNameIpTable() {
  // A function-local static is made on the first call (thread-safe since C++11) and destroyed at
  // exit, where the table's destructor waits for a running save.
  static NameIpStore store;
  return store;
}

}  // namespace addrkeeper
