// The built-in OID table, its in-memory index and algorithm identifiers.
#include "security/lib/util/oid.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

namespace {

// The arc registered to the maker beneath 2.16.840.1, and an older, shorter
// encoding of its prefix that three early extensions used.
//   maker arc        2.16.840.1.119999   (60 86 48 01 87 a9 3f)
//   older prefix     2.16.840.937        (60 86 48 87 a9)
struct RowSpec {
  // Digits and dots only, since Encode parses nothing else. An empty string yields an encoding of
  // length zero.
  const char* dotted;
  const char* description;
  uint32_t mechanism;
  // SECOID_KnownCertExtenOID answers true only for rows that hold OID_EXTENSION_SUPPORTED here, so
  // changing this column changes which extensions are reported as processed.
  SECOidExtensionSupport extension;
};

// The position of a row is its tag: MakeTable casts the array index to SECOidTag, and
// SECOID_FindOIDByTag indexes by the tag. A row must therefore sit where the tag enumeration
// expects it, and inserting one in the middle shifts the tag of every later row. The numbers in
// the trailing comments are not checked by the code.
constexpr RowSpec kRows[] = {
    {"", "Unknown OID", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 0
    {"1.2.840.113549.2.2", "MD2", 0x200 /* CKM_MD2 */, OID_NOT_EXTENSION},  // 1
    {"1.2.840.113549.2.4", "MD4", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 2
    {"1.2.840.113549.2.5", "MD5", 0x210 /* CKM_MD5 */, OID_NOT_EXTENSION},  // 3
    {"1.3.14.3.2.26", "SHA-1", 0x220 /* CKM_SHA_1 */, OID_NOT_EXTENSION},  // 4
    {"1.2.840.113549.3.2", "RC2-CBC", 0x102 /* CKM_RC2_CBC */, OID_NOT_EXTENSION},  // 5
    {"1.2.840.113549.3.4", "RC4", 0x111 /* CKM_RC4 */, OID_NOT_EXTENSION},  // 6
    {"1.2.840.113549.3.7", "DES-EDE3-CBC", 0x133 /* CKM_DES3_CBC */, OID_NOT_EXTENSION},  // 7
    {"1.2.840.113549.3.9", "RC5-CBCPad", 0x332 /* CKM_RC5_CBC */, OID_NOT_EXTENSION},  // 8
    {"1.3.14.3.2.6", "DES-ECB", 0x121 /* CKM_DES_ECB */, OID_NOT_EXTENSION},  // 9
    {"1.3.14.3.2.7", "DES-CBC", 0x122 /* CKM_DES_CBC */, OID_NOT_EXTENSION},  // 10
    {"1.3.14.3.2.8", "DES-OFB", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 11
    {"1.3.14.3.2.9", "DES-CFB", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 12
    {"1.3.14.3.2.10", "DES-MAC", 0x123 /* CKM_DES_MAC */, OID_NOT_EXTENSION},  // 13
    {"1.3.14.3.2.17", "DES-EDE", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 14
    {"1.3.14.3.2.15", "ISO SHA with RSA Signature", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 15
    {"1.2.840.113549.1.1.1", "PKCS #1 RSA Encryption", 0x1 /* CKM_RSA_PKCS */, OID_NOT_EXTENSION},  // 16
    {"1.2.840.113549.1.1.2", "PKCS #1 MD2 With RSA Encryption", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 17
    {"1.2.840.113549.1.1.3", "PKCS #1 MD4 With RSA Encryption", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 18
    {"1.2.840.113549.1.1.4", "PKCS #1 MD5 With RSA Encryption", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 19
    {"1.2.840.113549.1.1.5", "PKCS #1 SHA-1 With RSA Encryption", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 20
    {"1.2.840.113549.1.5.1", "PKCS #5 Password Based Encryption with MD2 and DES CBC", 0x3a0 /* CKM_PBE_MD2_DES_CBC */, OID_NOT_EXTENSION},  // 21
    {"1.2.840.113549.1.5.3", "PKCS #5 Password Based Encryption with MD5 and DES CBC", 0x3a1 /* CKM_PBE_MD5_DES_CBC */, OID_NOT_EXTENSION},  // 22
    {"1.2.840.113549.1.5.10", "PKCS #5 Password Based Encryption with SHA1 and DES CBC", 0x80000002 /* CKM_VENDOR_PBE_SHA1_DES_CBC */, OID_NOT_EXTENSION},  // 23
    {"1.2.840.113549.1.7", "PKCS #7", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 24
    {"1.2.840.113549.1.7.1", "PKCS #7 Data", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 25
    {"1.2.840.113549.1.7.2", "PKCS #7 Signed Data", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 26
    {"1.2.840.113549.1.7.3", "PKCS #7 Enveloped Data", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 27
    {"1.2.840.113549.1.7.4", "PKCS #7 Signed And Enveloped Data", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 28
    {"1.2.840.113549.1.7.5", "PKCS #7 Digested Data", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 29
    {"1.2.840.113549.1.7.6", "PKCS #7 Encrypted Data", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 30
    {"1.2.840.113549.1.9.1", "PKCS #9 Email Address", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 31
    {"1.2.840.113549.1.9.2", "PKCS #9 Unstructured Name", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 32
    {"1.2.840.113549.1.9.3", "PKCS #9 Content Type", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 33
    {"1.2.840.113549.1.9.4", "PKCS #9 Message Digest", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 34
    {"1.2.840.113549.1.9.5", "PKCS #9 Signing Time", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 35
    {"1.2.840.113549.1.9.6", "PKCS #9 Counter Signature", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 36
    {"1.2.840.113549.1.9.7", "PKCS #9 Challenge Password", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 37
    {"1.2.840.113549.1.9.8", "PKCS #9 Unstructured Address", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 38
    {"1.2.840.113549.1.9.9", "PKCS #9 Extended Certificate Attributes", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 39
    {"1.2.840.113549.1.9.15", "PKCS #9 S/MIME Capabilities", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 40
    {"2.5.4.3", "X520 Common Name", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 41
    {"2.5.4.6", "X520 Country Name", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 42
    {"2.5.4.7", "X520 Locality Name", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 43
    {"2.5.4.8", "X520 State Or Province Name", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 44
    {"2.5.4.10", "X520 Organization Name", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 45
    {"2.5.4.11", "X520 Organizational Unit Name", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 46
    {"2.16.840.1.119999.2.1", "GIF", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 47
    {"2.16.840.1.119999.2.2", "JPEG", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 48
    {"2.16.840.1.119999.2.3", "URL", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 49
    {"2.16.840.1.119999.2.4", "HTML", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 50
    {"2.16.840.1.119999.2.5", "Certificate Sequence", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 51
    {"2.16.840.1.101.2.1.1.12", "MISSI KEA and DSS Algorithm (Old)", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 52
    {"2.16.840.1.101.2.1.1.2", "MISSI DSS Algorithm (Old)", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 53
    {"2.16.840.1.101.2.1.1.20", "MISSI KEA and DSS Algorithm", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 54
    {"2.16.840.1.101.2.1.1.19", "MISSI DSS Algorithm", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 55
    {"2.16.840.1.101.2.1.1.10", "MISSI KEA Algorithm", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 56
    {"2.16.840.1.101.2.1.1.22", "MISSI Alternate KEA Algorithm", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 57
    {"2.16.840.937.1.1", "Kestrane says this cert is OK", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 58
    {"2.16.840.937.1.2", "Certificate Issuer Logo", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 59
    {"2.16.840.937.1.3", "Certificate Subject Logo", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 60
    {"2.16.840.1.119999.1.1", "Certificate Type", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 61
    {"2.16.840.1.119999.1.2", "Certificate Extension Base URL", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 62
    {"2.16.840.1.119999.1.3", "Certificate Revocation URL", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 63
    {"2.16.840.1.119999.1.4", "Certificate Authority Revocation URL", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 64
    {"2.16.840.1.119999.1.5", "Certificate Authority CRL Download URL", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 65
    {"2.16.840.1.119999.1.6", "Certificate Authority Certificate Download URL", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 66
    {"2.16.840.1.119999.1.7", "Certificate Renewal URL", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 67
    {"2.16.840.1.119999.1.8", "Certificate Authority Policy URL", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 68
    {"2.16.840.1.119999.1.9", "Certificate Homepage URL", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 69
    {"2.16.840.1.119999.1.10", "Certificate Entity Logo", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 70
    {"2.16.840.1.119999.1.11", "Certificate User Picture", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 71
    {"2.16.840.1.119999.1.12", "Certificate SSL Server Name", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 72
    {"2.16.840.1.119999.1.13", "Certificate Comment", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 73
    {"2.16.840.1.119999.4.1", "Strong Crypto Export Approved", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 74
    {"2.5.29.9", "Certificate Subject Directory Attributes", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 75
    {"2.5.29.14", "Certificate Subject Key ID", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 76
    {"2.5.29.15", "Certificate Key Usage", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 77
    {"2.5.29.16", "Certificate Private Key Usage Period", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 78
    {"2.5.29.17", "Certificate Subject Alt Name", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 79
    {"2.5.29.18", "Certificate Issuer Alt Name", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 80
    {"2.5.29.19", "Certificate Basic Constraints", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 81
    {"2.5.29.30", "Certificate Name Constraints", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 82
    {"2.5.29.31", "CRL Distribution Points", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 83
    {"2.5.29.32", "Certificate Policies", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 84
    {"2.5.29.33", "Certificate Policy Mappings", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 85
    {"2.5.29.34", "Certificate Policy Constraints", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 86
    {"2.5.29.35", "Certificate Authority Key Identifier", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 87
    {"2.5.29.37", "Extended Key Usage", SEC_OID_NO_MECHANISM, OID_EXTENSION_UNSUPPORTED},  // 88
    {"2.5.29.20", "CRL\tNumber", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 89
    {"2.5.29.21", "CRL reason code", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 90
    {"2.5.29.24", "Invalid Date", SEC_OID_NO_MECHANISM, OID_EXTENSION_SUPPORTED},  // 91
    {"2.5.8.1.1", "X500 RSA Encryption", 0x3 /* CKM_RSA_X_509 */, OID_NOT_EXTENSION},  // 92
    {"0.9.2342.19200300.100.1.1", "RFC1274 User Id", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 93
    {"0.9.2342.19200300.100.1.3", "RFC1274 E-mail Address", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 94
    {"1.2.840.113549.1.12", "PKCS #12", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 95
    {"1.2.840.113549.1.12.1", "PKCS #12 Mode IDs", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 96
    {"1.2.840.113549.1.12.2", "PKCS #12 ESPVK IDs", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 97
    {"1.2.840.113549.1.12.3", "PKCS #12 Bag IDs", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 98
    {"1.2.840.113549.1.12.4", "PKCS #12 Cert Bag IDs", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 99
    {"1.2.840.113549.1.12.5", "PKCS #12 OIDs", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 100
    {"1.2.840.113549.1.12.5.1", "PKCS #12 PBE IDs", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 101
    {"1.2.840.113549.1.12.5.3", "PKCS #12 Signature IDs", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 102
    {"1.2.840.113549.1.12.5.2", "PKCS #12 Enveloping IDs", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 103
    {"1.2.840.113549.1.12.2.1", "PKCS #12 Key Shrouding", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 104
    {"1.2.840.113549.1.12.3.1", "PKCS #12 Key Bag ID", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 105
    {"1.2.840.113549.1.12.3.2", "PKCS #12 Cert And CRL Bag ID", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 106
    {"1.2.840.113549.1.12.3.3", "PKCS #12 Secret Bag ID", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 107
    {"1.2.840.113549.1.12.4.1", "PKCS #12 X509 Cert CRL Bag", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 108
    {"1.2.840.113549.1.12.4.2", "PKCS #12 SDSI Cert Bag", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 109
    {"1.2.840.113549.1.12.5.1.1", "PKCS #12 PBE With Sha1 and 128 Bit RC4", 0x80000007 /* CKM_VENDOR_PBE_SHA1_128_BIT_RC4 */, OID_NOT_EXTENSION},  // 110
    {"1.2.840.113549.1.12.5.1.2", "PKCS #12 PBE With Sha1 and 40 Bit RC4", 0x80000006 /* CKM_VENDOR_PBE_SHA1_40_BIT_RC4 */, OID_NOT_EXTENSION},  // 111
    {"1.2.840.113549.1.12.5.1.3", "PKCS #12 PBE With Sha1 and Triple DES CBC", 0x80000003 /* CKM_VENDOR_PBE_SHA1_TRIPLE_DES_CBC */, OID_NOT_EXTENSION},  // 112
    {"1.2.840.113549.1.12.5.1.4", "PKCS #12 PBE With Sha1 and 128 Bit RC2 CBC", 0x80000005 /* CKM_VENDOR_PBE_SHA1_128_BIT_RC2_CBC */, OID_NOT_EXTENSION},  // 113
    {"1.2.840.113549.1.12.5.1.5", "PKCS #12 PBE With Sha1 and 40 Bit RC2 CBC", 0x80000004 /* CKM_VENDOR_PBE_SHA1_40_BIT_RC2_CBC */, OID_NOT_EXTENSION},  // 114
    {"1.2.840.113549.1.12.5.2.1", "PKCS #12 RSA Encryption with 128 Bit RC4", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 115
    {"1.2.840.113549.1.12.5.2.2", "PKCS #12 RSA Encryption with 40 Bit RC4", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 116
    {"1.2.840.113549.1.12.5.2.3", "PKCS #12 RSA Encryption with Triple DES", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 117
    {"1.2.840.113549.1.12.5.3.1", "PKCS #12 RSA Signature with SHA-1 Digest", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 118
    {"1.2.840.10040.4.1", "ANSI X9.57 DSA Signature", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 119
    {"1.2.840.10040.4.3", "ANSI X9.57 DSA Signature with SHA1 Digest", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 120
    {"1.3.14.3.2.27", "FORTEZZA DSA Signature with SHA1 Digest", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 121
    {"2.16.840.1.113733.1.7.1.1", "Verisign User Notices", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 122
    {"1.3.6.1.5.5.7.2.1", "PKIX CPS Pointer Qualifier", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 123
    {"1.3.6.1.5.5.7.2.2", "PKIX User Notice Qualifier", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 124
    {"1.3.6.1.5.5.7.7.5.1.1", "PKIX CRMF Registration Control, Registration Token", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 125
    {"1.3.6.1.5.5.7.7.5.1.2", "PKIX CRMF Registration Control, Registration Authenticator", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 126
    {"1.3.6.1.5.5.7.7.5.1.3", "PKIX CRMF Registration Control, PKI Publication Info", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 127
    {"1.3.6.1.5.5.7.7.5.1.4", "PKIX CRMF Registration Control, PKI Archive Options", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 128
    {"1.3.6.1.5.5.7.7.5.1.5", "PKIX CRMF Registration Control, Old Certificate ID", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 129
    {"1.3.6.1.5.5.7.7.5.1.6", "PKIX CRMF Registration Control, Protocol Encryption Key", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 130
    {"1.3.6.1.5.5.7.7.5.2.1", "PKIX CRMF Registration Info, UTF8 Pairs", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 131
    {"1.3.6.1.5.5.7.7.5.2.2", "PKIX CRMF Registration Info, Certificate Request", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 132
    {"2.16.840.1.119999.6.1", "Kestrane S/MIME KEA", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 133
    {"2.16.840.1.101.2.1.1.4", "Skipjack CBC64", 0x1002 /* CKM_SKIPJACK_CBC64 */, OID_NOT_EXTENSION},  // 134
    {"1.2.840.113549.1.12.1.1", "PKCS12 V2 PBE With SHA1 And 128 Bit RC4", 0x3a6 /* CKM_PBE_SHA1_RC4_128 */, OID_NOT_EXTENSION},  // 135
    {"1.2.840.113549.1.12.1.2", "PKCS12 V2 PBE With SHA1 And 40 Bit RC4", 0x3a7 /* CKM_PBE_SHA1_RC4_40 */, OID_NOT_EXTENSION},  // 136
    {"1.2.840.113549.1.12.1.3", "PKCS12 V2 PBE With SHA1 And 3KEY Triple DES-cbc", 0x3a8 /* CKM_PBE_SHA1_DES3_EDE_CBC */, OID_NOT_EXTENSION},  // 137
    {"1.2.840.113549.1.12.1.4", "PKCS12 V2 PBE With SHA1 And 2KEY Triple DES-cbc", 0x3a9 /* CKM_PBE_SHA1_DES2_EDE_CBC */, OID_NOT_EXTENSION},  // 138
    {"1.2.840.113549.1.12.1.5", "PKCS12 V2 PBE With SHA1 And 128 Bit RC2 CBC", 0x3aa /* CKM_PBE_SHA1_RC2_128_CBC */, OID_NOT_EXTENSION},  // 139
    {"1.2.840.113549.1.12.1.6", "PKCS12 V2 PBE With SHA1 And 40 Bit RC2 CBC", 0x3ab /* CKM_PBE_SHA1_RC2_40_CBC */, OID_NOT_EXTENSION},  // 140
    {"1.2.840.113549.1.12.3.4", "PKCS #12 Safe Contents ID", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 141
    {"1.2.840.113549.1.12.3.5", "PKCS #12 PKCS #8 Shrouded Key Bag ID", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 142
    {"1.2.840.113549.1.12.10.1.1", "PKCS #12 V1 Key Bag", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 143
    {"1.2.840.113549.1.12.10.1.2", "PKCS #12 V1 PKCS8 Shrouded Key Bag", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 144
    {"1.2.840.113549.1.12.10.1.3", "PKCS #12 V1 Cert Bag", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 145
    {"1.2.840.113549.1.12.10.1.4", "PKCS #12 V1 CRL Bag", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 146
    {"1.2.840.113549.1.12.10.1.5", "PKCS #12 V1 Secret Bag", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 147
    {"1.2.840.113549.1.12.10.1.6", "PKCS #12 V1 Safe Contents Bag", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 148
    {"1.2.840.113549.1.9.22.1", "PKCS #9 X509 Certificate", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 149
    {"1.2.840.113549.1.9.22.2", "PKCS #9 SDSI Certificate", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 150
    {"1.2.840.113549.1.9.23.1", "PKCS #9 X509 CRL", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 151
    {"1.2.840.113549.1.9.20", "PKCS #9 Friendly Name", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 152
    {"1.2.840.113549.1.9.21", "PKCS #9 Local Key ID", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 153
    {"0.2.5.29.15", "PKCS 12 Key Usage", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 154
    {"1.2.840.10046.2.1", "Diffie-Helman Public Key", 0x21 /* CKM_DH_PKCS_DERIVE */, OID_NOT_EXTENSION},  // 155
    {"2.16.840.1.119999.7.1", "Kestrane Nickname", SEC_OID_NO_MECHANISM, OID_NOT_EXTENSION},  // 156
};
// Also the first tag given to entries added at run time, so a new built-in row moves all of those
// tags up by one.
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];
// This compares totals only. Two rows that are swapped still pass, so the order has to be kept by
// hand.
static_assert(kRowCount == OIDTAG_TOTAL, "one row per built-in tag");

// The contents octets of an OBJECT IDENTIFIER given in dotted form.
struct Encoded {
  // A longer encoding would be written past the end of this array. As the table is encoded during
  // constant evaluation, that stops the build instead of corrupting memory. The array in IndexKey
  // has the same size and must grow with this one.
  unsigned char bytes[24];
  unsigned int len;
};

constexpr Encoded Encode(const char* dotted) {
  Encoded out{};
  // Room for 16 arcs. A character that is neither a digit nor a dot would never be stepped over,
  // so it would fill this array and fail constant evaluation.
  unsigned long long arcs[16] = {};
  int count = 0;
  for (const char* p = dotted; *p != '\0';) {
    unsigned long long v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned>(*p++ - '0');
    // Stored for an arc with no digits too, in which case the value is 0.
    arcs[count++] = v;
    // The dot is skipped only when present, so the last arc ends the outer loop at the terminating
    // null.
    if (*p == '.') ++p;
  }
  // Without two arcs there is no first value to combine, so the result keeps the zero length it
  // was initialised with. MakeTable turns that length into a null data pointer.
  if (count < 2) return out;
  // Splits a value into groups of seven bits and writes the highest group first, with the top bit
  // set on every byte but the last. For 119999 the groups come out as 3f, 29, 07 from the low end
  // and are written as 87 a9 3f.
  auto put = [&out](unsigned long long v) {
    // Ten groups of seven bits cover any 64-bit value.
    unsigned char digits[10] = {};
    int n = 0;
    // The body runs at least once, so a value of 0 still yields one byte, 00, rather than
    // vanishing from the encoding.
    do {
      digits[n++] = static_cast<unsigned char>(v & 0x7f);
      v >>= 7;
    } while (v != 0);
    while (n > 0) {
      --n;
      // By now n has been lowered, so it is 0 exactly for the last byte, the one that must not
      // carry the continuation bit.
      out.bytes[out.len++] = static_cast<unsigned char>(digits[n] | (n > 0 ? 0x80 : 0));
    }
  };
  // The first two arcs are folded into one value: 1.2 gives 42 (2a), 2.16 gives 96 (60) and 2.5
  // gives 85 (55). The remaining arcs follow one by one, starting from index 2.
  put(arcs[0] * 40 + arcs[1]);
  for (int i = 2; i < count; ++i) put(arcs[i]);
  return out;
}

constexpr std::array<Encoded, kRowCount> EncodeAll() {
  std::array<Encoded, kRowCount> out{};
  for (size_t i = 0; i < kRowCount; ++i) out[i] = Encode(kRows[i].dotted);
  return out;
}
// This constexpr copy is the one compile-time code reads, in sorting, in the distinctness check
// and for lengths. The writable copy below it cannot be read in a constant expression; only its
// address can be used there.
constexpr std::array<Encoded, kRowCount> kEncoded = EncodeAll();

// The bytes the table's items point at (items take non-const data).
constinit std::array<Encoded, kRowCount> oidBytes = kEncoded;

// Joins the specification rows with their encoded bytes into the entries that lookups hand out. It
// runs during compilation, so no start-up code is needed to fill the table.
constexpr std::array<SECOidEntry, kRowCount> MakeTable() {
  std::array<SECOidEntry, kRowCount> out{};
  for (size_t i = 0; i < kRowCount; ++i) {
    out[i].oid.type = SEC_ITEM_TYPE_OID;
    // The pointer goes to the writable copy while the length comes from the constexpr one; both
    // have the same row order. A row with no encoding gets a null pointer, so code reading the
    // data has to look at the length first.
    out[i].oid.data = kEncoded[i].len != 0 ? &oidBytes[i].bytes[0] : nullptr;
    out[i].oid.len = kEncoded[i].len;
    // This cast is what makes tag and row number the same thing.
    out[i].tag = static_cast<SECOidTag>(i);
    out[i].description = kRows[i].description;
    out[i].mechanism = kRows[i].mechanism;
    out[i].supportedExtension = kRows[i].extension;
  }
  return out;
}
// constinit guarantees that no dynamic initialisation takes place, so the table is already
// complete when constructors of static objects elsewhere look something up.
constinit const std::array<SECOidEntry, kRowCount> oids = MakeTable();

// The index of the built-in rows: their OIDs ordered by length, then by
// bytes, each with its row number, made by the compiler. It is never
// written, so lookups search it without a lock; ordering by length first lets
// most comparisons end before the bytes are read.
struct IndexKey {
  // The bytes are held in the key itself, so a search compares them without following a pointer
  // for each probe.
  unsigned char bytes[24];
  // A byte is enough because the length is at most 24, the size of the array above.
  uint8_t len;
  // Index into oids, and so also the tag of the entry.
  uint8_t row;
};

// A strict order: equal encodings are not less in either direction, which AllDistinct relies on.
// It has to agree with the comparison in FindBuiltIn, length first and then unsigned bytes, or the
// binary search would miss rows. The three bytes 55 04 03 therefore sort before the eight-byte 2a
// 86 48 86 f7 0d 02 02, although 55 is greater than 2a.
constexpr bool KeyLess(const Encoded& a, const Encoded& b) {
  if (a.len != b.len) return a.len < b.len;
  for (unsigned int i = 0; i < a.len; ++i) {
    if (a.bytes[i] != b.bytes[i]) return a.bytes[i] < b.bytes[i];
  }
  // Same length and same bytes, so neither one precedes the other.
  return false;
}

// Sorts row numbers rather than whole keys, which keeps the shifting cheap, and builds the keys
// from the final order afterwards.
constexpr std::array<IndexKey, kRowCount> SortRows() {
  std::array<uint8_t, kRowCount> order{};
  for (size_t i = 0; i < kRowCount; ++i) order[i] = static_cast<uint8_t>(i);
  for (size_t i = 1; i < kRowCount; ++i) {  // insertion sort: 157 rows, at compile time
    // Kept aside because the shifting below overwrites this slot.
    const uint8_t row = order[i];
    size_t j = i;
    // Moves larger rows up one place until the slot for this row is free. The test of j comes
    // first so that order[j - 1] is never read with j at 0.
    for (; j > 0 && KeyLess(kEncoded[row], kEncoded[order[j - 1]]); --j) order[j] = order[j - 1];
    order[j] = row;
  }
  std::array<IndexKey, kRowCount> keys{};
  for (size_t i = 0; i < kRowCount; ++i) {
    const Encoded& e = kEncoded[order[i]];
    // Only the used bytes are copied. The rest stay zero from the initialisation, and searches do
    // not read them, since bytes are compared only when the lengths are equal.
    for (unsigned int b = 0; b < e.len; ++b) keys[i].bytes[b] = e.bytes[b];
    keys[i].len = static_cast<uint8_t>(e.len);
    keys[i].row = order[i];
  }
  return keys;
}

// Checking neighbours is enough, because equal encodings end up side by side in a sorted list. The
// test fails for a pair in the wrong order as well as for an equal pair, so it also confirms that
// SortRows did its work.
constexpr bool AllDistinct(const std::array<IndexKey, kRowCount>& keys) {
  for (size_t i = 1; i < kRowCount; ++i) {
    if (!KeyLess(kEncoded[keys[i - 1].row], kEncoded[keys[i].row])) return false;
  }
  return true;
}

// Row numbers run from 0 to the count less one, so 256 rows would still fit. Beyond that the casts
// in SortRows would wrap and point keys at the wrong rows.
static_assert(kRowCount <= 256, "row numbers of the index fit a byte");
constexpr std::array<IndexKey, kRowCount> kSortedRows = SortRows();
// With a duplicate, which of the two rows a search by bytes returns would depend on where its
// probes land, so adding an OID that is already in the table stops the build.
static_assert(AllDistinct(kSortedRows), "the built-in OIDs are all distinct");
constinit const std::array<IndexKey, kRowCount> oidIndex = kSortedRows;

// Binary search over oidIndex; with 157 rows it takes at most eight probes. The item must have
// readable data unless its length is zero, which SECOID_FindOID checks before the call.
const SECOidEntry* FindBuiltIn(const SECItem& oid) {
  // This test must come before the narrowing below. A length of 259 would otherwise become 3 and
  // could match a short OID on its first three bytes.
  if (oid.len > sizeof(IndexKey::bytes)) return nullptr;  // longer than any built-in OID
  const auto len = static_cast<uint8_t>(oid.len);
  // The candidates are the half-open range from lo up to but not including hi, so the search is
  // over when the two meet.
  size_t lo = 0, hi = kRowCount;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const IndexKey& key = oidIndex[mid];
    // Lengths decide first, as in KeyLess; only a tie leads on to the bytes.
    int c = len < key.len ? -1 : (len > key.len ? 1 : 0);
    // memcmp compares unsigned bytes, the same order the index was sorted by. It is skipped for a
    // zero length because the data pointer may then be null, which memcmp does not permit.
    if (c == 0 && len != 0) c = std::memcmp(oid.data, key.bytes, len);
    // The result points into the static table, not into the index, so it stays valid for the life
    // of the process.
    if (c == 0) return &oids[key.row];
    if (c < 0) {
      hi = mid;
    } else {
      // The probed key is already ruled out, so the range shrinks on each pass and the loop ends.
      lo = mid + 1;
    }
  }
  return nullptr;
}

// Entries added at run time. They live as long as the process and are not
// changed once added, so a pointer handed out stays valid without the lock.
// Additions are rare (start-up), lookups many: readers share the lock, and
// `dynamicCount` lets lookups skip it while nothing has been added.
struct DynamicTable {
  // Guards both containers below. Taken shared by FindDynamic and SECOID_FindOIDByTag, and
  // exclusively by SECOID_AddEntry.
  std::shared_mutex lock;
  // The entry at index i has tag kRowCount + i. Nothing is removed or reordered, since that would
  // break this relation.
  std::vector<SECOidEntry*> entries;  // in tag order
  // OID bytes (viewing each entry's own copy) -> the first entry added with them.
  std::unordered_map<std::string_view, SECOidEntry*> byOid;
};

// The table is created on first use; the language makes that initialisation safe between threads.
// It is held by pointer and never deleted, so no destructor runs at exit and threads still looking
// up OIDs then do not touch a destroyed lock or map.
DynamicTable& Dynamic() {
  static DynamicTable* const table = new DynamicTable();
  return *table;
}

// The number of entries ready to be found. It is written only by SECOID_AddEntry under the
// exclusive lock, and read without the lock to decide whether taking it is worthwhile.
std::atomic<size_t> dynamicCount{0};

// The counterpart of FindBuiltIn for added entries: a hash lookup under the shared lock.
const SECOidEntry* FindDynamic(const SECItem& oid) {
  // With nothing added, the function returns before it creates the table or touches the lock.
  if (dynamicCount.load(std::memory_order_acquire) == 0) return nullptr;
  DynamicTable& table = Dynamic();
  std::shared_lock hold(table.lock);
  // The view only borrows the caller's bytes for the duration of the search, so nothing is
  // allocated.
  const auto it = table.byOid.find(std::string_view(reinterpret_cast<const char*>(oid.data), oid.len));
  // The pointer is used after the lock is released, which works because an entry is neither
  // changed nor freed once it is in the table.
  return it != table.byOid.end() ? it->second : nullptr;
}

// Releases an entry that SECOID_AddEntry could not finish. It must not be given one already in the
// table, because lookups hand out plain pointers to those and the map keys view their bytes.
void FreeEntry(SECOidEntry* entry) {
  if (entry == nullptr) return;
  // The item is a member of the entry, so only its data may be released here, not the item itself.
  SECITEM_FreeItem(&entry->oid, PR_FALSE);
  // The const is cast away legitimately: this string is the heap copy made in SECOID_AddEntry, not
  // a literal from the built-in table.
  PORT_Free(const_cast<char*>(entry->description));
  PORT_Free(entry);
}

}  // namespace

// The rows follow the order of the encoded fields, and the offsets tell the coder where each value
// lives in SECAlgorithmID. ANY keeps the parameters as undecoded DER because their form depends on
// the algorithm, and the final zero row ends the list.
const SEC_ASN1Template SECOID_AlgorithmIDTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(SECAlgorithmID)},
    {ASN1T_OBJECT_ID, offsetof(SECAlgorithmID, algorithm)},
    {ASN1T_OPTIONAL | ASN1T_ANY, offsetof(SECAlgorithmID, parameters)},
    {0}};

const SECOidEntry* SECOID_FindOID(const SECItem* oid) {
  // A null pointer with a non-zero length is refused since the comparison would read through it.
  // Null data with a zero length is let through, and the searches handle it.
  if (oid == nullptr || (oid->data == nullptr && oid->len != 0)) {
    PORT_SetError(SECERR_LIBRARY_FAILURE);
    return nullptr;
  }
  const SECOidEntry* entry = FindBuiltIn(*oid);
  if (entry == nullptr) entry = FindDynamic(*oid);
  // The error is set only after both tables have missed, so a successful lookup leaves any earlier
  // error code as it was.
  if (entry == nullptr) PORT_SetError(SECERR_LIBRARY_FAILURE);
  return entry;
}

// A malformed item and an unknown OID give the same result here, and in both cases SECOID_FindOID
// has set the error code.
SECOidTag SECOID_FindOIDTag(const SECItem* oid) {
  const SECOidEntry* entry = SECOID_FindOID(oid);
  return entry != nullptr ? entry->tag : OIDTAG_UNKNOWN;
}

// Unlike the lookup by bytes, this sets no error code on failure; a caller that needs one sets its
// own, as SECOID_SetAlgorithmID does.
const SECOidEntry* SECOID_FindOIDByTag(SECOidTag tag) {
  // Checked before the casts, which would turn a negative tag into a huge unsigned index.
  if (tag < 0) return nullptr;
  if (static_cast<size_t>(tag) < kRowCount) return &oids[static_cast<size_t>(tag)];
  // Added entries are numbered from the end of the built-in rows: with 157 rows, tag 157 is index
  // 0 and tag 160 is index 3.
  const size_t index = static_cast<size_t>(tag) - kRowCount;
  // Tags beyond the last added entry are turned away here without taking the lock.
  if (index >= dynamicCount.load(std::memory_order_acquire)) return nullptr;
  DynamicTable& table = Dynamic();
  // The lock is needed even for a known index, because a concurrent addition can make the vector
  // move its storage while it is being read.
  std::shared_lock hold(table.lock);
  return index < table.entries.size() ? table.entries[index] : nullptr;
}

// Null is possible in two cases: the tag is unknown, or the entry was added without a description.
// Callers must be ready for either.
const char* SECOID_FindOIDTagDescription(SECOidTag tag) {
  const SECOidEntry* entry = SECOID_FindOIDByTag(tag);
  return entry != nullptr ? entry->description : nullptr;
}

// Entries added at run time are marked OID_NOT_EXTENSION, so they give false here. An OID found in
// neither table also gives false, with the error code set by the lookup as a side effect.
PRBool SECOID_KnownCertExtenOID(const SECItem* extenOid) {
  const SECOidEntry* entry = SECOID_FindOID(extenOid);
  return entry != nullptr && entry->supportedExtension == OID_EXTENSION_SUPPORTED ? PR_TRUE : PR_FALSE;
}

// The entry is fully built before the lock is taken, so allocation and copying do not hold up
// readers. The return value is a status, not the new tag. Looking up the tag by bytes afterwards
// gives the older entry's tag if the same bytes were already known, whether built in or added.
SECStatus SECOID_AddEntry(const SECItem* oid, const char* description, uint32_t mechanism) {
  if (oid == nullptr || oid->data == nullptr || oid->len == 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // Zeroed memory lets FreeEntry be called at any later step, as fields not yet filled are null.
  auto* entry = static_cast<SECOidEntry*>(PORT_ZAlloc(sizeof(SECOidEntry)));
  if (entry == nullptr) return SEC_FAILURE;
  // With no arena the copy comes from the heap, so the entry does not depend on the lifetime of
  // the caller's item.
  if (SECITEM_CopyItem(nullptr, &entry->oid, oid) != SEC_SUCCESS) {
    FreeEntry(entry);
    return SEC_FAILURE;
  }
  // Set after the copy, so whatever type the caller's item carried does not matter.
  entry->oid.type = SEC_ITEM_TYPE_OID;
  if (description != nullptr) {
    // One more than the string length, so that the memcpy below takes the terminating null along.
    const size_t len = std::strlen(description) + 1;
    auto* copy = static_cast<char*>(PORT_Alloc(len));
    if (copy == nullptr) {
      FreeEntry(entry);
      return SEC_FAILURE;
    }
    std::memcpy(copy, description, len);
    entry->description = copy;
  }
  entry->mechanism = mechanism;
  entry->supportedExtension = OID_NOT_EXTENSION;

  DynamicTable& table = Dynamic();
  std::unique_lock hold(table.lock);
  try {
    // Room is made before the map is touched. If the vector had to grow after the map insertion
    // and failed, the map would be left pointing at an entry about to be freed. The map's key
    // views the entry's own copy of the bytes, so that copy must live as long as the map does.
    table.entries.reserve(table.entries.size() + 1);
    // The first entry with given bytes keeps them; a later one is reached
    // by its tag only.
    table.byOid.emplace(std::string_view(reinterpret_cast<const char*>(entry->oid.data), entry->oid.len), entry);
  } catch (const std::bad_alloc&) {
    // Neither container refers to the entry at this point: reserve does not change the size, and a
    // failed emplace inserts nothing. It can therefore be freed outside the lock.
    hold.unlock();
    FreeEntry(entry);
    PORT_SetError(SECERR_NO_MEMORY);
    return SEC_FAILURE;
  }
  // Computed before the push, while the size still equals the index the entry will get. The first
  // addition has tag 157 and the second 158.
  entry->tag = static_cast<SECOidTag>(kRowCount + table.entries.size());
  table.entries.push_back(entry);  // cannot throw: reserved above
  // Stored last, with release order to pair with the acquire loads in the lookups: a thread that
  // sees the new count goes on to take the lock and finds the entry complete.
  dynamicCount.store(table.entries.size(), std::memory_order_release);
  return SEC_SUCCESS;
}

SECOidTag SECOID_GetAlgorithmTag(const SECAlgorithmID* aid) {
  // This exit leaves the error code alone, whereas an unknown but present OID goes through
  // SECOID_FindOID, which sets it.
  if (aid == nullptr || aid->algorithm.data == nullptr) return OIDTAG_UNKNOWN;
  return SECOID_FindOIDTag(&aid->algorithm);
}

// Both items of aid receive their own copies, so the record never points into the OID table or at
// the caller's parameters.
SECStatus SECOID_SetAlgorithmID(PLArenaPool* arena, SECAlgorithmID* aid, SECOidTag tag, const SECItem* params) {
  const SECOidEntry* entry = SECOID_FindOIDByTag(tag);
  // An entry without OID bytes has nothing to encode, so it is refused in the same way as an
  // unknown tag.
  if (entry == nullptr || entry->oid.len == 0) {
    PORT_SetError(SECERR_INVALID_ALGORITHM);
    return SEC_FAILURE;
  }
  // If this succeeds and the parameter copy then fails, the function reports failure with the
  // algorithm already set in aid.
  if (SECITEM_CopyItem(arena, &aid->algorithm, &entry->oid) != SEC_SUCCESS) return SEC_FAILURE;
  // The test is on the pointer, not the length, so a null pointer and a pointer to an empty item
  // lead to different results.
  if (params != nullptr) return SECITEM_CopyItem(arena, &aid->parameters, params);
  // Not const only because an item takes a pointer to non-const data; the bytes are merely read as
  // the source of the copy.
  static unsigned char kNull[2] = {0x05, 0x00};
  const SECItem null = {0, kNull, 2};
  return SECITEM_CopyItem(arena, &aid->parameters, &null);
}

// Copies the bytes of both items, so the two records can be released independently. A failure in
// the second copy leaves the algorithm already copied into the destination.
SECStatus SECOID_CopyAlgorithmID(PLArenaPool* arena, SECAlgorithmID* to, const SECAlgorithmID* from) {
  if (SECITEM_CopyItem(arena, &to->algorithm, &from->algorithm) != SEC_SUCCESS) return SEC_FAILURE;
  return SECITEM_CopyItem(arena, &to->parameters, &from->parameters);
}

// Parameters count only when the algorithms are equal. An identifier with DER NULL parameters and
// one with none at all therefore differ, even though SECOID_GetAlgorithmTag gives the same tag for
// both.
int SECOID_CompareAlgorithmID(const SECAlgorithmID* a, const SECAlgorithmID* b) {
  const int rv = SECITEM_CompareItem(&a->algorithm, &b->algorithm);
  return rv != 0 ? rv : SECITEM_CompareItem(&a->parameters, &b->parameters);
}

void SECOID_DestroyAlgorithmID(SECAlgorithmID* aid, PRBool freeit) {
  if (aid == nullptr) return;
  // Both items are members of the record, so only their data are released here. This has to happen
  // before the record itself goes, as the data pointers are read from it.
  SECITEM_FreeItem(&aid->parameters, PR_FALSE);
  SECITEM_FreeItem(&aid->algorithm, PR_FALSE);
  // For a record on the stack or inside another structure, pass PR_FALSE, so that only the data of
  // its items are released.
  if (freeit == PR_TRUE) PORT_Free(aid);
}
