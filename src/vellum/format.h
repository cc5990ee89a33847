#pragma once

// The box file format, written down once: every reader and writer of box files uses these.
//
// A box file is a sequence of frames; integers are little-endian.
//   u32  length L       whole frame, this field and the checksum included (>= 8)
//   u8   key kind       0 = integer key, 1 = text key
//   u32  integer key    | u8 n, n UTF-8 bytes (text key, n <= 255)
//   ...  value          empty for a deletion frame; in an encrypted box: 16-byte IV, then the
//                       tagged value under AES-256-CBC with PKCS#7 padding
//   u32  CRC-32         of the first L - 4 bytes, seeded with 0 (plain box) or with the key
//                       checksum CRC-32(SHA-256(key)) (encrypted box)

#include <QtGlobal>

#include <cstdint>

namespace tarvex::vellum::format
{

inline constexpr char kDataSuffix[] = ".vellum";
inline constexpr char kCompactionSuffix[] = ".vellumc";
inline constexpr char kLockSuffix[] = ".lock";
// Copies kept beside the data file, named "<box>.vellum.<mark>-<yyyyMMdd-HHmmss>": a whole file
// that the current key cannot read, or the bytes cut from a damaged file.
inline constexpr char kUnreadableMark[] = "unreadable";
inline constexpr char kDamagedMark[] = "damaged";

inline constexpr int kLengthSize = 4;
inline constexpr int kChecksumSize = 4;
inline constexpr uint32_t kMinFrameLength = kLengthSize + kChecksumSize;
inline constexpr uint8_t kIntegerKey = 0;
inline constexpr uint8_t kTextKey = 1;
inline constexpr int kMaxTextKeyBytes = 255;

inline constexpr int kIvSize = 16;
inline constexpr int kAesKeySize = 32;
inline constexpr int kAesBlockSize = 16;

// Value tags. 5..17 and 19..31 are reserved kinds this application never writes.
inline constexpr uint8_t kTagNull = 0;
inline constexpr uint8_t kTagInteger = 1; // stored as an IEEE-754 double
inline constexpr uint8_t kTagReal = 2;
inline constexpr uint8_t kTagBoolean = 3;
inline constexpr uint8_t kTagText = 4;         // u32 UTF-8 length, bytes
inline constexpr uint8_t kTagDateTime = 18;    // ms since epoch as double, u8 isUtc
inline constexpr uint8_t kFirstRecordTag = 32; // record tag = 32 + adapter type id
inline constexpr int kMaxTypeId = 223;

// Compaction runs after a write once obsolete frames pass both thresholds.
inline constexpr int kCompactionMinObsolete = 60;
inline constexpr double kCompactionMinRatio = 0.15;
inline constexpr int kCompactionBufferSize = 64000;

// Frames longer than this keep their value in the file until it is read: a history of large
// images and long texts then opens at the speed of reading and checking it, without holding it
// all in memory. Everyday clipboard texts stay below it and are served from memory.
inline constexpr qint64 kLazyFrameLength = 8 * 1024;
// What such a value keeps in memory for listings: each of its texts cut to this many bytes.
inline constexpr qsizetype kPreviewTextBytes = 2 * 1024;

} // namespace tarvex::vellum::format
