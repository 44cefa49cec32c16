// Cryptoki (PKCS #11 v2) types, constants, structures and the function list,
// as the public standard defines them, in the normal layout of this platform
// (LP64: CK_ULONG is 64 bits, structures are naturally aligned). Modules are
// loaded dynamically and called through CK_FUNCTION_LIST, so the function
// types have C linkage.
//
// Besides the standard values this header carries the vendor-defined
// mechanisms and attributes of this system's built-in token (in the vendor
// ranges the standard reserves).
#ifndef SECURITY_LIB_PKCS11_PKCS11_TYPES_H
#define SECURITY_LIB_PKCS11_PKCS11_TYPES_H

#include <cstddef>

extern "C" {

// ------------------------------------------------------------ basic types

typedef unsigned char CK_BYTE;
typedef CK_BYTE CK_CHAR;
// CK_CHAR, CK_UTF8CHAR, CK_BBOOL and CK_BYTE are one C++ type under four names, so overloads
// cannot tell them apart and the compiler does not notice a mix-up.
typedef CK_BYTE CK_UTF8CHAR;
// One byte wide, so a boolean attribute has ulValueLen 1 and its pValue must point at a CK_BBOOL,
// not at an int.
typedef CK_BYTE CK_BBOOL;
// Handles, flags, lengths, type codes and return values are all this type. Passing a session
// handle where an object handle belongs therefore compiles without a warning.
typedef unsigned long CK_ULONG;
typedef long CK_LONG;
typedef CK_ULONG CK_FLAGS;

typedef CK_BYTE* CK_BYTE_PTR;
typedef CK_CHAR* CK_CHAR_PTR;
typedef CK_UTF8CHAR* CK_UTF8CHAR_PTR;
typedef CK_ULONG* CK_ULONG_PTR;
typedef void* CK_VOID_PTR;
typedef CK_VOID_PTR* CK_VOID_PTR_PTR;

// Plain int literals: sizeof(CK_TRUE) is 4, not 1. Fill a template from a CK_BBOOL variable and
// measure that variable.
#define CK_TRUE 1
#define CK_FALSE 0
#define CK_NULL_PTR nullptr

// All 64 bits set. C_GetAttributeValue leaves it in ulValueLen for an attribute it could not
// return, so test for it before using the length to allocate or copy.
inline constexpr CK_ULONG CK_UNAVAILABLE_INFORMATION = ~0UL;
// Zero as a session limit in CK_TOKEN_INFO means no practical limit. A check such as count < limit
// must handle this value first, or it would refuse each session.
inline constexpr CK_ULONG CK_EFFECTIVELY_INFINITE = 0;
// No real session or object has this handle, which lets a function return 0 for "nothing found".
// It equals CK_EFFECTIVELY_INFINITE in value, so the field decides which meaning applies.
inline constexpr CK_ULONG CK_INVALID_HANDLE = 0;

// Two bytes with no alignment need of their own. The minor part counts hundredths: 2.01 is {2, 1}
// and 2.10 is {2, 10}.
struct CK_VERSION {
  CK_BYTE major;
  CK_BYTE minor;
};
typedef CK_VERSION* CK_VERSION_PTR;

// The two-byte version in front shifts what follows: manufacturerID takes bytes 2 to 33, six bytes
// of padding bring flags to 40, and the whole is 88 bytes. A module built with packed structures
// would put flags at 34.
struct CK_INFO {
  CK_VERSION cryptokiVersion;
  // Padded with blanks and not null-terminated. Copy exactly 32 bytes and trim the blanks; a
  // string function would run on into the next fields.
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_UTF8CHAR libraryDescription[32];
  CK_VERSION libraryVersion;
};
typedef CK_INFO* CK_INFO_PTR;

typedef CK_ULONG CK_NOTIFICATION;
// Passed to the CK_NOTIFY callback during a long operation. The callback answers CKR_OK to go on
// or CKR_CANCEL to have the operation stopped.
inline constexpr CK_NOTIFICATION CKN_SURRENDER = 0;

// ------------------------------------------------------------------ slots

typedef CK_ULONG CK_SLOT_ID;
typedef CK_SLOT_ID* CK_SLOT_ID_PTR;

// The two text fields fill 96 bytes, so flags needs no padding in front. The versions sit at 104
// and 106, and tail padding rounds the size up to 112.
struct CK_SLOT_INFO {
  // Blank-padded like the other text fields of these information structures, with no terminator
  // when all 64 bytes are used or when they are not.
  CK_UTF8CHAR slotDescription[64];
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
};
typedef CK_SLOT_INFO* CK_SLOT_INFO_PTR;

// CKF_ names from different groups share bits: 0x1 is this flag in CK_SLOT_INFO, CKF_RNG in
// CK_TOKEN_INFO and CKF_HW in CK_MECHANISM_INFO. Test a flag only against the structure or call it
// belongs to.
inline constexpr CK_FLAGS CKF_TOKEN_PRESENT = 0x1;
// Here the token can come and go while the slot stays, so an earlier CKF_TOKEN_PRESENT does not
// guarantee that the next call finds a token.
inline constexpr CK_FLAGS CKF_REMOVABLE_DEVICE = 0x2;
inline constexpr CK_FLAGS CKF_HW_SLOT = 0x4;

// ----------------------------------------------------------------- tokens

struct CK_TOKEN_INFO {
  // Four text fields take 32 + 32 + 16 + 16 = 96 bytes, which puts flags at 96 and the ten
  // counters at 104 to 183. The versions follow at 184 and 186, utcTime at 188, and the size is
  // 208.
  CK_UTF8CHAR label[32];
  CK_UTF8CHAR manufacturerID[32];
  CK_UTF8CHAR model[16];
  CK_CHAR serialNumber[16];
  CK_FLAGS flags;
  // The limits may be CK_EFFECTIVELY_INFINITE, and the limits and current counts may be
  // CK_UNAVAILABLE_INFORMATION, so neither is fit for arithmetic before both values are ruled out.
  CK_ULONG ulMaxSessionCount;
  CK_ULONG ulSessionCount;
  CK_ULONG ulMaxRwSessionCount;
  CK_ULONG ulRwSessionCount;
  // PIN bounds count bytes, not characters, so a UTF-8 PIN with accented letters reaches the
  // maximum sooner than its visible length suggests.
  CK_ULONG ulMaxPinLen;
  CK_ULONG ulMinPinLen;
  // The four memory figures are in bytes, and a token that does not tell them reports
  // CK_UNAVAILABLE_INFORMATION, which must not be read as an enormous amount of free space.
  CK_ULONG ulTotalPublicMemory;
  CK_ULONG ulFreePublicMemory;
  CK_ULONG ulTotalPrivateMemory;
  CK_ULONG ulFreePrivateMemory;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
  // Holds a time only when CKF_CLOCK_ON_TOKEN is set: fourteen digits from year to second, then
  // two '0' characters. It has no terminator.
  CK_CHAR utcTime[16];
};
typedef CK_TOKEN_INFO* CK_TOKEN_INFO_PTR;

inline constexpr CK_FLAGS CKF_RNG = 0x1;
// Concerns objects stored on the token. Session objects can still be created, while an attempt to
// store one is refused with CKR_TOKEN_WRITE_PROTECTED.
inline constexpr CK_FLAGS CKF_WRITE_PROTECTED = 0x2;
// Until the user logs in, a search leaves private objects out without an error. An empty result
// from such a token can therefore mean "not logged in" as well as "not there".
inline constexpr CK_FLAGS CKF_LOGIN_REQUIRED = 0x4;
inline constexpr CK_FLAGS CKF_USER_PIN_INITIALIZED = 0x8;
// The bit 0x10 is not used in this list. With this flag, C_SetOperationState can restore a saved
// state without being handed the keys again.
inline constexpr CK_FLAGS CKF_RESTORE_KEY_NOT_NEEDED = 0x20;
inline constexpr CK_FLAGS CKF_CLOCK_ON_TOKEN = 0x40;
// The PIN is entered on the device itself, so C_Login is called with a null pPin instead of a PIN
// collected by the program.
inline constexpr CK_FLAGS CKF_PROTECTED_AUTHENTICATION_PATH = 0x100;
// Lets one session run two operations together, such as a digest and an encryption, which
// C_DigestEncryptUpdate and its three relatives depend on.
inline constexpr CK_FLAGS CKF_DUAL_CRYPTO_OPERATIONS = 0x200;
inline constexpr CK_FLAGS CKF_TOKEN_INITIALIZED = 0x400;

// --------------------------------------------------------------- sessions

typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_SESSION_HANDLE* CK_SESSION_HANDLE_PTR;

typedef CK_ULONG CK_USER_TYPE;
// The security officer has the value 0, so a zero-initialised user type means this role and not
// the ordinary user.
inline constexpr CK_USER_TYPE CKU_SO = 0;
inline constexpr CK_USER_TYPE CKU_USER = 1;

typedef CK_ULONG CK_STATE;
// The states are consecutive numbers, not bits, so compare them with ==. Values 0 and 1 are
// read-only sessions and 2 to 4 are read/write.
inline constexpr CK_STATE CKS_RO_PUBLIC_SESSION = 0;
// Login belongs to the application's use of the token, not to one session: a login or logout moves
// all its sessions on that token to the matching state together.
inline constexpr CK_STATE CKS_RO_USER_FUNCTIONS = 1;
inline constexpr CK_STATE CKS_RW_PUBLIC_SESSION = 2;
inline constexpr CK_STATE CKS_RW_USER_FUNCTIONS = 3;
// There is no read-only counterpart, which is why a security officer login is refused with
// CKR_SESSION_READ_ONLY_EXISTS while a read-only session is open.
inline constexpr CK_STATE CKS_RW_SO_FUNCTIONS = 4;

struct CK_SESSION_INFO {
  CK_SLOT_ID slotID;
  CK_STATE state;
  CK_FLAGS flags;
  // The code is defined by the device, so general code can log it but cannot interpret it.
  CK_ULONG ulDeviceError;
};
typedef CK_SESSION_INFO* CK_SESSION_INFO_PTR;

// Without this bit the session is read-only and can create or change session objects but not token
// objects.
inline constexpr CK_FLAGS CKF_RW_SESSION = 0x2;
// Has to be set in each C_OpenSession call, otherwise it fails with
// CKR_SESSION_PARALLEL_NOT_SUPPORTED. A read/write session is opened with 0x4 | 0x2 = 0x6.
inline constexpr CK_FLAGS CKF_SERIAL_SESSION = 0x4;

// ---------------------------------------------------------------- objects

typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_OBJECT_HANDLE* CK_OBJECT_HANDLE_PTR;

typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_OBJECT_CLASS* CK_OBJECT_CLASS_PTR;
// The classes are values of CKA_CLASS. As a CK_OBJECT_CLASS is a CK_ULONG, that attribute has
// ulValueLen 8 here, as in the template PK11_MatchItem builds.
inline constexpr CK_OBJECT_CLASS CKO_DATA = 0x0;
inline constexpr CK_OBJECT_CLASS CKO_CERTIFICATE = 0x1;
inline constexpr CK_OBJECT_CLASS CKO_PUBLIC_KEY = 0x2;
// The two halves of a key pair and the matching certificate are separate objects. By convention
// they carry the same CKA_ID, and PK11_MatchItem uses that to get from one to another.
inline constexpr CK_OBJECT_CLASS CKO_PRIVATE_KEY = 0x3;
inline constexpr CK_OBJECT_CLASS CKO_SECRET_KEY = 0x4;
// Vendor values start at bit 31, which is not the top bit of a 64-bit CK_ULONG. The UL suffix
// keeps the constant unsigned, so these values compare greater than the standard ones.
inline constexpr CK_OBJECT_CLASS CKO_VENDOR_DEFINED = 0x80000000UL;

typedef CK_ULONG CK_KEY_TYPE;
// Zero is a real key type, so a zeroed variable reads as RSA and cannot serve as "unknown".
inline constexpr CK_KEY_TYPE CKK_RSA = 0x0;
inline constexpr CK_KEY_TYPE CKK_DSA = 0x1;
inline constexpr CK_KEY_TYPE CKK_DH = 0x2;
inline constexpr CK_KEY_TYPE CKK_ECDSA = 0x3;
inline constexpr CK_KEY_TYPE CKK_KEA = 0x5;
// A secret with no cipher of its own: its bytes serve as input for keyed hashes and key
// derivation, and its size is given by CKA_VALUE_LEN.
inline constexpr CK_KEY_TYPE CKK_GENERIC_SECRET = 0x10;
inline constexpr CK_KEY_TYPE CKK_RC2 = 0x11;
inline constexpr CK_KEY_TYPE CKK_RC4 = 0x12;
// The three DES types differ in key length, parity bits included: 8 bytes for DES, 16 for DES2 and
// 24 for DES3.
inline constexpr CK_KEY_TYPE CKK_DES = 0x13;
inline constexpr CK_KEY_TYPE CKK_DES2 = 0x14;
inline constexpr CK_KEY_TYPE CKK_DES3 = 0x15;
inline constexpr CK_KEY_TYPE CKK_CAST = 0x16;
inline constexpr CK_KEY_TYPE CKK_CAST3 = 0x17;
inline constexpr CK_KEY_TYPE CKK_CAST5 = 0x18;
inline constexpr CK_KEY_TYPE CKK_RC5 = 0x19;
inline constexpr CK_KEY_TYPE CKK_IDEA = 0x1a;
inline constexpr CK_KEY_TYPE CKK_SKIPJACK = 0x1b;
inline constexpr CK_KEY_TYPE CKK_BATON = 0x1c;
inline constexpr CK_KEY_TYPE CKK_JUNIPER = 0x1d;
inline constexpr CK_KEY_TYPE CKK_CDMF = 0x1e;
inline constexpr CK_KEY_TYPE CKK_VENDOR_DEFINED = 0x80000000UL;

typedef CK_ULONG CK_CERTIFICATE_TYPE;
inline constexpr CK_CERTIFICATE_TYPE CKC_X_509 = 0x0;
inline constexpr CK_CERTIFICATE_TYPE CKC_VENDOR_DEFINED = 0x80000000UL;

typedef CK_ULONG CK_ATTRIBUTE_TYPE;
// Zero is a valid attribute type, so a zero-filled CK_ATTRIBUTE does not end a template. That is
// why the calls taking a template also take a count.
inline constexpr CK_ATTRIBUTE_TYPE CKA_CLASS = 0x0;
// True stores the object on the token. False makes a session object, which disappears when the
// session that created it closes.
inline constexpr CK_ATTRIBUTE_TYPE CKA_TOKEN = 0x1;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIVATE = 0x2;
inline constexpr CK_ATTRIBUTE_TYPE CKA_LABEL = 0x3;
inline constexpr CK_ATTRIBUTE_TYPE CKA_APPLICATION = 0x10;
// The content depends on the class: the encoded certificate for a certificate, the raw key bytes
// for a secret key, the private number for a DSA or Diffie-Hellman private key.
inline constexpr CK_ATTRIBUTE_TYPE CKA_VALUE = 0x11;
inline constexpr CK_ATTRIBUTE_TYPE CKA_CERTIFICATE_TYPE = 0x80;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ISSUER = 0x81;
// The standard asks for the DER encoding and not the bare number: serial 5 is the three bytes 02
// 01 05. A search with the single byte 05 would miss such an object, as templates match byte for
// byte.
inline constexpr CK_ATTRIBUTE_TYPE CKA_SERIAL_NUMBER = 0x82;
inline constexpr CK_ATTRIBUTE_TYPE CKA_KEY_TYPE = 0x100;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SUBJECT = 0x101;
// A byte string chosen by whoever creates the object. The token does not enforce uniqueness, so a
// search by ID should also give the class, as PK11_MatchItem does.
inline constexpr CK_ATTRIBUTE_TYPE CKA_ID = 0x102;
// Reading the secret parts of a sensitive key gives CKR_ATTRIBUTE_SENSITIVE. The attribute can be
// turned on later but not off again.
inline constexpr CK_ATTRIBUTE_TYPE CKA_SENSITIVE = 0x103;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ENCRYPT = 0x104;
inline constexpr CK_ATTRIBUTE_TYPE CKA_DECRYPT = 0x105;
inline constexpr CK_ATTRIBUTE_TYPE CKA_WRAP = 0x106;
inline constexpr CK_ATTRIBUTE_TYPE CKA_UNWRAP = 0x107;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SIGN = 0x108;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SIGN_RECOVER = 0x109;
inline constexpr CK_ATTRIBUTE_TYPE CKA_VERIFY = 0x10a;
inline constexpr CK_ATTRIBUTE_TYPE CKA_VERIFY_RECOVER = 0x10b;
inline constexpr CK_ATTRIBUTE_TYPE CKA_DERIVE = 0x10c;
inline constexpr CK_ATTRIBUTE_TYPE CKA_START_DATE = 0x110;
inline constexpr CK_ATTRIBUTE_TYPE CKA_END_DATE = 0x111;
// Big integers are unsigned, with the most significant byte first. A 1024-bit modulus is 128 bytes
// here, whereas CKA_MODULUS_BITS is a CK_ULONG with the value 1024.
inline constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS = 0x120;
inline constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS_BITS = 0x121;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PUBLIC_EXPONENT = 0x122;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIVATE_EXPONENT = 0x123;
// From here to CKA_COEFFICIENT are the values for the faster Chinese-remainder form of RSA. A
// token may not supply them even where the key works.
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIME_1 = 0x124;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIME_2 = 0x125;
inline constexpr CK_ATTRIBUTE_TYPE CKA_EXPONENT_1 = 0x126;
inline constexpr CK_ATTRIBUTE_TYPE CKA_EXPONENT_2 = 0x127;
inline constexpr CK_ATTRIBUTE_TYPE CKA_COEFFICIENT = 0x128;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIME = 0x130;
// Belongs to DSA, where the order of the subgroup is needed; a PKCS #3 Diffie-Hellman key has just
// the prime and the base.
inline constexpr CK_ATTRIBUTE_TYPE CKA_SUBPRIME = 0x131;
inline constexpr CK_ATTRIBUTE_TYPE CKA_BASE = 0x132;
// Counted in bits, while CKA_VALUE_LEN next to it counts bytes: a 128-bit secret key has
// CKA_VALUE_LEN 16.
inline constexpr CK_ATTRIBUTE_TYPE CKA_VALUE_BITS = 0x160;
inline constexpr CK_ATTRIBUTE_TYPE CKA_VALUE_LEN = 0x161;
// When false, wrapping the key for export fails with CKR_KEY_UNEXTRACTABLE. Like CKA_SENSITIVE it
// can be tightened but not loosened.
inline constexpr CK_ATTRIBUTE_TYPE CKA_EXTRACTABLE = 0x162;
inline constexpr CK_ATTRIBUTE_TYPE CKA_LOCAL = 0x163;
// This one and CKA_ALWAYS_SENSITIVE record the key's past, not its present setting. The token sets
// them, so they do not belong in a creation template.
inline constexpr CK_ATTRIBUTE_TYPE CKA_NEVER_EXTRACTABLE = 0x164;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ALWAYS_SENSITIVE = 0x165;
inline constexpr CK_ATTRIBUTE_TYPE CKA_MODIFIABLE = 0x170;
inline constexpr CK_ATTRIBUTE_TYPE CKA_ECDSA_PARAMS = 0x180;
inline constexpr CK_ATTRIBUTE_TYPE CKA_EC_POINT = 0x181;
inline constexpr CK_ATTRIBUTE_TYPE CKA_VENDOR_DEFINED = 0x80000000UL;

// Serves both directions: as input it gives a value to match or set, as output it names a buffer
// to fill. Entries lie 24 bytes apart in an array, with the length at offset 16.
struct CK_ATTRIBUTE {
  CK_ATTRIBUTE_TYPE type;
  // Memory of the caller, which must stay valid during the call. In C_GetAttributeValue a null
  // pointer asks for the length alone, so the usual pattern is one call to size the buffer and one
  // to fill it.
  CK_VOID_PTR pValue;
  // In bytes. On reading it holds the buffer size going in and the actual size coming out, so
  // reset it before reusing the same entry.
  CK_ULONG ulValueLen;
};
typedef CK_ATTRIBUTE* CK_ATTRIBUTE_PTR;

// Eight digit characters without separators or terminator: 7 March 1999 is "1999", "03", "07".
// Character arrays need no padding, so the size is 8.
struct CK_DATE {
  CK_CHAR year[4];
  CK_CHAR month[2];
  CK_CHAR day[2];
};

// ------------------------------------------------------------- mechanisms

typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_MECHANISM_TYPE* CK_MECHANISM_TYPE_PTR;
// Zero is a real mechanism, so a zeroed CK_MECHANISM asks for RSA key pair generation instead of
// being invalid.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS_KEY_PAIR_GEN = 0x0;
// Pads the data but does not hash it. For a signature the caller must supply the encoded digest
// including its algorithm identifier. Padding takes at least 11 bytes, so a 1024-bit key accepts
// at most 128 - 11 = 117.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS = 0x1;
inline constexpr CK_MECHANISM_TYPE CKM_RSA_9796 = 0x2;
// Raw RSA without any padding format, so the caller is responsible for the layout of the whole
// block, which must be numerically below the modulus.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_X_509 = 0x3;
inline constexpr CK_MECHANISM_TYPE CKM_MD2_RSA_PKCS = 0x4;
inline constexpr CK_MECHANISM_TYPE CKM_MD5_RSA_PKCS = 0x5;
// Hashes, encodes and pads inside the token, so it is given the message itself. Handing it a
// digest would sign the digest of a digest.
inline constexpr CK_MECHANISM_TYPE CKM_SHA1_RSA_PKCS = 0x6;
inline constexpr CK_MECHANISM_TYPE CKM_DSA_KEY_PAIR_GEN = 0x10;
// Signs a 20-byte digest and returns r and s side by side, 20 bytes each. Protocols that expect
// the DER form need these 40 bytes converted.
inline constexpr CK_MECHANISM_TYPE CKM_DSA = 0x11;
inline constexpr CK_MECHANISM_TYPE CKM_DSA_SHA1 = 0x12;
inline constexpr CK_MECHANISM_TYPE CKM_DH_PKCS_KEY_PAIR_GEN = 0x20;
inline constexpr CK_MECHANISM_TYPE CKM_DH_PKCS_DERIVE = 0x21;
inline constexpr CK_MECHANISM_TYPE CKM_RC2_KEY_GEN = 0x100;
inline constexpr CK_MECHANISM_TYPE CKM_RC2_ECB = 0x101;
// Plain CBC takes whole 8-byte blocks only. Input of another length needs the _PAD variant or
// padding by the caller.
inline constexpr CK_MECHANISM_TYPE CKM_RC2_CBC = 0x102;
// The plain MAC has a fixed result of half a block, 4 bytes for these ciphers. The _GENERAL
// variant takes the wanted length as a parameter.
inline constexpr CK_MECHANISM_TYPE CKM_RC2_MAC = 0x103;
inline constexpr CK_MECHANISM_TYPE CKM_RC2_MAC_GENERAL = 0x104;
// Adds 1 to 8 bytes of padding, so the output is longer even for whole blocks: 16 bytes of data
// become 24. Size the output buffer for that.
inline constexpr CK_MECHANISM_TYPE CKM_RC2_CBC_PAD = 0x105;
inline constexpr CK_MECHANISM_TYPE CKM_RC4_KEY_GEN = 0x110;
// A stream cipher without a parameter: output is as long as input. The position in the key stream
// is part of the session's operation, so the parts must be processed in order.
inline constexpr CK_MECHANISM_TYPE CKM_RC4 = 0x111;
inline constexpr CK_MECHANISM_TYPE CKM_DES_KEY_GEN = 0x120;
inline constexpr CK_MECHANISM_TYPE CKM_DES_ECB = 0x121;
inline constexpr CK_MECHANISM_TYPE CKM_DES_CBC = 0x122;
inline constexpr CK_MECHANISM_TYPE CKM_DES_MAC = 0x123;
inline constexpr CK_MECHANISM_TYPE CKM_DES_MAC_GENERAL = 0x124;
inline constexpr CK_MECHANISM_TYPE CKM_DES_CBC_PAD = 0x125;
// Makes a two-part key, for which there are no mechanisms of its own here: it is used with the
// CKM_DES3_ ones.
inline constexpr CK_MECHANISM_TYPE CKM_DES2_KEY_GEN = 0x130;
inline constexpr CK_MECHANISM_TYPE CKM_DES3_KEY_GEN = 0x131;
inline constexpr CK_MECHANISM_TYPE CKM_DES3_ECB = 0x132;
inline constexpr CK_MECHANISM_TYPE CKM_DES3_CBC = 0x133;
inline constexpr CK_MECHANISM_TYPE CKM_DES3_MAC = 0x134;
inline constexpr CK_MECHANISM_TYPE CKM_DES3_MAC_GENERAL = 0x135;
inline constexpr CK_MECHANISM_TYPE CKM_DES3_CBC_PAD = 0x136;
inline constexpr CK_MECHANISM_TYPE CKM_CDMF_KEY_GEN = 0x140;
inline constexpr CK_MECHANISM_TYPE CKM_CDMF_ECB = 0x141;
inline constexpr CK_MECHANISM_TYPE CKM_CDMF_CBC = 0x142;
inline constexpr CK_MECHANISM_TYPE CKM_CDMF_MAC = 0x143;
inline constexpr CK_MECHANISM_TYPE CKM_CDMF_MAC_GENERAL = 0x144;
inline constexpr CK_MECHANISM_TYPE CKM_CDMF_CBC_PAD = 0x145;
// The digest sizes decide the output buffers: 16 bytes for MD2 and MD5, 20 bytes for SHA-1.
inline constexpr CK_MECHANISM_TYPE CKM_MD2 = 0x200;
inline constexpr CK_MECHANISM_TYPE CKM_MD2_HMAC = 0x201;
inline constexpr CK_MECHANISM_TYPE CKM_MD2_HMAC_GENERAL = 0x202;
inline constexpr CK_MECHANISM_TYPE CKM_MD5 = 0x210;
inline constexpr CK_MECHANISM_TYPE CKM_MD5_HMAC = 0x211;
// Takes a CK_MAC_GENERAL_PARAMS with the number of bytes to keep, whereas the variant without
// _GENERAL returns the full 16.
inline constexpr CK_MECHANISM_TYPE CKM_MD5_HMAC_GENERAL = 0x212;
inline constexpr CK_MECHANISM_TYPE CKM_SHA_1 = 0x220;
inline constexpr CK_MECHANISM_TYPE CKM_SHA_1_HMAC = 0x221;
inline constexpr CK_MECHANISM_TYPE CKM_SHA_1_HMAC_GENERAL = 0x222;
inline constexpr CK_MECHANISM_TYPE CKM_CAST_KEY_GEN = 0x300;
inline constexpr CK_MECHANISM_TYPE CKM_CAST_ECB = 0x301;
inline constexpr CK_MECHANISM_TYPE CKM_CAST_CBC = 0x302;
inline constexpr CK_MECHANISM_TYPE CKM_CAST_MAC = 0x303;
inline constexpr CK_MECHANISM_TYPE CKM_CAST_MAC_GENERAL = 0x304;
inline constexpr CK_MECHANISM_TYPE CKM_CAST_CBC_PAD = 0x305;
inline constexpr CK_MECHANISM_TYPE CKM_CAST3_KEY_GEN = 0x310;
inline constexpr CK_MECHANISM_TYPE CKM_CAST3_ECB = 0x311;
inline constexpr CK_MECHANISM_TYPE CKM_CAST3_CBC = 0x312;
inline constexpr CK_MECHANISM_TYPE CKM_CAST3_MAC = 0x313;
inline constexpr CK_MECHANISM_TYPE CKM_CAST3_MAC_GENERAL = 0x314;
inline constexpr CK_MECHANISM_TYPE CKM_CAST3_CBC_PAD = 0x315;
inline constexpr CK_MECHANISM_TYPE CKM_CAST5_KEY_GEN = 0x320;
inline constexpr CK_MECHANISM_TYPE CKM_CAST5_ECB = 0x321;
inline constexpr CK_MECHANISM_TYPE CKM_CAST5_CBC = 0x322;
inline constexpr CK_MECHANISM_TYPE CKM_CAST5_MAC = 0x323;
inline constexpr CK_MECHANISM_TYPE CKM_CAST5_MAC_GENERAL = 0x324;
inline constexpr CK_MECHANISM_TYPE CKM_CAST5_CBC_PAD = 0x325;
inline constexpr CK_MECHANISM_TYPE CKM_RC5_KEY_GEN = 0x330;
inline constexpr CK_MECHANISM_TYPE CKM_RC5_ECB = 0x331;
inline constexpr CK_MECHANISM_TYPE CKM_RC5_CBC = 0x332;
inline constexpr CK_MECHANISM_TYPE CKM_RC5_MAC = 0x333;
inline constexpr CK_MECHANISM_TYPE CKM_RC5_MAC_GENERAL = 0x334;
inline constexpr CK_MECHANISM_TYPE CKM_RC5_CBC_PAD = 0x335;
inline constexpr CK_MECHANISM_TYPE CKM_IDEA_KEY_GEN = 0x340;
inline constexpr CK_MECHANISM_TYPE CKM_IDEA_ECB = 0x341;
inline constexpr CK_MECHANISM_TYPE CKM_IDEA_CBC = 0x342;
inline constexpr CK_MECHANISM_TYPE CKM_IDEA_MAC = 0x343;
inline constexpr CK_MECHANISM_TYPE CKM_IDEA_MAC_GENERAL = 0x344;
inline constexpr CK_MECHANISM_TYPE CKM_IDEA_CBC_PAD = 0x345;
inline constexpr CK_MECHANISM_TYPE CKM_GENERIC_SECRET_KEY_GEN = 0x350;
// The parameter is the CK_OBJECT_HANDLE of the second key. The next three mechanisms take a
// CK_KEY_DERIVATION_STRING_DATA instead.
inline constexpr CK_MECHANISM_TYPE CKM_CONCATENATE_BASE_AND_KEY = 0x360;
inline constexpr CK_MECHANISM_TYPE CKM_CONCATENATE_BASE_AND_DATA = 0x362;
// Differs from the one above in order alone: base 01 23 and data 45 67 give 45 67 01 23 here and
// 01 23 45 67 there.
inline constexpr CK_MECHANISM_TYPE CKM_CONCATENATE_DATA_AND_BASE = 0x363;
inline constexpr CK_MECHANISM_TYPE CKM_XOR_BASE_AND_DATA = 0x364;
inline constexpr CK_MECHANISM_TYPE CKM_EXTRACT_KEY_FROM_KEY = 0x365;
// Generates the 48-byte secret whose first two bytes are the protocol version, which is passed as
// a CK_VERSION parameter.
inline constexpr CK_MECHANISM_TYPE CKM_SSL3_PRE_MASTER_KEY_GEN = 0x370;
inline constexpr CK_MECHANISM_TYPE CKM_SSL3_MASTER_KEY_DERIVE = 0x371;
// Produces up to four keys and two IVs in one call. They come back through CK_SSL3_KEY_MAT_OUT and
// not through the phKey argument of C_DeriveKey.
inline constexpr CK_MECHANISM_TYPE CKM_SSL3_KEY_AND_MAC_DERIVE = 0x372;
inline constexpr CK_MECHANISM_TYPE CKM_SSL3_MD5_MAC = 0x380;
inline constexpr CK_MECHANISM_TYPE CKM_SSL3_SHA1_MAC = 0x381;
inline constexpr CK_MECHANISM_TYPE CKM_MD5_KEY_DERIVATION = 0x390;
inline constexpr CK_MECHANISM_TYPE CKM_MD2_KEY_DERIVATION = 0x391;
inline constexpr CK_MECHANISM_TYPE CKM_SHA1_KEY_DERIVATION = 0x392;
// The password-based mechanisms take a CK_PBE_PARAMS. They generate the key from a password, so
// they go to C_GenerateKey and need no base key.
inline constexpr CK_MECHANISM_TYPE CKM_PBE_MD2_DES_CBC = 0x3a0;
inline constexpr CK_MECHANISM_TYPE CKM_PBE_MD5_DES_CBC = 0x3a1;
inline constexpr CK_MECHANISM_TYPE CKM_PBE_MD5_CAST_CBC = 0x3a2;
inline constexpr CK_MECHANISM_TYPE CKM_PBE_MD5_CAST3_CBC = 0x3a3;
inline constexpr CK_MECHANISM_TYPE CKM_PBE_MD5_CAST5_CBC = 0x3a4;
inline constexpr CK_MECHANISM_TYPE CKM_PBE_SHA1_CAST5_CBC = 0x3a5;
inline constexpr CK_MECHANISM_TYPE CKM_PBE_SHA1_RC4_128 = 0x3a6;
inline constexpr CK_MECHANISM_TYPE CKM_PBE_SHA1_RC4_40 = 0x3a7;
inline constexpr CK_MECHANISM_TYPE CKM_PBE_SHA1_DES3_EDE_CBC = 0x3a8;
inline constexpr CK_MECHANISM_TYPE CKM_PBE_SHA1_DES2_EDE_CBC = 0x3a9;
inline constexpr CK_MECHANISM_TYPE CKM_PBE_SHA1_RC2_128_CBC = 0x3aa;
inline constexpr CK_MECHANISM_TYPE CKM_PBE_SHA1_RC2_40_CBC = 0x3ab;
inline constexpr CK_MECHANISM_TYPE CKM_PBA_SHA1_WITH_SHA1_HMAC = 0x3c0;
inline constexpr CK_MECHANISM_TYPE CKM_KEY_WRAP_LYNKS = 0x400;
inline constexpr CK_MECHANISM_TYPE CKM_KEY_WRAP_SET_OAEP = 0x401;
inline constexpr CK_MECHANISM_TYPE CKM_SKIPJACK_KEY_GEN = 0x1000;
inline constexpr CK_MECHANISM_TYPE CKM_SKIPJACK_ECB64 = 0x1001;
inline constexpr CK_MECHANISM_TYPE CKM_SKIPJACK_CBC64 = 0x1002;
inline constexpr CK_MECHANISM_TYPE CKM_SKIPJACK_OFB64 = 0x1003;
inline constexpr CK_MECHANISM_TYPE CKM_SKIPJACK_CFB64 = 0x1004;
inline constexpr CK_MECHANISM_TYPE CKM_SKIPJACK_CFB32 = 0x1005;
inline constexpr CK_MECHANISM_TYPE CKM_SKIPJACK_CFB16 = 0x1006;
inline constexpr CK_MECHANISM_TYPE CKM_SKIPJACK_CFB8 = 0x1007;
inline constexpr CK_MECHANISM_TYPE CKM_SKIPJACK_WRAP = 0x1008;
inline constexpr CK_MECHANISM_TYPE CKM_SKIPJACK_PRIVATE_WRAP = 0x1009;
inline constexpr CK_MECHANISM_TYPE CKM_SKIPJACK_RELAYX = 0x100a;
inline constexpr CK_MECHANISM_TYPE CKM_KEA_KEY_PAIR_GEN = 0x1010;
inline constexpr CK_MECHANISM_TYPE CKM_KEA_KEY_DERIVE = 0x1011;
inline constexpr CK_MECHANISM_TYPE CKM_FORTEZZA_TIMESTAMP = 0x1020;
inline constexpr CK_MECHANISM_TYPE CKM_BATON_KEY_GEN = 0x1030;
inline constexpr CK_MECHANISM_TYPE CKM_BATON_ECB128 = 0x1031;
inline constexpr CK_MECHANISM_TYPE CKM_BATON_ECB96 = 0x1032;
inline constexpr CK_MECHANISM_TYPE CKM_BATON_CBC128 = 0x1033;
inline constexpr CK_MECHANISM_TYPE CKM_BATON_COUNTER = 0x1034;
inline constexpr CK_MECHANISM_TYPE CKM_BATON_SHUFFLE = 0x1035;
inline constexpr CK_MECHANISM_TYPE CKM_BATON_WRAP = 0x1036;
// These names say ECDSA, but the key pair made here is a general elliptic-curve one, described by
// CKA_ECDSA_PARAMS and CKA_EC_POINT.
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA_KEY_PAIR_GEN = 0x1040;
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA = 0x1041;
inline constexpr CK_MECHANISM_TYPE CKM_ECDSA_SHA1 = 0x1042;
inline constexpr CK_MECHANISM_TYPE CKM_JUNIPER_KEY_GEN = 0x1060;
inline constexpr CK_MECHANISM_TYPE CKM_JUNIPER_ECB128 = 0x1061;
inline constexpr CK_MECHANISM_TYPE CKM_JUNIPER_CBC128 = 0x1062;
inline constexpr CK_MECHANISM_TYPE CKM_JUNIPER_COUNTER = 0x1063;
inline constexpr CK_MECHANISM_TYPE CKM_JUNIPER_SHUFFLE = 0x1064;
inline constexpr CK_MECHANISM_TYPE CKM_JUNIPER_WRAP = 0x1065;
inline constexpr CK_MECHANISM_TYPE CKM_FASTHASH = 0x1070;
inline constexpr CK_MECHANISM_TYPE CKM_VENDOR_DEFINED = 0x80000000UL;

// Vendor-defined mechanisms of this system's built-in token.
inline constexpr CK_MECHANISM_TYPE CKM_VENDOR_PBE_SHA1_DES_CBC = 0x80000002UL;  // password-based key: SHA-1, DES-CBC
inline constexpr CK_MECHANISM_TYPE CKM_VENDOR_PBE_SHA1_TRIPLE_DES_CBC = 0x80000003UL;  // SHA-1, triple-DES CBC
inline constexpr CK_MECHANISM_TYPE CKM_VENDOR_PBE_SHA1_40_BIT_RC2_CBC = 0x80000004UL;  // SHA-1, 40-bit RC2 CBC
inline constexpr CK_MECHANISM_TYPE CKM_VENDOR_PBE_SHA1_128_BIT_RC2_CBC = 0x80000005UL;  // SHA-1, 128-bit RC2 CBC
inline constexpr CK_MECHANISM_TYPE CKM_VENDOR_PBE_SHA1_40_BIT_RC4 = 0x80000006UL;  // SHA-1, 40-bit RC4
inline constexpr CK_MECHANISM_TYPE CKM_VENDOR_PBE_SHA1_128_BIT_RC4 = 0x80000007UL;  // SHA-1, 128-bit RC4
inline constexpr CK_MECHANISM_TYPE CKM_VENDOR_PBE_SHA1_LEGACY_TRIPLE_DES_CBC = 0x80000008UL;  // SHA-1, triple-DES CBC (older key form)
// The value is CKM_SSL3_MASTER_KEY_DERIVE with the vendor bit added: 0x80000000 + 0x371. The next
// one is formed from 0x372 in the same way.
inline constexpr CK_MECHANISM_TYPE CKM_VENDOR_TLS_MASTER_KEY_DERIVE = 0x80000371UL;  // TLS pseudo-random master secret
inline constexpr CK_MECHANISM_TYPE CKM_VENDOR_TLS_KEY_AND_MAC_DERIVE = 0x80000372UL;  // TLS pseudo-random key block
inline constexpr CK_MECHANISM_TYPE CKM_VENDOR_RANDOM = 0x80000efeUL;  // pseudo-mechanism: random number generation

// Vendor-defined attributes of this system's built-in token.
inline constexpr CK_ATTRIBUTE_TYPE CKA_VENDOR_TRUST_USAGE = 0x80000001UL;  // usage mask, a CK_ULONG
inline constexpr CK_ATTRIBUTE_TYPE CKA_VENDOR_KEYDB_INDEX = 0xd5a0db00UL;  // key-database public value

// A mechanism without parameter has a null pParameter and length 0. With a structure the length is
// its sizeof, so the layout of the parameter structures below must agree with the module's; for a
// DES CBC mechanism it is the bare 8-byte IV.
struct CK_MECHANISM {
  CK_MECHANISM_TYPE mechanism;
  CK_VOID_PTR pParameter;
  CK_ULONG ulParameterLen;
};
typedef CK_MECHANISM* CK_MECHANISM_PTR;

struct CK_MECHANISM_INFO {
  // The unit depends on the mechanism, bits for RSA and bytes for several secret-key ciphers, so
  // limits of two mechanisms cannot be compared directly.
  CK_ULONG ulMinKeySize;
  CK_ULONG ulMaxKeySize;
  CK_FLAGS flags;
};
typedef CK_MECHANISM_INFO* CK_MECHANISM_INFO_PTR;

// Tells that the device does the work itself. The remaining flags say what the mechanism can be
// used for and combine: CKF_SIGN | CKF_VERIFY is 0x800 + 0x2000 = 0x2800.
inline constexpr CK_FLAGS CKF_HW = 0x1;
inline constexpr CK_FLAGS CKF_ENCRYPT = 0x100;
inline constexpr CK_FLAGS CKF_DECRYPT = 0x200;
inline constexpr CK_FLAGS CKF_DIGEST = 0x400;
inline constexpr CK_FLAGS CKF_SIGN = 0x800;
inline constexpr CK_FLAGS CKF_SIGN_RECOVER = 0x1000;
inline constexpr CK_FLAGS CKF_VERIFY = 0x2000;
inline constexpr CK_FLAGS CKF_VERIFY_RECOVER = 0x4000;
inline constexpr CK_FLAGS CKF_GENERATE = 0x8000;
inline constexpr CK_FLAGS CKF_GENERATE_KEY_PAIR = 0x10000;
inline constexpr CK_FLAGS CKF_WRAP = 0x20000;
inline constexpr CK_FLAGS CKF_UNWRAP = 0x40000;
inline constexpr CK_FLAGS CKF_DERIVE = 0x80000;
inline constexpr CK_FLAGS CKF_EXTENSION = 0x80000000UL;

// Mechanism parameters.
typedef CK_ULONG CK_RC2_PARAMS;  // effective key bits
typedef CK_RC2_PARAMS* CK_RC2_PARAMS_PTR;

struct CK_RC2_CBC_PARAMS {
  // Limits the cipher's strength independently of the key length: a 16-byte key can run with 40
  // effective bits. Both sides must use the same number or decryption yields garbage.
  CK_ULONG ulEffectiveBits;
  // The IV is stored in the structure and not pointed to, which gives a size of 8 + 8 = 16.
  CK_BYTE iv[8];
};
typedef CK_RC2_CBC_PARAMS* CK_RC2_CBC_PARAMS_PTR;

struct CK_RC2_MAC_GENERAL_PARAMS {
  CK_ULONG ulEffectiveBits;
  CK_ULONG ulMacLength;
};
typedef CK_RC2_MAC_GENERAL_PARAMS* CK_RC2_MAC_GENERAL_PARAMS_PTR;

struct CK_RC5_PARAMS {
  // A block is two words, so 4 here means 8-byte blocks and 8 means 16-byte blocks.
  CK_ULONG ulWordsize;  // bytes
  CK_ULONG ulRounds;
};
typedef CK_RC5_PARAMS* CK_RC5_PARAMS_PTR;

struct CK_RC5_CBC_PARAMS {
  CK_ULONG ulWordsize;
  CK_ULONG ulRounds;
  CK_BYTE_PTR pIv;
  // Must equal the block size, that is twice ulWordsize: 8 for a word size of 4.
  CK_ULONG ulIvLen;
};
typedef CK_RC5_CBC_PARAMS* CK_RC5_CBC_PARAMS_PTR;

struct CK_RC5_MAC_GENERAL_PARAMS {
  CK_ULONG ulWordsize;
  CK_ULONG ulRounds;
  CK_ULONG ulMacLength;
};
typedef CK_RC5_MAC_GENERAL_PARAMS* CK_RC5_MAC_GENERAL_PARAMS_PTR;

typedef CK_ULONG CK_MAC_GENERAL_PARAMS;  // MAC length in bytes
typedef CK_MAC_GENERAL_PARAMS* CK_MAC_GENERAL_PARAMS_PTR;

// The one-byte isSender is followed by seven bytes of padding, so ulRandomLen is at 8 and the
// whole takes 48 bytes.
struct CK_KEA_DERIVE_PARAMS {
  CK_BBOOL isSender;
  // One length for both pRandomA and pRandomB, so the two buffers have to be equally long.
  CK_ULONG ulRandomLen;
  CK_BYTE_PTR pRandomA;
  CK_BYTE_PTR pRandomB;
  CK_ULONG ulPublicDataLen;
  CK_BYTE_PTR pPublicData;
};
typedef CK_KEA_DERIVE_PARAMS* CK_KEA_DERIVE_PARAMS_PTR;

struct CK_KEY_WRAP_SET_OAEP_PARAMS {
  // A single byte before a pointer: seven padding bytes put pX at offset 8 and make the size 24.
  CK_BYTE bBC;
  CK_BYTE_PTR pX;
  CK_ULONG ulXLen;
};
typedef CK_KEY_WRAP_SET_OAEP_PARAMS* CK_KEY_WRAP_SET_OAEP_PARAMS_PTR;

struct CK_PBE_PARAMS {
  CK_CHAR_PTR pInitVector;  // receives the 8-byte IV of the generated key
  CK_CHAR_PTR pPassword;
  // The password is counted and not terminated. Including a trailing null in the count would
  // derive a different key.
  CK_ULONG ulPasswordLen;
  CK_CHAR_PTR pSalt;
  CK_ULONG ulSaltLen;
  // Part of the derivation, like the salt: the same password gives the same key again only with
  // the same salt and the same count.
  CK_ULONG ulIteration;
};
typedef CK_PBE_PARAMS* CK_PBE_PARAMS_PTR;

struct CK_KEY_DERIVATION_STRING_DATA {
  CK_BYTE_PTR pData;
  CK_ULONG ulLen;
};
typedef CK_KEY_DERIVATION_STRING_DATA* CK_KEY_DERIVATION_STRING_DATA_PTR;

// Bits are numbered from the most significant bit of the first byte and wrap at the end. From the
// base key 12 34, one byte taken at index 4 is 23, and at index 12 it is 41.
typedef CK_ULONG CK_EXTRACT_PARAMS;  // bit index
typedef CK_EXTRACT_PARAMS* CK_EXTRACT_PARAMS_PTR;

// Nested by value in the two SSL structures below, adding 32 bytes to each. The random values
// themselves stay in the caller's buffers.
struct CK_SSL3_RANDOM_DATA {
  CK_BYTE_PTR pClientRandom;
  CK_ULONG ulClientRandomLen;
  CK_BYTE_PTR pServerRandom;
  CK_ULONG ulServerRandomLen;
};

struct CK_SSL3_MASTER_KEY_DERIVE_PARAMS {
  CK_SSL3_RANDOM_DATA RandomInfo;
  // An output: it receives the version found in the pre-master secret, which the caller can
  // compare with the version negotiated to notice a downgrade.
  CK_VERSION_PTR pVersion;
};
typedef CK_SSL3_MASTER_KEY_DERIVE_PARAMS* CK_SSL3_MASTER_KEY_DERIVE_PARAMS_PTR;

struct CK_SSL3_KEY_MAT_OUT {
  // The handles are filled in by the module and name new key objects, which the caller then has to
  // manage and destroy.
  CK_OBJECT_HANDLE hClientMacSecret;
  CK_OBJECT_HANDLE hServerMacSecret;
  CK_OBJECT_HANDLE hClientKey;
  CK_OBJECT_HANDLE hServerKey;
  // Both IV buffers are provided by the caller and must hold ulIVSizeInBits / 8 bytes; the module
  // writes into them without knowing their real size.
  CK_BYTE_PTR pIVClient;
  CK_BYTE_PTR pIVServer;
};
typedef CK_SSL3_KEY_MAT_OUT* CK_SSL3_KEY_MAT_OUT_PTR;

struct CK_SSL3_KEY_MAT_PARAMS {
  // The three sizes are in bits and per direction. Triple DES with SHA-1 uses 160, 192 and 64,
  // which needs 2 * (20 + 24 + 8) = 104 bytes of key material.
  CK_ULONG ulMacSizeInBits;
  CK_ULONG ulKeySizeInBits;
  CK_ULONG ulIVSizeInBits;
  // The byte sits at 24 and is padded so that RandomInfo starts at 32 and the pointer after it at
  // 64, for a size of 72.
  CK_BBOOL bIsExport;
  CK_SSL3_RANDOM_DATA RandomInfo;
  // The result goes through a pointer inside the input parameter, so the structure it names must
  // outlive the C_DeriveKey call.
  CK_SSL3_KEY_MAT_OUT_PTR pReturnedKeyMaterial;
};
typedef CK_SSL3_KEY_MAT_PARAMS* CK_SSL3_KEY_MAT_PARAMS_PTR;

// ----------------------------------------------------------- return values

typedef CK_ULONG CK_RV;
// The sole success value. Other codes are not ordered by severity, so test against CKR_OK and not
// by range.
inline constexpr CK_RV CKR_OK = 0x0;
inline constexpr CK_RV CKR_CANCEL = 0x1;
inline constexpr CK_RV CKR_HOST_MEMORY = 0x2;
inline constexpr CK_RV CKR_SLOT_ID_INVALID = 0x3;
inline constexpr CK_RV CKR_GENERAL_ERROR = 0x5;
inline constexpr CK_RV CKR_FUNCTION_FAILED = 0x6;
inline constexpr CK_RV CKR_ARGUMENTS_BAD = 0x7;
inline constexpr CK_RV CKR_NO_EVENT = 0x8;
inline constexpr CK_RV CKR_NEED_TO_CREATE_THREADS = 0x9;
inline constexpr CK_RV CKR_CANT_LOCK = 0xa;
// Of later versions of the standard: an object the token does not let go
// (or an action its attributes forbid).
inline constexpr CK_RV CKR_ACTION_PROHIBITED = 0x1b;
inline constexpr CK_RV CKR_ATTRIBUTE_READ_ONLY = 0x10;
inline constexpr CK_RV CKR_ATTRIBUTE_SENSITIVE = 0x11;
// When one attribute of a C_GetAttributeValue template fails, the others are still processed.
// After this code, CKR_ATTRIBUTE_SENSITIVE or CKR_BUFFER_TOO_SMALL, look at each ulValueLen.
inline constexpr CK_RV CKR_ATTRIBUTE_TYPE_INVALID = 0x12;
inline constexpr CK_RV CKR_ATTRIBUTE_VALUE_INVALID = 0x13;
inline constexpr CK_RV CKR_DATA_INVALID = 0x20;
inline constexpr CK_RV CKR_DATA_LEN_RANGE = 0x21;
inline constexpr CK_RV CKR_DEVICE_ERROR = 0x30;
inline constexpr CK_RV CKR_DEVICE_MEMORY = 0x31;
inline constexpr CK_RV CKR_DEVICE_REMOVED = 0x32;
inline constexpr CK_RV CKR_ENCRYPTED_DATA_INVALID = 0x40;
inline constexpr CK_RV CKR_ENCRYPTED_DATA_LEN_RANGE = 0x41;
inline constexpr CK_RV CKR_FUNCTION_CANCELED = 0x50;
inline constexpr CK_RV CKR_FUNCTION_NOT_PARALLEL = 0x51;
// A module returns this from a function it does not implement: the table slot still holds a
// callable stub, so test the result and not the pointer.
inline constexpr CK_RV CKR_FUNCTION_NOT_SUPPORTED = 0x54;
inline constexpr CK_RV CKR_KEY_HANDLE_INVALID = 0x60;
inline constexpr CK_RV CKR_KEY_SIZE_RANGE = 0x62;
inline constexpr CK_RV CKR_KEY_TYPE_INCONSISTENT = 0x63;
inline constexpr CK_RV CKR_KEY_NOT_NEEDED = 0x64;
inline constexpr CK_RV CKR_KEY_CHANGED = 0x65;
inline constexpr CK_RV CKR_KEY_NEEDED = 0x66;
inline constexpr CK_RV CKR_KEY_INDIGESTIBLE = 0x67;
inline constexpr CK_RV CKR_KEY_FUNCTION_NOT_PERMITTED = 0x68;
inline constexpr CK_RV CKR_KEY_NOT_WRAPPABLE = 0x69;
inline constexpr CK_RV CKR_KEY_UNEXTRACTABLE = 0x6a;
inline constexpr CK_RV CKR_MECHANISM_INVALID = 0x70;
inline constexpr CK_RV CKR_MECHANISM_PARAM_INVALID = 0x71;
inline constexpr CK_RV CKR_OBJECT_HANDLE_INVALID = 0x82;
// A session carries one operation of a kind at a time. The searches keep the slot monitor from
// Init to Final so that two threads sharing the session do not run into this.
inline constexpr CK_RV CKR_OPERATION_ACTIVE = 0x90;
// Also what a caller gets when it continues after an error, because most failures end the
// operation and it has to be started again with its Init call.
inline constexpr CK_RV CKR_OPERATION_NOT_INITIALIZED = 0x91;
inline constexpr CK_RV CKR_PIN_INCORRECT = 0xa0;
inline constexpr CK_RV CKR_PIN_INVALID = 0xa1;
inline constexpr CK_RV CKR_PIN_LEN_RANGE = 0xa2;
inline constexpr CK_RV CKR_PIN_EXPIRED = 0xa3;
inline constexpr CK_RV CKR_PIN_LOCKED = 0xa4;
inline constexpr CK_RV CKR_SESSION_CLOSED = 0xb0;
inline constexpr CK_RV CKR_SESSION_COUNT = 0xb1;
inline constexpr CK_RV CKR_SESSION_HANDLE_INVALID = 0xb3;
inline constexpr CK_RV CKR_SESSION_PARALLEL_NOT_SUPPORTED = 0xb4;
inline constexpr CK_RV CKR_SESSION_READ_ONLY = 0xb5;
inline constexpr CK_RV CKR_SESSION_EXISTS = 0xb6;
inline constexpr CK_RV CKR_SESSION_READ_ONLY_EXISTS = 0xb7;
inline constexpr CK_RV CKR_SESSION_READ_WRITE_SO_EXISTS = 0xb8;
// A negative answer and not a malfunction: the check ran and the signature does not match.
// CKR_SIGNATURE_LEN_RANGE says the same on the ground of its length alone.
inline constexpr CK_RV CKR_SIGNATURE_INVALID = 0xc0;
inline constexpr CK_RV CKR_SIGNATURE_LEN_RANGE = 0xc1;
inline constexpr CK_RV CKR_TEMPLATE_INCOMPLETE = 0xd0;
inline constexpr CK_RV CKR_TEMPLATE_INCONSISTENT = 0xd1;
inline constexpr CK_RV CKR_TOKEN_NOT_PRESENT = 0xe0;
inline constexpr CK_RV CKR_TOKEN_NOT_RECOGNIZED = 0xe1;
inline constexpr CK_RV CKR_TOKEN_WRITE_PROTECTED = 0xe2;
inline constexpr CK_RV CKR_UNWRAPPING_KEY_HANDLE_INVALID = 0xf0;
inline constexpr CK_RV CKR_UNWRAPPING_KEY_SIZE_RANGE = 0xf1;
inline constexpr CK_RV CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT = 0xf2;
// The wanted state already holds, for instance because another session logged in first, as login
// is shared by the application's sessions.
inline constexpr CK_RV CKR_USER_ALREADY_LOGGED_IN = 0x100;
inline constexpr CK_RV CKR_USER_NOT_LOGGED_IN = 0x101;
inline constexpr CK_RV CKR_USER_PIN_NOT_INITIALIZED = 0x102;
inline constexpr CK_RV CKR_USER_TYPE_INVALID = 0x103;
inline constexpr CK_RV CKR_USER_ANOTHER_ALREADY_LOGGED_IN = 0x104;
inline constexpr CK_RV CKR_USER_TOO_MANY_TYPES = 0x105;
inline constexpr CK_RV CKR_WRAPPED_KEY_INVALID = 0x110;
inline constexpr CK_RV CKR_WRAPPED_KEY_LEN_RANGE = 0x112;
inline constexpr CK_RV CKR_WRAPPING_KEY_HANDLE_INVALID = 0x113;
inline constexpr CK_RV CKR_WRAPPING_KEY_SIZE_RANGE = 0x114;
inline constexpr CK_RV CKR_WRAPPING_KEY_TYPE_INCONSISTENT = 0x115;
// Means that seeding is not possible, not that the generator is missing; the latter is
// CKR_RANDOM_NO_RNG.
inline constexpr CK_RV CKR_RANDOM_SEED_NOT_SUPPORTED = 0x120;
inline constexpr CK_RV CKR_RANDOM_NO_RNG = 0x121;
// The needed size is put in the length argument and the operation stays active, so the call can be
// repeated with a larger buffer. Giving up at this point leaves the session busy.
inline constexpr CK_RV CKR_BUFFER_TOO_SMALL = 0x150;
inline constexpr CK_RV CKR_SAVED_STATE_INVALID = 0x160;
inline constexpr CK_RV CKR_INFORMATION_SENSITIVE = 0x170;
inline constexpr CK_RV CKR_STATE_UNSAVEABLE = 0x180;
inline constexpr CK_RV CKR_CRYPTOKI_NOT_INITIALIZED = 0x190;
// The module is loaded once per process, so a second user of the library in the same program can
// meet this although nothing is broken.
inline constexpr CK_RV CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x191;
inline constexpr CK_RV CKR_MUTEX_BAD = 0x1a0;
inline constexpr CK_RV CKR_MUTEX_NOT_LOCKED = 0x1a1;
inline constexpr CK_RV CKR_VENDOR_DEFINED = 0x80000000UL;

// -------------------------------------------------- initialisation, locks

typedef CK_RV (*CK_CREATEMUTEX)(CK_VOID_PTR_PTR ppMutex);
typedef CK_RV (*CK_DESTROYMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV (*CK_LOCKMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV (*CK_UNLOCKMUTEX)(CK_VOID_PTR pMutex);

// The four function pointers are given all together or left null all together; a partial set is
// refused with CKR_ARGUMENTS_BAD.
struct CK_C_INITIALIZE_ARGS {
  CK_CREATEMUTEX CreateMutex;
  CK_DESTROYMUTEX DestroyMutex;
  CK_LOCKMUTEX LockMutex;
  CK_UNLOCKMUTEX UnlockMutex;
  // With the pointers null, CKF_OS_LOCKING_OK asks the module to use the system's own locks. With
  // neither, it may assume that no two threads call it at once.
  CK_FLAGS flags;
  // Has to be null, otherwise C_Initialize fails with CKR_ARGUMENTS_BAD.
  CK_VOID_PTR pReserved;
};
typedef CK_C_INITIALIZE_ARGS* CK_C_INITIALIZE_ARGS_PTR;

inline constexpr CK_FLAGS CKF_LIBRARY_CANT_CREATE_OS_THREADS = 0x1;
inline constexpr CK_FLAGS CKF_OS_LOCKING_OK = 0x2;
inline constexpr CK_FLAGS CKF_DONT_BLOCK = 0x1;  // C_WaitForSlotEvent

// Called from inside a module function, so the code behind it runs while that function is still
// active on hSession.
typedef CK_RV (*CK_NOTIFY)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event, CK_VOID_PTR pApplication);

// ----------------------------------------------------------- the functions

struct CK_FUNCTION_LIST;
// The structure is only declared at this point because C_GetFunctionList takes a pointer to it
// while being one of its members.
typedef CK_FUNCTION_LIST* CK_FUNCTION_LIST_PTR;
typedef CK_FUNCTION_LIST_PTR* CK_FUNCTION_LIST_PTR_PTR;

// Function types, in the order of the function list.
typedef CK_RV (*CK_C_Initialize)(CK_VOID_PTR pInitArgs);
typedef CK_RV (*CK_C_Finalize)(CK_VOID_PTR pReserved);
typedef CK_RV (*CK_C_GetInfo)(CK_INFO_PTR pInfo);
typedef CK_RV (*CK_C_GetFunctionList)(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);
// Called with a null pSlotList it returns the number of slots. That number can change before the
// second call, which then answers CKR_BUFFER_TOO_SMALL.
typedef CK_RV (*CK_C_GetSlotList)(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
typedef CK_RV (*CK_C_GetSlotInfo)(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
typedef CK_RV (*CK_C_GetTokenInfo)(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
typedef CK_RV (*CK_C_GetMechanismList)(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount);
typedef CK_RV (*CK_C_GetMechanismInfo)(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);
// pLabel has no length argument: the module reads exactly 32 bytes, so the label must be padded
// with blanks to that size.
typedef CK_RV (*CK_C_InitToken)(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel);
typedef CK_RV (*CK_C_InitPIN)(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
typedef CK_RV (*CK_C_SetPIN)(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);
typedef CK_RV (*CK_C_OpenSession)(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession);
// Closing a session destroys the session objects created in it, so a key made in a short-lived
// session is gone with it.
typedef CK_RV (*CK_C_CloseSession)(CK_SESSION_HANDLE hSession);
typedef CK_RV (*CK_C_CloseAllSessions)(CK_SLOT_ID slotID);
typedef CK_RV (*CK_C_GetSessionInfo)(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);
typedef CK_RV (*CK_C_GetOperationState)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen);
// The last two handles give back the keys the saved operation was using, because the saved bytes
// do not contain them; a key not needed is passed as 0.
typedef CK_RV (*CK_C_SetOperationState)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey);
typedef CK_RV (*CK_C_Login)(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
typedef CK_RV (*CK_C_Logout)(CK_SESSION_HANDLE hSession);
typedef CK_RV (*CK_C_CreateObject)(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject);
typedef CK_RV (*CK_C_CopyObject)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject);
typedef CK_RV (*CK_C_DestroyObject)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
typedef CK_RV (*CK_C_GetObjectSize)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize);
typedef CK_RV (*CK_C_GetAttributeValue)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
typedef CK_RV (*CK_C_SetAttributeValue)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
// The entries must all match, byte for byte. A count of 0 sets no condition and finds each object
// the session can see.
typedef CK_RV (*CK_C_FindObjectsInit)(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
// Returns up to ulMaxObjectCount further handles and moves on. An exhausted search gives CKR_OK
// with a count of 0, so the end is read from the count and not from the status.
typedef CK_RV (*CK_C_FindObjects)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount);
typedef CK_RV (*CK_C_FindObjectsFinal)(CK_SESSION_HANDLE hSession);
typedef CK_RV (*CK_C_EncryptInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
// Does the whole job in one call and ends the operation. A null pEncryptedData merely returns the
// size and leaves the operation active, so a second call is still due.
typedef CK_RV (*CK_C_Encrypt)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen);
// May return fewer bytes than it was given, even 0, as a block cipher holds back an incomplete
// block until the next part or the Final call.
typedef CK_RV (*CK_C_EncryptUpdate)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
typedef CK_RV (*CK_C_EncryptFinal)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen);
typedef CK_RV (*CK_C_DecryptInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
typedef CK_RV (*CK_C_Decrypt)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
typedef CK_RV (*CK_C_DecryptUpdate)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen);
typedef CK_RV (*CK_C_DecryptFinal)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen);
typedef CK_RV (*CK_C_DigestInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism);
// Covers the complete message and cannot finish a digest begun with C_DigestUpdate; that takes
// C_DigestFinal.
typedef CK_RV (*CK_C_Digest)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
typedef CK_RV (*CK_C_DigestUpdate)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
typedef CK_RV (*CK_C_DigestKey)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey);
typedef CK_RV (*CK_C_DigestFinal)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
typedef CK_RV (*CK_C_SignInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
typedef CK_RV (*CK_C_Sign)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
typedef CK_RV (*CK_C_SignUpdate)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
typedef CK_RV (*CK_C_SignFinal)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
typedef CK_RV (*CK_C_SignRecoverInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
typedef CK_RV (*CK_C_SignRecover)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
typedef CK_RV (*CK_C_VerifyInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
// The signature length is passed by value, as nothing is written back: the answer is the return
// value alone.
typedef CK_RV (*CK_C_Verify)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
typedef CK_RV (*CK_C_VerifyUpdate)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
typedef CK_RV (*CK_C_VerifyFinal)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
typedef CK_RV (*CK_C_VerifyRecoverInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
// Returns the data recovered from the signature and does not compare it, so the caller must check
// it against what was expected.
typedef CK_RV (*CK_C_VerifyRecover)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
typedef CK_RV (*CK_C_DigestEncryptUpdate)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
typedef CK_RV (*CK_C_DecryptDigestUpdate)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen);
typedef CK_RV (*CK_C_SignEncryptUpdate)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
typedef CK_RV (*CK_C_DecryptVerifyUpdate)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen);
typedef CK_RV (*CK_C_GenerateKey)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey);
// The public half comes first in the templates and in the resulting handles. Both arguments have
// the same types, so swapping them compiles.
typedef CK_RV (*CK_C_GenerateKeyPair)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey);
typedef CK_RV (*CK_C_WrapKey)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen);
// The wrapped bytes hold just the key value, so class, key type and permitted uses of the new
// object come from pTemplate.
typedef CK_RV (*CK_C_UnwrapKey)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
typedef CK_RV (*CK_C_DeriveKey)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
typedef CK_RV (*CK_C_SeedRandom)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen);
typedef CK_RV (*CK_C_GenerateRandom)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen);
// This function and C_CancelFunction are left from parallel sessions. Modules keep them for the
// table layout and answer CKR_FUNCTION_NOT_PARALLEL.
typedef CK_RV (*CK_C_GetFunctionStatus)(CK_SESSION_HANDLE hSession);
typedef CK_RV (*CK_C_CancelFunction)(CK_SESSION_HANDLE hSession);
// Waits for a change in any slot unless CKF_DONT_BLOCK is given, in which case CKR_NO_EVENT
// reports that nothing happened.
typedef CK_RV (*CK_C_WaitForSlotEvent)(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);

