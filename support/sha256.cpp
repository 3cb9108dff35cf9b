// SHA-256 on 32-bit words built from bytes with shifts, so the result never depends on the host's
// byte order or word size.
#include "support/sha256.h"

#include <cstring>

namespace Lintara {
namespace Digest {

namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t kInitial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

inline std::uint32_t Rotr(std::uint32_t x, unsigned n) {
  return (x >> n) | (x << (32 - n));
}

inline std::uint32_t LoadBig(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

inline void StoreBig(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

}  // namespace

void Sha256::Reset() {
  std::memcpy(state_, kInitial, sizeof state_);
  length_ = 0;
  used_ = 0;
}

void Sha256::Compress(const unsigned char* block) {
  // The message schedule is kept as a ring of 16 words: word i depends only on the 16 before it.
  std::uint32_t w[16];
  for (unsigned i = 0; i < 16; ++i)
    w[i] = LoadBig(block + 4 * i);

  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (unsigned i = 0; i < 64; ++i) {
    if (i >= 16) {
      const std::uint32_t w15 = w[(i - 15) & 15], w2 = w[(i - 2) & 15];
      const std::uint32_t s0 = Rotr(w15, 7) ^ Rotr(w15, 18) ^ (w15 >> 3);
      const std::uint32_t s1 = Rotr(w2, 17) ^ Rotr(w2, 19) ^ (w2 >> 10);
      w[i & 15] += s0 + w[(i - 7) & 15] + s1;
    }
    const std::uint32_t t1 =
        h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i & 15];
    const std::uint32_t t2 =
        (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

void Sha256::Update(const void* Data, std::size_t Size) {
  if (Size == 0)
    return;  // Data may be null, and memcpy must not see a null pointer
  const unsigned char* p = static_cast<const unsigned char*>(Data);
  length_ += Size;
  if (used_ != 0) {
    const std::size_t take = Size < 64 - used_ ? Size : 64 - used_;
    std::memcpy(pending_ + used_, p, take);
    used_ += take;
    p += take;
    Size -= take;
    if (used_ < 64)
      return;
    Compress(pending_);
    used_ = 0;
  }
  // Whole blocks straight from the caller's bytes, without a copy.
  for (; Size >= 64; p += 64, Size -= 64)
    Compress(p);
  if (Size != 0)
    std::memcpy(pending_, p, Size);
  used_ = Size;
}

void Sha256::Final(unsigned char (&Out)[kSize]) {
  const std::uint64_t bits = length_ * 8;
  // A 0x80 byte, zeros up to 56 bytes into a block, then the length in bits as 64 bits big-endian:
  // a second block when fewer than 9 bytes are left in this one.
  pending_[used_++] = 0x80;
  if (used_ > 56) {
    std::memset(pending_ + used_, 0, 64 - used_);
    Compress(pending_);
    used_ = 0;
  }
  std::memset(pending_ + used_, 0, 56 - used_);
  StoreBig(pending_ + 56, static_cast<std::uint32_t>(bits >> 32));
  StoreBig(pending_ + 60, static_cast<std::uint32_t>(bits));
  Compress(pending_);
  for (unsigned i = 0; i < 8; ++i)
    StoreBig(Out + 4 * i, state_[i]);
  Reset();
}

void Sha256::HexDigest(const char* Text, char (&Hex)[2 * kSize + 1]) {
  Sha256 sha;
  sha.Update(Text, std::strlen(Text));
  unsigned char digest[kSize];
  sha.Final(digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kSize; ++i) {
    Hex[2 * i] = kDigits[digest[i] >> 4];
    Hex[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  Hex[2 * kSize] = '\0';
}

}  // namespace Digest
}  // namespace Lintara
