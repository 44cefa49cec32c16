// The security library's error codes. Every failing operation leaves one of
// these (or a runtime code near -6000, or an SSL code from -12288) in the
// calling thread's error code; the administration utilities hold their texts.
#ifndef SECURITY_LIB_UTIL_ERRORS_H
#define SECURITY_LIB_UTIL_ERRORS_H

// First code of the security library's range.
inline constexpr int SECERR_BASE = -8192;

enum SecErrorCode : int {
  SECERR_IO = -8192,                         // I/O failure during security authorisation
  SECERR_LIBRARY_FAILURE = -8191,
  SECERR_BAD_DATA = -8190,                   // bad data received
  SECERR_OUTPUT_LEN = -8189,                 // output buffer too small
  SECERR_INPUT_LEN = -8188,
  SECERR_INVALID_ARGS = -8187,
  SECERR_INVALID_ALGORITHM = -8186,
  SECERR_INVALID_AVA = -8185,                // invalid attribute value assertion
  SECERR_INVALID_TIME = -8184,
  SECERR_BAD_DER = -8183,                    // badly formed DER/BER
  SECERR_BAD_SIGNATURE = -8182,              // bad certificate signature
  SECERR_EXPIRED_CERTIFICATE = -8181,
  SECERR_REVOKED_CERTIFICATE = -8180,
  SECERR_UNKNOWN_ISSUER = -8179,
  SECERR_BAD_KEY = -8178,                    // bad public key
  SECERR_BAD_PASSWORD = -8177,
  SECERR_RETRY_PASSWORD = -8176,             // new password mistyped
  SECERR_NO_NODELOCK = -8175,
  SECERR_BAD_DATABASE = -8174,
  SECERR_NO_MEMORY = -8173,
  SECERR_UNTRUSTED_ISSUER = -8172,
  SECERR_UNTRUSTED_CERT = -8171,
  SECERR_DUPLICATE_CERT = -8170,
  SECERR_DUPLICATE_CERT_NAME = -8169,
  SECERR_ADDING_CERT = -8168,
  SECERR_FILING_KEY = -8167,                 // refiling the key failed
  SECERR_NO_KEY = -8166,                     // no private key for the certificate
  SECERR_CERT_VALID = -8165,
  SECERR_CERT_NOT_VALID = -8164,
  SECERR_CERT_NO_RESPONSE = -8163,
  SECERR_EXPIRED_ISSUER_CERTIFICATE = -8162,
  SECERR_CRL_EXPIRED = -8161,
  SECERR_CRL_BAD_SIGNATURE = -8160,
  SECERR_CRL_INVALID = -8159,
  SECERR_EXTENSION_VALUE_INVALID = -8158,
  SECERR_EXTENSION_NOT_FOUND = -8157,
  SECERR_CA_CERT_INVALID = -8156,            // issuer certificate invalid
  SECERR_PATH_LEN_CONSTRAINT_INVALID = -8155,
  SECERR_CERT_USAGES_INVALID = -8154,
  SECERR_INTERNAL_ONLY = -8153,              // internal-only module
  SECERR_INVALID_KEY = -8152,                // key cannot perform the operation
  SECERR_UNKNOWN_CRITICAL_EXTENSION = -8151,
  SECERR_OLD_CRL = -8150,                    // revocation list not newer
  SECERR_NO_EMAIL_CERT = -8149,
  SECERR_NO_RECIPIENT_CERTS_QUERY = -8148,
  SECERR_NOT_A_RECIPIENT = -8147,
  SECERR_MAIL_KEY_ALGORITHM_MISMATCH = -8146,
  SECERR_MAIL_SIGNATURE_INVALID = -8145,
  SECERR_MAIL_UNSUPPORTED_KEYALG = -8144,
  SECERR_MAIL_DISALLOWED_ALGORITHM = -8143,
  SECERR_CARD_FIRST = -8142,                 // -8142 .. -8135: card and personality errors
  SECERR_CARD_LAST = -8135,
  SECERR_KRL_NOT_FOUND = -8134,              // compromised-key list missing
  SECERR_KRL_EXPIRED = -8133,
  SECERR_KRL_BAD_SIGNATURE = -8132,
  SECERR_REVOKED_KEY = -8131,
  SECERR_KRL_INVALID = -8130,
  SECERR_NEED_RANDOM = -8129,
  SECERR_NO_MODULE = -8128,                  // no module can perform the operation
  SECERR_NO_TOKEN = -8127,                   // token absent or uninitialised
  SECERR_READ_ONLY = -8126,                  // read-only database
  SECERR_NO_SLOT_SELECTED = -8125,
  SECERR_CERT_NICKNAME_COLLISION = -8124,
  SECERR_KEY_NICKNAME_COLLISION = -8123,
  SECERR_SAFE_NOT_CREATED = -8122,           // -8122 .. -8118: safe, baggage, principal, privilege
  SECERR_BAGGAGE_NOT_CREATED = -8121,
  SECERR_DUPLICATE_PRINCIPAL = -8120,
  SECERR_PRIVILEGE_FIRST = -8119,
  SECERR_PRIVILEGE_LAST = -8118,
  SECERR_BAD_EXPORT_ALGORITHM = -8117,       // algorithm not allowed
  SECERR_EXPORTING_CERTIFICATES = -8116,
  SECERR_IMPORTING_CERTIFICATES = -8115,
  SECERR_IMPORT_DECODE = -8114,
  SECERR_IMPORT_INVALID_MAC = -8113,
  SECERR_IMPORT_UNSUPPORTED_MAC_ALGORITHM = -8112,
  SECERR_IMPORT_UNSUPPORTED_TRANSPORT_MODE = -8111,
  SECERR_IMPORT_CORRUPT_STRUCTURE = -8110,
  SECERR_IMPORT_UNSUPPORTED_PBE_ALGORITHM = -8109,
  SECERR_IMPORT_UNSUPPORTED_VERSION = -8108,
  SECERR_IMPORT_PRIVACY_PASSWORD_INCORRECT = -8107,
  SECERR_IMPORT_NICKNAME_TAKEN = -8106,
  SECERR_USER_CANCELLED = -8105,
  SECERR_ALREADY_IN_DATABASE = -8104,
  SECERR_MESSAGE_NOT_SENT = -8103,
  SECERR_INADEQUATE_KEY_USAGE = -8102,
  SECERR_INADEQUATE_CERT_TYPE = -8101,
  SECERR_CERT_ADDR_MISMATCH = -8100,
  SECERR_IMPORT_PRIVATE_KEY = -8099,
  SECERR_IMPORT_CERT_CHAIN = -8098,
  SECERR_EXPORT_NICKNAME_NOT_FOUND = -8097,
  SECERR_EXPORT_KEY_NOT_FOUND = -8096,
  SECERR_EXPORT_WRITE_FILE = -8095,
  SECERR_IMPORT_READ_FILE = -8094,
  SECERR_EXPORT_KEY_DATABASE_CORRUPT = -8093,
  SECERR_KEYGEN_FAIL = -8092,
  SECERR_INVALID_NEW_PASSWORD = -8091,
  SECERR_WRONG_OLD_PASSWORD = -8090,
  SECERR_NICKNAME_IN_USE = -8089,
  SECERR_NOT_CARD_CERT_IN_CARD_CHAIN = -8088,
  // There is no -8087.
  SECERR_INVALID_MODULE_NAME = -8086,
  SECERR_INVALID_MODULE_PATH = -8085,
  SECERR_ADD_MODULE = -8084,
  SECERR_DELETE_MODULE = -8083,
  SECERR_OLD_KRL = -8082,                    // compromised-key list not newer
  SECERR_KRL_ISSUER_MISMATCH = -8081,
  SECERR_CERT_NOT_IN_NAME_SPACE = -8080,     // a name outside an issuer's name constraints
  SECERR_KRL_NOT_YET_VALID = -8079,          // compromised-key list not valid yet
  SECERR_CRL_NOT_YET_VALID = -8078,          // revocation list not valid yet
  SECERR_KEY_UNDER_OTHER_PASSWORD = -8077,   // a stored private key does not open with the database's password
  SECERR_TOO_LARGE_FOR_DATABASE = -8076,     // larger than a record of the database can hold
};

