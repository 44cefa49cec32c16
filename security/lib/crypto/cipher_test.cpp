// The symmetric ciphers: the published vectors of testdata/ciphers.txt, the
// peer on random data, and the edge cases of the calling convention.
#include <gtest/gtest.h>

#include <random>

#include "security/lib/crypto/des.h"
#include "security/lib/crypto/openssl_oracle.h"
#include "security/lib/crypto/rc2.h"
#include "security/lib/crypto/rc4.h"
#include "security/lib/crypto/rc5.h"
#include "security/lib/crypto/test_keys.h"
#include "security/lib/util/errors.h"
#include "tests/support/temp_dir.h"

namespace {

using crypto_test::Bytes;
using crypto_test::Random;
using ks::testing::FromHex;

// Runs one of our ciphers over data in one call; returns the output.
Bytes DesRun(const Bytes& key, const Bytes& iv, int mode, bool encrypt, const Bytes& data) {
  // No key length is passed, so the mode decides how much of key is used: 8 bytes for single DES,
  // 24 for the EDE3 modes. An empty iv becomes a null pointer, which is how the ECB callers say
  // that there is none.
  DESContext* cx = DES_CreateContext(key.data(), iv.empty() ? nullptr : iv.data(), mode, encrypt ? PR_TRUE : PR_FALSE);
  EXPECT_NE(cx, nullptr);
  // EXPECT_NE records the failure but goes on, and ASSERT_NE can't be used in a function that
  // returns a value. The explicit return keeps a null context out of the calls below.
  if (cx == nullptr) return {};
  Bytes out(data.size());
  unsigned int len = 0;
  SECStatus rv = encrypt ? DES_Encrypt(cx, out.data(), &len, static_cast<unsigned>(out.size()), data.data(),
                                       static_cast<unsigned>(data.size()))
                         : DES_Decrypt(cx, out.data(), &len, static_cast<unsigned>(out.size()), data.data(),
                                       static_cast<unsigned>(data.size()));
  EXPECT_EQ(rv, SEC_SUCCESS);
  // Without padding the output is exactly as long as the input, in both directions.
  EXPECT_EQ(len, data.size());
  DES_DestroyContext(cx, PR_TRUE);
  return out;
}

// The effective key size is given apart from the key's own length, in bytes, so a caller can test
// a key whose effective size differs from its length.
Bytes Rc2Run(const Bytes& key, const Bytes& iv, int mode, unsigned effective, bool encrypt, const Bytes& data) {
  RC2Context* cx = RC2_CreateContext(key.data(), static_cast<unsigned>(key.size()), iv.empty() ? nullptr : iv.data(),
                                     mode, effective);
  EXPECT_NE(cx, nullptr);
  // The empty result also fails the caller's comparison with a non-empty expected value.
  if (cx == nullptr) return {};
  Bytes out(data.size());
  unsigned int len = 0;
  SECStatus rv = encrypt ? RC2_Encrypt(cx, out.data(), &len, static_cast<unsigned>(out.size()), data.data(),
                                       static_cast<unsigned>(data.size()))
                         : RC2_Decrypt(cx, out.data(), &len, static_cast<unsigned>(out.size()), data.data(),
                                       static_cast<unsigned>(data.size()));
  EXPECT_EQ(rv, SEC_SUCCESS);
  RC2_DestroyContext(cx, PR_TRUE);
  return out;
}

// Has no direction flag: RC4 XORs a keystream into the data, so the same call encrypts and
// decrypts. There is no IV either; a new context starts the keystream at its first byte.
Bytes Rc4Run(const Bytes& key, const Bytes& data) {
  RC4Context* cx = RC4_CreateContext(key.data(), static_cast<unsigned>(key.size()));
  EXPECT_NE(cx, nullptr);
  if (cx == nullptr) return {};
  Bytes out(data.size());
  unsigned int len = 0;
  EXPECT_EQ(RC4_Encrypt(cx, out.data(), &len, static_cast<unsigned>(out.size()), data.data(),
                        static_cast<unsigned>(data.size())),
            SEC_SUCCESS);
  RC4_DestroyContext(cx, PR_TRUE);
  return out;
}

// Rounds vary by caller, while the word size is fixed at 4 bytes. RC5 works on two words at a
// time, which gives the 8-byte block.
Bytes Rc5Run(const Bytes& key, const Bytes& iv, int mode, unsigned rounds, bool encrypt, const Bytes& data) {
  // SECItem holds a non-const pointer, hence the cast. The item only borrows the bytes of key, so
  // key must outlive the call that creates the context.
  SECItem k{0, const_cast<uint8_t*>(key.data()), static_cast<unsigned>(key.size())};
  RC5Context* cx = RC5_CreateContext(&k, rounds, 4, iv.empty() ? nullptr : iv.data(), mode);
  EXPECT_NE(cx, nullptr);
  if (cx == nullptr) return {};
  Bytes out(data.size());
  unsigned int len = 0;
  SECStatus rv = encrypt ? RC5_Encrypt(cx, out.data(), &len, static_cast<unsigned>(out.size()), data.data(),
                                       static_cast<unsigned>(data.size()))
                         : RC5_Decrypt(cx, out.data(), &len, static_cast<unsigned>(out.size()), data.data(),
                                       static_cast<unsigned>(data.size()));
  EXPECT_EQ(rv, SEC_SUCCESS);
  RC5_DestroyContext(cx, PR_TRUE);
  return out;
}

TEST(CipherVectorsTest, PublishedVectors) {
  const ks::testing::VectorFile file(std::string(KS_TESTDATA_DIR) + "/ciphers.txt");
  // The lambda returns void, so an ASSERT inside it ends the work on the current block only.
  const size_t count = file.ForEach([](const ks::testing::VectorBlock& v) {
    const std::string cipher = v.Text("Cipher"), mode = v.Text("Mode");
    const Bytes k = v.Data("Key");
    if (cipher == "rc4") {
      EXPECT_EQ(mode, "stream");
      const auto offset = static_cast<size_t>(v.Number("Offset"));
      const Bytes c = v.Data("Keystream");
      // Zero bytes XORed with the keystream give the keystream itself. For an Offset of 16 and 16
      // expected bytes, 32 zeros are encrypted and the first 16 results are dropped before the
      // comparison.
      Bytes stream = Rc4Run(k, Bytes(offset + c.size(), 0));
      EXPECT_EQ(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(offset), stream.end()), c);
      return;
    }
    ASSERT_TRUE(mode == "ecb" || mode == "cbc") << mode;
    const bool cbc = mode == "cbc";
    // An IV must be present for cbc and absent for ecb, so a mislabelled block fails here and
    // isn't run in the wrong mode.
    ASSERT_EQ(v.Has("IV"), cbc);
    const Bytes iv = cbc ? v.Data("IV") : Bytes{};
    const Bytes p = v.Data("Plaintext"), c = v.Data("Ciphertext");
    if (cipher == "des" || cipher == "des3") {
      // The cipher name picks single or triple DES and the mode picks chaining. The key in the
      // block must have the length that goes with the choice.
      int m = cipher == "des" ? (cbc ? DES_CBC : DES_ECB) : (cbc ? DES_EDE3_CBC : DES_EDE3_ECB);
      // Both directions start from the file's values, not from each other's output, so two errors
      // that cancel out in a round trip are still found.
      EXPECT_EQ(DesRun(k, iv, m, true, p), c);
      EXPECT_EQ(DesRun(k, iv, m, false, c), p);
    } else if (cipher == "rc2") {
      // Read from the block because the effective size can't be derived from the key's length.
      const auto eff = static_cast<unsigned>(v.Number("EffectiveBytes"));
      EXPECT_EQ(Rc2Run(k, iv, cbc ? RC2_CBC : RC2_ECB, eff, true, p), c);
      EXPECT_EQ(Rc2Run(k, iv, cbc ? RC2_CBC : RC2_ECB, eff, false, c), p);
    } else if (cipher == "rc5") {
      const auto rounds = static_cast<unsigned>(v.Number("Rounds"));
      EXPECT_EQ(Rc5Run(k, iv, cbc ? RC5_CBC : RC5_ECB, rounds, true, p), c);
      EXPECT_EQ(Rc5Run(k, iv, cbc ? RC5_CBC : RC5_ECB, rounds, false, c), p);
    } else {
      // A misspelt cipher name must fail, or its block would be counted below without having been
      // tested.
      ADD_FAILURE() << "unknown cipher " << cipher;
    }
  });
  // Guards against a file that is cut short or read only in part, where each remaining block would
  // still pass. Adding or removing a block means changing this number.
  EXPECT_EQ(count, 22u);
}

