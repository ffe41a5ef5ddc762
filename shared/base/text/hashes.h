#pragma once

#include <cstdint>

namespace vireloft {

// Bucket hashes and checksums over byte strings. The exact definitions are
// part of stored formats (checksum trailers, identifiers) and of the
// iteration order of hash tables, so they must not change. All reentrant.

// h = h * 131 + byte (bytes signed, lower-cased unless caseSensitive);
// result (h + 1) mod bucketCount; null or "" gives 0.
uint32_t HashString(const char* text, bool caseSensitive, uint32_t bucketCount);
// 32-bit FNV-1 with signed bytes; text must not be null.
uint32_t HashStringFnv(const char* text, bool caseSensitive, uint32_t bucketCount);

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
uint32_t Crc16Ccitt(int length, const char* bytes);
// The same table and step over a register that is never masked: each byte b
// gives reg = (reg << 8) ^ table[(b ^ (reg >> 8)) & 0xFF] on 32 bits. The
// file store's checksum; its low 16 bits are Crc16Ccitt of the same bytes.
uint32_t Crc16CcittWide(uint32_t reg, int length, const char* bytes);
// Reflected CRC-32 (0xEDB88320) with initial value 0 and no final XOR; its
// values differ from zlib's crc32.
uint32_t Crc32(int length, const char* bytes);

// 32 bits from the system's secure source (getrandom), for boundaries,
// uids and message ids that an outsider must not predict.
uint32_t SecureRandom32();

}  // namespace vireloft
