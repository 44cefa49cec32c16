// The fake module's card mode (see fake_card.h).
#include "tests/pkcs11/fake_card.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "security/lib/crypto/dh.h"
#include "security/lib/hash/digests.h"
#include "security/lib/hash/hmac.h"
#include "security/lib/util/oidtag.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Length in bytes of the keys generated and derived here. CardDeriveKey takes this many bytes from
// the front of a 20-byte MAC, so a value above 20 would make each derivation fail.
constexpr CK_ULONG kCardKeyLen = 10;
// CardGetMechanismList appends these to the token's own list. A mechanism added here also needs a
// case in CardGetMechanismInfo and a branch in the function that carries it out.
constexpr CK_MECHANISM_TYPE kCardMechanisms[] = {CKM_SKIPJACK_KEY_GEN, CKM_SKIPJACK_CBC64, CKM_SKIPJACK_WRAP,
                                                 CKM_KEA_KEY_DERIVE};

// A copy of the whole list, taken before FakeCardInstall overwrites it. The Card functions call
// through this copy when a request is not theirs. Calling through the patched list instead would
// lead them back to themselves.
CK_FUNCTION_LIST next;                     // the entries replaced
CK_FUNCTION_LIST_PTR token = nullptr;      // where objects are made and read
bool (*cardEnabled)() = nullptr;
std::vector<std::string> (*cardObjectLines)() = nullptr;

// Asked on each call, so the mode may change while the module runs. With the mode off, calls fall
// through to next, except that an encryption or decryption already started here still finishes
// here, because those functions look for a stored operation and not at the mode.
bool On() { return cardEnabled != nullptr && cardEnabled(); }

// A running CKM_SKIPJACK_CBC64 operation of a session.
struct CardOp {
  // The raw key value, read once by StartOp. The key object is not looked at again while the
  // operation runs.
  Bytes key;
  Bytes iv;
  // Points into the mechanism parameter given to the init call. CardEncryptFinal may write a new
  // IV through it, so the caller has to keep that buffer alive until the operation ends.
  CK_BYTE_PTR ivOut = nullptr;  // the caller's IV buffer
  CK_ULONG ivLen = 0;
  unsigned long long position = 0;  // bytes processed
};
// Held for lookups and changes in both maps. No function here holds it together with objectsLock,
// so the two have no order between them.
std::mutex opsLock;
// Two maps let one session encrypt and decrypt at the same time. Each holds at most one operation
// per session.
std::map<CK_SESSION_HANDLE, CardOp> encryptOps, decryptOps;  // under opsLock

// Reads in two steps: the first call, with a null pointer, yields the length, the second fills the
// buffer. It asks the token directly, so it sees the token's objects and not the card's. A token
// error is returned as it is, and callers turn CKR_ATTRIBUTE_SENSITIVE into a code that fits their
// own function.
CK_RV ReadValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, Bytes* value) {
  CK_ATTRIBUTE attr{CKA_VALUE, nullptr, 0};
  CK_RV rv = token->C_GetAttributeValue(session, object, &attr, 1);
  if (rv != CKR_OK) return rv;
  value->assign(attr.ulValueLen, 0);
  attr.pValue = value->data();
  return token->C_GetAttributeValue(session, object, &attr, 1);
}

// XORs data with the keystream from the operation's position on.
void Xor(const Bytes& key, const Bytes& iv, unsigned long long position, const CK_BYTE* in, CK_ULONG len,
         CK_BYTE* out) {
  // Each byte depends only on key, IV and its absolute position, so data split over several
  // updates gives the same output as one call. As it is an XOR, the same routine both encrypts and
  // decrypts.
  for (CK_ULONG i = 0; i < len; ++i) {
    const unsigned long long at = position + i;
    Bytes block = key;
    block.insert(block.end(), iv.begin(), iv.end());
    // One digest serves eight positions. Position 5 uses counter 0 and digest byte 5, position 8
    // uses counter 1 and digest byte 0.
    const unsigned long long counter = at / 8;
    // The counter goes in as eight bytes, highest first, so the hashed block is the same on
    // machines of either byte order.
    for (int b = 7; b >= 0; --b) block.push_back(static_cast<unsigned char>(counter >> (8 * b)));
    unsigned char digest[20];
    SHA1_HashBuf(digest, block.data(), static_cast<unsigned>(block.size()));
    out[i] = in[i] ^ digest[at % 8];
  }
}

// One-shot or update: output the same length as the input.
CK_RV Process(std::map<CK_SESSION_HANDLE, CardOp>& ops, CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG len,
              CK_BYTE_PTR out, CK_ULONG_PTR outLen, bool last) {
  // Held to the end, since the iterator and the position it leads to are used until the operation
  // is advanced or erased.
  std::lock_guard<std::mutex> hold(opsLock);
  auto it = ops.find(h);
  if (it == ops.end()) return CKR_OPERATION_NOT_INITIALIZED;
  // A null output pointer only asks for the length. Neither the position nor the operation
  // changes, so the caller can repeat the call with a buffer.
  if (out == nullptr) {
    *outLen = len;
    return CKR_OK;
  }
  // Too small a buffer also leaves the operation running at its old position, and the needed
  // length is reported for a second try.
  if (*outLen < len) {
    *outLen = len;
    return CKR_BUFFER_TOO_SMALL;
  }
  Xor(it->second.key, it->second.iv, it->second.position, in, len, out);
  // Advancing the position makes the next update continue the keystream. After a 5-byte update,
  // the next one starts at position 5 and not at 0.
  it->second.position += len;
  *outLen = len;
  if (last) ops.erase(it);
  return CKR_OK;
}

// Decides who answers a later call of a session: true means the operation was started by StartOp,
// false sends the call on to the replaced entry.
bool Has(std::map<CK_SESSION_HANDLE, CardOp>& ops, CK_SESSION_HANDLE h) {
  std::lock_guard<std::mutex> hold(opsLock);
  return ops.count(h) != 0;
}

