#include "security/lib/cert/genname.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "security/lib/cert/test_support.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

namespace {

using namespace ks::cert::testing;

std::string Str(const SECItem& item) { return std::string(reinterpret_cast<const char*>(item.data), item.len); }

// The elements of a DER SEQUENCE OF ANY.
std::vector<Bytes> Elements(const Bytes& der) {
  Pool pool = NewPool();
  SECItem** items = nullptr;
  const SECItem item = ItemOf(der);
  std::vector<Bytes> out;
  if (SEC_ASN1DecodeItem(pool.get(), &items, CERT_GeneralNameTemplate, &item) != SEC_SUCCESS) return out;
  for (SECItem** i = items; i != nullptr && *i != nullptr; ++i) out.push_back(BytesOf(**i));
  return out;
}

// A null-terminated item array over the byte strings (which must outlive it).
struct ItemArray {
  std::vector<SECItem> items;
  std::vector<SECItem*> pointers;
  explicit ItemArray(const std::vector<Bytes>& parts) {
    for (const Bytes& b : parts) items.push_back(ItemOf(b));
    for (SECItem& i : items) pointers.push_back(&i);
    pointers.push_back(nullptr);
  }
  SECItem** get() { return pointers.data(); }
};

Bytes SanOf(const std::string& fixture) {
  Pool pool = NewPool();
  CertParts parts;
  if (!ReadCert(pool.get(), Fixture(fixture), &parts)) return {};
  return BytesOf(parts.subjectAltName);
}

Bytes NameConstraintsOf(const std::string& fixture) {
  Pool pool = NewPool();
  CertParts parts;
  if (!ReadCert(pool.get(), Fixture(fixture), &parts)) return {};
  return BytesOf(parts.nameConstraints);
}

std::vector<int> Types(CERTGeneralName* list) {
  std::vector<int> types;
  CERTGeneralName* cur = list;
  do {
    types.push_back(cur->type);
    cur = cur->l.next;
  } while (cur != list);
  return types;
}

std::vector<int> Types(CERTNameConstraint* list) {
  std::vector<int> types;
  if (list == nullptr) return types;
  CERTNameConstraint* cur = list;
  do {
    types.push_back(cur->name.type);
    cur = cur->l.next;
  } while (cur != list);
  return types;
}

// A general name from "DNS:...", "email:...", "URI:...", "IP:<hex>" or
// "dirName:<RFC 1485 text>".
CERTGeneralName* MakeName(PLArenaPool* pool, const std::string& spec) {
  const size_t colon = spec.find(':');
  const std::string kind = spec.substr(0, colon), value = spec.substr(colon + 1);
  auto* name = static_cast<CERTGeneralName*>(PORT_ArenaZAlloc(pool, sizeof(CERTGeneralName)));
  name->l.next = name->l.prev = name;
  if (kind == "dirName") {
    NamePtr parsed(CERT_AsciiToName(value.c_str()));
    if (!parsed || CERT_CopyName(pool, &name->name.directoryName, parsed.get()) != SEC_SUCCESS) return nullptr;
    name->name.directoryName.arena = nullptr;
    name->type = certDirectoryName;
    if (SEC_ASN1EncodeItem(pool, &name->derDirectoryName, &name->name.directoryName, CERT_NameTemplate) == nullptr)
      return nullptr;
    return name;
  }
  Bytes bytes(value.begin(), value.end());
  if (kind == "DNS") name->type = certDNSName;
  if (kind == "email") name->type = certRFC822Name;
  if (kind == "URI") name->type = certURI;
  if (kind == "IP") {
    name->type = certIPAddress;
    bytes = Hex(value);
  }
  const SECItem item = ItemOf(bytes);
  if (SECITEM_CopyItem(pool, &name->name.other, &item) != SEC_SUCCESS) return nullptr;
  return name;
}

// A constraint list from specs separated by " ; ".
CERTNameConstraint* MakeConstraints(PLArenaPool* pool, const std::string& specs) {
  CERTNameConstraint* list = nullptr;
  size_t start = 0;
  while (start <= specs.size()) {
    size_t end = specs.find(" ; ", start);
    if (end == std::string::npos) end = specs.size();
    CERTGeneralName* base = MakeName(pool, specs.substr(start, end - start));
    if (base == nullptr) return nullptr;
    auto* c = static_cast<CERTNameConstraint*>(PORT_ArenaZAlloc(pool, sizeof(CERTNameConstraint)));
    c->name = *base;
    c->name.l.next = c->name.l.prev = &c->name;
    c->l.next = c->l.prev = c;
    list = CERT_AddNameConstraint(list, c);
    start = end + 3;
  }
  return list;
}

TEST(GeneralNames, SubjectAltNameFromOpenSSL) {
  const Bytes san = SanOf("san_all.der");
  ASSERT_FALSE(san.empty());
  const std::vector<Bytes> parts = Elements(san);
  ASSERT_EQ(parts.size(), 9u);
  ItemArray array(parts);
  Pool pool = NewPool();
  CERTGeneralName* list = cert_DecodeGeneralNames(pool.get(), array.get());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Types(list), (std::vector<int>{2, 3, 3, 7, 8, 8, 9, 5, 1}));
  EXPECT_EQ(CERT_GetNamesLength(list), 9);

