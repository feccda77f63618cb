#pragma once
#include <cstdint>
#include <string>

// The program's version information. A Linux program file carries no version
// block, so the block is compiled into the program (program_version.cpp) and
// CVersion reads it from there.
namespace tesseldesk::ui {

struct VersionBlock {
  uint32_t file_version_ms;     // high word: major, low word: minor
  uint32_t file_version_ls;     // high word: build, low word: revision
  uint32_t product_version_ms;
  uint32_t product_version_ls;
  const char* product_name;     // UTF-8
};

// The block of the running program (TesselDesk).
const VersionBlock* ProgramVersionBlock();

// "%d.%d.%d.%d" of the high and low words of `ms`, then of `ls`.
std::string FormatVersionWords(uint32_t ms, uint32_t ls);

// The three version texts of a block; all three are empty without one.
class CVersion {
 public:
  explicit CVersion(const VersionBlock* block = ProgramVersionBlock());

  const std::string& GetFileVersion() const { return file_version_; }
  const std::string& GetProductVersion() const { return product_version_; }
  const std::string& GetProductName() const { return product_name_; }

 private:
  std::string file_version_;
  std::string product_version_;
  std::string product_name_;
};

}  // namespace tesseldesk::ui
