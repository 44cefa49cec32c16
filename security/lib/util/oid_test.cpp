/*
 * Checks that OID lookups by bytes and by tag agree with each other and with what OpenSSL encodes,
 * that entries can be added at run time, and that algorithm identifiers encode, compare and free
 * as expected. Small helpers turn byte vectors into items and encodings into hex text. The table
 * is shared by the whole process and keeps what a test adds, so order matters: one test expects
 * OIDTAG_TOTAL to be the first free tag, while the out-of-memory test searches for the free tag
 * and can run after it.
 */
#include "security/lib/util/oid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "security/lib/util/alloc_failure_test.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "tests/support/vectors.h"

namespace {

// The item borrows the vector's storage. A later write to an element shows through the item, which
// several tests rely on, but growing the vector can leave the item pointing at freed memory.
SECItem ItemOf(std::vector<unsigned char>& bytes) {
  return SECItem{0, bytes.data(), static_cast<unsigned int>(bytes.size())};
}

std::string Hex(const SECItem& item) {
  std::string s;
  char buf[4];
  for (unsigned i = 0; i < item.len; ++i) {
    // The space goes before each byte but the first. Four characters hold the longest piece: a
    // space, two digits and the closing NUL.
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", item.data[i]);
    s += buf;
  }
  return s;
}

TEST(Oids, FindByBytes) {
  std::vector<unsigned char> rsa = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  SECItem item = ItemOf(rsa);
  const SECOidEntry* entry = SECOID_FindOID(&item);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->tag, OIDTAG_PKCS1_RSA_ENCRYPTION);
  EXPECT_STREQ(entry->description, "PKCS #1 RSA Encryption");
  EXPECT_EQ(entry->mechanism, 0x1u);
  // Changes the OID under the existing item, which points into this vector.
  rsa.back() = 0x7f;
  // Cleared first, so that the code read below can only come from the failed lookup.
  PORT_SetError(0);
  EXPECT_EQ(SECOID_FindOID(&item), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_LIBRARY_FAILURE);
  EXPECT_EQ(SECOID_FindOIDTag(&item), OIDTAG_UNKNOWN);
  for (int tag = 1; tag < OIDTAG_TOTAL; ++tag) {
    const SECOidEntry* row = SECOID_FindOIDByTag(static_cast<SECOidTag>(tag));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->tag, tag);
    EXPECT_EQ(row->oid.type, SEC_ITEM_TYPE_OID);
    // The round trip from tag to row to bytes and back also shows that no two built-in rows share
    // their bytes, since a lookup by bytes can return only one of them.
    EXPECT_EQ(SECOID_FindOIDTag(&row->oid), tag) << row->description;
  }
  EXPECT_STREQ(SECOID_FindOIDTagDescription(OIDTAG_X509_CRL_NUMBER), "CRL\tNumber");
  EXPECT_STREQ(SECOID_FindOIDTagDescription(OIDTAG_UNKNOWN), "Unknown OID");
  EXPECT_EQ(SECOID_FindOIDTagDescription(static_cast<SECOidTag>(-1)), nullptr);
}