// Builds the whole operation before storing it, so a failure leaves nothing in the map. The key is
// read before the lock is taken, which keeps that token call outside opsLock.
CK_RV StartOp(std::map<CK_SESSION_HANDLE, CardOp>& ops, CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  CardOp op;
  CK_RV rv = ReadValue(h, key, &op.key);
  // A key whose value cannot be shown cannot be used for this cipher, because the keystream is
  // computed here from the raw bytes. Other errors pass through unchanged.
  if (rv != CKR_OK) return rv == CKR_ATTRIBUTE_SENSITIVE ? CKR_KEY_FUNCTION_NOT_PERMITTED : rv;
  if (m->pParameter == nullptr || m->ulParameterLen == 0) return CKR_MECHANISM_PARAM_INVALID;
  op.ivOut = static_cast<CK_BYTE_PTR>(m->pParameter);
  op.ivLen = m->ulParameterLen;
  // The starting IV is copied, so later writes to the caller's buffer do not alter the running
  // keystream.
  op.iv.assign(op.ivOut, op.ivOut + op.ivLen);
  std::lock_guard<std::mutex> hold(opsLock);
  ops[h] = std::move(op);
  return CKR_OK;
}

void Forget(std::map<CK_SESSION_HANDLE, CardOp>& ops, CK_SESSION_HANDLE h) {
  std::lock_guard<std::mutex> hold(opsLock);
  ops.erase(h);
}

// ------------------------------------------------------ the card's objects
// Certificates and KEA key pairs the settings put on a slot (fake_card.h),
// served beside the token's own objects under handles of their own.

constexpr CK_OBJECT_HANDLE kCardObjectBit = 0xc0000000UL;
// The low 28 bits carry the object's index plus one. The first object has handle 0xc0000001, the
// second 0xc0000002.
constexpr CK_OBJECT_HANDLE kCardObjectMask = 0x0fffffffUL;

// The card's KEA domain: the 1024-bit MODP group of RFC 2409, generator 2.
const Bytes& CardPrime() {
  // Decoded once, on first use. C++ makes the initialization of a local static safe between
  // threads, so callers need no lock for it.
  static const Bytes prime = [] {
    const char* hex =
        "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404dd"
        "ef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
        "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece65381ffffffffffffffff";
    Bytes b;
    // Two digits make one byte, so the 256 digits give a prime of 128 bytes.
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
      b.push_back(static_cast<unsigned char>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    }
    return b;
  }();
  return prime;
}

// One object the card shows. The slot and isPrivate decide which sessions see it, attrs holds what
// searches compare and attribute reads return, and the remaining fields serve key agreement and
// signing only.
struct CardObject {
  CK_SLOT_ID slot = 0;
  // A session without a login sees these too when its token does not require one, as SessionView
  // works out.
  bool isPrivate = false;                    // shown only to a logged-in session
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attrs;  // what the object shows
  Bytes secret;                              // a private key's value, never shown
  // A card private key's DSS half ("carddss"): the DSA domain and private
  // value it signs with, never shown. Empty: the key does not sign.
  Bytes dssPrime, dssSubPrime, dssBase, dssSecret;
  Bytes dssPublic;  // g^x mod p
};

// ObjectFor returns a pointer into cardObjects, and a refresh clears that vector. The lock must
// therefore be held from the lookup until the last use of the object.
std::mutex objectsLock;
std::vector<std::string> linesRead;                                // under objectsLock
// An object's place in this vector determines its handle, so the order in which objects are added
// matters.
std::vector<CardObject> cardObjects;                               // under objectsLock
std::map<CK_SESSION_HANDLE, std::vector<CK_OBJECT_HANDLE>> found;  // running searches, under objectsLock

// The bits above the low 28 must match exactly: 0xc0000001 is a card handle, 0xd0000001 is not.
// Token handles have to stay out of this range, or their calls would be answered here.
bool IsCardObject(CK_OBJECT_HANDLE h) { return (h & ~kCardObjectMask) == kCardObjectBit; }

// Copies a value's memory representation, in the machine's own byte order and size. Callers fill
// attribute templates the same way, so CardFindObjectsInit can compare the bytes directly. T must
// be a plain type without pointers or padding.
template <typename T>
Bytes ValueBytes(const T& value) {
  const auto* p = reinterpret_cast<const unsigned char*>(&value);
  return Bytes(p, p + sizeof value);
}

// Hex digits into bytes; false for anything else. "-" is no bytes.
bool FromHex(const std::string& hex, Bytes* out) {
  out->clear();
  // Callers that need a value must test for empty bytes themselves, as ParseKey and ParseDss do.
  if (hex == "-") return true;
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const std::string pair = hex.substr(i, 2);
    // Checked before converting, because std::stoul would also take pairs such as "+1" or " 1" and
    // throw on pairs with no digits.
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    out->push_back(static_cast<unsigned char>(std::stoul(pair, nullptr, 16)));
  }
  return true;
}

// One DER element: its tag, its content and its whole length.
struct Tlv {
  unsigned char tag = 0;
  const unsigned char* content = nullptr;
  size_t len = 0;
  size_t total = 0;
  // Goes back from the content over the header, whose length is total minus len. For the bytes 02
  // 01 05, len is 1 and total is 3, so the copy starts two bytes before the content. The buffer
  // that was parsed must still exist.
  Bytes Whole() const { return Bytes(content - (total - len), content + len); }
};

