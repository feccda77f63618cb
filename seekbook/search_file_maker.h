#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "seekbook/deflater.h"

namespace qk::seekbook {

// Turns a master file into a search file: working copy with uniform line
// ends, record validation, hash tables and the plain or compressed layout.
// One object per build; every failure throws CExceptionHandler.
class CSearchFileMaker {
 public:
  // One key of one record: where the record lies in the search file and
  // the hash bucket of its key.
  struct Entry {
    uint32_t offset;
    uint32_t bucket;
  };

  static constexpr uint32_t kHeaderSize = 52;
  static constexpr uint32_t kSeparatorLineSize = 16;
  static constexpr uint32_t kMaxFieldBytes = 255;

  CSearchFileMaker();
  ~CSearchFileMaker();
  CSearchFileMaker(const CSearchFileMaker&) = delete;
  CSearchFileMaker& operator=(const CSearchFileMaker&) = delete;

  // Setters return 1 when the value was taken, 0 when refused (unchanged).
  int SetRecordFormat(int format);         // 0 fixed, 1 separated
  int SetRecordLength(int64_t length);     // 0..1024
  int SetSeparator(int separator);         // any byte
  int SetHashMode(int mode);               // -1..6
  void SetIndexSize(int32_t size) { index_size_ = size; }
  int SetSortType(int type);               // 0 quicksort, 1 bubble sort
  int SetCompress(int compress);           // 0 or 1
  int SetKeyPosition(int n, int64_t pos);  // n 0..8, value 0..255
  int SetKeyLength(int n, int64_t len);    // n 0..8, value 0..255
  // Language 1 gives 936, 2 gives 950, anything else 932.
  void SetCodePage(int language);

  int GetCodePage() const { return code_page_; }
  uint32_t GetRecordLength() const { return record_length_; }
  uint64_t GetRecordCount() const { return record_count_; }
  uint64_t GetByteCount() const { return byte_count_; }

  // Copies the master into a new file in the temporary folder with every
  // line ended by CR LF and empty lines dropped. The path is stored in
  // *temp_path as soon as the file exists, so the caller can delete it.
  void CopyToTempFile(const std::string& master_path, std::string* temp_path);

  // Validates every record of the working copy against the record layout
  // and counts records and bytes.
  void CheckMasterFile(const std::string& work_path);

  // Writes the search file. The output appears only when complete: it is
  // written beside `output_path` and renamed over it.
  void Build(const std::string& output_path);

  // Hash-table helpers.
  static uint32_t NextPrime(uint64_t v);
  static uint32_t GetTableSize(int hash_mode, int32_t index_size, uint64_t record_count);
  static uint32_t HashKey(const uint8_t* key, std::size_t length, uint32_t table_size);
  static void QuickSort(Entry* entries, int64_t lo, int64_t hi);
  static void BubbleSort(Entry* entries, std::size_t count);
  // Bytes of the plain image: records + index blocks + header + dash line.
  static uint64_t GetImageSize(uint64_t byte_count, uint64_t records, uint64_t table_size,
                               uint64_t index_count);
  static void PutSeparatorLine(uint8_t* at);
  static void SplitOffset(uint32_t value, uint8_t* out);

 private:
  // Maps the working copy read-only (the descriptor kept from its creation
  // when `path` is ours); -100 when it cannot be opened.
  void MapWorkCopy(const std::string& path);
  void UnmapWorkCopy();
  void EndSeparatedRecord();
  void LoadRecords();
  void ComputeKeys();
  void KeysFixed(std::size_t record_index, const uint8_t* rec, std::size_t len, uint32_t offset);
  void KeysSeparated(std::size_t record_index, const uint8_t* rec, std::size_t len,
                     uint32_t offset);
  void FillTables();
  void WriteImage(const std::string& output_path);
  void WriteCompressed(const std::string& output_path);
  void FreeBuffers();

  // Settings.
  uint8_t record_format_ = 0;
  uint32_t record_length_ = 1;
  uint8_t separator_ = ',';
  int16_t hash_mode_ = 0;
  int32_t index_size_ = 0;
  uint8_t sort_type_ = 0;
  uint8_t compress_ = 0;
  std::array<int32_t, 9> key_position_{};
  std::array<int32_t, 9> key_length_{};
  int code_page_ = 932;
  std::array<bool, 256> lead_{};

  // Working copy.
  std::string work_path_;
  int work_fd_ = -1;  // kept from creation, so the copy read back is ours
  // The working copy as read back: the records are copied from it into the
  // search file, never held twice in memory.
  int map_fd_ = -1;
  bool map_fd_owned_ = false;
  const uint8_t* map_ = nullptr;
  uint64_t map_size_ = 0;

  // Validation results.
  uint64_t record_count_ = 0;
  uint64_t byte_count_ = 0;
  bool last_line_ended_ = true;
  // Validation scan state.
  uint64_t record_bytes_ = 0;
  uint32_t field_bytes_ = 0;
  uint32_t field_count_ = 0;
  bool trail_pending_ = false;
  bool pending_cr_ = false;
  bool record_open_ = false;

  // Build.
  uint32_t table_size_ = 0;
  std::vector<int> defined_;  // index numbers with a key position
  uint64_t block_size_ = 0;
  uint64_t record_area_ = 0;
  std::vector<uint8_t> image_;  // header, index blocks and dash line
  std::vector<std::vector<Entry>> entries_;  // per defined index, per record
  std::vector<std::vector<uint32_t>> starts_;  // per defined index, P + 1
  Deflater deflater_;
};

}  // namespace qk::seekbook