// Every OID of the table is what OpenSSL encodes for its dotted form.
TEST(Oids, TableAgreesWithOpenSsl) {
  const ks::testing::VectorFile file(std::string(KS_TESTDATA_DIR) + "/oids.txt");
  std::vector<std::pair<int, std::string>> rows;
  file.ForEach([&](const ks::testing::VectorBlock& v) {
    rows.emplace_back(static_cast<int>(v.Number("Tag")), v.Text("OID"));
  });
  // The exact count keeps a short or empty vector file from passing with few comparisons.
  ASSERT_EQ(rows.size(), 156u);
  // mkstemp writes the chosen name over the X's, so this must be a writable array. Only the name
  // is needed, and the descriptor is closed at once.
  char conf[] = "/tmp/ks_oids_XXXXXX";
  const int fd = mkstemp(conf);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The inner scope closes the stream, so the whole file is on disk before openssl reads it.
    std::ofstream out(conf);
    out << "asn1 = SEQUENCE:oids\n[oids]\n";
    // A row with tag 7 and OID 1.2.3 becomes "o7 = OID:1.2.3". The sequence follows the order of
    // these lines, so decoded item i belongs to rows[i].
    for (const auto& [tag, dotted] : rows) out << "o" << tag << " = OID:" << dotted << "\n";
  }
  const std::string der = std::string(conf) + ".der";
  const std::string command = "openssl asn1parse -genconf " + std::string(conf) + " -noout -out " + der;
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream derIn(der, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(derIn)), std::istreambuf_iterator<char>());
  // Both files go once the bytes are in memory, so a failed check below leaves nothing in /tmp.
  unlink(conf);
  unlink(der.c_str());

  // Receives the result of the SEQUENCE OF template, which stores at offset 0 a pointer to a
  // null-terminated array of item pointers.
  struct Oids {
    SECItem** items;
  } decoded = {};
  static const SEC_ASN1Template kSequenceOfOids[] = {{ASN1T_SEQUENCE_OF, 0, SEC_ObjectIDTemplate, sizeof(Oids)}};
  PLArenaPool* pool = PORT_NewArena(2048);
  ASSERT_EQ(SEC_ASN1Decode(pool, &decoded, kSequenceOfOids, reinterpret_cast<const char*>(bytes.data()),
                           static_cast<long>(bytes.size())),
            SEC_SUCCESS);
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_NE(decoded.items[i], nullptr);
    const SECOidEntry* row = SECOID_FindOIDByTag(static_cast<SECOidTag>(rows[i].first));
    EXPECT_EQ(Hex(row->oid), Hex(*decoded.items[i])) << rows[i].first << " " << rows[i].second;
  }
  // The terminator must follow the last row directly: the decoder found as many OIDs as were
  // written.
  EXPECT_EQ(decoded.items[rows.size()], nullptr);
  PORT_FreeArena(pool, PR_FALSE);
}

TEST(Oids, CertificateExtensions) {
  const SECOidEntry* keyUsage = SECOID_FindOIDByTag(OIDTAG_X509_KEY_USAGE);
  const SECOidEntry* mappings = SECOID_FindOIDByTag(OIDTAG_X509_POLICY_MAPPINGS);
  EXPECT_TRUE(SECOID_KnownCertExtenOID(&keyUsage->oid));
  EXPECT_FALSE(SECOID_KnownCertExtenOID(&mappings->oid));
  EXPECT_EQ(Hex(keyUsage->oid), "55 1d 0f");
}

TEST(Oids, EntriesAddedAtRunTime) {
  // Holds only while nothing has been added in this process. Tags are then given out in sequence
  // from OIDTAG_TOTAL.
  EXPECT_EQ(SECOID_FindOIDByTag(OIDTAG_TOTAL), nullptr);
  std::vector<unsigned char> bytes = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0xfe, 0x19, 0x63};  // 1.3.6.1.4.1.32537.99
  SECItem item = ItemOf(bytes);
  EXPECT_EQ(SECOID_FindOID(&item), nullptr);
  ASSERT_EQ(SECOID_AddEntry(&item, "Test entry", 0x1234), SEC_SUCCESS);
  const SECOidEntry* added = SECOID_FindOIDByTag(OIDTAG_TOTAL);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->tag, OIDTAG_TOTAL);
  EXPECT_STREQ(added->description, "Test entry");
  EXPECT_EQ(SECOID_FindOID(&item), added);
  bytes.back() = 0x64;
  ASSERT_EQ(SECOID_AddEntry(&item, "Second entry", SEC_OID_NO_MECHANISM), SEC_SUCCESS);
  EXPECT_EQ(SECOID_FindOIDTag(&item), OIDTAG_TOTAL + 1);
  // A refused addition uses up no tag: the next entry below gets OIDTAG_TOTAL + 2.
  EXPECT_EQ(SECOID_AddEntry(nullptr, "x", 0), SEC_FAILURE);

  // The built-in rows are searched first: an added entry with the bytes of
  // one is reached by its tag only.
  const SECOidEntry* md5 = SECOID_FindOIDByTag(OIDTAG_MD5);
  ASSERT_EQ(SECOID_AddEntry(&md5->oid, "Shadow of MD5", SEC_OID_NO_MECHANISM), SEC_SUCCESS);
  EXPECT_EQ(SECOID_FindOID(&md5->oid), md5);
  ASSERT_NE(SECOID_FindOIDByTag(static_cast<SECOidTag>(OIDTAG_TOTAL + 2)), nullptr);
  EXPECT_STREQ(SECOID_FindOIDTagDescription(static_cast<SECOidTag>(OIDTAG_TOTAL + 2)), "Shadow of MD5");
  // Of two added entries with the same bytes, the first is found by bytes.
  ASSERT_EQ(SECOID_AddEntry(&item, "Third entry", SEC_OID_NO_MECHANISM), SEC_SUCCESS);
  EXPECT_EQ(SECOID_FindOIDTag(&item), OIDTAG_TOTAL + 1);
  EXPECT_EQ(SECOID_FindOIDByTag(static_cast<SECOidTag>(OIDTAG_TOTAL + 3))->tag, OIDTAG_TOTAL + 3);
  EXPECT_EQ(SECOID_FindOIDByTag(static_cast<SECOidTag>(OIDTAG_TOTAL + 4)), nullptr);
  // The added entry holds copies: changing the caller's bytes changes nothing.
  bytes.back() = 0x65;
  EXPECT_EQ(SECOID_FindOID(&item), nullptr);
}

