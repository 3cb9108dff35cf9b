// SHA-256 of bytes fed in pieces, for short fixed-length names derived from texts of any length.
#ifndef CORVANE_SUPPORT_SHA256_H
#define CORVANE_SUPPORT_SHA256_H

#include <cstddef>
#include <cstdint>

namespace Lintara {
namespace Digest {

class Sha256 {
 public:
  /// Bytes in a digest.
  static constexpr std::size_t kSize = 32;

  /// The state before any byte has been fed.
  Sha256() { Reset(); }

  /// Feeds Size bytes at Data (Data may be null when Size is 0).
  void Update(const void* Data, std::size_t Size);
  /// Writes the digest of every byte fed since the last reset into Out, then resets.
  void Final(unsigned char (&Out)[kSize]);
  /// Forgets every byte fed so far.
  void Reset();

  /// Writes the digest of the NUL-terminated Text as 64 lowercase hex digits and a NUL.
  static void HexDigest(const char* Text, char (&Hex)[2 * kSize + 1]);

 private:
  void Compress(const unsigned char* block);

  std::uint32_t state_[8];
  std::uint64_t length_;  // bytes fed since the last reset; the padding records it in bits
  unsigned char pending_[64];
  std::size_t used_;  // bytes in pending_, always below 64 between calls
};

}  // namespace Digest
}  // namespace Lintara

#endif
