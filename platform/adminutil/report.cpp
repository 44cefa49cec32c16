/*
 * Builds the HTML result pages of the CGI programs and writes them to standard output. The page
 * functions assemble escaped sections into a full document, and rpt_err and rpt_success pass that
 * document to Emit. Emit puts the CGI header in front unless a process-wide flag says it is
 * already out.
 */
#include "platform/adminutil/report.h"

#include <atomic>
#include <cstdlib>

namespace ks::adminutil {

namespace {

std::atomic<bool> header_written{false};

// Only text is escaped; cls and tag go in as they are and must be fixed words of the program. A
// null or empty text adds no element at all.
void Section(std::string& page, const char* cls, const char* tag, const char* text) {
  if (!text || !*text) return;
  page += "<";
  page += tag;
  page += " class=\"";
  page += cls;
  page += "\">";
  page += HtmlEscape(text);
  page += "</";
  page += tag;
  page += ">\n";
}

// The title is escaped here but the body is not, so callers must pass finished markup.
std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
         HtmlEscape(title) + "</title>\n</head>\n<body>\n" + body + "</body>\n</html>\n";
}

void Emit(const std::string& page) {
  if (!CgiHeaderWritten()) WriteCgiHeader(stdout);
  std::fwrite(page.data(), 1, page.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Writes unconditionally; only Emit looks at the flag. The second line end closes the header, and
// whatever follows is content.
void WriteCgiHeader(std::FILE* out) {
  std::fputs("Content-type: text/html\n\n", out);
  std::fflush(out);
  NoteCgiHeaderWritten();
}

void NoteCgiHeaderWritten() { header_written = true; }
bool CgiHeaderWritten() { return header_written; }

const char* ReportTypeName(int type) {
  switch (type) {
    case RPT_SYSTEM_ERROR: return "System error";
    case RPT_FILE_ERROR: return "File error";
    case RPT_INCORRECT_USAGE: return "Incorrect usage";
    case RPT_AUTHENTICATION_ERROR: return "Authentication error";
    case RPT_APPLICATION_ERROR: return "Application error";
    // An unlisted number such as 77 still gets a usable heading.
    default: return "Error";
  }
}

std::string ErrorReportPage(int type, const char* info, const char* details, const char* extra) {
  std::string body = "<h1 class=\"status\">" + HtmlEscape(ReportTypeName(type)) + "</h1>\n";
  Section(body, "message", "p", info);
  Section(body, "details", "p", details);
  Section(body, "extra", "pre", extra);
  return Page(ReportTypeName(type), body);
}

std::string SuccessReportPage(const char* text) {
  std::string body = "<h1 class=\"status\">Success</h1>\n";
  Section(body, "message", "p", text);
  return Page("Success", body);
}

}  // namespace ks::adminutil

void rpt_err(int type, const char* info, const char* details, const char* extra) {
  ks::adminutil::Emit(ks::adminutil::ErrorReportPage(type, info, details, extra));
  // The page is flushed by Emit before the program ends, and a caller's code after rpt_err does
  // not run.
  std::exit(1);
}

void rpt_success(const char* text) { ks::adminutil::Emit(ks::adminutil::SuccessReportPage(text)); }
