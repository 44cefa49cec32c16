// Card certificates for the fake module's card slots: user certificates
// with a MISSI KEA-and-DSS key (algorithm 2.16.840.1.101.2.1.1.20) whose
// KEA value belongs to a card KEA key the module holds (fake_card.h), and
// the module's settings lines that put them on a slot.
//
// The certificates are built here byte by byte: version 3, DSA-with-SHA-1
// as the signature algorithm with an empty signature (nothing checks it;
// the card chain fixtures of the certificate library are made the same
// way), UTF8String common names, validity 2020-2049, Dss-Parms {p, q, g}
// as the key's parameters. The key blob is the MISSI form: KEA version,
// marker 1, KMID, clearance, KEA privilege, the counted KEA value, then DSS
// version, marker 2, DSS privilege and the counted DSS value. A certificate
// with a DSS key of its own (CardCert::dssPublic) carries the two domains
// in the two-domain form instead: [0] { {p, q, g} of KEA, {p, q, g} of
// DSS }, each number an OCTET STRING; the card signs with that key when
// its "carddss" line (CardDssLine) gives the private half.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "security/lib/crypto/openssl_oracle.h"
#include "tests/support/vectors.h"

namespace ks::cardtest {

using ks::testing::Bytes;

// The card's KEA domain (fake_card.h): the 1024-bit MODP group of RFC 2409.
inline const Bytes& CardPrime() {
  static const Bytes p = ks::testing::FromHex(
      "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404dd"
      "ef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
      "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece65381ffffffffffffffff");
  return p;
}

// 2^x mod p of the card's domain, 128 bytes.
inline Bytes CardKeaPublic(const Bytes& x) {
  Bytes y = oracle::ModExp({2}, x, CardPrime());
  y.insert(y.begin(), CardPrime().size() - y.size(), 0);
  return y;
}

inline Bytes Der(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else {
    Bytes len;
    for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<unsigned char>(v & 0xff));
    out.push_back(static_cast<unsigned char>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A positive INTEGER of big-endian bytes.
inline Bytes DerInt(Bytes value) {
  while (value.size() > 1 && value[0] == 0 && (value[1] & 0x80) == 0) value.erase(value.begin());
  if (value.empty() || (value[0] & 0x80) != 0) value.insert(value.begin(), 0);
  return Der(0x02, value);
}

inline Bytes CommonName(const std::string& cn) {
  const Bytes oid = {0x06, 0x03, 0x55, 0x04, 0x03};
  return Der(0x30, Der(0x31, Der(0x30, Cat({oid, Der(0x0c, Bytes(cn.begin(), cn.end()))}))));
}

// One card user certificate.
struct CardCert {
  std::string subject;
  std::string issuer = "Card CA";
  unsigned serial = 1;
  Bytes kmid = Bytes(8, 0x11);
  Bytes keaPublic;       // the KEA value (CardKeaPublic)
  Bytes prime;           // the domain's p; empty: the card's
  Bytes subPrime = Bytes(20, 0x5b);
  Bytes base = {2};
  // The DSS value and its domain; empty: the KEA value stands for it and
  // one parameter set serves both.
  Bytes dssPublic;
  Bytes dssPrime, dssSubPrime, dssBase;
};

// A card's DSS key: a key in a DSA domain (1024-bit p, 160-bit q) that
// libcrypto makes once per process; x comes from the seed.
inline oracle::FfcKey CardDssKey(unsigned char seed) {
  static const oracle::FfcKey domain = oracle::GenerateDsa(1024);
  oracle::FfcKey k{domain.p, domain.q, domain.g, {}, Bytes(20)};
  for (size_t i = 0; i < k.priv.size(); ++i) k.priv[i] = static_cast<unsigned char>(seed * 7 + 13 * i + 1);
  k.priv[0] = static_cast<unsigned char>((k.priv[0] & 0x3f) | 0x20);  // 0 < x < q
  k.pub = oracle::ModExp(k.g, k.priv, k.p);
  return k;
}

// Gives the certificate the DSS key's public half.
inline void SetCardDss(CardCert* c, const oracle::FfcKey& dss) {
  c->dssPublic = dss.pub;
  c->dssPrime = dss.p;
  c->dssSubPrime = dss.q;
  c->dssBase = dss.g;
}

inline Bytes MakeCardCert(const CardCert& c) {
  const Bytes dsaWithSha1 = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x03};
  const Bytes keaDss = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x02, 0x01, 0x01, 0x14};
  const Bytes sigAlg = Der(0x30, dsaWithSha1);
  const Bytes& keaPrime = c.prime.empty() ? CardPrime() : c.prime;
  auto octets = [](const Bytes& p, const Bytes& q, const Bytes& g) {
    return Der(0x30, Cat({Der(0x04, p), Der(0x04, q), Der(0x04, g)}));
  };
  const Bytes params =
      c.dssPublic.empty()
          ? Der(0x30, Cat({DerInt(keaPrime), DerInt(c.subPrime), DerInt(c.base)}))
          : Der(0xa0, Der(0x30, Cat({octets(keaPrime, c.subPrime, c.base),
                                      octets(c.dssPrime, c.dssSubPrime, c.dssBase)})));
  auto counted = [](const Bytes& v) {
    return Cat({Bytes{static_cast<unsigned char>(v.size() >> 8), static_cast<unsigned char>(v.size())}, v});
  };
  const Bytes blob = Cat({{0x01, 0x01}, c.kmid, {0x05, 0x00}, counted(c.keaPublic), {0x01, 0x02, 0x00},
                          counted(c.dssPublic.empty() ? c.keaPublic : c.dssPublic)});
  const Bytes spki = Der(0x30, Cat({Der(0x30, Cat({keaDss, params})), Der(0x03, Cat({{0x00}, blob}))}));
  const std::string nb = "200101000000Z", na = "491231235959Z";
  const Bytes validity = Der(0x30, Cat({Der(0x17, Bytes(nb.begin(), nb.end())), Der(0x17, Bytes(na.begin(), na.end()))}));
  const Bytes serial = DerInt({static_cast<unsigned char>(c.serial >> 8), static_cast<unsigned char>(c.serial)});
  const Bytes tbs = Der(0x30, Cat({Der(0xa0, DerInt({2})), serial, sigAlg, CommonName(c.issuer), validity,
                                   CommonName(c.subject), spki}));
  return Der(0x30, Cat({tbs, sigAlg, Der(0x03, {0x00})}));
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The settings lines of a certificate object and of a KEA key pair.
// A card user: its certificate and KEA key pair on one slot, the private
// value made from seed (its top bit set, so it has its full length).
struct CardUser {
  std::string label;  // the certificate's subject and the object label
  std::string idHex;  // the objects' CKA_ID in hex
  Bytes x;            // the KEA private value
  CardCert cert;
};

inline CardUser MakeUser(const std::string& label, const std::string& idHex, unsigned char seed, unsigned serial) {
  CardUser u{label, idHex, Bytes(20), {}};
  for (size_t i = 0; i < u.x.size(); ++i) u.x[i] = static_cast<unsigned char>(seed + 31 * i);
  u.x[0] |= 0x80;
  u.cert.subject = label;
  u.cert.serial = serial;
  u.cert.keaPublic = CardKeaPublic(u.x);
  return u;
}

inline std::string CardCertLine(unsigned long slot, const std::string& idHex, const std::string& file,
                                const std::string& label) {
  return "cardcert " + std::to_string(slot) + " " + idHex + " " + file + (label.empty() ? "" : " " + label);
}
inline std::string CardKeyLine(unsigned long slot, const std::string& idHex, const Bytes& x) {
  return "cardkey " + std::to_string(slot) + " " + idHex + " " + ks::testing::ToHex(x);
}
// The settings line that gives the card key pair ID its DSS half.
inline std::string CardDssLine(unsigned long slot, const std::string& idHex, const oracle::FfcKey& dss) {
  using ks::testing::ToHex;
  return "carddss " + std::to_string(slot) + " " + idHex + " " + ToHex(dss.p) + " " + ToHex(dss.q) + " " +
         ToHex(dss.g) + " " + ToHex(dss.priv);
}

}  // namespace ks::cardtest
