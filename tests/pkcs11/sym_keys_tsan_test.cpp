// Symmetric keys made from other keys under several threads: derivation,
// wrapping and unwrapping, card IVs and KEA-free card wraps, key release,
// while the wrapping-key cache is set and read, on the built-in token and
// on the fake module's card mode (not thread-safe, two sessions: keys fall
// back to the default session under the slot monitor).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/util/memory.h"
#include "tests/support/temp_dir.h"

namespace {

// The derived TLS master secret of a fresh pre-master secret: 48 bytes.
bool DeriveMaster(PK11SlotInfo* slot, unsigned seed) {
  unsigned char pms[48];
  // The bytes wrap modulo 256 and each round's seed gives its own pattern: seed 101 starts from
  // 707, which is 195 modulo 256, so pms[2] is 197.
  for (unsigned i = 0; i < sizeof pms; ++i) pms[i] = static_cast<unsigned char>(seed * 7 + i);
  // A TLS pre-master secret begins with the protocol version, here 3.1, which is TLS 1.0.
  pms[0] = 3;
  pms[1] = 1;
  SECItem pmsItem{0, pms, sizeof pms};
  PK11SymKey* base = PK11_ImportSymKey(slot, CKM_VENDOR_TLS_MASTER_KEY_DERIVE, 0, CKA_DERIVE, &pmsItem, nullptr);
  if (base == nullptr) return false;
  unsigned char client[32], server[32];
  std::memset(client, static_cast<int>(seed), sizeof client);
  std::memset(server, 0x5a, sizeof server);
  // The parameters only point at the two randoms, so both arrays must live until the derivation
  // returns. No place is given for the version.
  CK_SSL3_MASTER_KEY_DERIVE_PARAMS params{{client, 32, server, 32}, nullptr};
  SECItem param{0, reinterpret_cast<unsigned char*>(&params), sizeof params};
  PK11SymKey* master =
      PK11_Derive(base, CKM_VENDOR_TLS_MASTER_KEY_DERIVE, &param, CKM_VENDOR_TLS_KEY_AND_MAC_DERIVE, CKA_DERIVE, 48);
  // The length is read only once the extraction has succeeded.
  const bool ok = master != nullptr && PK11_ExtractKeyValue(master) == SEC_SUCCESS && master->keyData.len == 48;
  PK11_FreeSymKey(master);
  PK11_FreeSymKey(base);
  return ok;
}

// A generated key wrapped under the wrapping key and unwrapped to the same
// value.
bool WrapRoundTrip(PK11SymKey* wrapping, CK_MECHANISM_TYPE wrapType, SECItem* param, CK_MECHANISM_TYPE type) {
  // Made on the wrapping key's own slot, so neither key has to be copied to another token.
  PK11SymKey* key = PK11_KeyGen(wrapping->slot, type, nullptr, 0, nullptr);
  if (key == nullptr) return false;
  // Room for the padded value: an 8-byte DES key under CBC with padding gains a whole block and
  // takes 16 bytes.
  unsigned char out[64];
  SECItem wrapped{0, out, sizeof out};
  bool ok = PK11_WrapSymKey(wrapType, param, wrapping, key, &wrapped) == SEC_SUCCESS;
  // Unwrapping needs the data the wrap wrote, so a failed wrap skips it and leaves back null.
  PK11SymKey* back = ok ? PK11_UnwrapSymKey(wrapping, wrapType, param, &wrapped, type, CKA_DECRYPT,
                                            static_cast<int>(PK11_GetKeyLength(key)))
                        : nullptr;
  // The order matters: both values are extracted before they are compared, and equal lengths keep
  // memcmp within both buffers.
  ok = back != nullptr && PK11_ExtractKeyValue(back) == SEC_SUCCESS && PK11_ExtractKeyValue(key) == SEC_SUCCESS &&
       back->keyData.len == key->keyData.len &&
       std::memcmp(back->keyData.data, key->keyData.data, key->keyData.len) == 0;
  PK11_FreeSymKey(back);
  PK11_FreeSymKey(key);
  return ok;
}

// The main thread builds the tokens and shared keys, four workers run 12 rounds each, and teardown
// starts only after all have been joined.
TEST(SymKeyThreads, DeriveWrapAndTheWrapCache) {
  ks::testing::TempDir dir;
  ASSERT_EQ(SECMOD_init(dir.File("secmod.db").c_str()), SEC_SUCCESS);
  const std::string fakeDb = dir.path() + "/fakedb";
  ASSERT_EQ(mkdir(fakeDb.c_str(), 0700), 0);
  {
    // The inner block closes the stream, so the settings are on disk before the module is added.
    std::ofstream conf(dir.File("fake.conf"));
    conf << "dbdir " << fakeDb << "\ncard\nversion 2.0\nsessions 2\n";
  }
  // Set before the module is added and before any thread starts, since setenv must not run beside
  // readers of the environment.
  setenv("KS_FAKE_MODULE_CONF", dir.File("fake.conf").c_str(), 1);
  ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_SUCCESS);
  SECMODModule* fake = SECMOD_FindModule("Fake");
  ASSERT_NE(fake, nullptr);
  // Our own slot reference keeps the card usable after the module is released on the next line.
  PK11SlotInfo* card = PK11_ReferenceSlot(fake->slots[0]);
  SECMOD_DestroyModule(fake);
  PK11SlotInfo* internal = PK11_GetInternalSlot();
  ASSERT_NE(internal, nullptr);

