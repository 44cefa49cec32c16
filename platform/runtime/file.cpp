/*
 * Opens and describes files, maps them into memory and prints formatted text to them, all on top
 * of POSIX calls. Raw descriptor numbers are wrapped by NewNativeDesc, and errno from calls such
 * as open, stat and mmap is turned into the runtime's own error before null or PR_FAILURE is
 * returned. Path queries fill a 64-bit record, which the narrower query converts after a size
 * check. A map goes through set steps: PR_CreateFileMap duplicates the descriptor, PR_MemMap and
 * PR_MemUnmap handle page-aligned ranges, and PR_CloseFileMap gives up the duplicate.
 */
#include "platform/runtime/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <string>

#include "platform/runtime/format.h"
#include "platform/runtime/internal.h"

using ks::runtime::NativeFile;

PRFileDesc* PR_Open(const char* name, PRIntn flags, PRIntn mode) {
  if (name == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return nullptr;
  }
  // Close-on-exec is part of the open itself, so no other thread can fork and exec before the
  // descriptor is marked.
  int os = O_CLOEXEC;
  // PR_RDWR is tested first and wins over PR_WRONLY; with neither set the file is opened
  // read-only. PR_WRONLY | PR_CREATE_FILE, 0x0a, becomes O_WRONLY | O_CREAT | O_CLOEXEC.
  if (flags & PR_RDWR) {
    os |= O_RDWR;
  } else if (flags & PR_WRONLY) {
    os |= O_WRONLY;
  } else {
    os |= O_RDONLY;
  }
  if (flags & PR_CREATE_FILE) os |= O_CREAT;
  if (flags & PR_APPEND) os |= O_APPEND;
  if (flags & PR_TRUNCATE) os |= O_TRUNC;
  if (flags & PR_SYNC) os |= O_SYNC;
  if (flags & PR_EXCL) os |= O_EXCL;
  int osfd;
  // A signal can interrupt an open that blocks, for instance on a FIFO, so EINTR means try again.
  do {
    osfd = ::open(name, os, static_cast<mode_t>(mode));
  } while (osfd < 0 && errno == EINTR);
  if (osfd < 0) {
    ks::runtime::SetErrorFromErrno(errno);
    return nullptr;
  }
  PRFileDesc* fd = ks::runtime::NewNativeDesc(osfd, PR_DESC_FILE);
  if (fd == nullptr) ::close(osfd);
  return fd;
}

PRFileDesc* PR_ImportFile(PRInt32 osfd) {
  // F_GETFD serves as a probe: it fails when the number is not open and changes nothing when it
  // is.
  if (osfd < 0 || fcntl(osfd, F_GETFD) < 0) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, EBADF);
    return nullptr;
  }
  return ks::runtime::NewNativeDesc(osfd, PR_DESC_FILE);
}

PRStatus PR_Delete(const char* name) {
  if (name == nullptr || ::unlink(name) != 0) {
    // With a null name unlink is not called and errno would be stale, so EINVAL takes its place.
    ks::runtime::SetErrorFromErrno(name == nullptr ? EINVAL : errno);
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}

PRFileDesc* PR_GetSpecialFD(PRSpecialFD id) {
  static PRFileDesc* special[3];
  static std::once_flag once;
  // Callers racing on the first use wait here until all three slots are filled. The index is both
  // the slot and the system's descriptor number, which matches the values of PRSpecialFD.
  std::call_once(once, [] {
    for (int i = 0; i < 3; ++i) {
      special[i] = ks::runtime::NewNativeDesc(i, PR_DESC_FILE);
      if (special[i] != nullptr) reinterpret_cast<NativeFile*>(special[i]->secret)->permanent = true;
    }
  });
  // A cast can give the enum a value such as 7, which would index past the array.
  if (id < PR_StandardInput || id > PR_StandardError) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return nullptr;
  }
  return special[id];
}