// An addition that runs out of memory adds nothing: the tag it would have
// had stays free, and the bytes stay unknown.
TEST(Oids, AddingOutOfMemoryAddsNothing) {
  // Added tags have no gaps, so the first one without an entry is the tag the next successful
  // addition receives.
  int next = OIDTAG_TOTAL;
  while (SECOID_FindOIDByTag(static_cast<SECOidTag>(next)) != nullptr) ++next;
  std::vector<unsigned char> bytes = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0xfe, 0x19, 0x7e, 0x01};
  SECItem item = ItemOf(bytes);
  const int runs = ks::sec::testing::RunWithEachAllocationFailing([&] {
    const SECStatus rv = SECOID_AddEntry(&item, "Added under pressure", 0x42);
    // Saved before the lookups below, which set an error of their own when they find nothing, and
    // put back before the body returns.
    const int error = PORT_GetError();
    PORT_FailAllocationAfter(0);
    const SECOidEntry* entry = SECOID_FindOIDByTag(static_cast<SECOidTag>(next));
    if (rv != SEC_SUCCESS) {
      EXPECT_EQ(entry, nullptr);
      EXPECT_EQ(SECOID_FindOID(&item), nullptr);
    } else {
      EXPECT_NE(entry, nullptr);
      EXPECT_EQ(SECOID_FindOID(&item), entry);
    }
    PORT_SetError(error);
    return rv == SEC_SUCCESS;
  });
  EXPECT_EQ(runs, 4);  // the entry, its bytes, its description, then success
  EXPECT_STREQ(SECOID_FindOIDTagDescription(static_cast<SECOidTag>(next)), "Added under pressure");
}

// A lookup compares whole OIDs: a prefix or an extension of a built-in OID
// is not that OID, and the empty item is the "Unknown OID" row.
TEST(Oids, PrefixesAndExtensionsAreOtherOids) {
  std::vector<unsigned char> rsa = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  for (size_t len = 1; len < rsa.size(); ++len) {
    SECItem prefix = {0, rsa.data(), static_cast<unsigned>(len)};
    const SECOidEntry* e = SECOID_FindOID(&prefix);
    // A prefix may be a row in its own right, so a hit is allowed, but only on an entry with
    // exactly the prefix's bytes.
    if (e != nullptr) {
      EXPECT_EQ(Hex(e->oid), Hex(prefix)) << len;
    }
  }
  std::vector<unsigned char> longer = rsa;
  longer.push_back(0x01);
  // Made after push_back, because growth can move the storage that the item points to.
  SECItem ext = ItemOf(longer);
  EXPECT_EQ(SECOID_FindOID(&ext), nullptr);
  SECItem empty = {0, nullptr, 0};
  EXPECT_EQ(SECOID_FindOIDTag(&empty), OIDTAG_UNKNOWN);
  EXPECT_EQ(SECOID_FindOID(nullptr), nullptr);
  // 1.2.840.113549.1.7 is a row of its own, and a prefix of 1.2.840.113549.1.7.1.
  std::vector<unsigned char> pkcs7 = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07};
  SECItem p7 = ItemOf(pkcs7);
  EXPECT_EQ(SECOID_FindOIDTag(&p7), OIDTAG_PKCS7);
}

