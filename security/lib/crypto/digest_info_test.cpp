// The DigestInfo record: its DER form against the prefixes RFC 8017 gives,
// decoding, copying and comparing.
#include "security/lib/crypto/digest_info.h"

#include <gtest/gtest.h>

#include <string>

#include "security/lib/util/errors.h"
#include "tests/support/vectors.h"

namespace {

using ks::testing::Bytes;

// Any name other than MD2 and MD5 falls through to SHA-1, so a misspelt name in the vector file
// would show up as a mismatch in the encoding.
SECOidTag TagOf(const std::string& name) {
  if (name == "MD2") return OIDTAG_MD2;
  if (name == "MD5") return OIDTAG_MD5;
  return OIDTAG_SHA1;
}

TEST(DigestInfo, EncodesDecodesCopiesAndCompares) {
  // The number of blocks read is checked at the end, so that an empty or shortened vector file
  // cannot pass without running the checks.
  const size_t blocks =
      ks::testing::VectorFile(std::string(KS_TESTDATA_DIR) + "/digest_info.txt").ForEach([](const auto& v) {
        const SECOidTag tag = TagOf(v.Text("Hash"));
        Bytes want = v.Data("Prefix");
        const Bytes digest = v.Data("Digest");
        // The prefix holds all of the DER before the digest bytes, so prefix plus digest is the
        // complete expected encoding.
        want.insert(want.end(), digest.begin(), digest.end());

        SGNDigestInfo* info = SGN_CreateDigestInfo(tag, digest.data(), static_cast<unsigned int>(digest.size()));
        ASSERT_NE(info, nullptr);
        PLArenaPool* pool = PORT_NewArena(2048);
        SECItem der{};
        ASSERT_EQ(SGN_EncodeDigestInfo(pool, &der, info), &der);
        EXPECT_EQ(Bytes(der.data, der.data + der.len), want);

        SGNDigestInfo* back = SGN_DecodeDigestInfo(&der);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(SGN_CompareDigestInfo(info, back), 0);
        EXPECT_EQ(SECOID_GetAlgorithmTag(&back->digestAlgorithm), tag);

        SGNDigestInfo copy{};
        ASSERT_EQ(SGN_CopyDigestInfo(pool, &copy, back), SEC_SUCCESS);
        EXPECT_EQ(copy.arena, pool);
        EXPECT_EQ(SGN_CompareDigestInfo(&copy, info), 0);
        // Flipping one bit of the digest must be enough to make the comparison nonzero, with the
        // algorithms still equal.
        copy.digest.data[0] ^= 1;
        EXPECT_NE(SGN_CompareDigestInfo(&copy, info), 0);

        // Another hash over the same bytes compares unequal.
        SGNDigestInfo* other = SGN_CreateDigestInfo(tag == OIDTAG_SHA1 ? OIDTAG_MD5 : OIDTAG_SHA1, digest.data(),
                                                    static_cast<unsigned int>(digest.size()));
        ASSERT_NE(other, nullptr);
        EXPECT_NE(SGN_CompareDigestInfo(other, info), 0);
        SGN_DestroyDigestInfo(other);
        SGN_DestroyDigestInfo(back);
        SGN_DestroyDigestInfo(info);
        // The encoding and the items of copy came from this pool, so copy is not passed to
        // SGN_DestroyDigestInfo, which would free the pool a first time.
        PORT_FreeArena(pool, PR_TRUE);
      });
  EXPECT_EQ(blocks, 3u);
}

TEST(DigestInfo, RefusesOtherHashesAndBadInput) {
  const unsigned char d[16] = {};
  // Clearing the error first proves that the code read below was set by this call.
  PORT_SetError(0);
  EXPECT_EQ(SGN_CreateDigestInfo(static_cast<SECOidTag>(2), d, sizeof d), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ALGORITHM);
  EXPECT_EQ(PORT_GetError(), -8186);
  SGN_DestroyDigestInfo(nullptr);
  // Not a DigestInfo: an INTEGER, and a truncated SEQUENCE.
  const unsigned char notInfo[] = {0x02, 0x01, 0x05};
  // The outer header announces 0x21 = 33 bytes of content, but only 6 follow.
  const unsigned char cut[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e};
  for (const SECItem& item : {SECItem{0, const_cast<unsigned char*>(notInfo), sizeof notInfo},
                              SECItem{0, const_cast<unsigned char*>(cut), sizeof cut}}) {
    EXPECT_EQ(SGN_DecodeDigestInfo(&item), nullptr);
  }
  SGNDigestInfo dst{};
  // The null arena is refused before dst is written or src is read, so using one record for both
  // does no harm here.
  EXPECT_EQ(SGN_CopyDigestInfo(nullptr, &dst, &dst), SEC_FAILURE);
}

}  // namespace