  // Each name re-encodes to its own bytes, and the list to the extension.
  CERTGeneralName* cur = list;
  for (const Bytes& part : parts) {
    SECItem* der = cert_EncodeGeneralName(cur, nullptr, pool.get());
    ASSERT_NE(der, nullptr);
    EXPECT_EQ(ToHex(*der), ToHex(part)) << "type " << cur->type;
    cur = cur->l.next;
  }
  SECItem** encoded = cert_EncodeGeneralNames(pool.get(), list);
  ASSERT_NE(encoded, nullptr);
  const Bytes again = Encode(&encoded, CERT_GeneralNameTemplate);
  EXPECT_EQ(ToHex(again), ToHex(san));

  // The peer reads our encoding the same way.
  char path[] = "/tmp/ks_seccert_sanXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, again.data(), again.size()), static_cast<ssize_t>(again.size()));
  close(fd);
  int status = -1;
  const std::string parsed = ks::cert::testing::Run(std::string("openssl asn1parse -inform DER -in ") + path, &status);
  unlink(path);
  EXPECT_EQ(status, 0);
  EXPECT_NE(parsed.find("cont [ 4 ]"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("UTF8STRING        :joe@example.com"), std::string::npos) << parsed;

  // What the records hold.
  EXPECT_EQ(Str(list->name.other), "joe@example.com");
  EXPECT_EQ(Str(list->l.next->l.next->name.other), "*.Example.ORG");
  const CERTGeneralName* other = list->l.prev;
  EXPECT_EQ(ToHex(other->name.OthName.oid), "2b0601040182371402" "03");
  EXPECT_EQ(ToHex(other->name.OthName.name), "0c0f" + ToHex(Bytes{'j', 'o', 'e', '@', 'e', 'x', 'a', 'm', 'p', 'l',
                                                                    'e', '.', 'c', 'o', 'm'}));
  const auto* dir = static_cast<CERTName*>(CERT_GetGeneralNameByType(list, certDirectoryName, PR_FALSE));
  ASSERT_NE(dir, nullptr);
  Text text(CERT_NameToAscii(dir));
  EXPECT_STREQ(text.get(), "CN=Directory Joe, O=Acme, C=US");
}

TEST(GeneralNames, X400AddressAndEDIPartyName) {
  const Bytes der = Fixture("gennames_x400_edi.bin");
  const std::vector<Bytes> parts = Elements(der);
  ASSERT_EQ(parts.size(), 3u);
  ItemArray array(parts);
  Pool pool = NewPool();
  CERTGeneralName* list = cert_DecodeGeneralNames(pool.get(), array.get());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Types(list), (std::vector<int>{4, 6, 3}));
  EXPECT_EQ(ToHex(list->name.other), ToHex(parts[0]));
  SECItem** encoded = cert_EncodeGeneralNames(pool.get(), list);
  ASSERT_NE(encoded, nullptr);
  EXPECT_EQ(ToHex(Encode(&encoded, CERT_GeneralNameTemplate)), ToHex(der));
}

