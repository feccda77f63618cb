#pragma once
// One pass over a working copy that does everything the build needs from
// its bytes: the record rules of validation, the record and byte counts,
// and the hash of every defined index's key in every record. The bytes are
// fed piece by piece as they are read, so each piece is checked while it is
// still in the processor's cache.
#include <array>
#include <cstdint>
#include <vector>

namespace qk::seekbook {

// One key of one record: where the record lies, and its key's bucket (or,
// before the table size is known, the key's 32-bit hash).
struct KeyEntry {
  uint32_t offset;
  uint32_t bucket;
};

// The settings that validation and the keys depend on.
struct RecordLayout {
  uint8_t format = 0;   // 0 fixed-length, 1 separated
  uint32_t length = 1;  // bytes per record; fields per record (0: the first record sets it)
  uint8_t separator = ',';
  int code_page = 932;
  std::array<int32_t, 9> key_position{};  // 0: index not defined
  std::array<int32_t, 9> key_length{};

  bool operator==(const RecordLayout&) const = default;
};

// The key hash of the build: over the bytes up to the first zero byte, h
// becomes b + 2h for every byte b but blanks (unsigned, wrapping).
uint32_t KeyHash(const uint8_t* key, std::size_t length);

// Fixed-length keys in ascending position order, without overlap, inside a
// record of `record_length` bytes.
bool FixedKeysFit(const RecordLayout& layout, uint64_t record_length);

// Both checks below are fed the bytes in order, a window at a time:
// `window` holds the bytes [base, available) of the whole, and `end` says
// that no more follow. Each window must start at or before consumed() of
// the window before (the bytes from there on are looked at again).

// Whether bytes already are a working copy: not empty, every line ended by
// CR LF, no lone CR or LF and no empty line.
class WorkingCopyForm {
 public:
  void Feed(const uint8_t* window, uint64_t base, uint64_t available, bool end);
  // So far (after the last window: in the end) the bytes have the form.
  bool ok() const { return ok_; }
  uint64_t consumed() const { return scanned_; }

 private:
  uint64_t scanned_ = 0;
  uint64_t line_start_ = 0;
  uint64_t lf_due_ = UINT64_MAX;  // where the LF of the last CR stands
  bool ok_ = true;
};

// Validation (and keys) of a working copy; records are checked as soon as
// they are complete. The first rule broken is thrown as CExceptionHandler,
// as by CSearchFileMaker::CheckMasterFile.
class RecordCheck {
 public:
  // `with_keys`: hash every defined index's key of every record (fixed-
  // length keys only when they fit the record length). `total_bytes`, when
  // known, sizes the key lists once the first records show how long a
  // record is, instead of growing them step by step.
  RecordCheck(const RecordLayout& layout, bool with_keys, uint64_t total_bytes = 0);

  void Feed(const uint8_t* window, uint64_t base, uint64_t available, bool end);
  // Start of the first record not checked yet.
  uint64_t consumed() const { return at_; }

  // Results once the last piece was fed.
  uint64_t records() const { return records_; }
  // Bytes of the records, with the CR LF the build appends to a last
  // record that lacks it.
  uint64_t bytes() const { return bytes_; }
  // The layout with the record length validated (for separated records
  // with length 0, the first record's field count).
  const RecordLayout& layout() const { return layout_; }
  bool last_line_ended() const { return last_line_ended_; }
  // Per defined index in ascending index number: every record's offset in
  // the working copy and its key's hash, in record order. Empty without
  // keys.
  std::vector<std::vector<KeyEntry>>& keys() { return keys_; }
  bool has_keys() const { return with_keys_; }

 private:
  // Checks the record at at_ when it is complete; false when it needs more
  // bytes.
  bool CheckedRecord(const uint8_t* w, uint64_t base, uint64_t available, bool end);
  void EndRecord(const uint8_t* rec, uint64_t start, uint64_t length);
  void HashKeys(const uint8_t* rec, std::size_t length, uint64_t offset);

  RecordLayout layout_;
  bool separated_;
  bool splits_;  // the separator splits fields (it is no line end and no lead byte)
  uint8_t field_separator_;
  std::array<bool, 256> lead_{};
  bool with_keys_;
  uint64_t total_bytes_;
  std::vector<int> defined_;
  std::vector<uint32_t> field_of_;  // separated: each defined index's field number
  uint32_t last_field_ = 0;

  uint64_t at_ = 0;  // start of the first record not yet checked
  uint64_t retry_at_ = 0;
  uint64_t records_ = 0;
  uint64_t bytes_ = 0;
  bool last_line_ended_ = true;
  // The record being checked.
  uint64_t record_bytes_ = 0;
  uint64_t field_bytes_ = 0;
  uint32_t field_count_ = 0;
  bool trail_ = false;  // a lead byte waits for its second byte
  std::vector<std::vector<KeyEntry>> keys_;
};

}  // namespace qk::seekbook
