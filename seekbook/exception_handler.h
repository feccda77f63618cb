#pragma once
#include <cstdint>

namespace qk::seekbook {

// The one failure signal inside the builder: carries a negative MSF_* code
// and is caught once, at MakeSearchFile.
class CExceptionHandler {
 public:
  explicit CExceptionHandler(int16_t code) : code_(code) {}
  int16_t GetCode() const { return code_; }

 private:
  int16_t code_;
};

}  // namespace qk::seekbook
