/*
 * Supplies a version block compiled into the program and turns its packed 32-bit words into dotted
 * texts, which CVersion stores.
 */
#include "tesseldesk/ui/logic/program_version.h"

#include "platform/string_table.h"

namespace tesseldesk::ui {

const VersionBlock* ProgramVersionBlock() {
  // Built on the first call and kept for the program's life, so the returned pointer stays valid.
  static const VersionBlock kBlock{
      (1u << 16) | 0u, (0u << 16) | 0u,  // file version 1.0.0.0
      (1u << 16) | 0u, (0u << 16) | 0u,  // product version 1.0.0.0
      "QK Data Transfer Software",
  };
  return &kBlock;
}

std::string FormatVersionWords(uint32_t ms, uint32_t ls) {
  return qk::strings::Printf("%d.%d.%d.%d", static_cast<int>(ms >> 16), static_cast<int>(ms & 0xFFFF),
                             static_cast<int>(ls >> 16), static_cast<int>(ls & 0xFFFF));
}

CVersion::CVersion(const VersionBlock* block) {
  if (!block) return;
  file_version_ = FormatVersionWords(block->file_version_ms, block->file_version_ls);
  product_version_ = FormatVersionWords(block->product_version_ms, block->product_version_ls);
  // A null product_name gives an empty text instead of being assigned.
  product_name_ = block->product_name ? block->product_name : "";
}

}  // namespace tesseldesk::ui