// Reads the element at p without going past left bytes. On success the result points into the
// caller's buffer and total tells how far to move to reach the next element.
bool ReadTlv(const unsigned char* p, size_t left, Tlv* out) {
  if (left < 2) return false;
  out->tag = p[0];
  size_t len = p[1], head = 2;
  if ((len & 0x80) != 0) {
    // In the long form the low seven bits give the number of length bytes. For 30 82 01 0a, n is
    // 2, the length is 0x010a or 266, the header takes 4 bytes and total is 270. A count of zero,
    // the indefinite form, is refused because DER does not allow it.
    const size_t n = len & 0x7f;
    if (n == 0 || n > 4 || left < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
    head += n;
  }
  // The earlier checks ensure that left is at least head, so the subtraction cannot wrap. Adding
  // head to len first would lose that certainty for very large lengths.
  if (left - head < len) return false;
  out->content = p + head;
  out->len = len;
  out->total = head + len;
  return true;
}

// The serial number, issuer and subject of a certificate as DER elements;
// false for bytes that are no certificate.
bool CertFields(const Bytes& der, Bytes* serial, Bytes* issuer, Bytes* subject) {
  // Opens the outer sequence, then the one inside it, and collects the leading fields of the inner
  // one. The outputs are written only after all checks have passed.
  Tlv cert, tbs;
  if (!ReadTlv(der.data(), der.size(), &cert) || cert.tag != 0x30) return false;
  if (!ReadTlv(cert.content, cert.len, &tbs) || tbs.tag != 0x30) return false;
  const unsigned char* p = tbs.content;
  size_t left = tbs.len;
  std::vector<Tlv> fields;
  // Six fields are enough: version, serial, signature algorithm, issuer, validity, subject. What
  // follows the subject is not parsed.
  while (left > 0 && fields.size() < 6) {
    Tlv t;
    if (!ReadTlv(p, left, &t)) return false;
    fields.push_back(t);
    p += t.total;
    left -= t.total;
  }
  // The version is optional and moves the others by one. With it, serial, issuer and subject are
  // fields 1, 3 and 5; without it, 0, 2 and 4.
  const size_t i = !fields.empty() && fields[0].tag == 0xa0 ? 1 : 0;  // the version
  if (fields.size() < i + 5 || fields[i].tag != 0x02 || fields[i + 2].tag != 0x30 || fields[i + 4].tag != 0x30) {
    return false;
  }
  *serial = fields[i].Whole();
  *issuer = fields[i + 2].Whole();
  *subject = fields[i + 4].Whole();
  return true;
}

// "cardcert SLOT ID FILE [LABEL]": a certificate object.
bool ParseCert(std::istringstream& words, CardObject* o) {
  std::string id, file;
  // Words are split at white space, so the file name cannot contain a space. The label can, as it
  // is the rest of the line.
  if (!(words >> o->slot >> id >> file)) return false;
  Bytes idBytes;
  if (!FromHex(id, &idBytes)) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string label;
  std::getline(words, label);
  // std::getline keeps the space that ended the file name. Only that one is removed, so further
  // spaces belong to the label.
  if (!label.empty() && label[0] == ' ') label.erase(0, 1);
  o->attrs[CKA_CLASS] = ValueBytes(CKO_CERTIFICATE);
  o->attrs[CKA_TOKEN] = ValueBytes(CK_BBOOL{CK_TRUE});
  o->attrs[CKA_PRIVATE] = ValueBytes(CK_BBOOL{CK_FALSE});
  o->attrs[CKA_MODIFIABLE] = ValueBytes(CK_BBOOL{CK_FALSE});
  o->attrs[CKA_CERTIFICATE_TYPE] = ValueBytes(CKC_X_509);
  // With "-" the object has no CKA_ID at all, so a search that names one does not match it.
  if (id != "-") o->attrs[CKA_ID] = idBytes;
  if (!label.empty()) o->attrs[CKA_LABEL] = Bytes(label.begin(), label.end());
  Bytes serial, issuer, subject;
  // A file that does not parse still becomes an object with its bytes as CKA_VALUE; only the
  // serial number, issuer and subject are absent.
  if (CertFields(der, &serial, &issuer, &subject)) {
    o->attrs[CKA_SERIAL_NUMBER] = serial;
    o->attrs[CKA_ISSUER] = issuer;
    o->attrs[CKA_SUBJECT] = subject;
  }
  // Moved last, because CertFields above still needs the bytes.
  o->attrs[CKA_VALUE] = std::move(der);
  return true;
}

// "cardkey SLOT ID PRIVATE": a KEA key pair of the card's domain, its
// private and its public key object.
bool ParseKey(std::istringstream& words, CardObject* priv, CardObject* pub) {
  std::string id, x;
  if (!(words >> priv->slot >> id >> x)) return false;
  Bytes idBytes;
  // Both the ID and the private value must have at least one byte, so "-" is refused for either.
  if (!FromHex(id, &idBytes) || idBytes.empty() || !FromHex(x, &priv->secret) || priv->secret.empty()) return false;
  const Bytes& p = CardPrime();
  const Bytes g{2};
  SECItem base{0, const_cast<unsigned char*>(g.data()), 1};
  SECItem prime{0, const_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())};
  SECItem exponent{0, priv->secret.data(), static_cast<unsigned>(priv->secret.size())};
  // The public value is the base raised to the private value modulo the prime. Passing the prime's
  // length asks for a result of 128 bytes, the size copied below.
  unsigned char* y = DH_CalcKey(&base, &prime, &exponent, static_cast<unsigned>(p.size()));
  if (y == nullptr) return false;
  const Bytes value(y, y + p.size());
  PORT_ZFree(y, p.size());
  pub->slot = priv->slot;
  // Attributes common to both halves. The shared ID is what links them for a caller that finds one
  // and looks for the other.
  for (CardObject* o : {priv, pub}) {
    o->attrs[CKA_KEY_TYPE] = ValueBytes(CKK_KEA);
    o->attrs[CKA_TOKEN] = ValueBytes(CK_BBOOL{CK_TRUE});
    o->attrs[CKA_ID] = idBytes;
    o->attrs[CKA_PRIME] = p;
    o->attrs[CKA_BASE] = g;
    o->attrs[CKA_DERIVE] = ValueBytes(CK_BBOOL{CK_TRUE});
  }
  // CKA_VALUE is not put in the private object's attrs. Its value stays in secret, where neither a
  // search nor an attribute read reaches it.
  priv->isPrivate = true;
  priv->attrs[CKA_CLASS] = ValueBytes(CKO_PRIVATE_KEY);
  priv->attrs[CKA_PRIVATE] = ValueBytes(CK_BBOOL{CK_TRUE});
  priv->attrs[CKA_SENSITIVE] = ValueBytes(CK_BBOOL{CK_TRUE});
  priv->attrs[CKA_EXTRACTABLE] = ValueBytes(CK_BBOOL{CK_FALSE});
  pub->attrs[CKA_CLASS] = ValueBytes(CKO_PUBLIC_KEY);
  pub->attrs[CKA_PRIVATE] = ValueBytes(CK_BBOOL{CK_FALSE});
  pub->attrs[CKA_VALUE] = value;
  return true;
}

