// SHA-256 against published vectors and sha256sum, fed whole and in every kind of piece.
#include "support/sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Lintara::Digest::Sha256;

// A digest in lowercase hex, so that a mismatch prints both sides readably.
std::string Hex(const unsigned char (&digest)[Sha256::kSize]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

std::string Finish(Sha256& sha) {
  unsigned char digest[Sha256::kSize];
  sha.Final(digest);
  return Hex(digest);
}

std::string DigestOf(const void* data, std::size_t size) {
  Sha256 sha;
  sha.Update(data, size);
  return Finish(sha);
}

// 200 bytes that cover every block and padding boundary up to four blocks, with bytes above 0x7F
// so that a sign-extended load shows.
std::vector<unsigned char> Message() {
  std::vector<unsigned char> bytes(200);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  return bytes;
}

TEST(Sha256, PublishedVectors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 448 bits: the length no longer fits after the 0x80 byte, so the padding takes a block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DigestOf(c.text, std::strlen(c.text)), c.want);
    char hex[65];
    Sha256::HexDigest(c.text, hex);
    EXPECT_STREQ(hex, c.want);
  }
}

TEST(Sha256, MillionAInUnevenPieces) {
  // Piece sizes that start and end blocks everywhere, cycled until a million bytes are fed.
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {"whole", {1000000}},
      {"small primes", {1, 2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61}},
      {"around a block", {63, 1, 64, 65, 127, 129, 0, 4096}},
  };
  const std::vector<unsigned char> as(1000000, 'a');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sha256 sha;
    std::size_t fed = 0;
    for (std::size_t i = 0; fed < as.size(); ++i) {
      std::size_t piece = c.pieces[i % c.pieces.size()];
      if (piece > as.size() - fed)
        piece = as.size() - fed;
      sha.Update(as.data() + fed, piece);
      fed += piece;
    }
    EXPECT_EQ(Finish(sha), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  }
}

TEST(Sha256, PaddingEdges) {
  // Prefixes of Message(); wants from sha256sum. 55 is the longest message whose padding fits
  // its own block, 56 the shortest that needs another; 119 and 120 are the same edge a block on.
  struct Case {
    std::size_t length;
    const char* want;
  } cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {1, "e7cf46a078fed4fafd0b5e3aff144802b853f8ae459a4f0c14add3314b7cc3a6"},
      {55, "2900465fcb533e05a158fd2b3be0e5e3b03740d83060aa3580e0d98a96bf2384"},
      {56, "31454ff48ef36af2f08fd511bdc37d9d5855ac23e992e5ff5445cb6b7674a674"},
      {63, "5f6401b96532c36de4e65beec0409b69b1d181864c8009b7a04f43e5d56350d1"},
      {64, "94eb5de4943613fd048dc93393ab06877405faa39c11f53e9386083339833e7e"},
      {65, "fc518669b6eb4b4dd91827ecacef86689c725bd5bab888fd3b26dbb196eec954"},
      {119, "b0dc41b1a384e2f1203f0351b38fbeaafceef577ce1191d5bfc25da39f721eae"},
      {120, "5df24dd802ac26132ce608dcb5f09841eef039ee0f152acf98d26d17fe4e88e6"},
      {128, "0aedd4856f8eba0963627336ad5144a9a7dbe12498e6066f0165fc97d8ddee4c"},
      {200, "5e48d64839a8bff5e2471507af6a49f9990817df437857f4a2007df41266e1b5"},
  };
  const std::vector<unsigned char> message = Message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(DigestOf(message.data(), c.length), c.want);
  }
}

TEST(Sha256, EverySplitGivesTheSameDigest) {
  // Three pieces [0, i), [i, j), [j, 200) for every i <= j, empty pieces included: every way a
  // piece can start or end inside the pending block.
  const std::vector<unsigned char> message = Message();
  const std::size_t size = message.size();
  const std::string want = "5e48d64839a8bff5e2471507af6a49f9990817df437857f4a2007df41266e1b5";
  for (std::size_t i = 0; i <= size; ++i) {
    for (std::size_t j = i; j <= size; ++j) {
      Sha256 sha;
      sha.Update(message.data(), i);
      sha.Update(message.data() + i, j - i);
      sha.Update(message.data() + j, size - j);
      const std::string got = Finish(sha);
      ASSERT_EQ(got, want) << "split at " << i << " and " << j;
    }
  }
}

TEST(Sha256, FinalAndResetStartAfresh) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::vector<unsigned char> message = Message();
  Sha256 sha;
  // A partly filled block and a length left over from the first message must not leak into the
  // second.
  sha.Update(message.data(), 70);
  EXPECT_EQ(Finish(sha), DigestOf(message.data(), 70));
  sha.Update("abc", 3);
  EXPECT_EQ(Finish(sha), abc);

  sha.Update(message.data(), 130);
  sha.Reset();
  sha.Update(nullptr, 0);  // nothing to feed, so no pointer is needed
  sha.Update("abc", 3);
  EXPECT_EQ(Finish(sha), abc);
}

TEST(Sha256, HexDigestOfNames) {
  // Wants from sha256sum.
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"web", "4b5e57f6eb2f42b9039b3d1e13929295f231749c510cbe341cd68036d9af97e2"},
      // Longer than any file name: the reason a lock file is named by its digest.
      {std::string(300, 'x'), "0d4e2ca9e9cbced7a7a5380eb29e1a3783b9b6d0db72de36a1051038e1c1fbc7"},
      // Bytes above 0x7F, which are negative in a signed char.
      {"caf\xc3\xa9 \xff", "8a6a9e2719425bf5864cbaf88dfc02489902245af1ca0bc82225df6463f3f3db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char hex[65];
    std::memset(hex, '#', sizeof hex);
    Sha256::HexDigest(c.text.c_str(), hex);
    EXPECT_EQ(std::string(hex, 64), c.want);
    EXPECT_EQ(hex[64], '\0');
  }
}

}  // namespace
