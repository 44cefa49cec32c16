// Certificates for tests: the DER of PEM blocks in a file, and the system's
// bundle of certificate authorities (Debian's ca-certificates).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ks::testing {

// The decoded contents of every "-----BEGIN <label>-----" block of a file,
// in file order; empty when the file cannot be read. A block whose base64
// does not decode is left out.
std::vector<std::vector<uint8_t>> ReadPemBlocks(const std::string& path, const std::string& label = "CERTIFICATE");

// The DER of every certificate of the system bundle
// (/etc/ssl/certs/ca-certificates.crt, else the files under
// /usr/share/ca-certificates); empty when neither is there.
std::vector<std::vector<uint8_t>> SystemCaCertificates();

}  // namespace ks::testing