// "carddss SLOT ID P Q G X": the DSS half of the card key pair ID on SLOT
// (its "cardkey" line, before or after this one), so that its private key
// signs. Kept in dss (a private key object's DSS fields) with its slot and
// ID in slot and attrs[CKA_ID].
bool ParseDss(std::istringstream& words, CardObject* dss) {
  std::string id, p, q, g, x;
  if (!(words >> dss->slot >> id >> p >> q >> g >> x)) return false;
  Bytes idBytes;
  if (!FromHex(id, &idBytes) || idBytes.empty() || !FromHex(p, &dss->dssPrime) || !FromHex(q, &dss->dssSubPrime) ||
      !FromHex(g, &dss->dssBase) || !FromHex(x, &dss->dssSecret)) {
    return false;
  }
  dss->attrs[CKA_ID] = idBytes;
  if (dss->dssPrime.empty() || dss->dssSubPrime.empty() || dss->dssBase.empty() || dss->dssSecret.empty()) {
    return false;
  }
  const unsigned len = static_cast<unsigned>(dss->dssPrime.size());
  SECItem base{0, dss->dssBase.data(), static_cast<unsigned>(dss->dssBase.size())};
  SECItem prime{0, dss->dssPrime.data(), len};
  SECItem exponent{0, dss->dssSecret.data(), static_cast<unsigned>(dss->dssSecret.size())};
  // A DSA public value has the same form as a Diffie-Hellman one, the base raised to the secret
  // modulo the prime, so the same routine computes it. CardSignInit later hands it to the token
  // along with the private key.
  unsigned char* y = DH_CalcKey(&base, &prime, &exponent, len);
  if (y == nullptr) return false;
  dss->dssPublic.assign(y, y + len);
  PORT_ZFree(y, len);
  return true;
}

// Overwrites the two private values and leaves the sizes as they are. The other fields are public
// numbers.
void Wipe(CardObject& o) {
  for (Bytes* b : {&o.secret, &o.dssSecret}) std::fill(b->begin(), b->end(), 0);
}

// Reads the settings' object lines again when they changed (under
// objectsLock). A line that cannot be used is left out.
void RefreshObjects() {
  std::vector<std::string> lines = cardObjectLines != nullptr ? cardObjectLines() : std::vector<std::string>{};
  // Unchanged lines keep the objects and their handles. Certificate files are read again only when
  // some line changes, so new content under the same line goes unnoticed.
  if (lines == linesRead) return;
  for (CardObject& o : cardObjects) Wipe(o);
  cardObjects.clear();
  // Collected first and joined after the loop, because a DSS line may stand before the key line it
  // belongs to.
  std::vector<CardObject> dssHalves;
  for (const std::string& line : lines) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    CardObject a, b;
    if (key == "cardcert" && ParseCert(words, &a)) {
      cardObjects.push_back(std::move(a));
    } else if (key == "cardkey" && ParseKey(words, &a, &b)) {
      // The private half goes in before the public one. A "cardcert" line followed by a "cardkey"
      // line gives the certificate handle 0xc0000001, the private key 0xc0000002 and the public
      // key 0xc0000003.
      cardObjects.push_back(std::move(a));
      cardObjects.push_back(std::move(b));
    } else if (key == "carddss" && ParseDss(words, &a)) {
      dssHalves.push_back(std::move(a));
    }
  }
  // Each DSS half joins the private key of its slot and ID; one without
  // such a key is left out.
  for (CardObject& d : dssHalves) {
    for (CardObject& o : cardObjects) {
      // The ID alone is not enough: the public half has the same one, and a key on another slot
      // may have it too.
      if (!o.isPrivate || o.slot != d.slot || o.attrs[CKA_ID] != d.attrs[CKA_ID]) continue;
      o.dssPrime = d.dssPrime;
      o.dssSubPrime = d.dssSubPrime;
      o.dssBase = d.dssBase;
      o.dssSecret = d.dssSecret;
      o.dssPublic = d.dssPublic;
      // Set only on keys that got a DSS half, so a search for CKA_SIGN does not return a key that
      // can only derive.
      o.attrs[CKA_SIGN] = ValueBytes(CK_BBOOL{CK_TRUE});
    }
    Wipe(d);
  }
  linesRead = std::move(lines);
}

// The session's slot and whether it may see private objects: a logged-in
// session, or any session of a token without a login.
bool SessionView(CK_SESSION_HANDLE h, CK_SLOT_ID* slot, bool* user) {
  // Returns false when the session is unknown to the replaced entries. It asks through next, since
  // these two queries are not the card's to answer.
  CK_SESSION_INFO info{};
  if (next.C_GetSessionInfo(h, &info) != CKR_OK) return false;
  *slot = info.slotID;
  *user = info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
  // This local hides the global token inside the function. If the query fails, user stays false
  // and private objects stay hidden.
  CK_TOKEN_INFO token{};
  if (!*user && next.C_GetTokenInfo(info.slotID, &token) == CKR_OK) {
    *user = (token.flags & CKF_LOGIN_REQUIRED) == 0;
  }
  return true;
}

// The card object of a handle seen from a session (under objectsLock).
const CardObject* ObjectFor(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object) {
  CK_SLOT_ID slot = 0;
  bool user = false;
  if (!SessionView(h, &slot, &user)) return nullptr;
  // Refreshing before the lookup makes the handle refer to the current settings. It can replace
  // all objects, so a pointer from an earlier call must not be used after this one.
  RefreshObjects();
  // The handle counts from one. A handle with zero in its low bits wraps to the largest index and
  // is refused by the size check.
  const size_t index = (object & kCardObjectMask) - 1;
  if (index >= cardObjects.size()) return nullptr;
  const CardObject& o = cardObjects[index];
  // A private key hidden from the session gives the same result as a handle that does not exist.
  if (o.slot != slot || (o.isPrivate && !user)) return nullptr;
  return &o;
}

CK_RV CardFindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count) {
  // The token's search starts first, and if it fails there is no card search either. Both then run
  // side by side until CardFindObjectsFinal ends them.
  const CK_RV rv = next.C_FindObjectsInit(h, pTemplate, count);
  if (rv != CKR_OK || !On()) return rv;
  CK_SLOT_ID slot = 0;
  bool user = false;
  if (!SessionView(h, &slot, &user)) return rv;
  std::lock_guard<std::mutex> hold(objectsLock);
  RefreshObjects();
  std::vector<CK_OBJECT_HANDLE> matches;
  for (size_t i = 0; i < cardObjects.size(); ++i) {
    const CardObject& o = cardObjects[i];
    if (o.slot != slot || (o.isPrivate && !user)) continue;
    // Every attribute in the template must be present with the same length and bytes. An empty
    // template therefore matches each object the session may see.
    bool match = true;
    for (CK_ULONG a = 0; a < count && match; ++a) {
      const auto it = o.attrs.find(pTemplate[a].type);
      const auto* want = static_cast<const unsigned char*>(pTemplate[a].pValue);
      match = it != o.attrs.end() && it->second.size() == pTemplate[a].ulValueLen &&
              (it->second.empty() || (want != nullptr && std::equal(it->second.begin(), it->second.end(), want)));
    }
    if (match) matches.push_back(kCardObjectBit | (i + 1));
  }
  // The matches are fixed at this point, so later changes in the settings do not alter a running
  // search.
  found[h] = std::move(matches);
  return rv;
}