TEST(CipherPeerTest, RandomDataEqualsThePeer) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    // The lengths are 296, 592, 888 and 1184 bytes, each a multiple of 8, as the block ciphers
    // take whole blocks only.
    Bytes data = Random(8 * (seed * 37), seed);
    // The added hundreds give each key and IV a seed of its own, so no two of them repeat one
    // random stream.
    Bytes iv = Random(8, seed + 100);
    Bytes k8 = Random(8, seed + 200), k24 = Random(24, seed + 300), k16 = Random(16, seed + 400);
    EXPECT_EQ(DesRun(k8, {}, DES_ECB, true, data), oracle::Cipher("des-ecb", k8, {}, data, true));
    EXPECT_EQ(DesRun(k8, iv, DES_CBC, true, data), oracle::Cipher("des-cbc", k8, iv, data, true));
    EXPECT_EQ(DesRun(k24, {}, DES_EDE3_ECB, true, data), oracle::Cipher("des-ede3-ecb", k24, {}, data, true));
    EXPECT_EQ(DesRun(k24, iv, DES_EDE3_CBC, true, data), oracle::Cipher("des-ede3-cbc", k24, iv, data, true));
    // Random data can serve as ciphertext, since without padding any run of whole blocks decrypts
    // to something.
    EXPECT_EQ(DesRun(k24, iv, DES_EDE3_CBC, false, data), oracle::Cipher("des-ede3-cbc", k24, iv, data, false));
    Bytes k5 = Random(5, seed + 500);
    // Our side takes the effective key size in bytes and the peer in bits: 16 against 128 here, 5
    // against 40 on the next line.
    EXPECT_EQ(Rc2Run(k16, {}, RC2_ECB, 16, true, data), oracle::Cipher("rc2-ecb", k16, {}, data, true, 128));
    EXPECT_EQ(Rc2Run(k5, iv, RC2_CBC, 5, true, data), oracle::Cipher("rc2-cbc", k5, iv, data, true, 40));
    EXPECT_EQ(Rc2Run(k16, iv, RC2_CBC, 16, false, data), oracle::Cipher("rc2-cbc", k16, iv, data, false, 128));
    // RC4 is run with a 5-byte and a 16-byte key to cover two key lengths in the key setup.
    EXPECT_EQ(Rc4Run(k5, data), oracle::Cipher("rc4", k5, {}, data, true));
    EXPECT_EQ(Rc4Run(k16, data), oracle::Cipher("rc4", k16, {}, data, true));
  }
}

