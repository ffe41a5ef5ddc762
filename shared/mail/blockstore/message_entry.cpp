/*
 * Reads, writes, fills and copies the records that carry a message's text in a store. Fill cuts
 * the text into records: the caller passes the piece it returns into the next record's Fill until
 * null comes back. Body may hold plain text or a compressed blob, and IsCompressed on the bytes
 * tells which, so no separate flag is kept. Methods that change the content set Dirty, which
 * PutEntry checks before it writes a record.
 */
#include "shared/mail/blockstore/message_entry.h"

#include <algorithm>
#include <cstring>

#include "shared/mail/message/email_message.h"
#include "shared/platform/env/env.h"

namespace vireloft {

bool CMessageEntry::Read(CBlockFile& file) {
  unsigned char senderLength;
  if (!CKeyedEntry::Read(file) || file.Read(&senderLength, 1, 1) != 1) return false;
  // A length of 255 would fit the byte but is refused, in line with the 254 that Write stores at
  // most.
  if (senderLength > kMaxSender) return false;
  char sender[256];
  if (senderLength > 0 && file.Read(sender, 1, senderLength) != senderLength) return false;
  uint32_t bodyLength;
  // Key and Stamp go straight into the members, while Sender and Body are replaced after the last
  // read has succeeded. A failed Read can therefore leave a mix of new and old fields, and the
  // entry should be dropped.
  if (!ReadU32(file, Stamp) || !ReadU32(file, bodyLength)) return false;
  // Checked before anything is allocated for it.
  if (bodyLength > kMaxStoredBody || bodyLength > file.RoomLeft()) return false;
  // The extra byte holds the terminator set below; it is not counted in length.
  CCompressedBuffer body(int(bodyLength) + 1);
  if (body.data == nullptr) return false;
  if (bodyLength > 0 && file.Read(body.data, 1, bodyLength) != bodyLength) return false;
  body.data[bodyLength] = '\0';
  body.length = int(bodyLength);
  Sender.Assign(senderLength, sender);
  Body.TakeFrom(body);
  return true;
}

bool CMessageEntry::Write(CBlockFile& file, uint32_t& counter) {
  // The cast turns a negative length into a huge one, so this test refuses it too, before a byte
  // is written.
  if (uint32_t(Body.length) > kMaxStoredBody) return false;
  auto senderLength = static_cast<unsigned char>(std::min<uint32_t>(uint32_t(Sender.length), kMaxSender));
  if (!CKeyedEntry::Write(file, counter) || file.Write(&senderLength, 1, 1) != 1) return false;
  counter += 1;
  if (senderLength > 0) {
    if (file.Write(Sender.data, 1, senderLength) != senderLength) return false;
    counter += senderLength;
  }
  if (!WriteU32(file, Stamp, counter) || !WriteU32(file, uint32_t(Body.length), counter)) return false;
  if (Body.length > 0) {
    if (file.Write(Body.data, 1, size_t(Body.length)) != size_t(Body.length)) return false;
    counter += uint32_t(Body.length);
  }
  return true;
}

void CMessageEntry::Reset() {
  CKeyedEntry::Reset();
  Body.Empty();
  Sender.Empty();
  Stamp = 0;
}

bool CMessageEntry::Check() {
  // GetBody returns false for plain text as well, so plain bodies must pass here first.
  if (!Body.IsCompressed()) return true;
  CCompressedBuffer copy;
  return GetBody(copy);
}

uint64_t CMessageEntry::StoredSize() const {
  // The fixed part is 8 + 1 + 4 + 4 = 17 bytes: a 1000-byte body with a 20-byte sender takes 1037.
  return MessageEntrySize(uint64_t(Body.length), uint64_t(Sender.length));
}

uint64_t CMessageEntry::MemoryCost() const {
  return uint64_t(Body.capacity) + uint64_t(Sender.length) + sizeof(CMessageEntry);
}

bool CMessageEntry::GetBody(CCompressedBuffer& buffer) const {
  buffer.Assign(Body.length, Body.data);
  if (!buffer.IsCompressed()) return false;
  return buffer.Decompress(0, nullptr) == kCompressOk;
}

bool CMessageEntry::GetRawBody(CCompressedBuffer& buffer) const {
  buffer.Assign(Body.length, Body.data);
  return buffer.IsCompressed();
}

bool CMessageEntry::CopyFrom(const CMessageEntry& other, bool keepCompressed) {
  Sender.Assign(other.Sender.length, other.Sender.data);
  Stamp = other.Stamp;
  Dirty = 1;
  if (!keepCompressed) {
    bool compressed = other.GetBody(Body);
    // False from GetBody is a failure only when the source was a blob; for a plain source the text
    // has already been handed over.
    return !other.Body.IsCompressed() || compressed;
  }
  if (!other.GetRawBody(Body)) return Body.Compress(kCompressionType, 9, 0, nullptr) == kCompressOk;
  return true;
}

std::unique_ptr<CStrBuf> CMessageEntry::Fill(CEmailMessage* message, uint64_t& counter,
                                             std::unique_ptr<CStrBuf> pending, uint32_t stamp, int compress,
                                             bool* failed) {
  if (failed != nullptr) *failed = false;
  // No pending piece means a new message: the generator is rewound and Sender and Stamp are set,
  // with the current time for stamp 0. A continuation leaves both fields alone.
  if (!pending) {
    message->RewindGenerator();
    CEmailAddress* sender = message->GetSenderAddress();
    const char* address = sender != nullptr ? sender->GetAddress() : nullptr;
    Sender.Set(address != nullptr ? address : "");
    Stamp = stamp != 0 ? stamp : uint32_t(platform::Env::Current()->WallClockNow());
  }
  Body.Empty();
  bool ended = false;
  while (!ended && uint32_t(Body.length) < kMaxPiece) {
    if (!pending) {
      auto piece = std::make_unique<CStrBuf>();
      int rc = message->AppendNextPiece(*piece);
      if (rc < 0 && failed != nullptr) *failed = true;
      if (rc <= 0) {
        ended = true;
        break;
      }
      pending = std::move(piece);
    }
    uint32_t room = kMaxPiece - uint32_t(Body.length);
    if (uint32_t(pending->length) <= room) {
      Body.AppendBytes(pending->length, pending->data);
      pending.reset();
    } else {
      Body.AppendBytes(int(room), pending->data);
      // With 131000 bytes in Body, room is 64: a 100-byte piece gives 64 bytes here and 36 go on
      // to the next record. The remainder is built before the assignment frees the old piece it is
      // taken from.
      pending = std::make_unique<CStrBuf>(pending->length - int(room), pending->data + room);
    }
  }
  // A record filled to the brim may be the last one: look one piece ahead.
  if (!ended && !pending) {
    auto piece = std::make_unique<CStrBuf>();
    int rc = message->AppendNextPiece(*piece);
    if (rc < 0 && failed != nullptr) *failed = true;
    if (rc > 0) pending = std::move(piece);
  }
  Dirty = 1;
  // Counted before compression, so counter adds up text bytes and not stored bytes.
  counter += uint64_t(Body.length);
  if ((compress & 1) != 0 && Body.length > 0 &&
      Body.Compress(kCompressionType, 9, 0, nullptr) != kCompressOk && failed != nullptr)
    *failed = true;
  return pending;
}

bool CMessageEntry::Set(uint32_t length, const char* data, const char* sender, uint32_t stamp, int compress) {
  CCompressedBuffer body(int(length), data);
  if ((compress & 1) != 0 && length > 0 && body.Compress(kCompressionType, 9, 0, nullptr) != kCompressOk)
    return false;
  // The limit applies to the body as it will be stored, after compression. Both refusals come
  // before a member changes, so a failed Set leaves the record as it was.
  if (uint32_t(body.length) > kMaxStoredBody) return false;
  Body.TakeFrom(body);
  Sender.Set(sender != nullptr ? sender : "");
  if (uint32_t(Sender.length) > kMaxSender) Sender.KeepMid(0, int(kMaxSender));
  Stamp = stamp;
  Dirty = 1;
  return true;
}

}  // namespace vireloft
