// dunsaple: previews, adds or replaces a certificate revocation list (CRL)
// or compromised-key list (CKL) from a DER file in a server's certificate
// database. Without an add or replace button it only previews: whether the
// list would be added or would replace a stored one, and the new list's
// issuer and dates, in marked blocks the console parses.
//
// A revocation list decides which certificates the server still trusts, so
// the list is stored through the certificate layer's import, which replaces
// an issuer's stored list only with a newer one and in one write: a failed
// or refused store leaves the stored list in place. No signature is checked
// here; a stored list is verified whenever it is used.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/crl_install.h"
#include "cgi/messages.h"
#include "lib/libadmsslutil/cert_listings.h"
#include "lib/libadmsslutil/error_texts.h"
#include "lib/libadmsslutil/ssl_init.h"
#include "platform/adminutil/cgi.h"
#include "platform/adminutil/report.h"
#include "platform/runtime/errors.h"
#include "security/lib/cert/crl.h"
#include "security/lib/cert/name.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

using ks::cgi::Messages;

// The error report: the bundle text, and what it is about when known.
[[noreturn]] void Fail(int type, const std::string& text, const char* info = nullptr) {
  rpt_err(type, info, text.c_str(), nullptr);
}

// True when the request carries the variable at all, even with an empty
// value (a button, or an empty "sie" that must not count as missing).
bool HasVariable(const char* name) {
  const size_t n = std::strlen(name);
  for (char** v = get_input_ptr(); v != nullptr && *v != nullptr; ++v) {
    if (std::strncmp(*v, name, n) == 0 && (*v)[n] == '=') return true;
  }
  return false;
}

constexpr char kHeader[] = "Content-type: text/html; charset=utf-8\n\n";
// The preview's first line, ahead of the marked blocks: the page says its
// character set too, for a browser that keeps it.
constexpr char kPreviewCharset[] = "<meta charset=\"utf-8\">\n";

void Write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

struct CrlHolder {
  CERTSignedCrl* crl = nullptr;
  ~CrlHolder() { SEC_DestroyCrl(crl); }
};

}  // namespace