TEST(CipherPeerTest, CommandLineToolAgrees) {
  ks::testing::TempDir dir;
  // The 1024 bytes are whole blocks, which the tool needs when padding is switched off.
  Bytes data = Random(1024, 42), iv = Random(8, 43), k16 = Random(16, 44), k24 = Random(24, 45),
        k8 = Random(8, 46);
  dir.Write("in", data);
  auto hex = [](const Bytes& b) { return ks::testing::ToHex(b); };
  // Each case holds our result, computed before the tool runs, and says whether the command line
  // needs an IV.
  struct Case {
    const char* name;
    Bytes key;
    bool hasIv;
    Bytes ours;
  } cases[] = {
      {"des-cbc", k8, true, DesRun(k8, iv, DES_CBC, true, data)},
      {"des-ecb", k8, false, DesRun(k8, {}, DES_ECB, true, data)},
      {"des-ede3-cbc", k24, true, DesRun(k24, iv, DES_EDE3_CBC, true, data)},
      {"rc2-cbc", k16, true, Rc2Run(k16, iv, RC2_CBC, 16, true, data)},
      {"rc4", k16, false, Rc4Run(k16, data)},
  };
  for (const auto& c : cases) {
    // Single DES, RC2 and RC4 live in OpenSSL's legacy provider. Naming one provider stops the
    // default one from loading by itself, so both are named. With -nopad the tool adds no extra
    // block, and the redirection puts its error text into the captured output.
    std::string cmd = std::string("openssl enc -provider legacy -provider default -nopad -") + c.name + " -K " +
                      hex(c.key) + (c.hasIv ? " -iv " + hex(iv) : "") + " -in " + dir.File("in") + " -out " +
                      dir.File("out") + " 2>&1";
    int status = 0;
    std::string out = oracle::Run(cmd, &status);
    // The cases share one output file, so a failed run must stop the test before a file left by
    // the previous case is compared.
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(dir.Read("out"), c.ours) << c.name;
  }
}

