// Resource bundles of the administration CGI programs: the texts of a
// program in several languages, with built-in English fallbacks in the
// program for every text a bundle does not give.
//
// A bundle "name" in directory dir is the set of files
//   dir/name_<language>.properties   (for example oxblend_fr.properties,
//                                     oxblend_fr_CA.properties)
//   dir/name.properties               (the default texts)
// each of "key=value" lines; blank lines and lines starting with '#' or '!'
// are skipped, blanks around the key and before the value do not count, and
// \n, \t, \\ and \uXXXX in a value stand for a line end, a tab, a backslash
// and the character XXXX (written as UTF-8). Lines without '=' are skipped.
#ifndef PLATFORM_ADMINUTIL_RESOURCE_H
#define PLATFORM_ADMINUTIL_RESOURCE_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

struct AdmResource;  // opaque

// A bundle handle (files are read when a text is first asked for), or null
// for a null or unusable name.
AdmResource* res_init_resource(const char* dir, const char* bundle);

// The text of key in the first language of lang that has it, else in the
// default file; lang is a language tag or an HTTP Accept-Language list
// ("fr-CA, fr;q=0.8, en;q=0.5"; null means only the default file). A new
// copy the caller frees with free(), or null.
char* res_getstring(AdmResource* bundle, const char* key, const char* lang);

void res_destroy_resource(AdmResource* bundle);

namespace ks::adminutil {

// Parses the text of one bundle file.
std::map<std::string, std::string> ParseProperties(std::string_view text);

// The languages of an Accept-Language value, best first, each as a file
// suffix ("fr_CA"); tags that are not plain letters, digits and '-' are
// dropped, and so are languages with q=0.
std::vector<std::string> AcceptedLanguages(std::string_view accept);

}  // namespace ks::adminutil

#endif  // PLATFORM_ADMINUTIL_RESOURCE_H