CK_RV CardFindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG max, CK_ULONG_PTR pulCount) {
  CK_ULONG given = 0;
  {
    // The card's objects are handed out first and removed as they go, so each call continues where
    // the last one stopped. With three left and room for five, given is 3.
    std::lock_guard<std::mutex> hold(objectsLock);
    auto it = found.find(h);
    if (it != found.end() && phObject != nullptr) {
      std::vector<CK_OBJECT_HANDLE>& left = it->second;
      given = std::min<CK_ULONG>(max, left.size());
      std::copy(left.begin(), left.begin() + static_cast<long>(given), phObject);
      left.erase(left.begin(), left.begin() + static_cast<long>(given));
    }
  }
  // The array is full, so the token is not asked and its search stays where it is for the next
  // call.
  if (given == max && phObject != nullptr && pulCount != nullptr) {
    *pulCount = given;
    return CKR_OK;
  }
  CK_ULONG more = 0;
  // The token fills the space after the card's handles. With three given out of five, it gets the
  // address of the fourth entry and a limit of two.
  const CK_RV rv = next.C_FindObjects(h, phObject != nullptr ? phObject + given : nullptr, max - given, &more);
  if (pulCount != nullptr) *pulCount = given + (rv == CKR_OK ? more : 0);
  // A token error is passed on only when this call gave no card objects. Otherwise the caller
  // would discard handles that were already removed from the list.
  return given != 0 ? CKR_OK : rv;
}

CK_RV CardFindObjectsFinal(CK_SESSION_HANDLE h) {
  {
    // The block ends the lock before the token is called. Erasing a session without a stored
    // search does nothing.
    std::lock_guard<std::mutex> hold(objectsLock);
    found.erase(h);
  }
  return next.C_FindObjectsFinal(h);
}

CK_RV CardGetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG count) {
  if (!IsCardObject(object) || !On()) return next.C_GetAttributeValue(h, object, pTemplate, count);
  std::lock_guard<std::mutex> hold(objectsLock);
  const CardObject* o = ObjectFor(h, object);
  if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (pTemplate == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  // The loop goes on after an error, so each attribute gets its length or the mark -1. The return
  // value is that of the last attribute that failed.
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = pTemplate[i];
    const auto it = o->attrs.find(a.type);
    // Tested before the lookup, because attrs has no CKA_VALUE for a private key. Otherwise the
    // answer would be that the type is invalid and not that the value is sensitive.
    if (o->isPrivate && a.type == CKA_VALUE) {
      a.ulValueLen = static_cast<CK_ULONG>(-1);
      rv = CKR_ATTRIBUTE_SENSITIVE;
    } else if (it == o->attrs.end()) {
      a.ulValueLen = static_cast<CK_ULONG>(-1);
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (a.pValue == nullptr) {
      // A null pointer asks for the size, which lets the caller allocate a buffer and call again.
      a.ulValueLen = it->second.size();
    } else if (a.ulValueLen < it->second.size()) {
      a.ulValueLen = static_cast<CK_ULONG>(-1);
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::copy(it->second.begin(), it->second.end(), static_cast<unsigned char*>(a.pValue));
      a.ulValueLen = it->second.size();
    }
  }
  return rv;
}

// The card's objects are fixed: they are neither changed nor destroyed.
CK_RV CardSetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG count) {
  if (!IsCardObject(object) || !On()) return next.C_SetAttributeValue(h, object, pTemplate, count);
  std::lock_guard<std::mutex> hold(objectsLock);
  // The lookup comes first, so a session that cannot see the object learns only that the handle is
  // invalid.
  return ObjectFor(h, object) == nullptr ? CKR_OBJECT_HANDLE_INVALID : CKR_ATTRIBUTE_READ_ONLY;
}

CK_RV CardDestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object) {
  if (!IsCardObject(object) || !On()) return next.C_DestroyObject(h, object);
  std::lock_guard<std::mutex> hold(objectsLock);
  return ObjectFor(h, object) == nullptr ? CKR_OBJECT_HANDLE_INVALID : CKR_FUNCTION_FAILED;
}

// The agreed value of a card KEA private key with the peer's public value,
// as many bytes as the prime; false when the key is none of the card's.
bool CardAgreement(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE base, const CK_BYTE* peer, CK_ULONG peerLen, Bytes* out,
                   CK_RV* rv) {
  std::lock_guard<std::mutex> hold(objectsLock);
  const CardObject* o = ObjectFor(h, base);
  // The public half is also a card object but has no secret, so it is refused here like an unknown
  // handle.
  if (o == nullptr || !o->isPrivate) {
    *rv = CKR_KEY_HANDLE_INVALID;
    return false;
  }
  const Bytes& p = CardPrime();
  SECItem prime{0, const_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())};
  SECItem peerValue{0, const_cast<CK_BYTE*>(peer), static_cast<unsigned>(peerLen)};
  SECItem x{0, const_cast<unsigned char*>(o->secret.data()), static_cast<unsigned>(o->secret.size())};
  // Raises the peer's public value to the card's private value. The holder of the peer's private
  // value gets the same number from the card's public value, which is how both sides reach one
  // key.
  unsigned char* agreed = DH_CalcKey(&peerValue, &prime, &x, static_cast<unsigned>(p.size()));
  if (agreed == nullptr) {
    *rv = CKR_MECHANISM_PARAM_INVALID;
    return false;
  }
  out->assign(agreed, agreed + p.size());
  PORT_ZFree(agreed, p.size());
  *rv = CKR_OK;
  return true;
}