TEST(DesTest, ModesParityPaddingAndChaining) {
  Bytes key = FromHex("0123456789abcdef"), iv = FromHex("1234567890abcdef");
  // Mode 4 is outside the accepted values, and creation answers with null.
  EXPECT_EQ(DES_CreateContext(key.data(), iv.data(), 4, PR_TRUE), nullptr);
  // Even-parity key bytes give the results of the corrected key.
  Bytes even = key;
  // The bytes of this key have odd parity, so flipping bit 0 makes each one even: 01 becomes 00
  // and 23 becomes 22. DES keeps parity in that bit, which has no part in the encryption.
  for (auto& b : even) b ^= 1;
  Bytes data = Random(64, 1);
  EXPECT_EQ(DesRun(even, iv, DES_CBC, true, data), DesRun(key, iv, DES_CBC, true, data));
  // Triple DES with three equal keys is single DES.
  Bytes k3 = key;
  // Encrypt, decrypt, encrypt with one key: the middle step undoes the first, and a single
  // encryption is left.
  k3.insert(k3.end(), key.begin(), key.end());
  k3.insert(k3.end(), key.begin(), key.end());
  EXPECT_EQ(DesRun(k3, iv, DES_EDE3_CBC, true, data), DesRun(key, iv, DES_CBC, true, data));
  // Two calls of 8 bytes continue one chain; in place decryption.
  DESContext* cx = DES_CreateContext(key.data(), iv.data(), DES_CBC, PR_TRUE);
  // The two halves go through one context, so the second call must take the first ciphertext block
  // as its chaining value to match the one-call result.
  Bytes two(16);
  unsigned int len = 0;
  ASSERT_EQ(DES_Encrypt(cx, two.data(), &len, 8, data.data(), 8), SEC_SUCCESS);
  ASSERT_EQ(DES_Encrypt(cx, two.data() + 8, &len, 8, data.data() + 8, 8), SEC_SUCCESS);
  EXPECT_EQ(two, DesRun(key, iv, DES_CBC, true, Bytes(data.begin(), data.begin() + 16)));
  // Partial blocks and short outputs are refused.
  EXPECT_EQ(DES_Encrypt(cx, two.data(), &len, 16, data.data(), 12), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INPUT_LEN);
  // The input is whole blocks this time, so the length rule for the output is the one that fails:
  // 8 bytes of room for 16.
  EXPECT_EQ(DES_Encrypt(cx, two.data(), &len, 8, data.data(), 16), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_OUTPUT_LEN);
  // Zero is a multiple of 8, so empty input is a success with nothing written, also right after
  // refused calls.
  ASSERT_EQ(DES_Encrypt(cx, two.data(), &len, 16, data.data(), 0), SEC_SUCCESS);
  EXPECT_EQ(len, 0u);
  DES_DestroyContext(cx, PR_TRUE);
  Bytes ct = DesRun(k3, iv, DES_EDE3_CBC, true, data);
  cx = DES_CreateContext(k3.data(), iv.data(), DES_EDE3_CBC, PR_FALSE);
  // Input and output are the same buffer. CBC needs each ciphertext block again for the block
  // after it, so decryption has to save it before overwriting it.
  ASSERT_EQ(DES_Decrypt(cx, ct.data(), &len, 64, ct.data(), 64), SEC_SUCCESS);
  EXPECT_EQ(ct, data);
  DES_DestroyContext(cx, PR_TRUE);
  // Destroying a null context must be harmless.
  DES_DestroyContext(nullptr, PR_TRUE);

  // Padding: a whole block for 16 bytes, three bytes of 03 for 13.
  auto* buf = static_cast<unsigned char*>(PORT_Alloc(16));
  std::memset(buf, 0xaa, 16);
  unsigned int newLen = 0;
  // The returned pointer replaces buf, since making room for the padding can move the data. The
  // first argument is null because the buffer came from PORT_Alloc and not from an arena.
  buf = DES_PadBuffer(nullptr, buf, 16, &newLen);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(newLen, 24u);
  // Parentheses give eight bytes of value 8; braces would give two bytes.
  EXPECT_EQ(Bytes(buf + 16, buf + 24), Bytes(8, 8));
  PORT_Free(buf);
  PLArenaPool* arena = PORT_NewArena(2048);
  auto* abuf = static_cast<unsigned char*>(PORT_ArenaAlloc(arena, 13));
  std::memset(abuf, 0xbb, 13);
  // The arena that holds the buffer is passed along, and the padded result is released with it
  // below, not by PORT_Free.
  abuf = DES_PadBuffer(arena, abuf, 13, &newLen);
  ASSERT_NE(abuf, nullptr);
  EXPECT_EQ(newLen, 16u);
  // The slice starts one byte early, at the last data byte, to show that the padding begins right
  // after it and leaves the data alone.
  EXPECT_EQ(Bytes(abuf + 12, abuf + 16), (Bytes{0xbb, 3, 3, 3}));
  PORT_FreeArena(arena, PR_FALSE);
}

