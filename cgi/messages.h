// Texts of a task program: a resource bundle with built-in English texts
// for every key it lacks.
#ifndef CGI_MESSAGES_H
#define CGI_MESSAGES_H

#include <string>

#include "platform/adminutil/resource.h"

namespace ks::cgi {

class Messages {
 public:
  // The bundle `name` in directory dir, in the languages of the request's
  // HTTP_ACCEPT_LANGUAGE (else "en").
  Messages(const std::string& dir, const char* name);
  ~Messages();
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;

  // The text of key, else fallback, with each "%s" replaced by arg. A text
  // from a bundle is never used as a format: any other '%' stays as it is.
  std::string Text(const char* key, const char* fallback, const std::string& arg = "") const;

 private:
  AdmResource* bundle_;
  std::string language_;
};

// text with every "%s" replaced by arg.
std::string FillArgument(const std::string& text, const std::string& arg);

}  // namespace ks::cgi

#endif  // CGI_MESSAGES_H
