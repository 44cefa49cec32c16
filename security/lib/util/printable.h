// The printable encoding of binary data: the base64 alphabet with "="
// padding, as streaming encoder and decoder contexts and as one-shot
// conversions between bytes and heap text.
//
// The encoder writes lines of 64 characters, each ended by a line feed, and
// always ends its output with a line feed. The decoder skips spaces, tabs,
// carriage returns and line feeds, takes characters outside the alphabet as
// value 0, and does not stop at "=" (a group with "=" in its third or fourth
// place gives fewer bytes).
#ifndef SECURITY_LIB_UTIL_PRINTABLE_H
#define SECURITY_LIB_UTIL_PRINTABLE_H

#include "security/lib/util/types.h"

struct ATOBContext {
  unsigned int count;       // characters of the current group (0-3)
  unsigned char group[4];
};

struct BTOAContext {
  unsigned int groupsOnLine;  // groups written on the current line (0-15)
  unsigned int waiting;       // bytes waiting for a complete group (0-2)
  unsigned char bytes[3];
};

ATOBContext* ATOB_NewContext();
void ATOB_DestroyContext(ATOBContext* cx);
SECStatus ATOB_Begin(ATOBContext* cx);
// Each complete group needs 3 bytes of output room, else SECERR_OUTPUT_LEN.
// *outputLen is the count written by this call.
SECStatus ATOB_Update(ATOBContext* cx, unsigned char* output, unsigned int* outputLen, unsigned int maxOutputLen,
                      const char* input, unsigned int inputLen);
// Completes a pending group with "=" (needs 3 bytes of room when one is pending).
SECStatus ATOB_End(ATOBContext* cx, unsigned char* output, unsigned int* outputLen, unsigned int maxOutputLen);

BTOAContext* BTOA_NewContext();
void BTOA_DestroyContext(BTOAContext* cx);
SECStatus BTOA_Begin(BTOAContext* cx);
// Nothing is written when the output room is too small (SECERR_OUTPUT_LEN).
SECStatus BTOA_Update(BTOAContext* cx, char* output, unsigned int* outputLen, unsigned int maxOutputLen,
                      const unsigned char* input, unsigned int inputLen);
SECStatus BTOA_End(BTOAContext* cx, char* output, unsigned int* outputLen, unsigned int maxOutputLen);
// The output room the encoder needs for `count` bytes, Begin to End.
unsigned int BTOA_GetLength(unsigned int count);

// Heap text (free with PORT_Free) without trailing line feeds, or null.
char* BTOA_DataToAscii(const unsigned char* data, unsigned int len);
// Heap bytes (free with PORT_Free) and their count, or null with *lenp = 0.
unsigned char* ATOB_AsciiToData(const char* string, unsigned int* lenp);
char* BTOA_ConvertItemToAscii(const SECItem* binary_item);
// The item's data and length become the decoded bytes (heap); its type is
// left as it was.
SECStatus ATOB_ConvertAsciiToItem(SECItem* binary_item, const char* ascii);

#endif  // SECURITY_LIB_UTIL_PRINTABLE_H
