#include "seekbook/record_check.h"

#include <algorithm>

#include "platform/codepage.h"
#include "seekbook/byte_scan.h"
#include "seekbook/exception_handler.h"
#include "seekbook/result_codes.h"

namespace qk::seekbook {
namespace {

constexpr uint64_t kMaxFieldBytes = 255;
constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;

[[noreturn]] void Fail(int16_t code) { throw CExceptionHandler(code); }

// One record at a glance: where its CR is (or the end of the bytes), how
// many `separator` bytes come before it, and whether a byte with the high
// bit set does.
struct RecordScan {
  std::size_t cr = 0;
  uint32_t separators = 0;
  bool high = false;
};

inline uint32_t Bits16(unsigned v) {
  v = v - ((v >> 1) & 0x5555u);
  v = (v & 0x3333u) + ((v >> 2) & 0x3333u);
  v = (v + (v >> 4)) & 0x0F0Fu;
  return (v + (v >> 8)) & 0x1Fu;
}

RecordScan ScanRecord(const uint8_t* p, std::size_t n, uint8_t separator) {
  RecordScan r;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i vcr = _mm_set1_epi8('\r');
  const __m128i vsep = _mm_set1_epi8(static_cast<char>(separator));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned cr = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vcr)));
    const unsigned sep = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vsep)));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (cr != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(cr));
      const unsigned before = (1u << at) - 1;
      r.cr = i + at;
      r.separators += Bits16(sep & before);
      r.high |= (high & before) != 0;
      return r;
    }
    r.separators += Bits16(sep);
    r.high |= high != 0;
  }
#endif
  for (; i < n; ++i) {
    const uint8_t c = p[i];
    if (c == '\r') {
      r.cr = i;
      return r;
    }
    r.separators += c == separator;
    r.high |= c >= 0x80;
  }
  r.cr = n;
  return r;
}

}  // namespace

uint32_t KeyHash(const uint8_t* key, std::size_t length) {
  uint32_t h = 0;
  for (std::size_t i = 0; i < length && key[i] != 0; ++i) {
    if (key[i] != 0x20) h = key[i] + 2 * h;
  }
  return h;
}

bool FixedKeysFit(const RecordLayout& layout, uint64_t record_length) {
  uint64_t last_column = 0;
  bool first = true;
  for (int k = 0; k < 9; ++k) {
    if (layout.key_position[k] == 0) continue;
    const uint64_t pos = static_cast<uint32_t>(layout.key_position[k]);
    const uint64_t len = static_cast<uint32_t>(layout.key_length[k]);
    if (!first && pos <= last_column) return false;
    if (pos + len - 1 > record_length) return false;
    last_column = pos + len - 1;
    first = false;
  }
  return true;
}

// ---------------------------------------------------------------------------

void WorkingCopyForm::Feed(const uint8_t* w, uint64_t base, uint64_t available, bool end) {
  if (!ok_) return;
  uint64_t limit = available;
  // A CR at the end of a window is judged with the byte after it.
  if (!end && limit > scanned_ && w[limit - 1 - base] == '\r') --limit;
  if (limit > scanned_) {
    ok_ = ForEachMarked(w + (scanned_ - base), static_cast<std::size_t>(limit - scanned_),
                        ByteMarks{'\r', '\n'}, [&](std::size_t rel) {
                          const uint64_t at = scanned_ + rel;
                          if (w[at - base] == '\n') return at == lf_due_;
                          if (at == line_start_ || at + 1 >= available || w[at + 1 - base] != '\n')
                            return false;
                          lf_due_ = at + 1;
                          line_start_ = at + 2;
                          return true;
                        });
    scanned_ = limit;
  }
  if (end && ok_) ok_ = available > 0 && line_start_ == available;
}

// ---------------------------------------------------------------------------

