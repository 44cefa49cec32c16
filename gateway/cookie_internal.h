// Pieces of the cookie database shared with its tests and fuzz target.
#ifndef GATEWAY_COOKIE_INTERNAL_H
#define GATEWAY_COOKIE_INTERNAL_H

#include <string>
#include <string_view>

namespace ks::gateway {

// The fields of a record line (views into it): the DN runs to the end.
struct CookieRecord {
  std::string_view key, expiry, password, dn;
};
// false when the line has fewer than three ':'.
bool SplitRecord(std::string_view line, CookieRecord* r);
// The key field for a random string (hexadecimal SHA-1 of the labelled
// string).
std::string CookieKey(std::string_view random);
// True when a key field belongs to the random string: the digest, or the
// string itself in a record of the earlier plain form.
bool KeyMatches(std::string_view key, std::string_view random, const std::string& digest);
// The protected password field for a random string, and back (false when
// the field is malformed or its tag does not match).
bool SealPassword(std::string_view random, std::string_view password, std::string* field);
bool OpenPassword(std::string_view random, std::string_view field, std::string* password);
// An expiry field as a number; 0 when it is not all digits.
unsigned long ExpiryValue(std::string_view field);

}  // namespace ks::gateway

#endif  // GATEWAY_COOKIE_INTERNAL_H
