// Test support: run the same conversion through our framework and through
// glibc iconv(3) in this process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ks::nls::test {

using Bytes = std::vector<unsigned char>;

struct Outcome {
  std::int32_t status;
  Bytes out;
  // OursStreamPieces: the first fault a call reported (a negative status
  // other than -1304 before the end of the text, where it means "more input
  // needed"; the ending call's status counts whole), else 1.
  std::int32_t fault = 1;
};

// iconv of the whole input; nullopt when iconv refuses any of it.  Handles
// are opened once per pair and reused.
std::optional<Bytes> Iconv(const std::string& from, const std::string& to, const Bytes& in);

// One NLS_ConvertBuffer call with room to spare.
Outcome Ours(const char* from, const char* to, const Bytes& in);

// A stream through one converter handle with a small target: the input
// goes in at once, then what did not fit is drained piece by piece, then an
// empty call ends the text and what is left is drained; the pieces written,
// concatenated, and the status of the last call.
Outcome OursStreaming(const char* from, const char* to, const Bytes& in, unsigned capacity);

// A text in pieces through the flat interface's stream call on one handle,
// as a program reading a socket feeds it: each piece as it comes (`cuts`
// are the byte offsets where pieces end, ascending, inside the text), what
// did not fit fetched with NLS_ConverterGetOverflow, and an empty call at
// the end of the text.  The output of all calls and the last call's status.
Outcome OursStreamPieces(const char* from, const char* to, const Bytes& in,
                         const std::vector<std::size_t>& cuts, unsigned capacity);

// A text in pieces through one converter for the pair (the one the facade
// picks, direct or a chain), the way a reader of a socket feeds it: each
// call gets what the previous one did not consume followed by the next
// piece, the last call is told that the text ends.  `cuts` are the byte
// offsets where pieces end (ascending, inside the text); none: the whole
// text in one call.  The output of all calls and the last call's status.
Outcome OursInPieces(const char* from, const char* to, const Bytes& in,
                     const std::vector<std::size_t>& cuts);

Bytes UCS2(const std::vector<std::uint32_t>& units);     // big-endian 16-bit units
Bytes UCS4(const std::vector<std::uint32_t>& points);    // big-endian 32-bit
std::string Hex(const Bytes& b);

// Every BMP character except the surrogates, as UCS-2BE.
Bytes AllBMP();

// Deterministic random text: code points drawn from ranges typical of
// mixed-script text, supplementary planes included when asked.
std::vector<std::uint32_t> RandomText(std::uint32_t seed, std::size_t n, bool supplementary);

}  // namespace ks::nls::test
