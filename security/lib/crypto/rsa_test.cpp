/*
 * Checks the RSA code against an independent peer and the openssl command line tool, using one
 * shared key pair of each size and a few made inside a test. Deterministic results (signatures,
 * raw operations) are compared byte for byte, while randomly padded encryption is checked by
 * decrypting in both directions. Malformed blocks are built by hand and sent through a raw
 * operation, so that the padded call under test meets exactly those bytes once it undoes the
 * operation. The remaining tests exercise block formatting without a key, the buffered contexts,
 * the size limits and repeated private operations under changing blinding. Several tests read the
 * error code straight after a failing call, before another call can replace it.
 */
#include "security/lib/crypto/rsa.h"

#include <gtest/gtest.h>

#include <random>

#include "security/lib/crypto/openssl_oracle.h"
#include "security/lib/crypto/test_keys.h"
#include "security/lib/util/errors.h"
#include "tests/support/temp_dir.h"

namespace {

using crypto_test::Bytes;
using crypto_test::Random;
using crypto_test::FreeKey;
using ks::testing::FromHex;

// One key pair of each size for the whole binary, made by the peer.
struct KeyPair {
  // The key's numbers in the peer's own form, kept so that the same key can be handed to both
  // sides.
  oracle::RsaParts parts;
  // Raw pointers without a destructor: copies of a KeyPair share them, so FreeKey may be called on
  // only one copy.
  SECKEYLowPrivateKey* priv;
  SECKEYLowPublicKey* pub;
  // Block size in bytes, which can be one less than the length of the modulus item.
  unsigned int k;
};

// Makes a key with the peer and loads the same numbers into both key records. With leadingZero the
// modulus item gets a 00 in front, yet k still comes from the peer's own modulus: for 512 bits the
// item is 65 bytes long and k is 64.
KeyPair MakePair(int bits, bool leadingZero) {
  KeyPair kp;
  kp.parts = oracle::GenerateRsa(bits);
  const auto& p = kp.parts;
  Bytes n = p.n;
  if (leadingZero) n.insert(n.begin(), 0);  // the signed form the generators write
  kp.priv = crypto_test::RsaPrivate(n, p.e, p.d, p.p, p.q, p.dp, p.dq, p.qinv);
  kp.pub = crypto_test::RsaPublic(n, p.e);
  kp.k = static_cast<unsigned>(p.n.size());
  return kp;
}

// Generated on the first call and kept until the process ends, so tests share it and must neither
// change nor free it. Its modulus is stored without the leading 00, whereas Key512 has one;
// running a test on both covers both forms.
const KeyPair& Key1024() {
  static KeyPair kp = MakePair(1024, false);
  return kp;
}

const KeyPair& Key512() {
  static KeyPair kp = MakePair(512, true);
  return kp;
}

// Returns the type 1 signature, cut to the length the call reports, so that a wrong length shows
// up in the callers' comparisons. EXPECT is used because the ASSERT macros cannot appear in a
// function that returns a value.
Bytes Sign(const KeyPair& kp, const Bytes& data) {
  Bytes sig(kp.k);
  unsigned int len = 0;
  EXPECT_EQ(RSA_Sign(kp.priv, sig.data(), &len, kp.k, data.data(), static_cast<unsigned>(data.size())),
            SEC_SUCCESS);
  sig.resize(len);
  return sig;
}

// Signs an arbitrary k-byte block (a value below n) with the raw private
// operation, to make malformed signatures.
Bytes SignBlock(const KeyPair& kp, const Bytes& block) {
  Bytes sig(kp.k);
  unsigned int len = 0;
  // A full k-byte input leaves no room for zero fill, so the raw operation takes the block exactly
  // as built.
  EXPECT_EQ(RSA_SignRaw(kp.priv, sig.data(), &len, kp.k, block.data(), static_cast<unsigned>(block.size())),
            SEC_SUCCESS);
  return sig;
}

TEST(RsaTest, ModulusLengthDiscountsOneLeadingZero) {
  Bytes n(65, 0x11);
  // 65 bytes starting 00 c3: one zero is discounted, giving 64.
  n[0] = 0x00;
  n[1] = 0xc3;
  SECKEYLowPublicKey* pub = crypto_test::RsaPublic(n, {3});
  EXPECT_EQ(RSA_PublicModulusLen(pub), 64u);
  FreeKey(pub);
  // Now 00 00 11 and so on: still 64, because only one leading zero is discounted however many
  // there are.
  n[1] = 0x00;
  pub = crypto_test::RsaPublic(n, {3});
  EXPECT_EQ(RSA_PublicModulusLen(pub), 64u);
  pub->keyType = dsaKey;
  EXPECT_EQ(RSA_PublicModulusLen(pub), 0u);
  FreeKey(pub);
  EXPECT_EQ(RSA_PrivateModulusLen(Key512().priv), 64u);
  EXPECT_EQ(Key512().priv->u.rsa.modulus.len, 65u);
}

TEST(RsaTest, SignaturesEqualThePeers) {
  for (const KeyPair* kp : {&Key1024(), &Key512()}) {
    // k - 11 is the longest data that fits: 00 01, eight FF and 00 take eleven bytes, which leaves
    // 117 of 128 or 53 of 64.
    for (size_t len : {size_t{1}, size_t{20}, size_t{35}, size_t{kp->k - 11}}) {
      Bytes data = Random(len, static_cast<uint32_t>(len));
      Bytes sig = Sign(*kp, data);
      // Type 1 padding has no random part, so both sides must produce identical bytes.
      EXPECT_EQ(sig, oracle::RsaSign(kp->parts, data, "pkcs1")) << "length " << len;
      EXPECT_EQ(RSA_CheckSign(kp->pub, sig.data(), kp->k, data.data(), static_cast<unsigned>(len)), SEC_SUCCESS);
      Bytes recovered(kp->k);
      unsigned int rlen = 0;
      ASSERT_EQ(RSA_CheckSignRecover(kp->pub, recovered.data(), &rlen, kp->k, sig.data(), kp->k), SEC_SUCCESS);
      recovered.resize(rlen);
      EXPECT_EQ(recovered, data);
    }
  }
  // Data too long for a type 1 or 2 block with its eight bytes of padding.
  const KeyPair& kp = Key512();
  // 54 bytes for a 64-byte block, one over the limit of 53: only seven padding bytes would be
  // left.
  Bytes data(kp.k - 10, 1), sig(kp.k);
  unsigned int len = 0;
  EXPECT_EQ(RSA_Sign(kp.priv, sig.data(), &len, kp.k, data.data(), static_cast<unsigned>(data.size())),
            SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INPUT_LEN);
  EXPECT_EQ(RSA_EncryptBlock(kp.pub, sig.data(), &len, kp.k, data.data(), static_cast<unsigned>(data.size())),
            SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INPUT_LEN);
  // The 20 bytes of data fit the block, but the signature needs 64 bytes of room and gets 63.
  EXPECT_EQ(RSA_Sign(kp.priv, sig.data(), &len, kp.k - 1, data.data(), 20), SEC_FAILURE);
}

TEST(RsaTest, CommandLineToolAgrees) {
  const KeyPair& kp = Key1024();
  ks::testing::TempDir dir;
  oracle::WriteRsaPem(kp.parts, dir.File("key.pem"));
  Bytes data = Random(36, 9);
  dir.Write("data", data);
  int status = 0;
  // The tool's error stream is joined to its output so that a failure prints the reason.
  std::string out = oracle::Run("openssl pkeyutl -sign -inkey " + dir.File("key.pem") + " -in " +
                                    dir.File("data") + " -out " + dir.File("sig") + " 2>&1",
                                &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(dir.Read("sig"), Sign(kp, data));

  // Our encryption decrypts with the tool, and the tool's with ours.
  Bytes ct(kp.k);
  unsigned int len = 0;
  ASSERT_EQ(RSA_EncryptBlock(kp.pub, ct.data(), &len, kp.k, data.data(), static_cast<unsigned>(data.size())),
            SEC_SUCCESS);
  dir.Write("ct", ct);
  oracle::Run("openssl pkeyutl -decrypt -inkey " + dir.File("key.pem") + " -in " + dir.File("ct") + " -out " +
                  dir.File("pt") + " 2>&1",
              &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(dir.Read("pt"), data);
  oracle::Run("openssl pkeyutl -encrypt -inkey " + dir.File("key.pem") + " -in " + dir.File("data") + " -out " +
                  dir.File("ct2") + " 2>&1",
              &status);
  ASSERT_EQ(status, 0);
  Bytes ct2 = dir.Read("ct2"), pt(kp.k);
  ASSERT_EQ(RSA_DecryptBlock(kp.priv, pt.data(), &len, kp.k, ct2.data(), static_cast<unsigned>(ct2.size())),
            SEC_SUCCESS);
  pt.resize(len);
  EXPECT_EQ(pt, data);

  // Raw: the private operation on a whole block without padding (the tool
  // takes blocks this long only for decryption, which is the same operation).
  Bytes block = Random(kp.k, 4);
  // A 1024-bit modulus has its top bit set, so a first byte of 00 keeps the block below it.
  block[0] = 0;
  dir.Write("block", block);
  out = oracle::Run("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:none -inkey " + dir.File("key.pem") +
                        " -in " + dir.File("block") + " -out " + dir.File("raw") + " 2>&1",
                    &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(dir.Read("raw"), SignBlock(kp, block));
}

TEST(RsaTest, EncryptionInteroperates) {
  for (const KeyPair* kp : {&Key1024(), &Key512()}) {
    // The longest length again leaves exactly eight bytes of padding, here random and nonzero.
    for (size_t len : {size_t{1}, size_t{16}, size_t{48}, size_t{kp->k - 11}}) {
      Bytes data = Random(len, static_cast<uint32_t>(len + 100));
      Bytes ct(kp->k), pt(kp->k);
      unsigned int clen = 0, plen = 0;
      ASSERT_EQ(RSA_EncryptBlock(kp->pub, ct.data(), &clen, kp->k, data.data(), static_cast<unsigned>(len)),
                SEC_SUCCESS);
      EXPECT_EQ(clen, kp->k);
      auto theirs = oracle::RsaDecrypt(kp->parts, ct, "pkcs1");
      ASSERT_TRUE(theirs);
      EXPECT_EQ(*theirs, data);
      // Type 2 padding is random, so the two ciphertexts cannot be compared; each side decrypts
      // the other's instead.
      Bytes ct2 = oracle::RsaEncrypt(kp->parts, data, "pkcs1");
      ASSERT_EQ(RSA_DecryptBlock(kp->priv, pt.data(), &plen, kp->k, ct2.data(), kp->k), SEC_SUCCESS);
      pt.resize(plen);
      EXPECT_EQ(pt, data);
    }
  }
}

TEST(RsaTest, RawOperationsEqualUnpaddedOnes) {
  const KeyPair& kp = Key1024();
  Bytes data = Random(50, 77);
  // 78 zeros and then the 50 data bytes. The peer's unpadded mode is given the whole 128-byte
  // block, while the raw calls build the same block from the bare data.
  Bytes padded(kp.k - data.size(), 0);
  padded.insert(padded.end(), data.begin(), data.end());
  Bytes sig(kp.k), out(kp.k);
  unsigned int len = 0;
  ASSERT_EQ(RSA_SignRaw(kp.priv, sig.data(), &len, kp.k, data.data(), 50), SEC_SUCCESS);
  EXPECT_EQ(sig, oracle::RsaSign(kp.parts, padded, "none"));
  EXPECT_EQ(RSA_CheckSignRaw(kp.pub, sig.data(), kp.k, data.data(), 50), SEC_SUCCESS);
  Bytes other = data;
  other[0] ^= 1;
  EXPECT_EQ(RSA_CheckSignRaw(kp.pub, sig.data(), kp.k, other.data(), 50), SEC_FAILURE);
  // Raw recovery returns the entire block with its zero fill, since nothing in the block marks
  // where the data began.
  ASSERT_EQ(RSA_CheckSignRecoverRaw(kp.pub, out.data(), &len, kp.k, sig.data(), kp.k), SEC_SUCCESS);
  EXPECT_EQ(out, padded);
  EXPECT_EQ(RSA_CheckSignRecoverRaw(kp.pub, out.data(), &len, kp.k - 1, sig.data(), kp.k), SEC_FAILURE);

  ASSERT_EQ(RSA_EncryptRaw(kp.pub, out.data(), &len, kp.k, data.data(), 50), SEC_SUCCESS);
  EXPECT_EQ(out, oracle::RsaEncrypt(kp.parts, padded, "none"));
  Bytes back(kp.k);
  ASSERT_EQ(RSA_DecryptRaw(kp.priv, back.data(), &len, kp.k, out.data(), kp.k), SEC_SUCCESS);
  EXPECT_EQ(back, padded);
}

TEST(RsaTest, MalformedSignatureBlocksAreRefused) {
  const KeyPair& kp = Key512();
  const unsigned int k = kp.k;
  Bytes data = Random(20, 5);
  // Builds 00, type, ffCount bytes of FF, 00, with the data in the last 20 bytes. With k = 64 the
  // data starts at index 44, so k - 23 = 41 FF bytes (indexes 2 to 42) put the separator at 43,
  // right before it, and the block is well formed. A smaller count leaves a gap of zeros.
  auto block = [&](unsigned int ffCount, uint8_t type) {
    Bytes b(k, 0);
    b[1] = type;
    unsigned int i = 2;
    for (unsigned int j = 0; j < ffCount; ++j) b[i++] = 0xff;
    b[i++] = 0;
    // Whatever lies between the padding and the data stays 00.
    std::copy(data.begin(), data.end(), b.end() - static_cast<std::ptrdiff_t>(data.size()));
    return b;
  };
  struct Case {
    const char* what;
    Bytes block;
    unsigned int dataLen;
    // When false, the expected data is read from the block's own tail, so the data always matches
    // and only the format can cause the refusal. When true, the block is well formed and only the
    // data comparison can.
    bool checkOriginal = false;  // compare with the unchanged data
  } cases[] = {
      {"padding ends early", block(3, 1), 20},
      {"a block of type 2", block(k - 23, 2), 20},
      {"data differs", [&] { Bytes b = block(k - 23, 1); b[k - 1] ^= 1; return b; }(), 20, true},
      {"five FF bytes for k - 8 bytes of data", [&] {
         // 00 01, five FF and the 00 at index 7 take eight bytes, and the other 56 count as data.
         // The lengths add up, so the short padding alone must cause the refusal.
         Bytes b(k, 0);
         b[1] = 1;
         for (int i = 2; i < 7; ++i) b[static_cast<size_t>(i)] = 0xff;
         return b;
       }(),
       k - 8},
      {"seven FF bytes", block(7, 1), k - 10},
  };
  // The seven-FF case adds up in the same way: its separator is at index 9, leaving 54 bytes,
  // which is k - 10.
  for (const auto& c : cases) {
    Bytes sig = SignBlock(kp, c.block);
    Bytes expected = c.checkOriginal ? data : Bytes(c.block.end() - c.dataLen, c.block.end());
    EXPECT_EQ(RSA_CheckSign(kp.pub, sig.data(), k, expected.data(), c.dataLen), SEC_FAILURE) << c.what;
  }
  // Recovery: exactly eight FF bytes are enough; seven, no separator or no
  // data are not.
  Bytes out(k);
  unsigned int len = 0;
  Bytes good = block(8, 1);
  ASSERT_EQ(RSA_CheckSignRecover(kp.pub, out.data(), &len, k, SignBlock(kp, good).data(), k), SEC_SUCCESS);
  // The separator is at index 10 and everything after it counts as data: 33 zeros and the 20 data
  // bytes make 53.
  EXPECT_EQ(len, k - 11);
  Bytes seven = block(7, 1);
  EXPECT_EQ(RSA_CheckSignRecover(kp.pub, out.data(), &len, k, SignBlock(kp, seven).data(), k), SEC_FAILURE);
  Bytes noSeparator(k, 0xff);
  noSeparator[0] = 0;
  noSeparator[1] = 1;
  EXPECT_EQ(RSA_CheckSignRecover(kp.pub, out.data(), &len, k, SignBlock(kp, noSeparator).data(), k),
            SEC_FAILURE);
  Bytes empty(k, 0xff);
  empty[0] = 0;
  empty[1] = 1;
  // The separator is the last byte, so the padding is long enough but no data follows.
  empty[k - 1] = 0;
  EXPECT_EQ(RSA_CheckSignRecover(kp.pub, out.data(), &len, k, SignBlock(kp, empty).data(), k), SEC_FAILURE);
  // Wrong signature length; data longer than the room given.
  Bytes sig = Sign(kp, data);
  EXPECT_EQ(RSA_CheckSign(kp.pub, sig.data(), k - 1, data.data(), 20), SEC_FAILURE);
  // 19 bytes of room for 20 bytes of data.
  EXPECT_EQ(RSA_CheckSignRecover(kp.pub, out.data(), &len, 19, sig.data(), k), SEC_FAILURE);
}

TEST(RsaTest, MalformedEncryptionBlocksAreRefused) {
  const KeyPair& kp = Key512();
  const unsigned int k = kp.k;
  Bytes out(k);
  unsigned int len = 0;
  // 00 02 with no 00 after byte 2; a type 1 block; a separator as the last byte.
  Bytes noZero(k, 0x5a);
  noZero[0] = 0;
  noZero[1] = 2;
  Bytes type1(k, 0xff);
  type1[0] = 0;
  type1[1] = 1;
  // Correct as a type 1 block, with 18 FF bytes before the separator, so only the type can make
  // decryption refuse it.
  type1[20] = 0;
  Bytes lastZero = noZero;
  lastZero[k - 1] = 0;
  for (const Bytes& b : {noZero, type1, lastZero}) {
    // Encrypted without padding, so that decryption recovers exactly these bytes. Each block
    // starts with 00 and is therefore below the modulus.
    Bytes ct = oracle::RsaEncrypt(kp.parts, b, "none");
    EXPECT_EQ(RSA_DecryptBlock(kp.priv, out.data(), &len, k, ct.data(), k), SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATA);
  }
  // The input must be one whole block.
  Bytes ct = oracle::RsaEncrypt(kp.parts, Bytes{1, 2, 3}, "pkcs1");
  EXPECT_EQ(RSA_DecryptBlock(kp.priv, out.data(), &len, k, ct.data(), k - 1), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INPUT_LEN);
  // Data longer than the output room.
  EXPECT_EQ(RSA_DecryptBlock(kp.priv, out.data(), &len, 2, ct.data(), k), SEC_FAILURE);
  // The room is measured against the three data bytes, not against k: two bytes are too few and
  // three are enough.
  ASSERT_EQ(RSA_DecryptBlock(kp.priv, out.data(), &len, 3, ct.data(), k), SEC_SUCCESS);
  EXPECT_EQ(len, 3u);
}

TEST(RsaTest, BlockFormats) {
  // Formatting needs only a block length, so no key is involved.
  const unsigned int k = 64;
  Bytes data = Random(20, 3);
  SECItem item{0, data.data(), 20};
  SECItem out{0, nullptr, 0};
  RSA_BlockType type;
  unsigned int len = 0;

  // Type 0: zeros then the data; decodable only with the expected length.
  ASSERT_EQ(RSA_FormatBlock(&out, k, RSA_BlockPrivate0, &item), SEC_SUCCESS);
  EXPECT_EQ(Bytes(out.data, out.data + k - 20), Bytes(k - 20, 0));
  // Zero padding cannot be told apart from data that itself starts with zeros, so without the
  // expected length the start of the data is unknown.
  EXPECT_EQ(RSA_DecodeOneBlock(out.data, k, 0, &type, &len), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATA);
  unsigned char* dec = RSA_DecodeOneBlock(out.data, k, 20, &type, &len);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(Bytes(dec, dec + len), data);
  PORT_Free(dec);
  PORT_ZFree(out.data, out.len);

  // Type 2: nonzero random padding, and the expected length is checked.
  ASSERT_EQ(RSA_FormatBlock(&out, k, RSA_BlockPublic, &item), SEC_SUCCESS);
  EXPECT_EQ(out.data[1], 2);
  // The 41 padding bytes run from index 2 to 42. A zero among them would be taken for the
  // separator at 43 and shift the start of the data.
  for (unsigned int i = 2; i < k - 21; ++i) EXPECT_NE(out.data[i], 0);
  EXPECT_EQ(out.data[k - 21], 0);
  EXPECT_EQ(RSA_DecodeOneBlock(out.data, k, 19, &type, &len), nullptr);
  dec = RSA_DecodeOneBlock(out.data, k, 20, &type, &len);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(type, RSA_BlockPublic);
  PORT_Free(dec);
  PORT_ZFree(out.data, out.len);

  // Type 3 of a 64-byte modulus carries at most 46 bytes; decoding gives 46.
  Bytes big = Random(46, 8);
  SECItem bigItem{0, big.data(), 46};
  ASSERT_EQ(RSA_FormatBlock(&out, k, RSA_BlockOAEP, &bigItem), SEC_SUCCESS);
  EXPECT_EQ(out.data[1], 3);
  dec = RSA_DecodeOneBlock(out.data, k, 0, &type, &len);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(Bytes(dec, dec + len), big);
  PORT_Free(dec);
  out.data[20] ^= 0x40;  // a masked byte changed: the zero run no longer appears
  EXPECT_EQ(RSA_DecodeOneBlock(out.data, k, 0, &type, &len), nullptr);
  PORT_ZFree(out.data, out.len);
  // Shorter data: the rest of DB is random fill, returned with it.
  ASSERT_EQ(RSA_FormatBlock(&out, k, RSA_BlockOAEP, &item), SEC_SUCCESS);
  dec = RSA_DecodeOneBlock(out.data, k, 0, &type, &len);
  ASSERT_NE(dec, nullptr);
  // The block does not record the data's length, so a caller has to know that only the first 20
  // bytes are its own.
  EXPECT_EQ(len, 46u);
  EXPECT_EQ(Bytes(dec, dec + 20), data);
  PORT_Free(dec);
  PORT_ZFree(out.data, out.len);
  bigItem.len = 47;
  EXPECT_EQ(RSA_FormatBlock(&out, k, RSA_BlockOAEP, &bigItem), SEC_FAILURE);
  // A failed call must leave a null result, not the pointer to the block released just before.
  EXPECT_EQ(out.data, nullptr);

  // Type 4: right-aligned; other types are refused.
  ASSERT_EQ(RSA_FormatBlock(&out, k, RSA_BlockRaw, &item), SEC_SUCCESS);
  EXPECT_EQ(Bytes(out.data + k - 20, out.data + k), data);
  EXPECT_EQ(Bytes(out.data, out.data + k - 20), Bytes(k - 20, 0));
  PORT_ZFree(out.data, out.len);
  // The enum has int as its fixed underlying type, so holding the unlisted value 5 is well
  // defined.
  EXPECT_EQ(RSA_FormatBlock(&out, k, static_cast<RSA_BlockType>(5), &item), SEC_FAILURE);
  Bytes b5(k, 0);
  b5[1] = 5;
  EXPECT_EQ(RSA_DecodeOneBlock(b5.data(), k, 0, &type, &len), nullptr);
}

TEST(RsaTest, BufferedContexts) {
  const KeyPair& kp = Key512();
  const unsigned int k = kp.k;
  RSAPublicContext* cx = RSA_CreatePublicContext(kp.pub);
  ASSERT_NE(cx, nullptr);
  EXPECT_EQ(cx->modulusLen, k);
  Bytes in = Random(2 * k, 6);
  // The first byte of each of the two blocks is zeroed to keep both below the modulus.
  in[0] = 0;
  in[k] = 0;
  Bytes out(2 * k);
  unsigned int len = 0, total = 0;
  ASSERT_EQ(RSA_PublicUpdate(cx, out.data(), &len, 2 * k, in.data(), 10), SEC_SUCCESS);
  EXPECT_EQ(len, 0u);
  // Ending with ten bytes waiting fails but does not discard them: the next update adds 118 bytes,
  // completes the first block and returns both, 128 bytes in all.
  EXPECT_EQ(RSA_PublicEnd(cx), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INPUT_LEN);
  ASSERT_EQ(RSA_PublicUpdate(cx, out.data(), &len, 2 * k, in.data() + 10, 2 * k - 10), SEC_SUCCESS);
  total = len;
  EXPECT_EQ(total, 2 * k);
  EXPECT_EQ(RSA_PublicEnd(cx), SEC_SUCCESS);
  Bytes first(in.begin(), in.begin() + k);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + k), oracle::RsaEncrypt(kp.parts, first, "none"));
  // Output room for one block only.
  EXPECT_EQ(RSA_Operation(cx, out.data(), &len, k - 1, in.data()), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_OUTPUT_LEN);
  // A block not below the modulus.
  Bytes high(k, 0xff);
  EXPECT_EQ(RSA_Operation(cx, out.data(), &len, k, high.data()), SEC_FAILURE);
  RSA_DestroyPublicContext(cx);

  RSAPrivateContext* pcx = RSA_CreatePrivateContext(kp.priv);
  ASSERT_NE(pcx, nullptr);
  EXPECT_EQ(pcx->blinding, 1);
  EXPECT_EQ(RSA_CRT(pcx, out.data(), &len, k, high.data()), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATA);
  EXPECT_EQ(RSA_CRT(pcx, out.data(), &len, k - 1, in.data()), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_OUTPUT_LEN);
  // The private operation undoes the public one, whatever the blinding.
  Bytes ct = oracle::RsaEncrypt(kp.parts, first, "none");
  // Each update is given one whole block, so nothing stays buffered and the same context can be
  // used again at once.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(RSA_PrivateUpdate(pcx, out.data(), &len, k, ct.data(), k), SEC_SUCCESS);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + k), first);
  }
  RSA_DestroyPrivateContext(pcx);
  RSA_DestroyPublicContext(nullptr);
  RSA_DestroyPrivateContext(nullptr);
}

TEST(RsaTest, OversizedAndWrongKeysAreRefused) {
  // There is no leading 00 to discount, so this counts as 257 bytes, one over the limit.
  Bytes n(257, 0xff);
  SECKEYLowPublicKey* pub = crypto_test::RsaPublic(n, {3});
  EXPECT_EQ(RSA_CreatePublicContext(pub), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_KEY);
  Bytes sig(257), data(20, 1);
  EXPECT_EQ(RSA_CheckSign(pub, sig.data(), 257, data.data(), 20), SEC_FAILURE);
  unsigned int len = 0;
  EXPECT_EQ(RSA_EncryptBlock(pub, sig.data(), &len, 257, data.data(), 20), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_KEY);
  pub->keyType = dsaKey;
  EXPECT_EQ(RSA_CreatePublicContext(pub), nullptr);
  FreeKey(pub);
  // The RSA-2048 limit itself is accepted.
  Bytes n2048(256, 0xff);
  pub = crypto_test::RsaPublic(n2048, {3});
  RSAPublicContext* cx = RSA_CreatePublicContext(pub);
  EXPECT_NE(cx, nullptr);
  RSA_DestroyPublicContext(cx);
  FreeKey(pub);
}

}  // namespace

