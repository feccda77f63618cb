#pragma once
// Data packets: the bulk data of a transfer, each packet a message.
//
//   u16 identifier (3 run-length, 8 deflate), u16 packet number (0 for the
//   first packet of a transfer), u16 payload length, u32 data bytes the
//   packet stands for, payload.
//
// The sender takes its connection's packet singleton (TransData::Sender(),
// TransDeflateData::Sender()), resets it, sets the mode and the source, and
// serialises packets while HasMore(bytes still to send). The receiver gets
// each packet from MessageFactory, sets the mode on the first, gives it the
// sink and the bytes still expected, and decodes it.
#include <array>
#include <climits>
#include <cstdint>
#include <memory>

#include "commcore/message/data_iterator.h"
#include "commcore/message/deflate_runs.h"
#include "commcore/message/message.h"
#include "commcore/message/trans_zipper.h"

struct PacketContext;

class QK_EXPORT TransPacket : public CMessage {
 public:
  static constexpr long kHeaderSize = 10;

  long GetSize() override { return payload_length_ + kHeaderSize; }
  // Takes the header; the payload stays in the receive buffer, which must
  // outlive Decode. False when the payload is not all there.
  bool Deserialize(WireReader& in) override;
  // "M[0x<id>]seq=<packet number>"
  std::string Dump() override;

  // Packet number 0, counters 0, no data iterator.
  virtual void Reset();
  // Decode or encode; `chunk` is the endpoint's maximum message size.
  virtual void SetMode(bool decode, long chunk);
  // True while the sender has more to send; `remaining` is the bytes still
  // to send, which the encoder never reads past.
  virtual bool HasMore(long remaining) = 0;
  // Data bytes of the last packet.
  virtual long GetDataCount() { return static_cast<long>(data_count_); }
  // Writes the payload's data to the iterator. 1 on success, 0 on failure.
  virtual int Decode() = 0;

  void SetIterator(DataIterator* it) { iterator_ = it; }
  // The bytes the decoder may still write; more is a failure.
  void SetExpected(long bytes) { expected_ = bytes; }

  uint16_t GetPacketNumber() const { return number_; }
  long GetPayloadLength() const { return payload_length_; }
  const uint8_t* GetPayload() const { return payload_; }
  // Packet numbers wrap at 65536: the n-th packet of a transfer (from 0)
  // carries n modulo 65536.
  static bool NumberMatches(uint16_t number, uint64_t packets_so_far) {
    return number == static_cast<uint16_t>(packets_so_far & 0xFFFF);
  }

 protected:
  explicit TransPacket(uint16_t id);
  void WriteHeader(uint8_t* buffer);

  PacketContext& ctx_;
  DataIterator* iterator_ = nullptr;
  uint16_t number_ = 0;
  long payload_length_ = 0;
  uint32_t data_count_ = 0;
  const uint8_t* payload_ = nullptr;
  bool decode_ = false;
  long chunk_ = 0;
  long source_left_ = LONG_MAX;  // bytes the source may still give
  long expected_ = LONG_MAX;     // bytes the decoder may still write
};

// Run-length packet: records of literal bytes (first byte 0..64) or of 32
// (value, count) pairs (first byte 65).
class QK_EXPORT TransData : public TransPacket {
 public:
  TransData();

  // Fills the packet from the source: 0 when `capacity` is below 75,
  // QKCOMM_INCOMPLETE when the source fails, else the byte count.
  long Serialize(uint8_t* buffer, long capacity) override;
  void Reset() override;
  bool HasMore(long remaining) override;
  int Decode() override;

  // The current connection's sending packet.
  static TransData& Sender();

 private:
  struct Record;
  // The next record, written at `out` (room for 65 bytes).
  void Choose(uint8_t* out, Record& rec);
  bool Refill();

  // The run-length coder's place in the staging buffer.
  std::size_t pos_ = 0;
  std::size_t fill_ = 0;
};

// Deflate packet: one zlib stream per transfer, cut into packets. A large
// transfer in small chunks is compressed on several threads (ParallelDeflater),
// with the same bytes.
class QK_EXPORT TransDeflateData : public TransPacket {
 public:
  TransDeflateData();
  ~TransDeflateData() override;

  // 0 when `capacity` is below 17 (no room for a flush) or zlib fails;
  // QKCOMM_INCOMPLETE when the source fails; else the byte count. The last
  // 6 bytes of room may stay unused.
  long Serialize(uint8_t* buffer, long capacity) override;
  void Reset() override;
  // Starts the context's compressor (encode) or uncompressor (decode).
  void SetMode(bool decode, long chunk) override;
  bool HasMore(long remaining) override;
  int Decode() override;

  static TransDeflateData& Sender();

  // Transfers of at least `min_bytes` use `workers` threads (tests; the
  // defaults are 1 MiB and the processors but one, at most 4; fewer than 2
  // workers keep the single stream).
  static void SetParallelForTest(long min_bytes, int workers);

 private:
  // Whether this transfer is compressed on the context's workers.
  void DecideParallel(long capacity);
  void StopParallel();

  bool stream_ended_ = false;
  bool parallel_decided_ = false;
  bool parallel_on_ = false;
  std::unique_ptr<ParallelDeflater> parallel_;
};

// The packet state of one connection context.
struct PacketContext {
  static constexpr std::size_t kStagingSize = 16384;
  // Data read from the source or inflated for the sink (+1: the run-length
  // coder's sentinel byte).
  std::array<uint8_t, kStagingSize + 1> staging{};
  TransCompressor compressor;
  TransUncompressor uncompressor;
  // Workers of large deflate transfers (made on first use; before the
  // senders, so it goes after them).
  std::unique_ptr<DeflatePool> deflate_pool;
  std::unique_ptr<TransData> sender_data;
  std::unique_ptr<TransDeflateData> sender_deflate;

  // The context's workers, or null when this machine has too few processors.
  DeflatePool* Pool();

  static PacketContext& Current();
};