RecordCheck::RecordCheck(const RecordLayout& layout, bool with_keys, uint64_t total_bytes)
    : layout_(layout), total_bytes_(total_bytes) {
  separated_ = layout.format == 1;
  for (int b = 0; b < 256; ++b)
    lead_[b] = cp::IsLeadByte(layout.code_page, static_cast<unsigned char>(b));
  splits_ = separated_ && layout.separator != '\r' && layout.separator != '\n' &&
            !lead_[layout.separator];
  field_separator_ = splits_ ? layout.separator : static_cast<uint8_t>('\r');
  for (int k = 0; k < 9; ++k) {
    if (layout.key_position[k] != 0) defined_.push_back(k);
  }
  for (int k : defined_) {
    const uint32_t field = static_cast<uint32_t>(layout.key_position[k]) - 1;
    field_of_.push_back(field);
    last_field_ = std::max(last_field_, field);
  }
  // Fixed-length keys that do not fit are refused by the build.
  with_keys_ =
      with_keys && !defined_.empty() && (separated_ || FixedKeysFit(layout, layout.length));
  if (with_keys_) keys_.resize(defined_.size());
}

void RecordCheck::Feed(const uint8_t* w, uint64_t base, uint64_t available, bool end) {
  // A record longer than the pieces so far is tried again once the bytes
  // after its start have doubled, so a huge line costs linear time.
  if (!end && available < retry_at_) return;
  while (at_ < available) {
    // Most records are decided at a glance: CR LF at the end, the
    // separators before it, and (separated) no byte that could start a
    // double-byte character and no more bytes than a field may hold.
    const uint8_t* rec = w + (at_ - base);
    const RecordScan r =
        ScanRecord(rec, static_cast<std::size_t>(available - at_), field_separator_);
    const uint64_t cr = at_ + r.cr;
    if (cr + 1 < available && rec[r.cr + 1] == '\n' &&
        (!separated_ || (!r.high && r.cr <= kMaxFieldBytes))) {
      record_bytes_ = r.cr;
      field_count_ = r.separators;
      EndRecord(rec, at_, r.cr);
      at_ = cr + 2;
      continue;
    }
    if ((!end && cr + 1 >= available) || !CheckedRecord(w, base, available, end)) {
      retry_at_ = available + (available - at_);  // the record goes on in the next piece
      return;
    }
  }
  if (end) bytes_ = available + (last_line_ended_ ? 0 : 2);
}

// One record byte by byte, by the full rules: double-byte characters, field
// lengths, a CR without LF.
bool RecordCheck::CheckedRecord(const uint8_t* w, uint64_t base, uint64_t available, bool end) {
  // Where the scan stops: CR, the separator and every byte that may be a
  // lead byte (all have the high bit set); bytes in between count in runs.
  const ByteMarks marks{'\r', field_separator_, separated_};
  const uint64_t from = at_;
  const uint8_t* p = w + (from - base);  // p[q - from]: the byte at q
  uint64_t pos = from;                   // bytes before this one are counted
  uint64_t cr_at = available;
  bool ended = false;
  bool more = false;  // the record goes on past `available`
  record_bytes_ = 0;
  field_bytes_ = 0;
  field_count_ = 0;
  trail_ = false;
  auto count = [&](uint64_t upto) {
    record_bytes_ += upto - pos;
    if (separated_) {
      field_bytes_ += upto - pos;
      if (field_bytes_ > kMaxFieldBytes) Fail(MSF_ERR_FIELD_TOO_LONG);
    }
    pos = upto;
  };
  ForEachMarked(p, static_cast<std::size_t>(available - from), marks, [&](std::size_t rel) {
    const uint64_t q = from + rel;
    const uint8_t c = p[rel];
    if (c == '\r') {
      // CR LF ends the record, even after a lead byte; a CR before any
      // other byte is a byte of its field, and a CR at the very end ends the
      // last record without counting.
      if (q + 1 == available && !end) {
        more = true;
        return false;
      }
      count(q);
      trail_ = false;
      if (q + 1 < available && p[rel + 1] == '\n') {
        ended = true;
        cr_at = q;
        return false;
      }
      if (q + 1 == available) {
        cr_at = q;
        pos = available;
      } else {
        count(q + 1);
      }
      return true;
    }
    if (trail_) {
      trail_ = false;
      // The second byte of a double-byte character is never a separator.
      if (q == pos) {
        count(q + 1);
        return true;
      }
    }
    if (!separated_) return true;
    if (lead_[c]) {
      count(q + 1);
      trail_ = true;
    } else if (c == field_separator_) {
      count(q);
      ++record_bytes_;
      ++field_count_;
      field_bytes_ = 0;
      pos = q + 1;
    }
    // Any other byte with the high bit set counts with its run.
    return true;
  });
  if (more || (!ended && !end)) return false;  // checked again with more bytes
  if (ended) {
    EndRecord(p, from, cr_at - from);
    at_ = cr_at + 2;
    return true;
  }
  // The bytes end inside this record: it counts, and the build appends its
  // CR LF.
  count(available);
  EndRecord(p, from, cr_at - from);
  last_line_ended_ = false;
  at_ = available;
  return true;
}

