// What the converter framework shares inside itself.
#pragma once

#include <cstdint>
#include <cstring>

namespace ks::nls {

// Writes the framework's diagnostic line for a failed internal check:
// "assert: line %d, file %s%c\n" (line, source unit, BEL) on standard error.
// The operation then carries on along its failure path.
void ReportFailure(int line, const char* file);

// Tests that provoke thousands of reported-but-handled situations (a target
// filled on purpose) turn the diagnostic line off; on by default.
void SetFailureReporting(bool on);

// Case-insensitive ASCII comparison of NUL-terminated names.
bool EqualNoCase(const char* a, const char* b);

// Copies a name into a 64-byte record field; false (and an empty field)
// when it does not fit in 63 characters.
bool CopyName(char (&field)[64], const char* name);

inline std::uint16_t ReadUnit(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void WriteUnit(unsigned char* p, std::uint32_t u) {
  p[0] = static_cast<unsigned char>(u >> 8);
  p[1] = static_cast<unsigned char>(u);
}

// Start-up and termination of the process-wide registry (encconv.cpp):
// StartFramework replaces any registry with a new one built over the data
// directory given (or the default); first uses start it on their own.
void StartFramework(const char* dataDirectory);
void StopFramework();

// A number that changes (after the change is visible) whenever what the
// registry or the linker resolve names to may have changed: an entry added,
// a library loaded or unloaded, a failure recorded in the linker's status,
// the framework started or stopped.  Results remembered under one number
// hold while it stays the same.
std::uint64_t RegistryGeneration();
void RegistryChanged();

// One whole conversion through a converter made per call, done without
// making it when a remembered resolution of the names says how and the text
// allows (encconv.cpp): true with the output as the converter would write
// it and status 1; false when the converter must be made after all.
bool ConvertRemembered(const char* from, const char* to, const unsigned char* source,
                       unsigned length, unsigned char* target, unsigned capacity,
                       unsigned* written);

// Pseudo-library name of the compiled-in converters.
inline constexpr const char kStaticLibraryName[] = "@@staticconvertersINTERNAL@@";
inline constexpr const char kUCS2[] = "ISO-10646-UCS-2";

}  // namespace ks::nls

#define KS_NLS_REPORT() ::ks::nls::ReportFailure(__LINE__, __FILE__)