namespace {

// Shared by both path queries. stat follows symbolic links, so the information is that of the
// target.
PRStatus StatInfo(const char* fn, PRFileInfo64* info) {
  struct stat st{};
  if (fn == nullptr || info == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  if (::stat(fn, &st) != 0) {
    ks::runtime::SetErrorFromErrno(errno);
    return PR_FAILURE;
  }
  ks::runtime::FileInfoFromStat(st, info);
  return PR_SUCCESS;
}

}  // namespace

namespace ks::runtime {

void FileInfoFromStat(const struct stat& st, PRFileInfo64* info) {
  info->type = S_ISREG(st.st_mode) ? PR_FILE_FILE : S_ISDIR(st.st_mode) ? PR_FILE_DIRECTORY : PR_FILE_OTHER;
  info->size = st.st_size;
  // Times are microseconds since the epoch: 2 s and 1,500,999 ns give 2,001,500. The cast comes
  // first so that the product is computed in PRTime.
  info->creationTime = static_cast<PRTime>(st.st_ctim.tv_sec) * PR_USEC_PER_SEC + st.st_ctim.tv_nsec / 1000;
  info->modifyTime = static_cast<PRTime>(st.st_mtim.tv_sec) * PR_USEC_PER_SEC + st.st_mtim.tv_nsec / 1000;
}

// Runs whichever 64-bit query the caller passes in, then narrows the result. The caller's record
// is written only once everything has succeeded.
PRStatus FileInfo32(PRFileInfo* info, const std::function<PRStatus(PRFileInfo64*)>& info64) {
  PRFileInfo64 big{};
  if (info == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  if (info64(&big) != PR_SUCCESS) return PR_FAILURE;
  // A size over 2,147,483,647 bytes is refused, since the cast below would change its value.
  if (big.size > PR_INT32_MAX) {
    PR_SetError(PR_FILE_TOO_BIG_ERROR, EOVERFLOW);
    return PR_FAILURE;
  }
  info->type = big.type;
  info->size = static_cast<PROffset32>(big.size);
  info->creationTime = big.creationTime;
  info->modifyTime = big.modifyTime;
  return PR_SUCCESS;
}

}  // namespace ks::runtime

PRStatus PR_GetFileInfo64(const char* fn, PRFileInfo64* info) { return StatInfo(fn, info); }

PRStatus PR_GetFileInfo(const char* fn, PRFileInfo* info) {
  return ks::runtime::FileInfo32(info, [fn](PRFileInfo64* big) { return StatInfo(fn, big); });
}

struct PRFileMap {
  int osfd;  // a duplicate, so the map outlives the caller's descriptor
  PRFileMapProtect prot;
};

PRFileMap* PR_CreateFileMap(PRFileDesc* fd, PRInt64 size, PRFileMapProtect prot) {
  NativeFile* nf = ks::runtime::NativeOf(fd);
  if (nf == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, EBADF);
    return nullptr;
  }
  if (size < 0 || prot < PR_PROT_READONLY || prot > PR_PROT_WRITECOPY) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return nullptr;
  }
  // Only a read-write map can grow the file, and it never shortens one: asking for 8192 on a
  // 10-byte file extends it with zeros. Touching a mapped page that lies wholly past the end of
  // the file raises SIGBUS, so the growth must come before any mapping.
  if (prot == PR_PROT_READWRITE) {
    struct stat st{};
    if (fstat(nf->osfd, &st) != 0 || (st.st_size < size && ::ftruncate(nf->osfd, static_cast<off_t>(size)) != 0)) {
      ks::runtime::SetErrorFromErrno(errno);
      return nullptr;
    }
  }
  int dup = fcntl(nf->osfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    ks::runtime::SetErrorFromErrno(errno);
    return nullptr;
  }
  PRFileMap* map = new (std::nothrow) PRFileMap{dup, prot};
  // Without a map object nothing owns the duplicate, so it is closed here.
  if (map == nullptr) {
    ::close(dup);
    PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
  }
  return map;
}

PRInt32 PR_GetMemMapAlignment() { return static_cast<PRInt32>(sysconf(_SC_PAGESIZE)); }

void* PR_MemMap(PRFileMap* fmap, PROffset64 offset, PRUint32 len) {
  if (fmap == nullptr || offset < 0 || len == 0) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return nullptr;
  }
  PROffset64 page = PR_GetMemMapAlignment();
  // mmap accepts only page-aligned offsets, so the mapping starts at the page boundary below. With
  // 4096-byte pages, offset 5000 and len 10 give base 4096 and delta 904; 914 bytes are mapped and
  // the caller gets the address 904 bytes in.
  PROffset64 base = offset - offset % page;
  std::size_t delta = static_cast<std::size_t>(offset - base);
  int prot = fmap->prot == PR_PROT_READONLY ? PROT_READ : PROT_READ | PROT_WRITE;
  // PR_PROT_WRITECOPY is writable but private: writes land in copies of the pages and never reach
  // the file.
  int flags = fmap->prot == PR_PROT_READWRITE ? MAP_SHARED : MAP_PRIVATE;
  void* p = ::mmap(nullptr, len + delta, prot, flags, fmap->osfd, static_cast<off_t>(base));
  if (p == MAP_FAILED) {
    ks::runtime::SetErrorFromErrno(errno);
    return nullptr;
  }
  return static_cast<char*>(p) + delta;
}

PRStatus PR_MemUnmap(void* addr, PRUint32 len) {
  if (addr == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  PRUword page = static_cast<PRUword>(PR_GetMemMapAlignment());
  PRUword a = reinterpret_cast<PRUword>(addr);
  // Undoes the shift of PR_MemMap: delta was less than a page, so rounding down finds the address
  // mmap returned, and adding the remainder to len restores the mapped length.
  PRUword base = a - a % page;
  if (::munmap(reinterpret_cast<void*>(base), len + (a - base)) != 0) {
    ks::runtime::SetErrorFromErrno(errno);
    return PR_FAILURE;
  }
  return PR_SUCCESS;
}

// Ranges already mapped stay valid afterwards, since a mapping does not depend on the descriptor
// it was made from.
PRStatus PR_CloseFileMap(PRFileMap* fmap) {
  if (fmap == nullptr) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return PR_FAILURE;
  }
  ::close(fmap->osfd);
  delete fmap;
  return PR_SUCCESS;
}

PRUint32 PR_vfprintf(PRFileDesc* fd, const char* fmt, va_list ap) {
  std::string text;
  ks::runtime::FormatAppend(&text, fmt, ap);
  // PR_Write takes a signed 32-bit length, so longer text is refused before anything is written.
  if (text.size() > static_cast<std::size_t>(PR_INT32_MAX)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return static_cast<PRUint32>(-1);
  }
  PRInt32 n = PR_Write(fd, text.data(), static_cast<PRInt32>(text.size()));
  return n < 0 ? static_cast<PRUint32>(-1) : static_cast<PRUint32>(n);
}

PRUint32 PR_fprintf(PRFileDesc* fd, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PRUint32 n = PR_vfprintf(fd, fmt, ap);
  va_end(ap);
  return n;
}