TEST(GeneralNames, TagsOutsideTheChoice) {
  Pool pool = NewPool();
  struct Case {
    std::string der;
    int type;  // 0: refused
  };
  const Case cases[] = {
      {"8903010203", 10},        // [9]: kept undecoded with its type
      {"9f2001ff", 16},          // high tag number
      {"300382016100", 0},       // a universal SEQUENCE is no otherName
      {"0203010203", 0},         // universal INTEGER in the place of a DNS name
      {"840161", 0},             // a directory name must be constructed
      {"a303020100", 4},         // an X.400 address is kept whole, its inside unread
      {"830161", 0},             // X.400 address must be constructed
      {"a5023000", 6},           // EDI party name, kept whole
      {"82", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.der);
    const Bytes der = Hex(c.der);
    const SECItem item = ItemOf(der);
    PORT_SetError(0);
    CERTGeneralName* name = cert_DecodeGeneralName(pool.get(), &item, nullptr);
    if (c.type == 0) {
      EXPECT_EQ(name, nullptr);
      EXPECT_NE(PORT_GetError(), 0);
      continue;
    }
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->type, c.type);
    EXPECT_EQ(name->l.next, name);
  }
  // The chooser answers by record when encoding and by tag when decoding.
  CERTGeneralName dns{};
  dns.type = certDNSName;
  EXPECT_EQ(cert_DynamicGenNameTemplate(&dns, PR_TRUE), CERT_DNSNameTemplate);
  const Bytes uri = Hex("860161");
  SECItem uriItem = ItemOf(uri);
  EXPECT_EQ(cert_DynamicGenNameTemplate(&uriItem, PR_FALSE), CERT_URITemplate);
  dns.type = static_cast<CERTGeneralNameType>(12);
  EXPECT_EQ(cert_DynamicGenNameTemplate(&dns, PR_TRUE), nullptr);
}