CK_RV CardGetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount) {
  if (!On()) return next.C_GetMechanismList(slotID, pList, pulCount);
  // The token's list is fetched in full even when the caller asks only for the count, since the
  // reported number must include the card's four. A token with 10 mechanisms is reported as having
  // 14.
  CK_ULONG count = 0;
  CK_RV rv = next.C_GetMechanismList(slotID, nullptr, &count);
  if (rv != CKR_OK) return rv;
  std::vector<CK_MECHANISM_TYPE> all(count);
  rv = next.C_GetMechanismList(slotID, all.data(), &count);
  if (rv != CKR_OK) return rv;
  all.resize(count);
  all.insert(all.end(), std::begin(kCardMechanisms), std::end(kCardMechanisms));
  if (pList != nullptr) {
    if (*pulCount < all.size()) {
      *pulCount = all.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(all.begin(), all.end(), pList);
  }
  *pulCount = all.size();
  return CKR_OK;
}

CK_RV CardGetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  if (On() && pInfo != nullptr) {
    switch (type) {
      case CKM_SKIPJACK_KEY_GEN: *pInfo = {kCardKeyLen, kCardKeyLen, CKF_GENERATE}; return CKR_OK;
      case CKM_SKIPJACK_CBC64: *pInfo = {kCardKeyLen, kCardKeyLen, CKF_ENCRYPT | CKF_DECRYPT}; return CKR_OK;
      case CKM_SKIPJACK_WRAP: *pInfo = {kCardKeyLen, kCardKeyLen, CKF_WRAP | CKF_UNWRAP}; return CKR_OK;
      // The KEA size is given in bits and matches CardPrime, while the Skipjack sizes above are in
      // bytes.
      case CKM_KEA_KEY_DERIVE: *pInfo = {1024, 1024, CKF_DERIVE}; return CKR_OK;
      default: break;
    }
  }
  return next.C_GetMechanismInfo(slotID, type, pInfo);
}

// The caller's attributes without those the stand-in sets itself.
std::vector<CK_ATTRIBUTE> Keep(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count) {
  // Copies only the attribute entries. Their pValue pointers still lead to the caller's memory,
  // which must last until the key has been created.
  std::vector<CK_ATTRIBUTE> kept;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE_TYPE t = pTemplate[i].type;
    if (t == CKA_CLASS || t == CKA_KEY_TYPE || t == CKA_VALUE_LEN || t == CKA_VALUE) continue;
    kept.push_back(pTemplate[i]);
  }
  return kept;
}

// A readable generic secret key with the value and the caller's attributes.
CK_RV CreateCardKey(CK_SESSION_HANDLE h, const Bytes& value, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count,
                    CK_OBJECT_HANDLE_PTR phKey) {
  // The token stores the key as a generic secret, a type whose raw value ReadValue can fetch
  // again. A CKA_SENSITIVE from the caller is passed on and may prevent that.
  static CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  static CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  static CK_BBOOL yes = CK_TRUE;
  std::vector<CK_ATTRIBUTE> t = Keep(pTemplate, count);
  t.push_back({CKA_CLASS, &secret, sizeof secret});
  t.push_back({CKA_KEY_TYPE, &generic, sizeof generic});
  // Uses the caller did not mention are allowed by default. One the caller named, even as false,
  // keeps the caller's value and is not added twice.
  for (CK_ATTRIBUTE_TYPE use : {CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP}) {
    if (std::none_of(t.begin(), t.end(), [use](const CK_ATTRIBUTE& a) { return a.type == use; })) {
      t.push_back({use, &yes, sizeof yes});
    }
  }
  t.push_back({CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()});
  return token->C_CreateObject(h, t.data(), t.size(), phKey);
}

CK_RV CardGenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count,
                      CK_OBJECT_HANDLE_PTR phKey) {
  if (!On() || m == nullptr || m->mechanism != CKM_SKIPJACK_KEY_GEN) {
    return next.C_GenerateKey(h, m, pTemplate, count, phKey);
  }
  Bytes value(kCardKeyLen);
  CK_RV rv = token->C_GenerateRandom(h, value.data(), value.size());
  if (rv != CKR_OK) return rv;
  return CreateCardKey(h, value, pTemplate, count, phKey);
}

CK_RV CardEncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  // Done before the mode and mechanism are looked at. If an old card operation stayed, the later
  // calls for a new token operation would be answered by it.
  Forget(encryptOps, h);
  if (!On() || m == nullptr || m->mechanism != CKM_SKIPJACK_CBC64) return next.C_EncryptInit(h, m, key);
  return StartOp(encryptOps, h, m, key);
}
CK_RV CardEncrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (!Has(encryptOps, h)) return next.C_Encrypt(h, in, len, out, outLen);
  // The one-shot call ends the operation only when there is an output buffer. With a null one it
  // is a length query, and the operation must survive for the real call.
  return Process(encryptOps, h, in, len, out, outLen, out != nullptr);
}
CK_RV CardEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (!Has(encryptOps, h)) return next.C_EncryptUpdate(h, in, len, out, outLen);
  return Process(encryptOps, h, in, len, out, outLen, false);
}
CK_RV CardEncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (!Has(encryptOps, h)) return next.C_EncryptFinal(h, out, outLen);
  std::lock_guard<std::mutex> hold(opsLock);
  CardOp& op = encryptOps[h];
  CK_RV rv = CKR_OK;
  if (out == nullptr) {
    // The card's IV generation: a fresh IV into the mechanism's buffer.
    rv = token->C_GenerateRandom(h, op.ivOut, op.ivLen);
  }
  // The cipher keeps no partial block, so the final step has no bytes left to give.
  if (outLen != nullptr) *outLen = 0;
  // The operation ends even if generating the IV failed, so the session needs a new init call
  // before it can encrypt again.
  encryptOps.erase(h);
  return rv;
}
CK_RV CardDecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  // Like the encrypting side, it clears the old card operation first, so that a token decryption
  // started next is not taken over by it.
  Forget(decryptOps, h);
  if (!On() || m == nullptr || m->mechanism != CKM_SKIPJACK_CBC64) return next.C_DecryptInit(h, m, key);
  return StartOp(decryptOps, h, m, key);
}
CK_RV CardDecrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (!Has(decryptOps, h)) return next.C_Decrypt(h, in, len, out, outLen);
  return Process(decryptOps, h, in, len, out, outLen, out != nullptr);
}
CK_RV CardDecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (!Has(decryptOps, h)) return next.C_DecryptUpdate(h, in, len, out, outLen);
  return Process(decryptOps, h, in, len, out, outLen, false);
}
CK_RV CardDecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (!Has(decryptOps, h)) return next.C_DecryptFinal(h, out, outLen);
  std::lock_guard<std::mutex> hold(opsLock);
  // Nothing is held back during decryption, so ending it only drops the state. Unlike the
  // encrypting side, a null output pointer has no special meaning here.
  decryptOps.erase(h);
  if (outLen != nullptr) *outLen = 0;
  return CKR_OK;
}

