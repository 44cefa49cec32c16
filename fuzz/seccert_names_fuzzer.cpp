// Names on arbitrary input. The bytes are read as an RFC 1485 text (a name
// that reads and writes must read back to the same name), then as the DER of
// a name, of one general name, of a list of general names and of a
// name-constraints extension; decoded names are written as text, encoded
// again and matched against the decoded constraints.
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "security/lib/cert/genname.h"
#include "security/lib/cert/name.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/memory.h"

namespace {

// UTF-8 to or from `unicode` (UCS-4BE, UCS-2BE) through iconv, as the
// production hooks convert.
PRBool Convert(const char* unicode, PRBool toUnicode, unsigned char* in, unsigned int inLen, unsigned char* out,
               unsigned int cap, unsigned int* outLen) {
  iconv_t cd = toUnicode ? iconv_open(unicode, "UTF-8") : iconv_open("UTF-8", unicode);
  if (cd == reinterpret_cast<iconv_t>(-1)) return PR_FALSE;
  char* src = reinterpret_cast<char*>(in);
  char* dst = reinterpret_cast<char*>(out);
  size_t left = inLen, room = cap;
  const size_t rv = iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  if (rv == static_cast<size_t>(-1) || left != 0) return PR_FALSE;
  *outLen = static_cast<unsigned int>(cap - room);
  return PR_TRUE;
}

PRBool Ucs4Hook(PRBool toUnicode, unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int cap,
                unsigned int* outLen) {
  return Convert("UCS-4BE", toUnicode, in, inLen, out, cap, outLen);
}

PRBool Ucs2Hook(PRBool toUnicode, unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int cap,
                unsigned int* outLen) {
  return Convert("UCS-2BE", toUnicode, in, inLen, out, cap, outLen);
}

void Text(const std::string& text) {
  CERTName* name = CERT_AsciiToName(text.c_str());
  if (name == nullptr) return;
  char* written = CERT_NameToAscii(name);
  if (written != nullptr) {
    CERTName* again = CERT_AsciiToName(written);
    if (again == nullptr || CERT_CompareName(name, again) != 0) abort();
    CERT_DestroyName(again);
    PORT_Free(written);
  }
  CERT_DestroyName(name);
}

void Der(const SECItem& input) {
  PLArenaPool* pool = PORT_NewArena(2048);
  if (pool == nullptr) return;

  CERTName name{};
  if (SEC_ASN1DecodeItem(pool, &name, CERT_NameTemplate, &input) == SEC_SUCCESS) {
    PORT_Free(CERT_NameToAscii(&name));
    SEC_ASN1EncodeItem(pool, nullptr, &name, CERT_NameTemplate);
    PORT_Free(CERT_GetCertEmailAddress(&name));
  }

  CERTGeneralName* one = cert_DecodeGeneralName(pool, &input, nullptr);
  if (one != nullptr) cert_EncodeGeneralName(one, nullptr, pool);

  SECItem** items = nullptr;
  CERTGeneralName* list = nullptr;
  if (SEC_ASN1DecodeItem(pool, &items, CERT_GeneralNameTemplate, &input) == SEC_SUCCESS) {
    list = cert_DecodeGeneralNames(pool, items);
    if (list != nullptr) cert_EncodeGeneralNames(pool, list);
  }

  CERTNameConstraints* nc = cert_DecodeNameConstraints(pool, &input);
  if (nc != nullptr) {
    SECItem out{};
    cert_EncodeNameConstraints(nc, pool, &out);
    CERTGeneralName* names = list != nullptr ? list : one;
    if (names != nullptr) {
      CERTGeneralName* cur = names;
      do {
        for (CERTNameConstraint* subtrees : {nc->permited, nc->excluded}) {
          CERTNameConstraint* ofType = nullptr;
          if (CERT_GetNameConstriantByType(subtrees, cur->type, &ofType, pool) == SEC_SUCCESS && ofType != nullptr)
            cert_CompareNameWithConstraints(cur, ofType, subtrees == nc->excluded ? PR_TRUE : PR_FALSE);
        }
        cur = cur->l.next;
      } while (cur != names);
    }
  }
  PORT_FreeArena(pool, PR_FALSE);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PORT_SetUCS4_UTF8ConversionFunction(Ucs4Hook);
  PORT_SetUCS2_UTF8ConversionFunction(Ucs2Hook);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Text(bytes.substr(0, bytes.find('\0')));
  const SECItem input{0, const_cast<unsigned char*>(data), static_cast<unsigned int>(size)};
  Der(input);
  return 0;
}