void RecordCheck::EndRecord(const uint8_t* rec, uint64_t start, uint64_t length) {
  if (!separated_) {
    if (record_bytes_ != layout_.length) Fail(MSF_ERR_RECORD_LENGTH);
  } else {
    const uint32_t fields = field_count_ + 1;
    if (layout_.length == 0 && records_ == 0) {
      // The first record sets the field count; the header keeps it in a byte.
      if (fields > 255) Fail(MSF_ERR_FIELD_COUNT);
      layout_.length = fields;
    } else if (fields != layout_.length) {
      Fail(MSF_ERR_FIELD_COUNT);
    }
  }
  ++records_;
  if (with_keys_) {
    constexpr uint64_t kSample = 1024;
    if (records_ == kSample && total_bytes_ > 0) {
      // Records seen so far tell how many the whole holds (a little more,
      // so a list rarely has to grow after all). Short first records must
      // not make the lists take more than the master's size in all.
      const uint64_t estimate =
          total_bytes_ / ((start + length + 2) / kSample) + total_bytes_ / 4096 + kSample;
      const uint64_t cap = total_bytes_ / (sizeof(KeyEntry) * keys_.size());
      const uint64_t expected = std::min(estimate, cap);
      for (std::vector<KeyEntry>& list : keys_) list.reserve(static_cast<std::size_t>(expected));
    }
    HashKeys(rec, static_cast<std::size_t>(length), start);
  }
}

void RecordCheck::HashKeys(const uint8_t* rec, std::size_t len, uint64_t offset) {
  if (offset > kMaxOffset) {
    // Offsets do not fit the search file; the build refuses it anyway.
    with_keys_ = false;
    keys_.clear();
    return;
  }
  const uint32_t at = static_cast<uint32_t>(offset);
  if (!separated_) {
    for (std::size_t i = 0; i < defined_.size(); ++i) {
      const int k = defined_[i];
      const std::size_t pos = static_cast<uint32_t>(layout_.key_position[k]);
      const std::size_t klen = static_cast<uint32_t>(layout_.key_length[k]);
      keys_[i].push_back(KeyEntry{at, KeyHash(rec + pos - 1, klen)});
    }
    return;
  }
  uint32_t field = 0;
  uint32_t h = 0;
  bool stopped = false;  // a zero byte ends the key
  auto end_field = [&]() {
    for (std::size_t i = 0; i < field_of_.size(); ++i) {
      if (field_of_[i] == field) keys_[i].push_back(KeyEntry{at, h});
    }
    ++field;
    h = 0;
    stopped = false;
  };
  const uint8_t separator = layout_.separator;
  for (std::size_t j = 0; j < len && field <= last_field_; ++j) {
    const uint8_t c = rec[j];
    if (lead_[c] && j + 1 < len) {
      if (!stopped) {
        h = c + 2 * h;
        if (rec[j + 1] == 0) {
          stopped = true;
        } else if (rec[j + 1] != 0x20) {
          h = rec[j + 1] + 2 * h;
        }
      }
      ++j;
      continue;
    }
    if (c == separator && !lead_[c]) {
      end_field();
      continue;
    }
    if (stopped) continue;
    if (c == 0) {
      stopped = true;
    } else if (c != 0x20) {
      h = c + 2 * h;
    }
  }
  if (field <= last_field_) end_field();
}

}  // namespace qk::seekbook