  // One wrapping key per token, shared by every thread.
  PK11SymKey* desWrap = PK11_KeyGen(internal, CKM_DES3_CBC_PAD, nullptr, 0, nullptr);
  ASSERT_NE(desWrap, nullptr);
  CK_BBOOL yes = CK_TRUE;
  // Each round trip both wraps and unwraps with this key, so its object gets both uses before the
  // threads share it.
  CK_ATTRIBUTE uses[] = {{CKA_WRAP, &yes, sizeof yes}, {CKA_UNWRAP, &yes, sizeof yes}};
  ASSERT_EQ(internal->cryptoki->C_SetAttributeValue(internal->session, desWrap->objectHandle, uses, 2), CKR_OK);
  PK11SymKey* cardWrap = PK11_KeyGen(card, CKM_SKIPJACK_WRAP, nullptr, 0, nullptr);
  ASSERT_NE(cardWrap, nullptr) << PORT_GetError();
  unsigned char ivBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SECItem iv{0, ivBytes, sizeof ivBytes};

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        // Each thread alternates between the tokens, and in equal rounds two threads are on each:
        // in round 0, threads 0 and 2 take the built-in one, 1 and 3 the card.
        PK11SlotInfo* slot = (t + i) % 2 == 0 ? internal : card;
        if (!DeriveMaster(internal, static_cast<unsigned>(t * 100 + i))) ++failures;
        if (slot == internal) {
          if (!WrapRoundTrip(desWrap, CKM_DES3_CBC_PAD, &iv, CKM_DES_CBC)) ++failures;
        } else {
          if (!WrapRoundTrip(cardWrap, CKM_SKIPJACK_WRAP, nullptr, CKM_SKIPJACK_CBC64)) ++failures;
          PK11SymKey* cardKey = PK11_KeyGen(card, CKM_SKIPJACK_CBC64, nullptr, -1, nullptr);
          unsigned char cardIv[24] = {};
          if (cardKey == nullptr || PK11_GenerateFortezzaIV(cardKey, cardIv, sizeof cardIv) != SEC_SUCCESS) {
            ++failures;
          }
          PK11_FreeSymKey(cardKey);
        }
        PK11SymKey* generated = PK11_KeyGen(slot, CKM_DES3_ECB, nullptr, 0, nullptr);
        if (generated == nullptr) {
          ++failures;
        } else if (i % 4 == t) {
          // Thread t gets here in rounds t, t + 4 and t + 8. There t + i is even, as with 1 + 5 =
          // 6, so slot is the built-in token.
          PK11_SetWrapKey(slot, 0, generated);
        }
        PK11SymKey* cached = PK11_GetWrapKey(slot, 0, 0, PK11_GetSlotSeries(slot), nullptr);
        // An empty cache is no failure; a key found must have the 24 bytes of a DES3 key.
        if (cached != nullptr && PK11_GetKeyLength(cached) != 24) ++failures;
        PK11_FreeSymKey(cached);
        // The thread releases its own reference whether or not the cache took the key.
        PK11_FreeSymKey(generated);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // Keys go before the slots they live on, and the slots before the shutdown.
  PK11_FreeSymKey(cardWrap);
  PK11_FreeSymKey(desWrap);
  PK11_FreeSlot(internal);
  PK11_FreeSlot(card);
  SECMOD_Shutdown();
  unsetenv("KS_FAKE_MODULE_CONF");
}

}  // namespace
