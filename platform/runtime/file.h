// Files: opening, importing, information, memory maps and formatted output.
#pragma once

#include <cstdarg>

#include "platform/runtime/descriptor.h"

// PR_Open flags.
inline constexpr PRIntn PR_RDONLY = 0x01;
inline constexpr PRIntn PR_WRONLY = 0x02;
inline constexpr PRIntn PR_RDWR = 0x04;
inline constexpr PRIntn PR_CREATE_FILE = 0x08;
inline constexpr PRIntn PR_APPEND = 0x10;
inline constexpr PRIntn PR_TRUNCATE = 0x20;
inline constexpr PRIntn PR_SYNC = 0x40;
inline constexpr PRIntn PR_EXCL = 0x80;

// Opens a file (close-on-exec); mode applies when the file is created.
PRFileDesc* PR_Open(const char* name, PRIntn flags, PRIntn mode);
// Wraps an existing descriptor (a pipe end, a file); its inheritance is left
// as it is, so a pipe meant for a child process stays inheritable. On failure
// the descriptor stays open and belongs to the caller.
PRFileDesc* PR_ImportFile(PRInt32 osfd);
PRStatus PR_Delete(const char* name);

enum PRSpecialFD { PR_StandardInput = 0, PR_StandardOutput = 1, PR_StandardError = 2 };
// The process's standard descriptors. They are permanent: PR_Close on them
// succeeds and leaves them open.
PRFileDesc* PR_GetSpecialFD(PRSpecialFD id);

PRStatus PR_GetFileInfo(const char* fn, PRFileInfo* info);
PRStatus PR_GetFileInfo64(const char* fn, PRFileInfo64* info);

// Memory maps of an open file.
enum PRFileMapProtect { PR_PROT_READONLY, PR_PROT_READWRITE, PR_PROT_WRITECOPY };
struct PRFileMap;
// A map of the first size bytes of the file (a read-write map extends a
// shorter file to size). The map keeps its own descriptor of the file.
PRFileMap* PR_CreateFileMap(PRFileDesc* fd, PRInt64 size, PRFileMapProtect prot);
// Maps len bytes at offset; any offset is accepted (it need not be a
// multiple of the page size). Null on failure.
void* PR_MemMap(PRFileMap* fmap, PROffset64 offset, PRUint32 len);
// Unmaps what PR_MemMap returned, with the same len.
PRStatus PR_MemUnmap(void* addr, PRUint32 len);
PRStatus PR_CloseFileMap(PRFileMap* fmap);
PRInt32 PR_GetMemMapAlignment();

// printf-style output (format.h) through PR_Write; returns the bytes
// written, or (PRUint32)-1 on failure.
PRUint32 PR_fprintf(PRFileDesc* fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
PRUint32 PR_vfprintf(PRFileDesc* fd, const char* fmt, va_list ap);