// Adds the bytes and keeps the low 16 bits. For the bytes ff and 02 the sum is 0x0101, which
// CardWrapKey stores as 01 01.
unsigned Sum(const Bytes& value) {
  unsigned sum = 0;
  for (unsigned char c : value) sum += c;
  return sum & 0xffff;
}

CK_RV CardWrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key,
                  CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (!On() || m == nullptr || m->mechanism != CKM_SKIPJACK_WRAP) {
    return next.C_WrapKey(h, m, wrapping, key, out, outLen);
  }
  Bytes kek, value;
  CK_RV rv = ReadValue(h, wrapping, &kek);
  if (rv != CKR_OK) return rv == CKR_ATTRIBUTE_SENSITIVE ? CKR_WRAPPING_KEY_HANDLE_INVALID : rv;
  rv = ReadValue(h, key, &value);
  if (rv != CKR_OK) return rv == CKR_ATTRIBUTE_SENSITIVE ? CKR_KEY_UNEXTRACTABLE : rv;
  // The wrapped form is the value plus two checksum bytes, so a 10-byte key takes 12.
  const CK_ULONG len = value.size() + 2;
  if (out == nullptr) {
    *outLen = len;
    return CKR_OK;
  }
  if (*outLen < len) {
    *outLen = len;
    return CKR_BUFFER_TOO_SMALL;
  }
  // Uses an empty IV and position 0, so CardUnwrapKey can rebuild the keystream from the wrapping
  // key alone. Both sides must keep these arguments equal.
  Xor(kek, {}, 0, value.data(), value.size(), out);
  // Taken over the clear value and stored as it is, high byte first, so unwrapping can check its
  // result.
  const unsigned sum = Sum(value);
  out[value.size()] = static_cast<CK_BYTE>(sum >> 8);
  out[value.size() + 1] = static_cast<CK_BYTE>(sum);
  *outLen = len;
  std::fill(value.begin(), value.end(), 0);
  return CKR_OK;
}

CK_RV CardUnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE unwrapping, CK_BYTE_PTR wrapped,
                    CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count, CK_OBJECT_HANDLE_PTR phKey) {
  if (!On() || m == nullptr || m->mechanism != CKM_SKIPJACK_WRAP) {
    return next.C_UnwrapKey(h, m, unwrapping, wrapped, wrappedLen, pTemplate, count, phKey);
  }
  // The shortest wrapped key is one value byte and two checksum bytes. The check also keeps the
  // subtraction of 2 below from wrapping.
  if (wrapped == nullptr || wrappedLen < 3) return CKR_WRAPPED_KEY_LEN_RANGE;
  Bytes kek;
  CK_RV rv = ReadValue(h, unwrapping, &kek);
  if (rv != CKR_OK) return rv == CKR_ATTRIBUTE_SENSITIVE ? CKR_UNWRAPPING_KEY_HANDLE_INVALID : rv;
  Bytes value(wrappedLen - 2);
  Xor(kek, {}, 0, wrapped, value.size(), value.data());
  const unsigned sum = Sum(value);
  // A wrong unwrapping key usually yields bytes with another sum, so it is caught here before an
  // object is created.
  if (wrapped[value.size()] != static_cast<CK_BYTE>(sum >> 8) ||
      wrapped[value.size() + 1] != static_cast<CK_BYTE>(sum)) {
    return CKR_WRAPPED_KEY_INVALID;
  }
  rv = CreateCardKey(h, value, pTemplate, count, phKey);
  std::fill(value.begin(), value.end(), 0);
  return rv;
}

// Signing with a card key's DSS half: CKM_DSA (a 20-byte digest) and
// CKM_DSA_SHA1 (the data, hashed first). The underlying token does the
// signature with a session copy of the DSA private key; its signing context
// keeps its own copy of the numbers, so the copy goes as soon as the
// operation has started. Every other key and mechanism is the token's.
CK_RV CardSignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  if (!IsCardObject(key) || !On()) return next.C_SignInit(h, m, key);
  if (m == nullptr) return CKR_ARGUMENTS_BAD;
  if (m->mechanism != CKM_DSA && m->mechanism != CKM_DSA_SHA1) return CKR_KEY_TYPE_INCONSISTENT;
  // Copied under the lock, so the token calls below run without it and a refresh in another thread
  // cannot change the numbers meanwhile.
  Bytes p, q, g, x, y;
  {
    std::lock_guard<std::mutex> hold(objectsLock);
    const CardObject* o = ObjectFor(h, key);
    if (o == nullptr) return CKR_KEY_HANDLE_INVALID;
    if (!o->isPrivate || o->dssSecret.empty()) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    p = o->dssPrime;
    q = o->dssSubPrime;
    g = o->dssBase;
    x = o->dssSecret;
    y = o->dssPublic;
  }
  static CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
  static CK_KEY_TYPE dsa = CKK_DSA;
  static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &priv, sizeof priv},
                      {CKA_KEY_TYPE, &dsa, sizeof dsa},
                      {CKA_TOKEN, &no, sizeof no},
                      {CKA_PRIVATE, &no, sizeof no},
                      {CKA_SENSITIVE, &yes, sizeof yes},
                      {CKA_SIGN, &yes, sizeof yes},
                      {CKA_PRIME, p.data(), p.size()},
                      {CKA_SUBPRIME, q.data(), q.size()},
                      {CKA_BASE, g.data(), g.size()},
                      {CKA_VALUE, x.data(), x.size()},
                      // The token files a DSA key under its public value.
                      {CKA_VENDOR_KEYDB_INDEX, y.data(), y.size()}};
  CK_OBJECT_HANDLE copy = 0;
  CK_RV rv = token->C_CreateObject(h, t, sizeof t / sizeof t[0], &copy);
  // Cleared before the result is checked, so the private value is wiped when creating the object
  // fails as well.
  std::fill(x.begin(), x.end(), 0);
  if (rv != CKR_OK) return rv;
  rv = next.C_SignInit(h, m, copy);
  // Runs whether or not the signing started, so no temporary key is left in the session. The later
  // sign calls go to the token, as this file does not replace them.
  token->C_DestroyObject(h, copy);
  return rv;
}