int main() {
  ADMUTIL_Init();
  const char* env_root = std::getenv("HALCYTE_ROOT");
  const std::string root = env_root != nullptr ? env_root : "";
  const Messages msg(root + "/bin/admin/admin/bin/property", "dunsaple");
  PORT_SetUCS4_UTF8ConversionFunction(LQ_nlsConvertUCS4UTF8);

  // Every page of this task is UTF-8 (the issuer's name may be any
  // language's): the header says so, for the preview and the reports alike.
  std::fputs(kHeader, stdout);
  std::fflush(stdout);
  ks::adminutil::NoteCgiHeaderWritten();
  const char* method = std::getenv("REQUEST_METHOD");
  if (method == nullptr || std::strcmp(method, "POST") != 0) return 0;

  post_begin(stdin);
  const std::string text1 = msg.Text("dunsaple1", "The request lacks a value the task needs.");
  const char* sie = get_cgi_var("sie", nullptr, nullptr);
  if (sie == nullptr && !HasVariable("sie")) {
    get_cgi_var("sie", text1.c_str(), msg.Text("dunsaple2", "No server instance (sie) was given.").c_str());
  }
  const char* crl_file = get_cgi_var(
      "crl_file", text1.c_str(), msg.Text("dunsaple3", "No revocation list file (crl_file) was given.").c_str());
  const char* list_type_name = get_cgi_var("list_type", nullptr, nullptr);
  const bool is_ckl = list_type_name != nullptr && std::strcmp(list_type_name, "CKL") == 0;
  const int list_type = is_ckl ? SEC_KRL_TYPE : SEC_CRL_TYPE;
  const bool add = HasVariable("addbutton");
  const bool install = add || HasVariable("repbutton");

  // The server id becomes a file name under <root>/alias: a plain id only,
  // checked before any file is read or made.
  const std::string open_failed = msg.Text("dunsaple6", "The server's certificate database cannot be opened.");
  if (sie == nullptr || !ks::cgi::IsPlainServerId(sie) || root.empty()) Fail(RPT_SYSTEM_ERROR, open_failed);

  std::vector<unsigned char> der;
  switch (ks::cgi::ReadListFile(crl_file, ks::cgi::kMaxListFileBytes, &der)) {
    case ks::cgi::ListFileResult::kRead: break;
    case ks::cgi::ListFileResult::kNotOpened:
      Fail(RPT_SYSTEM_ERROR, msg.Text("dunsaple4", "The file %s cannot be opened.", crl_file));
    case ks::cgi::ListFileResult::kTooLarge:
      Fail(RPT_FILE_ERROR, msg.Text("dunsaple5", "The file %s is not a list of the requested type.", crl_file),
           "The file is larger than 64 MiB.");
  }
  SECItem item{0, der.data(), static_cast<unsigned int>(der.size())};
  CrlHolder new_crl;
  new_crl.crl = CERT_DecodeDERCrl(nullptr, &item, list_type);
  if (new_crl.crl == nullptr) {
    Fail(RPT_FILE_ERROR, msg.Text("dunsaple5", "The file %s is not a list of the requested type.", crl_file));
  }

  CERTCertDBHandle* db = nullptr;
  if (cmgOpenCertDB(sie, &db) != 0) Fail(RPT_SYSTEM_ERROR, open_failed);

  if (!install) {
    bool replace = false;
    {
      CrlHolder stored;
      stored.crl = SEC_FindCrlByDERCert(db, &item, list_type);
      if (stored.crl != nullptr) {
        char* cn = CERT_GetCommonName(&stored.crl->crl.name);
        replace = cn != nullptr;
        PORT_Free(cn);
      }
    }
    cmgCloseCertDB(db);
    char* info = cmgHTMLCrlInfo(new_crl.crl);
    if (info == nullptr) rpt_err(RPT_SYSTEM_ERROR, nullptr, "Out of memory", nullptr);
    std::string page = kPreviewCharset;
    page += "-----BEGIN CRL INSTALL INFO-----\n";
    page += replace ? "crl_action=replace\n" : "crl_action=add\n";
    page += "crl_file=" + ks::admsslutil::HtmlLineValue(crl_file) + "\n";
    page += "-----END CRL INSTALL INFO-----\n-----BEGIN CRL INFO-----\n";
    page += info;
    page += "-----END CRL INFO-----\n";
    PORT_Free(info);
    Write(page);
    std::fflush(stdout);
    return 0;
  }

  // Add and replace make the same store: the import replaces the issuer's
  // stored list only when the new one is newer, in one write.
  CrlHolder stored;
  stored.crl = SEC_NewCrl(db, nullptr, &item, list_type);
  if (stored.crl == nullptr) {
    const int err = PORT_GetError();
    const char* why = SSL_Strerror(err);
    std::string reason = why != nullptr ? why : "";
    // A list over the record's limit: the administrator learns which limit,
    // and that the list itself, not the database, is the cause.
    static_assert(SEC_MAX_STORED_LIST_LEN == 65535, "the text names the limit");
    if (err == SECERR_TOO_LARGE_FOR_DATABASE) {
      reason = msg.Text("dunsaple13",
                        "The list is %s bytes long, larger than the certificate database can store "
                        "(at most 65535 bytes).",
                        std::to_string(der.size()));
    } else if (const PRInt32 n = PR_GetErrorTextLength(); n > 0) {
      // What the failure says of the file or directory it concerns (one this
      // task may not write, named): what the administrator has to mend.
      std::string text(static_cast<size_t>(n), '\0');
      PR_GetErrorText(text.data());
      reason += reason.empty() ? text : " " + text;
    }
    cmgCloseCertDB(db);
    Fail(RPT_SYSTEM_ERROR, msg.Text("dunsaple8", "The new list cannot be stored."),
         reason.empty() ? nullptr : reason.c_str());
  }
  SEC_DestroyCrl(stored.crl);
  stored.crl = nullptr;
  cmgCloseCertDB(db);

  if (add) {
    rpt_success(is_ckl ? msg.Text("dunsaple11", "The compromised-key list was added.").c_str()
                       : msg.Text("dunsaple9", "The revocation list was added.").c_str());
  } else {
    rpt_success(is_ckl ? msg.Text("dunsaple12", "The compromised-key list was replaced.").c_str()
                       : msg.Text("dunsaple10", "The revocation list was replaced.").c_str());
  }
  return 0;
}
