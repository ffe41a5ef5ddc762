#pragma once

#include <cstdint>
#include <memory>

#include "shared/base/storage/compressed_buffer.h"
#include "shared/base/text/str_buf.h"
#include "shared/mail/blockstore/store_entry.h"

namespace vireloft {

class CEmailMessage;

// One record of a message in a mail folder's store: a piece of the raw
// RFC 822 text (at most kMaxPiece bytes before compression), the envelope
// sender and the arrival time. Key is the distance in blocks to the next
// record of the same message, 0 in the last. Stored form: Key (8), sender
// length (1, at most 254), sender, Stamp (4), body length (4), body.
class CMessageEntry : public CKeyedEntry {
 public:
  static constexpr uint32_t kMaxPiece = 0x1FFF8;
  static constexpr uint32_t kMaxSender = 254;
  // What Fill can make: a whole piece, compressed, with the blob's header
  // and zlib's worst-case growth. A longer body is refused on read and set.
  static constexpr uint32_t kMaxStoredBody = kMaxPiece + 1024;
  // Compression type of message bodies (the preset mail dictionary).
  static constexpr int kCompressionType = 3;

  bool Read(CBlockFile& file) override;
  bool Write(CBlockFile& file, uint32_t& counter) override;
  void Reset() override;
  // A compressed body must inflate.
  bool Check() override;
  uint64_t StoredSize() const override;
  uint64_t MemoryCost() const override;

  // Copies Body into buffer, decompressed when it is a blob (true then).
  bool GetBody(CCompressedBuffer& buffer) const;
  // Copies Body as stored; true when it is a compressed blob.
  bool GetRawBody(CCompressedBuffer& buffer) const;
  // Sender, Stamp and Body from other (decompressed, or kept compressed
  // and compressed when it was not).
  bool CopyFrom(const CMessageEntry& other, bool keepCompressed);
  // Appends the message's text pieces (started afresh when no piece is
  // pending) up to kMaxPiece bytes; the piece still pending, or null. Adds
  // the text bytes taken to counter. *failed is set when the message's
  // text could not be produced or compressed.
  std::unique_ptr<CStrBuf> Fill(CEmailMessage* message, uint64_t& counter, std::unique_ptr<CStrBuf> pending,
                                uint32_t stamp, int compress, bool* failed);
  // False when the body breaks kMaxStoredBody.
  bool Set(uint32_t length, const char* data, const char* sender, uint32_t stamp, int compress);

  CCompressedBuffer Body;
  CStrBuf Sender;
  uint32_t Stamp = 0;
};

// Stored bytes of a message record.
inline uint64_t MessageEntrySize(uint64_t bodyLength, uint64_t senderLength) {
  return bodyLength + (senderLength < CMessageEntry::kMaxSender ? senderLength : CMessageEntry::kMaxSender) +
         17;
}

}  // namespace vireloft