TEST(Rc2Rc4Rc5Test, CallingConventionEdges) {
  Bytes key = Random(16, 2), iv = Random(8, 3), data = Random(16, 4), out(16);
  unsigned int len = 0;
  RC2Context* rc2 = RC2_CreateContext(key.data(), 16, iv.data(), RC2_CBC, 16);
  ASSERT_NE(rc2, nullptr);
  EXPECT_EQ(RC2_Encrypt(rc2, out.data(), &len, 16, data.data(), 12), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INPUT_LEN);
  EXPECT_EQ(RC2_Encrypt(rc2, out.data(), &len, 8, data.data(), 16), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_OUTPUT_LEN);
  RC2_DestroyContext(rc2, PR_TRUE);
  // Mode 2 is neither RC2_ECB nor RC2_CBC.
  EXPECT_EQ(RC2_CreateContext(key.data(), 16, iv.data(), 2, 16), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);

  // RC4: key lengths; misaligned buffers give the bytewise result.
  Bytes big(257, 1);
  // The three creations fix the accepted range at 1 to 256 bytes: 257 and 0 are refused, 256
  // works.
  EXPECT_EQ(RC4_CreateContext(big.data(), 257), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);
  EXPECT_EQ(RC4_CreateContext(big.data(), 0), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);
  RC4Context* longest = RC4_CreateContext(big.data(), 256);
  EXPECT_NE(longest, nullptr);
  RC4_DestroyContext(longest, PR_TRUE);
  Bytes plain = Random(1003, 5), bytewise(1003);
  RC4Context* a = RC4_CreateContext(key.data(), 16);
  // The copy is made before the first byte is encrypted, so both contexts stand at the start of
  // the same keystream and can be compared.
  RC4Context* copy = RC4_DupContext(a);
  for (size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(RC4_Encrypt(a, &bytewise[i], &len, 1, &plain[i], 1), SEC_SUCCESS);
  }
  std::vector<uint8_t> inBuf(1100), outBuf(1100);
  // Input starts at offset 3 and output at offset 1, so the two are misaligned differently, and
  // 1000 bytes are enough to reach any word-wise loop.
  std::copy(plain.begin(), plain.begin() + 1000, inBuf.begin() + 3);
  ASSERT_EQ(RC4_Encrypt(copy, outBuf.data() + 1, &len, 1000, inBuf.data() + 3, 1000), SEC_SUCCESS);
  EXPECT_EQ(Bytes(outBuf.begin() + 1, outBuf.begin() + 1001), Bytes(bytewise.begin(), bytewise.begin() + 1000));
  // A stream cipher has no block rule; only the output room of 2 for 3 bytes is at fault.
  EXPECT_EQ(RC4_Encrypt(copy, outBuf.data(), &len, 2, plain.data(), 3), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_OUTPUT_LEN);
  EXPECT_EQ(RC4_Encrypt(nullptr, outBuf.data(), &len, 2, plain.data(), 1), SEC_FAILURE);
  RC4_DestroyContext(a, PR_TRUE);
  RC4_DestroyContext(copy, PR_TRUE);

  // RC5: word size, a missing IV, an unknown mode; CBC round trip.
  SECItem k{0, key.data(), 16};
  // The third argument is the word size in bytes: 8 is refused where 4 is accepted.
  EXPECT_EQ(RC5_CreateContext(&k, 12, 8, iv.data(), RC5_ECB), nullptr);
  // Clearing the error first makes the check two lines down meaningful: a missing IV returns null
  // without setting a code, unlike the unknown mode after it.
  PORT_SetError(0);
  EXPECT_EQ(RC5_CreateContext(&k, 12, 4, nullptr, RC5_CBC), nullptr);
  EXPECT_EQ(PORT_GetError(), 0);
  EXPECT_EQ(RC5_CreateContext(&k, 12, 4, iv.data(), 2), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);
  Bytes ct = Rc5Run(key, iv, RC5_CBC, 16, true, data);
  EXPECT_EQ(Rc5Run(key, iv, RC5_CBC, 16, false, ct), data);
  // The second CBC block must differ from the same plaintext encrypted alone in ECB, which shows
  // that the first block was chained into it. The round trip would pass without chaining too.
  EXPECT_NE(Bytes(ct.begin() + 8, ct.end()), Rc5Run(key, {}, RC5_ECB, 16, true, Bytes(data.begin() + 8, data.end())));
  // A key of no bytes with a null pointer is accepted.
  SECItem empty{0, nullptr, 0};
  RC5Context* rc5 = RC5_CreateContext(&empty, 12, 4, nullptr, RC5_ECB);
  ASSERT_NE(rc5, nullptr);
  EXPECT_EQ(RC5_Encrypt(rc5, out.data(), &len, 16, data.data(), 12), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INPUT_LEN);
  // With PR_FALSE the context's contents are released but the structure stays, so table can still
  // be read. The second call, with PR_TRUE, then frees the structure and must cope with the null
  // table.
  RC5_DestroyContext(rc5, PR_FALSE);
  EXPECT_EQ(rc5->table, nullptr);
  RC5_DestroyContext(rc5, PR_TRUE);
  RC5_DestroyContext(nullptr, PR_TRUE);
}

}  // namespace