// Encodes into a pool of its own and copies the result to a string before the pool is freed.
// "<fail>" equals no hex text, so a failed encoding fails the comparison.
std::string Encoded(const SECAlgorithmID& id) {
  PLArenaPool* pool = PORT_NewArena(2048);
  SECItem* der = SEC_ASN1EncodeItem(pool, nullptr, &id, SECOID_AlgorithmIDTemplate);
  std::string out = der != nullptr ? Hex(*der) : "<fail>";
  PORT_FreeArena(pool, PR_FALSE);
  return out;
}

TEST(AlgorithmIds, SetEncodeCompareDestroy) {
  PLArenaPool* pool = PORT_NewArena(2048);
  SECAlgorithmID id = {};
  ASSERT_EQ(SECOID_SetAlgorithmID(pool, &id, OIDTAG_PKCS1_RSA_ENCRYPTION, nullptr), SEC_SUCCESS);
  // Null parameters for RSA give an explicit NULL (05 00). The length 0d is 13: 11 bytes for the
  // OID with its header, and 2 for the NULL.
  EXPECT_EQ(Encoded(id), "30 0d 06 09 2a 86 48 86 f7 0d 01 01 01 05 00");
  EXPECT_EQ(SECOID_GetAlgorithmTag(&id), OIDTAG_PKCS1_RSA_ENCRYPTION);
  SECAlgorithmID bare = {};
  // An empty item, unlike a null pointer, leaves the parameters out, and the length falls to 0b,
  // which is 11.
  const SECItem empty = {0, nullptr, 0};
  ASSERT_EQ(SECOID_SetAlgorithmID(pool, &bare, OIDTAG_PKCS1_RSA_ENCRYPTION, &empty), SEC_SUCCESS);
  EXPECT_EQ(Encoded(bare), "30 0b 06 09 2a 86 48 86 f7 0d 01 01 01");
  EXPECT_GT(SECOID_CompareAlgorithmID(&id, &bare), 0);
  EXPECT_LT(SECOID_CompareAlgorithmID(&bare, &id), 0);
  SECAlgorithmID copy = {};
  ASSERT_EQ(SECOID_CopyAlgorithmID(pool, &copy, &id), SEC_SUCCESS);
  EXPECT_EQ(SECOID_CompareAlgorithmID(&copy, &id), 0);
  SECAlgorithmID sha = {};
  ASSERT_EQ(SECOID_SetAlgorithmID(pool, &sha, OIDTAG_SHA1, nullptr), SEC_SUCCESS);
  EXPECT_NE(SECOID_CompareAlgorithmID(&sha, &id), 0);
  PORT_SetError(0);
  EXPECT_EQ(SECOID_SetAlgorithmID(pool, &sha, static_cast<SECOidTag>(100000), nullptr), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ALGORITHM);
  EXPECT_EQ(SECOID_GetAlgorithmTag(nullptr), OIDTAG_UNKNOWN);
  SECAlgorithmID none = {};
  EXPECT_EQ(SECOID_GetAlgorithmTag(&none), OIDTAG_UNKNOWN);
  // The identifiers above took their memory from the pool, so this one call releases them
  // together.
  PORT_FreeArena(pool, PR_FALSE);

  // On the heap: flag 2 frees the items but not the record.
  SECAlgorithmID heapId = {};
  ASSERT_EQ(SECOID_SetAlgorithmID(nullptr, &heapId, OIDTAG_MD5, nullptr), SEC_SUCCESS);
  SECOID_DestroyAlgorithmID(&heapId, 2);
  EXPECT_EQ(heapId.algorithm.data, nullptr);
  EXPECT_EQ(heapId.parameters.data, nullptr);
  // The record itself must come from the heap here, because PR_TRUE frees it along with its items.
  auto* owned = static_cast<SECAlgorithmID*>(PORT_ZAlloc(sizeof(SECAlgorithmID)));
  ASSERT_EQ(SECOID_SetAlgorithmID(nullptr, owned, OIDTAG_MD5, nullptr), SEC_SUCCESS);
  SECOID_DestroyAlgorithmID(owned, PR_TRUE);
  SECOID_DestroyAlgorithmID(nullptr, PR_TRUE);
}

}  // namespace
