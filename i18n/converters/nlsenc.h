// The flat interface of the character-set converter framework.
//
// Programs outside the framework convert byte buffers between named
// encodings through these NLS_ functions.  Every function returns one of the
// status codes below: 1 success, 2 partial (input not wholly consumed, or
// the output stopped short), a negative code for a failure.
//
// Start-up is once-only and thread-safe: the first call that needs the
// encoding registry builds it (data directory from KS_NLS_DATADIRECTORY, no
// lock hook), so NLS_ConvertBuffer may be called from any thread without
// NLS_EncInitialize.  NLS_EncInitialize and NLS_EncTerminate themselves must
// not run while another thread converts.
//
// The data directory (where "conv30/encreg.txt", "aliasreg.txt",
// "javareg.txt" and loadable converter libraries live) must be an absolute
// path; a relative one is ignored in favour of the installation's own data
// directory, so that no code is ever loaded from the working directory.
#pragma once

#include <cstdint>

class EncodingConverter;
class EncondingConverterList;
class TEncodingConverter;

// Status codes of the whole framework.
enum : std::int32_t {
  NLS_SUCCESS = 1,
  NLS_RESULT_TRUNCATED = 2,
  NLS_NO_MEMORY = -1002,
  NLS_NEW_FIRST_STAGE_FAILED = -1007,   // converter out of the source encoding
  NLS_NEW_SECOND_STAGE_FAILED = -1008,  // converter into the target encoding
  NLS_PARAM_ERROR = -1009,
  NLS_TABLE_MISSING = -1010,
  NLS_NO_CONVERTER = -1014,
  NLS_ENUMERATION_FAILED = -1015,
  NLS_NO_ENCODING_DETECTED = -1016,
  NLS_NOT_INITIALIZED = -1100,
  NLS_LIBRARY_NOT_LOADED = -1300,
  NLS_CONVERTER_NOT_FOUND = -1301,
  NLS_MALFORMED_INPUT = -1302,
  NLS_TARGET_FULL = -1303,
  NLS_INCOMPLETE_INPUT = -1304,
  NLS_SYMBOL_NOT_FOUND = -1306,
};

// Caller-supplied lock hook: the mutex object, then its lock and unlock
// functions, each called with the mutex object.
struct MutexImplementation {
  void* mutex;
  void (*lock)(void* mutex);
  void (*unlock)(void* mutex);
};

// Scoped lock over the installed hook; does nothing when none is installed.
class NLSMutex {
 public:
  NLSMutex();
  ~NLSMutex();
  NLSMutex(const NLSMutex&) = delete;
  NLSMutex& operator=(const NLSMutex&) = delete;

  static void SetImplementation(const MutexImplementation* impl);
  static void ReleaseImplementation();
};

// One result of encoding detection.
struct _NLS_AUTO_DETECT_RESULT {
  const char* encoding;      // static name
  std::uint32_t confidence;
  std::uint32_t reserved;    // never written by the detectors
  std::uint32_t rejected;    // nonzero: the buffer is not in this encoding
};

// A converter factory as it is kept in compiled-in lists and libraries.
typedef TEncodingConverter* (*NLS_ConverterFactory)();

// One row of a compiled-in converter list; a list ends with a row whose
// entry-point name is null.
struct NLS_StaticConverterEntry {
  const char* from;
  const char* to;
  const char* entryPoint;
  NLS_ConverterFactory factory;
};

// The compiled-in converter sets: Japanese, Chinese and Korean, single-byte.
extern NLS_StaticConverterEntry _EXPORT_STATICLINK_KSJPN_[];
extern NLS_StaticConverterEntry* _STATICLINK_KSJPN_;
extern NLS_StaticConverterEntry _EXPORT_STATICLINK_KSCCK_[];
extern NLS_StaticConverterEntry* _STATICLINK_KSCCK_;
extern NLS_StaticConverterEntry _EXPORT_STATICLINK_KSSB_[];
extern NLS_StaticConverterEntry* _STATICLINK_KSSB_;

std::int32_t NLS_EncInitialize(const MutexImplementation* lock, const char* dataDirectory);
std::int32_t NLS_EncTerminate();
std::int32_t NLS_RegisterStaticLibrary(NLS_StaticConverterEntry* list);
int NLS_EncodingConverterExists(const char* from, const char* to);

std::int32_t NLS_ConvertBuffer(const char* from, const char* to, const unsigned char* source,
                               unsigned sourceLength, unsigned char* target, unsigned targetCapacity,
                               unsigned* written);

std::int32_t NLS_NewEncodingConverter(const char* from, const char* to, EncodingConverter** result);
std::int32_t NLS_DeleteEncodingConverter(EncodingConverter* converter);
// Converts the next piece of a text that arrives in pieces (a socket read,
// a file block) through one handle.  What the converter kept unconsumed
// from the previous piece goes first, then source; the converter keeps its
// state between pieces (an open UTF-7 run, a surrogate waiting for its
// partner, an ISO-2022-JP designation), and what this call does not consume
// is kept in turn (NLS_GetConversionOverflowSize, NLS_ConverterGetOverflow,
// which inside an unended text converts it as part of the text).  A call
// with length 0 (source may then be null) ends the text: it closes what is
// open and converts what is kept.  For a well-formed text the output of all
// calls, the ending one included, is the output of one NLS_ConvertBuffer
// call over the whole text, and the last status is 1.  Before the end a
// call may return 2 or -1304 for a character (or the tail of a UTF-7 run)
// that the next piece completes; nothing is lost.  A fault is reported by
// the call that meets it, with the status one call over the whole text
// gives; what earlier calls wrote stays written.  A null target, zero
// capacity or a null source with a nonzero length give -1009.
std::int32_t NLS_ConvertStreamBuffer(EncodingConverter* converter, const unsigned char* source,
                                     unsigned length, unsigned char* target, unsigned capacity,
                                     unsigned* written);
std::int32_t NLS_GetConversionOverflowSize(EncodingConverter* converter, unsigned* size);
std::int32_t NLS_ConverterGetOverflow(EncodingConverter* converter, unsigned char* target,
                                      unsigned capacity, unsigned* written);
std::int32_t NLS_ResetEncodingConverter(EncodingConverter* converter);
std::int32_t NLS_GetConversionRemSize(EncodingConverter* converter, unsigned* size);
std::int32_t NLS_GetConversionRem(EncodingConverter* converter, unsigned char* buffer,
                                  unsigned capacity, unsigned* written);

std::int32_t NLS_NewEncodingConverterEnumeration(const char* from, const char* to,
                                                 EncondingConverterList** result);
std::int32_t NLS_DeleteEncodingConverterEnumeration(EncondingConverterList* list);
std::int32_t NLS_CountEncodingConverters(EncondingConverterList* list, unsigned* count);
std::int32_t NLS_GetEncodingConverterListItem(EncondingConverterList* list, unsigned index,
                                              char* from, char* to);

unsigned NLS_GetResultBufferSize(const unsigned char* source, unsigned length, const char* from,
                                 const char* to);
const char* NLS_GetNormalizedEncodingName(const char* name);
const char* NLS_GetEncodingNameFromJava(const char* javaName);
const char* NLS_GetJavaEncodingName(const char* name);

std::int32_t NLS_DetectEncodingForBuffer(const unsigned char* buffer, unsigned length,
                                         _NLS_AUTO_DETECT_RESULT* results, unsigned capacity,
                                         unsigned* count);
std::int32_t NLS_DetectEncodingForUCS2(const unsigned short* buffer, unsigned length,
                                       _NLS_AUTO_DETECT_RESULT* results, unsigned capacity,
                                       unsigned* count);
