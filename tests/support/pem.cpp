/*
 * Pulls PEM blocks out of text files and turns them into DER bytes. ReadPemBlocks walks a file
 * line by line, joins the lines between matching markers and hands the joined text to
 * DecodeBase64, which accepts or rejects it as a whole. SystemCaCertificates runs this over one
 * bundle file or, when that yields nothing, over a directory tree.
 */
#include "tests/support/pem.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/base/ascii.h"

namespace ks::testing {

namespace {

// Standard base64 (RFC 4648) without line breaks; false on a bad character
// or a bad length.
bool DecodeBase64(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  uint32_t acc = 0;
  int bits = 0, pad = 0;
  size_t symbols = 0;
  for (char c : text) {
    const int v = ks::base::Base64DigitValue(c);
    if (c == '=') {
      ++pad;
      ++symbols;
      continue;
    }
    if (c == '\r' || c == ' ' || c == '\t') continue;
    if (v < 0) return false;
    if (pad != 0) return false;
    ++symbols;
    // Old bits may shift out at the top of acc, since bytes are taken from its low end as soon as
    // 8 bits wait. "QQ==" gives 16, then 16 * 64 + 16 = 1040 with 12 bits: 1040 >> 4 = 65 is
    // stored and the 4 bits left are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return symbols % 4 == 0 && pad <= 2;
}

}  // namespace

std::vector<std::vector<uint8_t>> ReadPemBlocks(const std::string& path, const std::string& label) {
  std::vector<std::vector<uint8_t>> blocks;
  std::ifstream in(path);
  const std::string begin = "-----BEGIN " + label + "-----";
  const std::string end = "-----END " + label + "-----";
  std::string line, b64;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == begin) {
      inside = true;
      // A second begin marker drops the text of a block that was never ended.
      b64.clear();
    } else if (line == end && inside) {
      inside = false;
      std::vector<uint8_t> der;
      if (DecodeBase64(b64, &der)) blocks.push_back(std::move(der));
    } else if (inside) {
      b64 += line;
    }
  }
  return blocks;
}

std::vector<std::vector<uint8_t>> SystemCaCertificates() {
  auto certs = ReadPemBlocks("/etc/ssl/certs/ca-certificates.crt");
  if (!certs.empty()) return certs;
  std::error_code ec;
  std::vector<std::string> files;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/ca-certificates", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".crt") files.push_back(it->path().string());
  }
  // Directory iteration has no set order; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    for (auto& der : ReadPemBlocks(file)) certs.push_back(std::move(der));
  }
  return certs;
}

}  // namespace ks::testing