// Blinding pairs are kept per key and squared after each use, a fresh one
// every few dozen uses: many private operations on six keys taken in turn
// (more keys than a thread keeps pairs for, so pairs are dropped and made
// again) each equal the peer's c^d mod n.
TEST(RsaTest, PrivateOperationsStayRightAcrossBlindingUpdates) {
  std::vector<const KeyPair*> keys = {&Key1024(), &Key512()};
  std::vector<KeyPair> more;
  for (int i = 0; i < 4; ++i) more.push_back(MakePair(512, i % 2 == 0));
  // The pointers are taken only after the last push_back, because a growing vector moves its
  // elements and would leave earlier pointers dangling.
  for (const KeyPair& kp : more) keys.push_back(&kp);
  // The fixed seed repeats the same sequence of input bytes and key choices on every run.
  std::mt19937 gen(5);
  for (int round = 0; round < 160; ++round) {
    // Runs of one key long enough to reach a renewal, then turns among all.
    const KeyPair& kp = *keys[round < 70 ? 0 : static_cast<size_t>(gen() % keys.size())];
    Bytes in(kp.k);
    for (auto& x : in) x = static_cast<uint8_t>(gen());
    in[0] = 0;
    Bytes out(kp.k);
    ASSERT_EQ(RSA_PrivateKeyOp(kp.priv, out.data(), in.data(), kp.k), SEC_SUCCESS) << round;
    Bytes want = oracle::ModExp(in, kp.parts.d, kp.parts.n);
    // The peer's result may be shorter than a block, whereas the operation always fills k bytes. A
    // 62-byte result for k = 64 gets two zeros in front.
    want.insert(want.begin(), kp.k - want.size(), 0);
    ASSERT_EQ(out, want) << "round " << round;
  }
  // Only the four keys made here are freed; the two shared ones still belong to the other tests.
  for (KeyPair& kp : more) {
    FreeKey(kp.priv);
    FreeKey(kp.pub);
  }
}
