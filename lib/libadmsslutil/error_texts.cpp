// The error-text table and its search. The texts are kept exactly as
// administrators and scripts have long seen them, misspellings included.
#include "lib/libadmsslutil/error_texts.h"

#include <mutex>

namespace ks::admsslutil {
namespace {

// clang-format off
constexpr ErrorText kErrorTexts[] = {
    {-12288, "Unable to communicate securely.  Peer does not support high-grade encryption."},
    {-12287, "Unable to communicate securely.  Peer requires high-grade encryption which is not supported."},
    {-12286, "Cannot communicate securely with peer: no common encryption algorithm(s)."},
    {-12285, "Unable to find the certificate or key necessary for authentication."},
    {-12284, "Unable to communicate securely with peer: peers's certificate was rejected."},
    {-12282, "The server has encountered bad data from the client."},
    {-12281, "The client has encountered bad data from the server."},
    {-12280, "Unsupported certificate type."},
    {-12279, "Peer using unsupported version of security protocol."},
    {-12277, "Client authentication failed: private key in key database does not match public key in certificate database."},
    {-12276, "Unable to communicate securely with peer: requested domain name does not match the server's certificate."},
    {-12274, "Peer only supports SSL version 2, which is locally disabled."},
    {-12273, "SSL received a record with an incorrect Message Authentication Code."},
    {-12272, "SSL peer reports incorrect Message Authentication Code."},
    {-12271, "SSL peer cannot verify your certificate."},
    {-12270, "SSL peer rejected your certificate as revoked."},
    {-12269, "SSL peer rejected your certificate as expired."},
    {-12268, "Cannot connect: SSL is disabled."},
    {-12267, "Cannot connect: SSL peer is in another FORTEZZA domain."},
    {-12266, "An unknown SSL cipher suite has been requested."},
    {-12265, "No cipher suites are present and enabled in this program."},
    {-12264, "SSL received a record with bad block padding."},
    {-12263, "SSL received a record that exceeded the maximum permissible length."},
    {-12262, "SSL attempted to send a record that exceeded the maximum permissible length."},
    {-12261, "SSL received a malformed Hello Request handshake message."},
    {-12260, "SSL received a malformed Client Hello handshake message."},
    {-12259, "SSL received a malformed Server Hello handshake message."},
    {-12258, "SSL received a malformed Certificate handshake message."},
    {-12257, "SSL received a malformed Server Key Exchange handshake message."},
    {-12256, "SSL received a malformed Certificate Request handshake message."},
    {-12255, "SSL received a malformed Server Hello Done handshake message."},
    {-12254, "SSL received a malformed Certificate Verify handshake message."},
    {-12253, "SSL received a malformed Client Key Exchange handshake message."},
    {-12252, "SSL received a malformed Finished handshake message."},
    {-12251, "SSL received a malformed Change Cipher Spec record."},
    {-12250, "SSL received a malformed Alert record."},
    {-12249, "SSL received a malformed Handshake record."},
    {-12248, "SSL received a malformed Application Data record."},
    {-12247, "SSL received an unexpected Hello Request handshake message."},
    {-12246, "SSL received an unexpected Client Hello handshake message."},
    {-12245, "SSL received an unexpected Server Hello handshake message."},
    {-12244, "SSL received an unexpected Certificate handshake message."},
    {-12243, "SSL received an unexpected Server Key Exchange handshake message."},
    {-12242, "SSL received an unexpected Certificate Request handshake message."},
    {-12241, "SSL received an unexpected Server Hello Done handshake message."},
    {-12240, "SSL received an unexpected Certificate Verify handshake message."},
    {-12239, "SSL received an unexpected Cllient Key Exchange handshake message."},
    {-12238, "SSL received an unexpected Finished handshake message."},
    {-12237, "SSL received an unexpected Change Cipher Spec record."},
    {-12236, "SSL received an unexpected Alert record."},
    {-12235, "SSL received an unexpected Handshake record."},
    {-12234, "SSL received an unexpected Application Data record."},
    {-12233, "SSL received a record with an unknown content type."},
    {-12232, "SSL received a handshake message with an unknown message type."},
    {-12231, "SSL received an alert record with an unknown alert description."},
    {-12230, "SSL peer has closed this connection."},
    {-12229, "SSL peer was not expecting a handshake message it received."},
    {-12228, "SSL peer was unable to succesfully decompress an SSL record it received."},
    {-12227, "SSL peer was unable to negotiate an acceptable set of security parameters."},
    {-12226, "SSL peer rejected a handshake message for unacceptable content."},
    {-12225, "SSL peer does not support certificates of the type it received."},
    {-12224, "SSL peer had some unspecified issue with the certificate it received."},
    {-12223, "SSL experienced a failure of its random number generator."},
    {-12222, "Unable to digitally sign data required to verify your certificate."},
    {-12221, "SSL was unable to extract the public key from the peer's certificate."},
    {-12220, "Unspecified failure while processing SSL Server Key Exchange handshake."},
    {-12219, "Unspecified failure while processing SSL Client Key Exchange handshake."},
    {-12218, "Bulk data encryption algorithm failed in selected cipher suite."},
    {-12217, "Bulk data decryption algorithm failed in selected cipher suite."},
    {-12216, "Attempt to write encrypted data to underlying socket failed."},
    {-12215, "MD5 digest function failed."},
    {-12214, "SHA-1 digest function failed."},
    {-12213, "MAC computation failed."},
    {-12212, "Failure to create Symmetric Key context."},
    {-12211, "Failure to unwrap the Symmetric key in Client Key Exchange message."},
    {-12210, "SSL Server attempted to use domestic-grade public key with export cipher suite."},
    {-12209, "PKCS11 code failed to translate an IV into a param."},
    {-12208, "Failed to initialize the selected cipher suite."},
    {-12207, "Client failed to generate session keys for SSL session."},
    {-12206, "Server has no key for the attempted key exchange algorithm."},
    {-12205, "PKCS#11 token was inserted or removed while operation was in progress."},
    {-12204, "No PKCS#11 token could be found to do a required operation."},
    {-12203, "Cannot communicate securely with peer: no common compression algorithm(s)."},
    {-12202, "Cannot initiate another SSL handshake until current handshake is complete."},
    {-12201, "Received incorrect handshakes hash values from peer."},
    {-12200, "The certificate provided cannot be used with the selected key exchange algorithm."},
    {-12199, "The peer did not signal secure renegotiation."},
    {-8192, "An I/O error occurred during security authorization."},
    {-8191, "security library failure."},
    {-8190, "security library: received bad data."},
    {-8189, "security library: output length error."},
    {-8188, "security library has experienced an input length error."},
    {-8187, "security library: invalid arguments."},
    {-8186, "security library: invalid algorithm."},
    {-8185, "security library: invalid AVA."},
    {-8184, "security library: invalid time."},
    {-8183, "security library: improperly formatted DER-encoded message."},
    {-8182, "Peer's certificate has an invalid signature."},
    {-8181, "Peer's Certificate has expired."},
    {-8180, "Peer's Certificate has been revoked."},
    {-8179, "Peer's Certificate issuer is not recognized."},
    {-8178, "Peer's public key is invalid."},
    {-8177, "The security password entered is incorrect."},
    {-8176, "New password entered incorrectly.  Please try again."},
    {-8175, "security library: no nodelock."},
    {-8174, "security library: bad database."},
    {-8173, "security library: memory allocation failure."},
    {-8172, "Peer's certificate issuer has been marked as not trusted by the user."},
    {-8171, "Peer's certificate has been marked as not trusted by the user."},
    {-8170, "Certificate already exists in your database."},
    {-8169, "Downloaded certificate's name duplicates one already in your database."},
    {-8168, "Error adding certificate to database."},
    {-8167, "Error refiling the key for this certificate."},
    {-8166, "The private key for this certificate cannot be found in key database"},
    {-8165, "This certificate is valid."},
    {-8164, "This certificate is not valid."},
    {-8163, "Cert Library: No Response"},
    {-8162, "The certificate issuer's certificate has expired.  Check your system date and time."},
    {-8161, "The CRL for the certificate's issuer has expired.  Update it or check your system data and time."},
    {-8160, "The CRL for the certificate's issuer has an invalid signature."},
    {-8159, "New CRL has an invalid format."},
    {-8158, "Certificate extension value is invalid."},
    {-8157, "Certificate extension not found."},
    {-8156, "Issuer certificate is invalid."},
    {-8155, "Certificate path length constraint is invalid."},
    {-8154, "Certificate usages field is invalid."},
    {-8153, "**Internal ONLY module**"},
    {-8152, "The key does not support the requested operation."},
    {-8151, "Certificate contains unknown critical extension."},
    {-8150, "New CRL is not later than the current one."},
    {-8149, "Not encrypted or signed: you do not yet have an email certificate."},
    {-8148, "Not encrypted: you do not have certificates for each of the recipients."},
    {-8147, "Cannot decrypt: you are not a recipient, or matching certificate and private key not found."},
    {-8146, "Cannot decrypt: key encryption algorithm does not match your certificate."},
    {-8145, "Signature verification failed: no signer found, too many signers found, or improper or corrupted data."},
    {-8144, "Unsupported or unknown key algorithm."},
    {-8143, "Cannot decrypt: encrypted using a disallowed algorithm or key size."},
    {-8142, "Fortezza card has not been properly initialized.  Please remove it and return it to your issuer."},
    {-8141, "No Fortezza cards Found"},
    {-8140, "No Fortezza card selected"},
    {-8139, "Please select a personality to get more info on"},
    {-8138, "Personality not found"},
    {-8137, "No more information on that Personality"},
    {-8136, "Invalid Pin"},
    {-8135, "Couldn't initialize Fortezza personalities."},
    {-8134, "No KRL for this site's certificate has been found."},
    {-8133, "The KRL for this site's certificate has expired."},
    {-8132, "The KRL for this site's certificate has an invalid signature."},
    {-8131, "The key for this site's certificate has been revoked."},
    {-8130, "New KRL has an invalid format."},
    {-8129, "security library: need random data."},
    {-8128, "security library: no security module can perform the requested operation."},
    {-8127, "The security card or token does not exist, needs to be initialized, or has been removed."},
    {-8126, "security library: read-only database."},
    {-8125, "No slot or token was selected."},
    {-8124, "A certificate with the same nickname already exists."},
    {-8123, "A key with the same nickname already exists."},
    {-8122, "error while creating safe object"},
    {-8121, "error while creating baggage object"},
    {-8120, "Couldn't remove the principal"},
    {-8119, "Couldn't delete the privilege"},
    {-8118, "This principal doesn't have a certificate"},
    {-8117, "Required algorithm is not allowed."},
    {-8116, "Error attempting to export certificates."},
    {-8115, "Error attempting to import certificates."},
    {-8114, "Unable to import.  Decoding error.  File not valid."},
    {-8113, "Unable to import.  Invalid MAC.  Incorrect password or corrupt file."},
    {-8112, "Unable to import.  MAC algorithm not supported."},
    {-8111, "Unable to import.  Only password integrity and privacy modes supported."},
    {-8110, "Unable to import.  File structure is corrupt."},
    {-8109, "Unable to import.  Encryption algorithm not supported."},
    {-8108, "Unable to import.  File version not supported."},
    {-8107, "Unable to import.  Incorrect privacy password."},
    {-8106, "Unable to import.  Same nickname already exists in database."},
    {-8105, "The user pressed cancel."},
    {-8104, "Not imported, already in database."},
    {-8103, "Message not sent."},
    {-8102, "Certificate key usage inadequate for attempted operation."},
    {-8101, "Certificate type not approved for application."},
    {-8100, "Address in signing certificate does not match address in message headers."},
    {-8099, "Unable to import.  Error attempting to import private key."},
    {-8098, "Unable to import.  Error attempting to import certificate chain."},
    {-8097, "Unable to export.  Unable to locate certificate or key by nickname."},
    {-8096, "Unable to export.  Private Key could not be located and exported."},
    {-8095, "Unable to export.  Unable to write the export file."},
    {-8094, "Unable to import.  Unable to read the import file."},
    {-8093, "Unable to export.  Key database corrupt or deleted."},
    {-8092, "Unable to generate public/private key pair."},
    {-8091, "Password entered is invalid.  Please pick a different one."},
    {-8090, "Old password entered incorrectly.  Please try again."},
    {-8089, "Certificate nickname already in use."},
    {-8088, "Peer FORTEZZA chain has a non-FORTEZZA Certificate."},
    {-8086, "Invalid module name."},
    {-8085, "Invalid module path/filename"},
    {-8084, "Unable to add module"},
    {-8083, "Unable to delete module"},
    {-8082, "New KRL is not later than the current one."},
    {-8081, "New CKL has different issuer than current CKL.  Delete current CKL."},
    // Codes this system added: texts of its own.
    {-8077, "A private key in the key database does not open with the database's password; "
            "the password was not changed."},
    {-8076, "The item is larger than the database can store."},
};
// clang-format on

static_assert(std::size(kErrorTexts) == 200);

}  // namespace

// The array lives in the unnamed namespace, so this span is how code elsewhere reaches it. It has
// static storage: the span and the text pointers in its rows stay valid for the whole run, and
// nothing is copied. The length travels with the span. Adding or removing a row means changing the
// 200 in the static_assert above, and the row count and pinned texts in the tests with it.
std::span<const ErrorText> ErrorTextTable() { return kErrorTexts; }

// Compares direct neighbours only, which is enough: when each code is greater than the one before
// it, the whole table is strictly ascending, and FindErrorText depends on that to discard half of
// the rows at a time. The result counts places where the codes fail to rise, not rows out of
// place: -30, -40, -35 gives 1, since -35 is above -40 although it is below -30. `out` must be an
// open stream and is neither flushed nor closed here.
int CheckErrorTextOrder(std::span<const ErrorText> table, std::FILE* out) {
  int misordered = 0;
  // Starts at 1 because row 0 has nothing before it. An empty table or a single row ends the loop
  // at once, so nothing is written and the result is 0.
  for (size_t i = 1; i < table.size(); ++i) {
    const ErrorText& previous = table[i - 1];
    const ErrorText& row = table[i];
    // Strictly greater, so a duplicate is reported as well as a drop: -20 after -40 passes, -20
    // after -20 does not. With a duplicate in the table the search would return whichever of the
    // two rows it reached first.
    if (row.code > previous.code) continue;
    // The loop goes on after a bad row, so one pass lists them all: for -30, -40, -20, -20 the
    // rows at index 1 and 3 are counted and the result is 2.
    ++misordered;
    // The item number is the zero-based index of the later row, and the earlier row is printed
    // first: -30 followed by -40 reads as -30 should come after -40. The index is cast because %d
    // takes an int and `i` is a size_t. Both texts go through %s, so a table passed in needs a
    // non-null, terminated text in its rows. The tests compare this wording character for
    // character.
    std::fprintf(out, "sequence error in error strings at item %d\nerror %d (%s)\nshould come after \nerror %d (%s)\n",
                 static_cast<int>(i), static_cast<int>(previous.code), previous.text, static_cast<int>(row.code),
                 row.text);
  }
  return misordered;
}

// Keeps the candidates between `low` and `high`, both ends included, and closes in until the two
// are neighbours. Row 0 and the last row are never a middle, which is why two comparisons follow
// the loop. With 200 rows a lookup goes through the loop at most eight times. The order is a
// precondition that is not checked here: in a misordered table a code that is present can be
// missed.
const char* FindErrorText(std::span<const ErrorText> table, int32_t code) {
  // Has to come before the subtraction below: size() is unsigned, so for an empty table size() - 1
  // would wrap to the largest size_t and the search would read outside the table.
  if (table.empty()) return nullptr;
  size_t low = 0;
  // The index of the last row, not one past it, so table[high] may be read. With a single row
  // `low` and `high` are both 0, the loop is skipped and the comparisons after it look at that
  // row.
  size_t high = table.size() - 1;
  // Runs while at least one row lies strictly between the ends. The middle then differs from both,
  // so each pass narrows the range and the loop must end. With a plain low < high, the ends 5 and
  // 6 would give the middle 5 again and `low` could stay there for ever.
  while (low + 1 < high) {
    // The first middle of the 200 rows is (0 + 199) / 2 = 99, the row of -8180. Both values are
    // indexes of rows several bytes wide, so the sum cannot overflow.
    const size_t middle = (low + high) / 2;
    // An early hit ends the search: -8180 is returned on the first pass.
    if (table[middle].code == code) return table[middle].text;
    // An equal code has already returned above, so here the middle row is below the wanted code,
    // and so is everything before it.
    if (table[middle].code <= code) {
      // Moves onto the middle row itself, so `low` stays a valid index. Looking for -8076, the
      // last row, the middles are 99, 149, 174, 186, 192, 195, 197 and 198, and the loop stops
      // with `low` at 198 and `high` at 199.
      low = middle;
    } else {
      // The mirror case: the middle row and everything after it are above the wanted code. Looking
      // for -12288, the middles 99, 49, 24, 12, 6, 3 and 1 bring `high` down to 1 while `low`
      // stays at 0.
      high = middle;
    }
  }
  // Finds row 0, which `low` still points at when no middle was below the code; -12288 is returned
  // here.
  if (table[low].code == code) return table[low].text;
  // Finds the last row, which `high` still points at when no middle was above the code; -8076 is
  // returned here. With a single row this repeats the comparison above.
  if (table[high].code == code) return table[high].text;
  // A code in a gap ends between its two neighbours: -8087 closes in on index 191 (-8088) and 192
  // (-8086), and neither is equal. Codes beyond the table end at its edge: 0 stops at index 198
  // and 199, -12289 at 0 and 1.
  return nullptr;
}

}  // namespace ks::admsslutil

// The check and the search are independent: a misordered table is reported and then searched all
// the same. The search needs no lock, because the table is constexpr and nothing writes to it.
const char* SSL_Strerror(int32_t errNum) {
  // Static, so that all calls and threads share one flag; an ordinary local would be new in each
  // call and the check would run every time. Its constructor is constexpr, so the flag is ready
  // before any thread gets here.
  static std::once_flag checked;
  // A thread that arrives while another is running the check waits until it has finished, so no
  // caller searches before the check is complete. The count it returns is dropped: the lines on
  // stderr are its only result.
  std::call_once(checked, [] { ks::admsslutil::CheckErrorTextOrder(ks::admsslutil::ErrorTextTable(), stderr); });
  // The sign matters: the codes are negative, so -12288 has a text and 12288 gives null. A caller
  // that prints the result with %s has to test for null first.
  return ks::admsslutil::FindErrorText(ks::admsslutil::ErrorTextTable(), errNum);
}