// The table every module hands out through C_GetFunctionList.
struct CK_FUNCTION_LIST {
  // Two bytes followed by six of padding, so the first function pointer is at offset 8.
  CK_VERSION version;
  CK_C_Initialize C_Initialize;
  CK_C_Finalize C_Finalize;
  CK_C_GetInfo C_GetInfo;
  // The entry a program looks up by name in the loaded module; the other functions are then
  // reached through the returned table.
  CK_C_GetFunctionList C_GetFunctionList;
  CK_C_GetSlotList C_GetSlotList;
  CK_C_GetSlotInfo C_GetSlotInfo;
  CK_C_GetTokenInfo C_GetTokenInfo;
  CK_C_GetMechanismList C_GetMechanismList;
  CK_C_GetMechanismInfo C_GetMechanismInfo;
  CK_C_InitToken C_InitToken;
  CK_C_InitPIN C_InitPIN;
  CK_C_SetPIN C_SetPIN;
  CK_C_OpenSession C_OpenSession;
  CK_C_CloseSession C_CloseSession;
  CK_C_CloseAllSessions C_CloseAllSessions;
  CK_C_GetSessionInfo C_GetSessionInfo;
  CK_C_GetOperationState C_GetOperationState;
  CK_C_SetOperationState C_SetOperationState;
  CK_C_Login C_Login;
  CK_C_Logout C_Logout;
  CK_C_CreateObject C_CreateObject;
  CK_C_CopyObject C_CopyObject;
  CK_C_DestroyObject C_DestroyObject;
  CK_C_GetObjectSize C_GetObjectSize;
  CK_C_GetAttributeValue C_GetAttributeValue;
  CK_C_SetAttributeValue C_SetAttributeValue;
  // Members are found by position, not by name. This is the 27th pointer, at 8 + 26 * 8 = 216, so
  // inserting, removing or swapping an entry above it would make callers reach the wrong function.
  CK_C_FindObjectsInit C_FindObjectsInit;
  CK_C_FindObjects C_FindObjects;
  CK_C_FindObjectsFinal C_FindObjectsFinal;
  CK_C_EncryptInit C_EncryptInit;
  CK_C_Encrypt C_Encrypt;
  CK_C_EncryptUpdate C_EncryptUpdate;
  CK_C_EncryptFinal C_EncryptFinal;
  CK_C_DecryptInit C_DecryptInit;
  CK_C_Decrypt C_Decrypt;
  CK_C_DecryptUpdate C_DecryptUpdate;
  CK_C_DecryptFinal C_DecryptFinal;
  CK_C_DigestInit C_DigestInit;
  CK_C_Digest C_Digest;
  CK_C_DigestUpdate C_DigestUpdate;
  CK_C_DigestKey C_DigestKey;
  CK_C_DigestFinal C_DigestFinal;
  CK_C_SignInit C_SignInit;
  CK_C_Sign C_Sign;
  CK_C_SignUpdate C_SignUpdate;
  CK_C_SignFinal C_SignFinal;
  CK_C_SignRecoverInit C_SignRecoverInit;
  CK_C_SignRecover C_SignRecover;
  CK_C_VerifyInit C_VerifyInit;
  CK_C_Verify C_Verify;
  CK_C_VerifyUpdate C_VerifyUpdate;
  CK_C_VerifyFinal C_VerifyFinal;
  CK_C_VerifyRecoverInit C_VerifyRecoverInit;
  CK_C_VerifyRecover C_VerifyRecover;
  CK_C_DigestEncryptUpdate C_DigestEncryptUpdate;
  CK_C_DecryptDigestUpdate C_DecryptDigestUpdate;
  CK_C_SignEncryptUpdate C_SignEncryptUpdate;
  CK_C_DecryptVerifyUpdate C_DecryptVerifyUpdate;
  CK_C_GenerateKey C_GenerateKey;
  CK_C_GenerateKeyPair C_GenerateKeyPair;
  CK_C_WrapKey C_WrapKey;
  CK_C_UnwrapKey C_UnwrapKey;
  CK_C_DeriveKey C_DeriveKey;
  CK_C_SeedRandom C_SeedRandom;
  CK_C_GenerateRandom C_GenerateRandom;
  CK_C_GetFunctionStatus C_GetFunctionStatus;
  CK_C_CancelFunction C_CancelFunction;
  CK_C_WaitForSlotEvent C_WaitForSlotEvent;
};

// The offsets in this header hold only where unsigned long is 64 bits. On a platform where it is
// 32 bits the build stops here instead of misreading a module's structures.
static_assert(sizeof(CK_ULONG) == 8, "LP64 layout");
// 8 + 68 * 8 = 552 bytes. It catches a missing or extra entry and a packed version field, but not
// two entries in the wrong order.
static_assert(sizeof(CK_FUNCTION_LIST) == 8 + 68 * sizeof(void*), "68 entry points");
// Type and pointer take 8 bytes each, so the length belongs at 16. A packing setting that changes
// this would make modules read templates wrongly.
static_assert(offsetof(CK_ATTRIBUTE, ulValueLen) == 16, "natural alignment");

}  // extern "C"

#endif  // SECURITY_LIB_PKCS11_PKCS11_TYPES_H
