// Report pages of the administration CGI programs: a small HTML page on
// standard output that tells the client whether the task succeeded. Every
// text is written as escaped data, never as markup, whatever its source (a
// file, the directory, a resource bundle, the request).
#ifndef PLATFORM_ADMINUTIL_REPORT_H
#define PLATFORM_ADMINUTIL_REPORT_H

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/base/html.h"

// Report types (the first argument of rpt_err).
inline constexpr int RPT_SYSTEM_ERROR = 0;          // the system failed: a database or file could not be used
inline constexpr int RPT_FILE_ERROR = 2;            // a file or input is missing or not what it should be
inline constexpr int RPT_INCORRECT_USAGE = 3;       // the request lacks something or asks for something unknown
inline constexpr int RPT_AUTHENTICATION_ERROR = 4;  // the caller's identity is missing or not allowed
inline constexpr int RPT_APPLICATION_ERROR = 9;     // the task itself failed

// Writes the error page (status, message, details, extra text; any of the
// texts may be null) and ends the program with status 1.
[[noreturn]] void rpt_err(int type, const char* info, const char* details, const char* extra);

// Writes the success page (text may be null) and returns.
void rpt_success(const char* text);

namespace ks::adminutil {

// The CGI header "Content-type: text/html" and its blank line. The report
// functions write it unless the program has written its own header through
// WriteCgiHeader (or said so with NoteCgiHeaderWritten) before.
void WriteCgiHeader(std::FILE* out);
void NoteCgiHeaderWritten();
bool CgiHeaderWritten();

// The text with & < > " ' written as character references, NUL dropped
// (platform/base/html.h).
using ks::base::HtmlEscape;

// The name of a report type ("System error", ...).
const char* ReportTypeName(int type);

// The pages themselves, without the CGI header.
std::string ErrorReportPage(int type, const char* info, const char* details, const char* extra);
std::string SuccessReportPage(const char* text);

}  // namespace ks::adminutil

#endif  // PLATFORM_ADMINUTIL_REPORT_H
