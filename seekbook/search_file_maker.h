#pragma once
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "seekbook/deflater.h"
#include "seekbook/record_check.h"

namespace qk::seekbook {

// Turns a master file into a search file: working copy with uniform line
// ends, record validation, hash tables and the plain or compressed layout.
// One object per build; every failure throws CExceptionHandler.
class CSearchFileMaker {
 public:
  // One key of one record: where the record lies in the search file and
  // the hash bucket of its key.
  using Entry = KeyEntry;

  static constexpr uint32_t kHeaderSize = 52;
  static constexpr uint32_t kSeparatorLineSize = 16;

  CSearchFileMaker();
  ~CSearchFileMaker();
  CSearchFileMaker(const CSearchFileMaker&) = delete;
  CSearchFileMaker& operator=(const CSearchFileMaker&) = delete;

  // Setters return 1 when the value was taken, 0 when refused (unchanged).
  int SetRecordFormat(int format);      // 0 fixed, 1 separated
  int SetRecordLength(int64_t length);  // 0..1024
  int SetSeparator(int separator);      // any byte
  int SetHashMode(int mode);            // -1..6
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

  // Makes the working copy of the master: every line ended by CR LF, empty
  // lines dropped. A new file is made in the temporary folder and its path
  // stored in *temp_path as soon as it exists, so the caller can delete it.
  // A master that already has that form is used as the working copy as it
  // stands (the file stays empty; while it is read it is also validated
  // with the settings made so far); any other is written to the file
  // normalised.
  void CopyToTempFile(const std::string& master_path, std::string* temp_path);

  // The working copy's bytes as validation and the build read them.
  std::string WorkingCopyBytes();

  // Validates every record of the working copy against the record layout
  // and counts records and bytes; the keys are hashed on the way.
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
  // Where a file stood when the build began to read it: the records are
  // copied from it at the end, so any change in between is noticed.
  struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static bool StampOf(int fd, FileStamp* stamp);

  // Makes `fd` the file the records are read from, for `path` (a source
  // given again keeps its ownership).
  void SetSource(int fd, bool owned, const std::string& path);
  void CloseSource();
  // The source still is what was read: -109 otherwise.
  void CheckSourceUnchanged();
  // The whole source into held_; false on a read error (errno set).
  bool HoldSource();
  void LoadRecords();
  // The settings validation and the keys depend on.
  RecordLayout CurrentLayout() const;
  // The keys of every defined index, hashed by the check that validated
  // the records, or by a new pass over them when the settings changed since.
  void TakeKeys();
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

  // Working copy.
  std::string work_path_;
  int work_fd_ = -1;  // kept from creation, so the copy read back is ours
  // What validation and build read: the working copy, or the master when
  // it already had the working copy's form (then no copy is written).
  int source_fd_ = -1;
  bool source_owned_ = false;
  std::string source_path_;  // the working copy the source stands for
  FileStamp source_stamp_;
  // The check of the source: made while it was read, for the settings in
  // `check_layout_`; `check_error_` is the first rule broken.
  std::unique_ptr<RecordCheck> check_;
  RecordLayout check_layout_;
  int16_t check_error_ = 0;
  std::string held_;  // the source in memory (a compressed build takes records out of order)

  // Validation results.
  uint64_t record_count_ = 0;
  uint64_t byte_count_ = 0;
  bool last_line_ended_ = true;

  // Build.
  uint32_t table_size_ = 0;
  std::vector<int> defined_;  // index numbers with a key position
  uint64_t block_size_ = 0;
  uint64_t record_area_ = 0;
  std::vector<uint8_t> image_;                 // header, index blocks and dash line
  std::vector<std::vector<Entry>> entries_;    // per defined index, per record
  std::vector<std::vector<uint32_t>> starts_;  // per defined index, P + 1
  Deflater deflater_;
};

}  // namespace qk::seekbook