// The last code of the security library's range in use.
inline constexpr int SECERR_LAST = SECERR_TOO_LARGE_FOR_DATABASE;

// The SSL range starts at -12288. The token searches report a certificate
// or key that is not there with this one.
inline constexpr int SSL_ERROR_NO_CERTIFICATE = -12285;  // certificate or key not found

// The SSL engine's codes (the rest of the range from -12288). -12276, the
// host-name mismatch, is SSL_ERROR_BAD_CERT_DOMAIN beside the name check
// (security/lib/cert/verify.h). -12283, -12278, -12277, -12275, -12262,
// -12249, -12248, -12236 to -12234 and -12208 are numbered but never set.
inline constexpr int SSL_ERROR_EXPORT_ONLY_SERVER = -12288;         // peer offers only export ciphers
inline constexpr int SSL_ERROR_US_ONLY_SERVER = -12287;             // peer needs strong ciphers we lack
inline constexpr int SSL_ERROR_NO_CYPHER_OVERLAP = -12286;          // no common cipher
inline constexpr int SSL_ERROR_BAD_CERTIFICATE = -12284;            // peer certificate refused
inline constexpr int SSL_ERROR_BAD_CLIENT = -12282;                 // bad data from the client
inline constexpr int SSL_ERROR_BAD_SERVER = -12281;                 // bad data from the server
inline constexpr int SSL_ERROR_UNSUPPORTED_CERTIFICATE_TYPE = -12280;
inline constexpr int SSL_ERROR_UNSUPPORTED_VERSION = -12279;
inline constexpr int SSL_ERROR_SSL2_DISABLED = -12274;              // peer speaks only SSL 2.0, disabled here
inline constexpr int SSL_ERROR_BAD_MAC_READ = -12273;               // record with a bad MAC received
inline constexpr int SSL_ERROR_BAD_MAC_ALERT = -12272;              // peer alerts: bad MAC
inline constexpr int SSL_ERROR_BAD_CERT_ALERT = -12271;             // peer alerts: bad certificate
inline constexpr int SSL_ERROR_REVOKED_CERT_ALERT = -12270;
inline constexpr int SSL_ERROR_EXPIRED_CERT_ALERT = -12269;
inline constexpr int SSL_ERROR_SSL_DISABLED = -12268;               // nothing to offer
inline constexpr int SSL_ERROR_FORTEZZA_PQG = -12267;               // peer in another card domain
inline constexpr int SSL_ERROR_UNKNOWN_CIPHER_SUITE = -12266;
inline constexpr int SSL_ERROR_NO_CIPHERS_SUPPORTED = -12265;       // none present and enabled
inline constexpr int SSL_ERROR_BAD_BLOCK_PADDING = -12264;
inline constexpr int SSL_ERROR_RX_RECORD_TOO_LONG = -12263;         // record or message too long
inline constexpr int SSL_ERROR_RX_MALFORMED_HELLO_REQUEST = -12261;
inline constexpr int SSL_ERROR_RX_MALFORMED_CLIENT_HELLO = -12260;
inline constexpr int SSL_ERROR_RX_MALFORMED_SERVER_HELLO = -12259;
inline constexpr int SSL_ERROR_RX_MALFORMED_CERTIFICATE = -12258;
inline constexpr int SSL_ERROR_RX_MALFORMED_SERVER_KEY_EXCH = -12257;
inline constexpr int SSL_ERROR_RX_MALFORMED_CERT_REQUEST = -12256;
inline constexpr int SSL_ERROR_RX_MALFORMED_HELLO_DONE = -12255;
inline constexpr int SSL_ERROR_RX_MALFORMED_CERT_VERIFY = -12254;
inline constexpr int SSL_ERROR_RX_MALFORMED_CLIENT_KEY_EXCH = -12253;
inline constexpr int SSL_ERROR_RX_MALFORMED_FINISHED = -12252;
inline constexpr int SSL_ERROR_RX_MALFORMED_CHANGE_CIPHER = -12251;
inline constexpr int SSL_ERROR_RX_MALFORMED_ALERT = -12250;
inline constexpr int SSL_ERROR_RX_UNEXPECTED_HELLO_REQUEST = -12247;
inline constexpr int SSL_ERROR_RX_UNEXPECTED_CLIENT_HELLO = -12246;
inline constexpr int SSL_ERROR_RX_UNEXPECTED_SERVER_HELLO = -12245;
inline constexpr int SSL_ERROR_RX_UNEXPECTED_CERTIFICATE = -12244;
inline constexpr int SSL_ERROR_RX_UNEXPECTED_SERVER_KEY_EXCH = -12243;
inline constexpr int SSL_ERROR_RX_UNEXPECTED_CERT_REQUEST = -12242;
inline constexpr int SSL_ERROR_RX_UNEXPECTED_HELLO_DONE = -12241;
inline constexpr int SSL_ERROR_RX_UNEXPECTED_CERT_VERIFY = -12240;
inline constexpr int SSL_ERROR_RX_UNEXPECTED_CLIENT_KEY_EXCH = -12239;
inline constexpr int SSL_ERROR_RX_UNEXPECTED_FINISHED = -12238;
inline constexpr int SSL_ERROR_RX_UNEXPECTED_CHANGE_CIPHER = -12237;
inline constexpr int SSL_ERROR_RX_UNKNOWN_RECORD_TYPE = -12233;
inline constexpr int SSL_ERROR_RX_UNKNOWN_HANDSHAKE = -12232;
inline constexpr int SSL_ERROR_RX_UNKNOWN_ALERT = -12231;
inline constexpr int SSL_ERROR_CLOSE_NOTIFY_ALERT = -12230;         // peer alerts: closed
inline constexpr int SSL_ERROR_HANDSHAKE_UNEXPECTED_ALERT = -12229;
inline constexpr int SSL_ERROR_DECOMPRESSION_FAILURE_ALERT = -12228;
inline constexpr int SSL_ERROR_HANDSHAKE_FAILURE_ALERT = -12227;
inline constexpr int SSL_ERROR_ILLEGAL_PARAMETER_ALERT = -12226;
inline constexpr int SSL_ERROR_UNSUPPORTED_CERT_ALERT = -12225;
inline constexpr int SSL_ERROR_CERTIFICATE_UNKNOWN_ALERT = -12224;
inline constexpr int SSL_ERROR_GENERATE_RANDOM_FAILURE = -12223;
inline constexpr int SSL_ERROR_SIGN_HASHES_FAILURE = -12222;
inline constexpr int SSL_ERROR_EXTRACT_PUBLIC_KEY_FAILURE = -12221;
inline constexpr int SSL_ERROR_SERVER_KEY_EXCHANGE_FAILURE = -12220;
inline constexpr int SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE = -12219;
inline constexpr int SSL_ERROR_ENCRYPTION_FAILURE = -12218;
inline constexpr int SSL_ERROR_DECRYPTION_FAILURE = -12217;
inline constexpr int SSL_ERROR_SOCKET_WRITE_FAILURE = -12216;
inline constexpr int SSL_ERROR_MD5_DIGEST_FAILURE = -12215;
inline constexpr int SSL_ERROR_SHA_DIGEST_FAILURE = -12214;
inline constexpr int SSL_ERROR_MAC_COMPUTATION_FAILURE = -12213;
inline constexpr int SSL_ERROR_SYM_KEY_CONTEXT_FAILURE = -12212;
inline constexpr int SSL_ERROR_SYM_KEY_UNWRAP_FAILURE = -12211;
inline constexpr int SSL_ERROR_PUB_KEY_SIZE_LIMIT_EXCEEDED = -12210;  // strong key, export suite
inline constexpr int SSL_ERROR_IV_PARAM_FAILURE = -12209;
inline constexpr int SSL_ERROR_SESSION_KEY_GEN_FAILURE = -12207;
inline constexpr int SSL_ERROR_NO_SERVER_KEY_FOR_ALG = -12206;
inline constexpr int SSL_ERROR_TOKEN_INSERTION_REMOVAL = -12205;
inline constexpr int SSL_ERROR_TOKEN_SLOT_NOT_FOUND = -12204;
inline constexpr int SSL_ERROR_NO_COMPRESSION_OVERLAP = -12203;
inline constexpr int SSL_ERROR_HANDSHAKE_NOT_COMPLETED = -12202;    // one is already in progress
inline constexpr int SSL_ERROR_BAD_HANDSHAKE_HASH_VALUE = -12201;
inline constexpr int SSL_ERROR_CERT_KEA_MISMATCH = -12200;          // certificate unusable with that exchange
inline constexpr int SSL_ERROR_UNSAFE_NEGOTIATION = -12199;         // peer did not signal secure renegotiation

#endif  // SECURITY_LIB_UTIL_ERRORS_H