TEST(GeneralNames, CopyCombineByTypeAndLength) {
  const std::vector<Bytes> san = Elements(SanOf("san_all.der"));
  const std::vector<Bytes> x400 = Elements(Fixture("gennames_x400_edi.bin"));
  ItemArray sanArray(san), x400Array(x400);
  Pool pool = NewPool();
  CERTGeneralName* a = cert_DecodeGeneralNames(pool.get(), sanArray.get());
  CERTGeneralName* b = cert_DecodeGeneralNames(pool.get(), x400Array.get());
  ASSERT_TRUE(a && b);

  // Copies re-encode to the same bytes and stand alone.
  CERTGeneralName* cur = a;
  do {
    CERTGeneralName copy{};
    ASSERT_EQ(CERT_CopyGeneralName(pool.get(), &copy, cur), SEC_SUCCESS);
    EXPECT_EQ(copy.l.next, &copy);
    EXPECT_EQ(copy.l.prev, &copy);
    SECItem* original = cert_EncodeGeneralName(cur, nullptr, pool.get());
    SECItem* copied = cert_EncodeGeneralName(&copy, nullptr, pool.get());
    ASSERT_TRUE(original && copied);
    EXPECT_EQ(ToHex(*copied), ToHex(*original));
    if (cur->type == certDirectoryName) {
      EXPECT_NE(copy.name.directoryName.rdns, cur->name.directoryName.rdns);
    }
    cur = cur->l.next;
  } while (cur != a);

  struct ByType {
    CERTGeneralNameType type;
    PRBool der;
    std::string want;  // hex of the item, "" for none
  };
  const ByType byType[] = {
      {certRFC822Name, PR_FALSE, ToHex(Bytes{'j', 'o', 'e', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'})},
      {certDNSName, PR_FALSE, ToHex(Bytes{'w', 'w', 'w', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'})},
      {certIPAddress, PR_FALSE, "c0000207"},
      {certRegisterID, PR_FALSE, "2a030405"},
      {certDirectoryName, PR_TRUE, ToHex(san[7]).substr(4)},
      {certX400Address, PR_FALSE, ""},
  };
  for (const ByType& c : byType) {
    auto* item = static_cast<SECItem*>(CERT_GetGeneralNameByType(a, c.type, c.der));
    if (c.want.empty()) {
      EXPECT_EQ(item, nullptr) << c.type;
    } else {
      ASSERT_NE(item, nullptr) << c.type;
      EXPECT_EQ(ToHex(*item), c.want) << c.type;
    }
  }
  EXPECT_EQ(CERT_GetGeneralNameByType(nullptr, certDNSName, PR_FALSE), nullptr);

  EXPECT_EQ(CERT_GetNamesLength(nullptr), 0);
  EXPECT_EQ(cert_CombineNamesLists(nullptr, b), b);
  EXPECT_EQ(cert_CombineNamesLists(a, nullptr), a);
  CERTGeneralName* joined = cert_CombineNamesLists(a, b);
  EXPECT_EQ(joined, a);
  EXPECT_EQ(CERT_GetNamesLength(joined), 12);
  EXPECT_EQ(Types(joined), (std::vector<int>{2, 3, 3, 7, 8, 8, 9, 5, 1, 4, 6, 3}));
  EXPECT_EQ(joined->l.prev->type, certDNSName);
  // Now an X.400 address is found.
  EXPECT_NE(CERT_GetGeneralNameByType(joined, certX400Address, PR_FALSE), nullptr);

  // A list whose element records are on the heap.
  CERTGeneralName* heap = nullptr;
  cur = joined;
  for (int i = 0; i < 12; ++i, cur = cur->l.next) {
    auto* element = static_cast<CERTGeneralName*>(PORT_ZAlloc(sizeof(CERTGeneralName)));
    ASSERT_EQ(CERT_CopyGeneralName(pool.get(), element, cur), SEC_SUCCESS);
    heap = cert_CombineNamesLists(heap, element);
  }
  EXPECT_EQ(CERT_GetNamesLength(heap), 12);
  cert_DestroyGeneralNames(heap);
  cert_DestroyGeneralNames(nullptr);
}

TEST(NameConstraints, FromOpenSSLCertificate) {
  const Bytes der = NameConstraintsOf("nc_ca.der");
  ASSERT_FALSE(der.empty());
  Pool pool = NewPool();
  const SECItem item = ItemOf(der);
  CERTNameConstraints* nc = CERT_DecodeNameConstraintsExtension(pool.get(), &item);
  ASSERT_NE(nc, nullptr);
  EXPECT_EQ(Types(nc->permited), (std::vector<int>{3, 2, 5}));
  EXPECT_EQ(Types(nc->excluded), (std::vector<int>{2, 3, 5, 7}));
  // Absent minimum is 0; absent maximum stays empty.
  for (CERTNameConstraint* list : {nc->permited, nc->excluded}) {
    CERTNameConstraint* cur = list;
    do {
      EXPECT_EQ(ToHex(cur->min), "00");
      EXPECT_EQ(cur->max.len, 0u);
      cur = cur->l.next;
    } while (cur != list);
  }
  EXPECT_EQ(Str(nc->permited->name.name.other), "*.example.com");
  Text dir(CERT_NameToAscii(&nc->excluded->l.next->l.next->name.name.directoryName));
  EXPECT_STREQ(dir.get(), "OU=Secret, O=Acme, C=US");

  // Encoding gives the extension back.
  Pool out = NewPool();
  SECItem encoded{};
  nc->DERPermited = nullptr;
  nc->DERExcluded = nullptr;
  ASSERT_EQ(CERT_EncodeNameConstraintsExtension(out.get(), nc, &encoded), SEC_SUCCESS);
  EXPECT_EQ(ToHex(encoded), ToHex(der));

  // By type: directory names bring the RFC 822 constraints along.
  struct Case {
    CERTNameConstraint* list;
    CERTGeneralNameType type;
    std::vector<int> want;
  };
  const Case cases[] = {
      {nc->permited, certDirectoryName, {2, 5}},
      {nc->permited, certDNSName, {3}},
      {nc->permited, certRFC822Name, {2}},
      {nc->permited, certURI, {}},
      {nc->excluded, certDirectoryName, {2, 5}},
      {nc->excluded, certURI, {7}},
      {nullptr, certURI, {}},
  };
  for (const Case& c : cases) {
    CERTNameConstraint* got = reinterpret_cast<CERTNameConstraint*>(1);
    ASSERT_EQ(CERT_GetNameConstriantByType(c.list, c.type, &got, pool.get()), SEC_SUCCESS);
    EXPECT_EQ(Types(got), c.want) << c.type;
    if (got != nullptr) {
      EXPECT_NE(got, c.list);  // copies
    }
  }

  // Copy and add.
  CERTNameConstraint* copy = CERT_CopyNameConstraint(pool.get(), nullptr, nc->permited);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->l.next, copy);
  EXPECT_EQ(Str(copy->name.name.other), "*.example.com");
  EXPECT_EQ(ToHex(copy->DERName), ToHex(nc->permited->DERName));
  CERTNameConstraint* list = CERT_AddNameConstraint(copy, CERT_CopyNameConstraint(pool.get(), nullptr, nc->excluded));
  EXPECT_EQ(Types(list), (std::vector<int>{3, 2}));
  EXPECT_EQ(Types(cert_CombineConstraintsLists(nullptr, list)), (std::vector<int>{3, 2}));
}

TEST(NameConstraints, MinimumAndMaximum) {
  const Bytes der = Fixture("nc_minmax.bin");
  Pool pool = NewPool();
  const SECItem item = ItemOf(der);
  CERTNameConstraints* nc = cert_DecodeNameConstraints(pool.get(), &item);
  ASSERT_NE(nc, nullptr);
  ASSERT_NE(nc->permited, nullptr);
  EXPECT_EQ(nc->excluded, nullptr);
  EXPECT_EQ(ToHex(nc->permited->min), "01");
  EXPECT_EQ(ToHex(nc->permited->max), "05");
  nc->DERPermited = nullptr;
  SECItem encoded{};
  ASSERT_EQ(cert_EncodeNameConstraints(nc, pool.get(), &encoded), SEC_SUCCESS);
  EXPECT_EQ(ToHex(encoded), ToHex(der));
  // An empty NameConstraints has neither list.
  const Bytes empty = Hex("3000");
  const SECItem emptyItem = ItemOf(empty);
  CERTNameConstraints* none = cert_DecodeNameConstraints(pool.get(), &emptyItem);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->permited, nullptr);
  EXPECT_EQ(none->excluded, nullptr);
}

TEST(NameConstraints, Wildcards) {
  struct Case {
    const char* name;
    const char* pattern;
    PRBool substring;
    SECStatus want;
  };
  const std::string many(60, 'a');
  const std::string hostile = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const Case cases[] = {
      {"www.example.com", "*.example.com", PR_FALSE, SEC_SUCCESS},
      {"a.b.example.com", "*.example.com", PR_FALSE, SEC_SUCCESS},
      {"example.com", "*.example.com", PR_FALSE, SEC_FAILURE},
      {"xexample.com", "*.example.com", PR_FALSE, SEC_FAILURE},
      {"", "", PR_FALSE, SEC_SUCCESS},
      {"example.com", "", PR_FALSE, SEC_FAILURE},
      {"example.com", "example.com", PR_FALSE, SEC_SUCCESS},
      {"example.com.evil", "example.com", PR_FALSE, SEC_FAILURE},
      {"EXAMPLE.Com", "example.com", PR_FALSE, SEC_SUCCESS},
      {"www.Example.COM", "*.example.COM", PR_FALSE, SEC_SUCCESS},
      {"anything", "*", PR_FALSE, SEC_SUCCESS},
      {"", "*", PR_FALSE, SEC_SUCCESS},
      {"www.example.com", "www.*.com", PR_FALSE, SEC_SUCCESS},
      {"www.example.org", "www.*.com", PR_FALSE, SEC_FAILURE},
      {"abcabc", "*abc", PR_FALSE, SEC_SUCCESS},
      {"www.example.com", "example.com", PR_TRUE, SEC_SUCCESS},
      {"www.example.com", "example", PR_TRUE, SEC_FAILURE},
      {many.c_str(), hostile.c_str(), PR_FALSE, SEC_FAILURE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compareNameToConstraint(c.name, c.pattern, c.substring), c.want) << c.name << " ~ " << c.pattern;
}

TEST(NameConstraints, CompareNamesWithConstraints) {
  const Bytes der = NameConstraintsOf("nc_ca.der");
  Pool pool = NewPool();
  const SECItem item = ItemOf(der);
  CERTNameConstraints* ca = cert_DecodeNameConstraints(pool.get(), &item);
  ASSERT_NE(ca, nullptr);
  struct Case {
    const char* constraints;  // "permitted" / "excluded": the CA's; else specs
    bool excluded;
    const char* name;
    SECStatus want;  // 0: matches a subtree
  };
  const Case cases[] = {
      // DNS names.
      {"permitted", false, "DNS:www.example.com", SEC_SUCCESS},
      {"permitted", false, "DNS:www.example.org", SEC_FAILURE},
      {"permitted", false, "DNS:example.com", SEC_FAILURE},
      {"excluded", true, "DNS:secret.example.com", SEC_SUCCESS},
      {"excluded", true, "DNS:SECRET.Example.COM", SEC_SUCCESS},
      {"excluded", true, "DNS:www.example.com", SEC_FAILURE},
      // RFC 822 names, by their domain part.
      {"permitted", false, "email:joe@example.com", SEC_SUCCESS},
      {"permitted", false, "email:joe@other.com", SEC_FAILURE},
      {"excluded", true, "email:joe@bad.example.com", SEC_SUCCESS},
      {"excluded", true, "email:joe@BAD.EXAMPLE.COM", SEC_SUCCESS},
      {"excluded", true, "email:joe@good.example.com", SEC_FAILURE},
      // An address without an at sign has no domain to compare: outside a
      // permitted subtree, caught by an excluded one.
      {"email:", false, "email:joe", SEC_FAILURE},
      {"email:example.com", true, "email:joe", SEC_SUCCESS},
      {"email:", false, "email:joe@example.com", SEC_FAILURE},
      // A pattern still compares the domain part, empty without an at sign.
      {"email:*", false, "email:joe", SEC_SUCCESS},
      // Without "*", as RFC 5280 reads them: a host, a domain's hosts, a mailbox.
      {"email:x.example", false, "email:joe@X.Example", SEC_SUCCESS},
      {"email:x.example", false, "email:joe@host.x.example", SEC_FAILURE},  // a host, not its domain
      {"email:.x.example", false, "email:joe@host.x.example", SEC_SUCCESS},
      {"email:.x.example", false, "email:joe@x.example", SEC_FAILURE},
      {"email:root@x.example", false, "email:root@X.EXAMPLE", SEC_SUCCESS},
      {"email:root@x.example", false, "email:Root@x.example", SEC_FAILURE},  // local parts are exact
      {"email:@x.example", false, "email:anyone@x.example", SEC_SUCCESS},
      // The domain follows the last at sign, which a quoted local part may hide.
      {"email:bad.example", true, "email:\"a@good.example\"@bad.example", SEC_SUCCESS},
      // Directory names: every AVA of the subtree must be in the name.
      {"permitted", false, "dirName:CN=Joe, O=Acme, C=US", SEC_SUCCESS},
      {"permitted", false, "dirName:CN=Joe, O=Other, C=US", SEC_FAILURE},
      {"excluded", true, "dirName:CN=Joe, OU=Secret, O=Acme, C=US", SEC_SUCCESS},
      {"excluded", true, "dirName:CN=Joe, OU=Public, O=Acme, C=US", SEC_FAILURE},
      // E-mail attributes of a directory name, by their domain part.
      {"permitted", false, "dirName:E=joe@example.com, CN=Joe, O=Acme, C=US", SEC_SUCCESS},
      {"permitted", false, "dirName:E=joe@other.com, CN=Joe, O=Acme, C=US", SEC_FAILURE},
      {"excluded", true, "dirName:E=joe@bad.example.com, CN=Joe, O=Other, C=US", SEC_SUCCESS},
      {"excluded", true, "dirName:E=joe@BAD.Example.com, CN=Joe", SEC_SUCCESS},
      {"excluded", true, "dirName:MAIL=joe@bad.example.com, CN=Joe", SEC_SUCCESS},
      {"excluded", true, "dirName:E=joe@example.com, CN=Joe, O=Other, C=US", SEC_FAILURE},
      // Without directory-name subtrees, a directory name matches none.
      {"email:example.com", false, "dirName:E=joe@example.com, CN=Joe", SEC_FAILURE},
      // URIs, by their host.
      {"excluded", true, "URI:http://www.evil.example/x", SEC_SUCCESS},
      {"excluded", true, "URI:https://user@WWW.EVIL.EXAMPLE:8443/", SEC_SUCCESS},
      {"excluded", true, "URI:http://www.good.example/", SEC_FAILURE},
      {"URI:www.example.com", false, "URI:http://www.example.com?q", SEC_SUCCESS},
      {"URI:www.example.com", false, "URI:www.example.com", SEC_FAILURE},
      {"URI:www.example.com", true, "URI:www.example.com", SEC_SUCCESS},  // no host: caught when excluded
      {"URI:example.com", false, "URI:http://www.example.com/", SEC_FAILURE},  // a host, not its domain
      {"URI:.example.com", false, "URI:http://a.www.example.com/", SEC_SUCCESS},
      {"URI:.example.com", false, "URI:http://example.com/", SEC_FAILURE},
      {"URI:.example.com", false, "URI:http://badexample.com/", SEC_FAILURE},
      // DNS names without "*": the name and every name below it.
      {"DNS:bad.example", true, "DNS:host.BAD.example", SEC_SUCCESS},
      {"DNS:bad.example", true, "DNS:bad.example", SEC_SUCCESS},
      {"DNS:bad.example", true, "DNS:notbad.example", SEC_FAILURE},
      {"DNS:.bad.example", true, "DNS:a.b.bad.example", SEC_SUCCESS},
      {"DNS:.bad.example", true, "DNS:bad.example", SEC_FAILURE},
      {"DNS:", false, "DNS:anything.example", SEC_SUCCESS},
      // A wildcard as the host-name check reads it ("*." and two labels or
      // more) stands for any one label: an excluded subtree catches it when
      // one name it stands for lies there; a permitted one holds it only
      // when all of them do.
      {"DNS:bad.x.example", true, "DNS:*.x.example", SEC_SUCCESS},
      {"DNS:BAD.x.example", true, "DNS:*.X.Example", SEC_SUCCESS},
      {"DNS:x.example", true, "DNS:*.x.example", SEC_SUCCESS},
      {"DNS:.x.example", true, "DNS:*.x.example", SEC_SUCCESS},
      {"DNS:.bad.x.example", true, "DNS:*.x.example", SEC_FAILURE},   // one label, never two
      {"DNS:a.bad.x.example", true, "DNS:*.x.example", SEC_FAILURE},  // likewise
      {"DNS:badx.example", true, "DNS:*.x.example", SEC_FAILURE},     // not a label above x.example
      {"DNS:bad.x.example", true, "DNS:*.example", SEC_FAILURE},      // no wildcard: one label after it
      {"DNS:bad.x.example", true, "DNS:b*.x.example", SEC_FAILURE},   // no wildcard: "*" not alone
      {"DNS:bad.x.example", false, "DNS:*.x.example", SEC_FAILURE},
      {"DNS:x.example", false, "DNS:*.x.example", SEC_SUCCESS},
      {"DNS:bad.x.example ; DNS:.x.example", false, "DNS:*.x.example", SEC_SUCCESS},
      // Against a pattern, whose "*" takes dots too.
      {"DNS:bad*.x.example", true, "DNS:*.x.example", SEC_SUCCESS},
      {"DNS:a*b.X.EXAMPLE", true, "DNS:*.x.example", SEC_SUCCESS},
      {"DNS:*.bad.x.example", true, "DNS:*.x.example", SEC_FAILURE},  // needs a dot in the label
      {"DNS:*.*.x.example", true, "DNS:*.x.example", SEC_FAILURE},    // likewise
      // IP addresses: address and mask of one family, 8 or 32 bytes.
      {"IP:c0000200ffffff00", true, "IP:c0000207", SEC_SUCCESS},
      {"IP:c0000200ffffff00", false, "IP:c0000207", SEC_SUCCESS},
      {"IP:c0000200ffffff00", true, "IP:c0000307", SEC_FAILURE},
      {"IP:c0000200ffffff00", false, "IP:c0000307", SEC_FAILURE},
      {"IP:c0000200fffffe00", false, "IP:c0000307", SEC_SUCCESS},  // a mask off the byte boundary
      {"IP:0000000000000000", false, "IP:08080808", SEC_SUCCESS},
      {"IP:20010db8000000000000000000000000ffffffff000000000000000000000000", false,
       "IP:20010db8000000000000000000000001", SEC_SUCCESS},
      {"IP:20010db8000000000000000000000000ffffffff000000000000000000000000", true,
       "IP:20010db9000000000000000000000001", SEC_FAILURE},
      // An address of the other family lies outside.
      {"IP:20010db8000000000000000000000000ffffffff000000000000000000000000", true, "IP:20010db8", SEC_FAILURE},
      {"IP:0000000000000000", false, "IP:00000000000000000000ffffc0000207", SEC_FAILURE},
      {"IP:00000000000000000000000000000000ffffffffffffffffffffffff00000000 ; IP:c0000200ffffff00", false,
       "IP:c0000207", SEC_SUCCESS},
      // Another length, of the subtree or the address, is an error:
      // caught by an excluded list, outside a permitted one whatever else
      // it holds.
      {"IP:c0000200ff", true, "IP:c0000207", SEC_SUCCESS},
      {"IP:c0000200ff", false, "IP:c0000207", SEC_FAILURE},
      {"IP:c0000200ffffff00 ; IP:c0000200ff", false, "IP:c0000207", SEC_FAILURE},
      {"IP:c0000200ffffff00", true, "IP:c00002", SEC_SUCCESS},
      {"IP:c0000200ffffff00", false, "IP:c00002", SEC_FAILURE},
      // URI hosts are read without a final dot; an authority holding a
      // backslash (a slash to browsers) cannot be read: outside every
      // permitted subtree, caught by every excluded one, patterns too.
      {"URI:x.example", true, "URI:http://x.example./", SEC_SUCCESS},
      {"URI:x.example", false, "URI:http://X.Example./", SEC_SUCCESS},
      {"URI:.x.example", true, "URI:https://host.x.example.:8443/", SEC_SUCCESS},
      {"URI:*.x.example", true, "URI:http://host.x.example./", SEC_SUCCESS},
      {"URI:x.example", false, "URI:http://a\\@x.example/", SEC_FAILURE},
      {"URI:x.example", true, "URI:http://a\\@x.example/", SEC_SUCCESS},
      {"URI:other.example", true, "URI:http://x.example\\@other.example/", SEC_SUCCESS},
      {"URI:*", false, "URI:http://a\\@x.example/", SEC_FAILURE},
      {"URI:other.example", true, "URI:http://x.example/a\\b", SEC_FAILURE},  // a backslash after the authority
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.constraints) + (c.excluded ? " excluded " : " permitted ") + c.name);
    CERTGeneralName* name = MakeName(pool.get(), c.name);
    ASSERT_NE(name, nullptr);
    CERTNameConstraint* list;
    const std::string source = c.constraints;
    if (source == "permitted" || source == "excluded") {
      ASSERT_EQ(CERT_GetNameConstriantByType(source == "permitted" ? ca->permited : ca->excluded, name->type, &list,
                                            pool.get()),
                SEC_SUCCESS);
    } else {
      list = MakeConstraints(pool.get(), source);
    }
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(cert_CompareNameWithConstraints(name, list, c.excluded ? PR_TRUE : PR_FALSE), c.want);
  }
}

// Every cut of real encodings, and lengths that claim more than there is,
// give null with an error (ASan and LSan watch the rest).
TEST(NameConstraints, DamagedEncodingsAreRefused) {
  std::vector<Bytes> samples = Elements(SanOf("san_all.der"));
  for (const Bytes& b : Elements(Fixture("gennames_x400_edi.bin"))) samples.push_back(b);
  Pool pool = NewPool();
  for (const Bytes& sample : samples) {
    for (size_t cut = 0; cut < sample.size(); ++cut) {
      const Bytes part(sample.begin(), sample.begin() + static_cast<long>(cut));
      const SECItem item = ItemOf(part);
      PORT_SetError(0);
      EXPECT_EQ(cert_DecodeGeneralName(pool.get(), &item, nullptr), nullptr) << ToHex(sample) << " cut " << cut;
      EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER);
    }
    Bytes longer = sample;
    longer[1] = static_cast<unsigned char>(longer[1] + 1);
    SECItem item = ItemOf(longer);
    EXPECT_EQ(cert_DecodeGeneralName(pool.get(), &item, nullptr), nullptr) << ToHex(sample);
    Bytes trailing = sample;
    trailing.push_back(0);
    item = ItemOf(trailing);
    EXPECT_EQ(cert_DecodeGeneralName(pool.get(), &item, nullptr), nullptr) << ToHex(sample);
  }
  // A list with one damaged element is refused whole.
  std::vector<Bytes> parts = Elements(SanOf("san_all.der"));
  parts[7].resize(parts[7].size() - 1);
  ItemArray array(parts);
  EXPECT_EQ(cert_DecodeGeneralNames(pool.get(), array.get()), nullptr);

  for (const Bytes& whole : {NameConstraintsOf("nc_ca.der"), Fixture("nc_minmax.bin")}) {
    ASSERT_FALSE(whole.empty());
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      const Bytes part(whole.begin(), whole.begin() + static_cast<long>(cut));
      const SECItem item = ItemOf(part);
      PORT_SetError(0);
      EXPECT_EQ(cert_DecodeNameConstraints(pool.get(), &item), nullptr) << "cut " << cut;
      EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER);
    }
    Bytes trailing = whole;
    trailing.push_back(0);
    const SECItem item = ItemOf(trailing);
    EXPECT_EQ(cert_DecodeNameConstraints(pool.get(), &item), nullptr);
  }
}

}  // namespace