// HMAC-SHA-1 with a key of any length (a long key hashed first).
Bytes HmacSha1(const Bytes& key, const Bytes& data) {
  unsigned char hashed[20];
  const unsigned char* k = key.data();
  unsigned kLen = static_cast<unsigned>(key.size());
  // 64 bytes is the block size of SHA-1. HMAC itself is defined to hash longer keys first, so the
  // result is the standard one. The card's 128-byte agreed value takes this path.
  if (kLen > 64) {
    SHA1_HashBuf(hashed, key.data(), kLen);
    k = hashed;
    kLen = 20;
  }
  HMACContext* cx = HMAC_Create(OIDTAG_SHA1, k, kLen);
  // Empty bytes mean failure. CardDeriveKey notices it by the size of the result.
  if (cx == nullptr) return {};
  HMAC_Begin(cx);
  HMAC_Update(cx, data.data(), static_cast<unsigned>(data.size()));
  Bytes out(20);
  unsigned outLen = 0;
  HMAC_Finish(cx, out.data(), &outLen, 20);
  HMAC_Destroy(cx);
  return out;
}

CK_RV TokenAgreement(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE base, const CK_KEA_DERIVE_PARAMS* p, Bytes* value);

CK_RV CardDeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE base, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG count, CK_OBJECT_HANDLE_PTR phKey) {
  if (!On() || m == nullptr || m->mechanism != CKM_KEA_KEY_DERIVE) {
    return next.C_DeriveKey(h, m, base, pTemplate, count, phKey);
  }
  if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_KEA_DERIVE_PARAMS)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  const auto* p = static_cast<const CK_KEA_DERIVE_PARAMS*>(m->pParameter);
  if (p->pRandomA == nullptr || p->pRandomB == nullptr || p->ulRandomLen == 0 || p->pPublicData == nullptr ||
      p->ulPublicDataLen == 0) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  Bytes value;
  CK_RV rv = CKR_OK;
  // The handle decides who does the agreement. Both paths leave the raw agreed number in value,
  // and the steps after that are the same.
  if (IsCardObject(base)) {
    if (!CardAgreement(h, base, p->pPublicData, p->ulPublicDataLen, &value, &rv)) return rv;
  } else {
    rv = TokenAgreement(h, base, p, &value);
    if (rv != CKR_OK) return rv;
  }
  // The first random is placed before the second, and both have the same length. The two parties
  // must pass them in the same order, or their keys differ.
  Bytes randoms(p->pRandomA, p->pRandomA + p->ulRandomLen);
  randoms.insert(randoms.end(), p->pRandomB, p->pRandomB + p->ulRandomLen);
  const Bytes mac = HmacSha1(value, randoms);
  std::fill(value.begin(), value.end(), 0);
  if (mac.size() < kCardKeyLen) return CKR_FUNCTION_FAILED;
  // The card key is the first 10 of the 20 MAC bytes.
  const Bytes key(mac.begin(), mac.begin() + kCardKeyLen);
  return CreateCardKey(h, key, pTemplate, count, phKey);
}

// The agreed value of one of the token's Diffie-Hellman private keys.
CK_RV TokenAgreement(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE base, const CK_KEA_DERIVE_PARAMS* p, Bytes* value) {
  // Only the length of the prime is wanted, so the null pointer stays and no value is read. A key
  // without a prime cannot do this agreement and is reported as the wrong type.
  CK_ATTRIBUTE prime{CKA_PRIME, nullptr, 0};
  CK_RV rv = token->C_GetAttributeValue(h, base, &prime, 1);
  if (rv != CKR_OK) return CKR_KEY_TYPE_INCONSISTENT;
  // The agreement itself is the token's Diffie-Hellman.
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  // Asks for a secret as long as the prime, the same size CardAgreement returns, so both kinds of
  // key feed the HMAC alike.
  CK_ULONG len = prime.ulValueLen;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof secret},
                      {CKA_KEY_TYPE, &generic, sizeof generic},
                      {CKA_VALUE_LEN, &len, sizeof len},
                      {CKA_SENSITIVE, &no, sizeof no}};
  CK_MECHANISM dh{CKM_DH_PKCS_DERIVE, p->pPublicData, p->ulPublicDataLen};
  CK_OBJECT_HANDLE agreed = 0;
  rv = token->C_DeriveKey(h, &dh, base, t, 4, &agreed);
  if (rv != CKR_OK) return rv;
  // The derived object was requested as not sensitive so that it can be read here. It is destroyed
  // whether or not the read works, and the result of the read is returned.
  rv = ReadValue(h, agreed, value);
  token->C_DestroyObject(h, agreed);
  return rv;
}

}  // namespace

// Puts the card in front of an existing function list. The list must still hold the entries to be
// replaced: installing twice on one list would save the Card functions in next, and they would
// call themselves without end.
void FakeCardInstall(CK_FUNCTION_LIST* list, CK_FUNCTION_LIST_PTR underlying, bool (*enabled)(),
                     std::vector<std::string> (*objectLines)()) {
  // The copy must come before the assignments below, which overwrite the entries it saves.
  next = *list;
  token = underlying;
  cardEnabled = enabled;
  cardObjectLines = objectLines;
  // Entries not named below keep their old functions, so calls such as opening a session or
  // signing data go straight to them.
  list->C_FindObjectsInit = CardFindObjectsInit;
  list->C_FindObjects = CardFindObjects;
  list->C_FindObjectsFinal = CardFindObjectsFinal;
  list->C_GetAttributeValue = CardGetAttributeValue;
  list->C_SetAttributeValue = CardSetAttributeValue;
  list->C_DestroyObject = CardDestroyObject;
  list->C_GetMechanismList = CardGetMechanismList;
  list->C_GetMechanismInfo = CardGetMechanismInfo;
  list->C_GenerateKey = CardGenerateKey;
  list->C_EncryptInit = CardEncryptInit;
  list->C_Encrypt = CardEncrypt;
  list->C_EncryptUpdate = CardEncryptUpdate;
  list->C_EncryptFinal = CardEncryptFinal;
  list->C_DecryptInit = CardDecryptInit;
  list->C_Decrypt = CardDecrypt;
  list->C_DecryptUpdate = CardDecryptUpdate;
  list->C_DecryptFinal = CardDecryptFinal;
  list->C_WrapKey = CardWrapKey;
  list->C_UnwrapKey = CardUnwrapKey;
  list->C_DeriveKey = CardDeriveKey;
  list->C_SignInit = CardSignInit;
}
