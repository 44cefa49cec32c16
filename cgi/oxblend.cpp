// oxblend: moves the configuration of an older administration server into
// this one. It reads the old server's "ks-admin.conf" into the
// administration server's entry in the configuration directory (the new
// port also into "adminurl"), then, once the directory took it, writes the
// new port into the local "adm.conf", and copies the old
// certificate-mapping file over this server's. Nothing from the request is
// run as a command: the certificate-mapping file is copied byte for byte.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "cgi/messages.h"
#include "cgi/migrate.h"
#include "lib/libadmsslutil/ssl_init.h"
#include "platform/adminutil/admconf.h"
#include "platform/adminutil/cgi.h"
#include "platform/adminutil/identity.h"
#include "platform/adminutil/pset.h"
#include "platform/adminutil/report.h"

namespace {

using ks::cgi::Messages;

// One place per attribute: the seven keywords and "adminurl".
constexpr int kListPlaces = 8;

struct PsetCloser {
  void operator()(PsetRecord* set) const { psetDelete(set); }
};
using Pset = std::unique_ptr<PsetRecord, PsetCloser>;

[[noreturn]] void Fail(int type, const std::string& message, const std::string* extra = nullptr) {
  rpt_err(type, message.c_str(), nullptr, extra ? extra->c_str() : nullptr);
}

std::string PsetExtra(int error, bool line_end) {
  std::string extra = "PSET_ERROR_NUMBER: " + std::to_string(error) +
                      "\nPSET_ERROR_INFO: " + psetErrorString(error, nullptr);
  if (line_end) extra += "\n";
  return extra;
}

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

int main() {
  ADMUTIL_Init();
  const Messages msg("property", "oxblend");

  // The request.
  const char* method = Env("REQUEST_METHOD");
  if (!method) Fail(RPT_FILE_ERROR, msg.Text("oxblend1", "No method is specified"));
  if (std::strcmp(method, "GET") == 0) {
    const char* query = Env("QUERY_STRING");
    if (!query || get_begin(query) != 0) Fail(RPT_INCORRECT_USAGE, msg.Text("oxblend3", "NO QUERY_STRING DATA"));
  } else if (std::strcmp(method, "POST") == 0) {
    if (post_begin(stdin) != 0) Fail(RPT_INCORRECT_USAGE, msg.Text("oxblend3", "NO QUERY_STRING DATA"));
  } else {
    Fail(RPT_INCORRECT_USAGE, msg.Text("oxblend2", "Unknown Method (%s)", method));
  }

  // Who asks: an administrator of the directory, or the local superuser,
  // who works as the server's own instance entry.
  char* binddn = nullptr;
  char* bindpw = nullptr;
  int err = 0;
  char* dn = nullptr;
  if (ADM_GetUserDNString(&err, &dn) == 0 && dn && *dn) {
    binddn = dn;
    char* pw = nullptr;
    if (ADM_GetCurrentPassword(&err, &pw) == 0) bindpw = pw;
  } else {
    char* user = nullptr;
    if (ADM_GetCurrentUsername(&err, &user) != 0 || !user || !*user) {
      Fail(RPT_AUTHENTICATION_ERROR, msg.Text("oxblend9", "NO USER NAME"));
    }
    int local_err = 0;
    char* local = admGetLocalAdmin(nullptr, &local_err);
    bool is_local = local && std::strcmp(local, user) == 0;
    std::free(local);
    if (!is_local) Fail(RPT_AUTHENTICATION_ERROR, msg.Text("oxblend10", "NO USER DN!"));
  }

  // The directory may be reached over SSL.
  if (ADMSSL_InitSimple() != 0) {
    Fail(RPT_APPLICATION_ERROR, msg.Text("oxblend14", "SSL related initialization failed"));
  }
  // What it opened is closed however the program ends, which frees what
  // the certificate database cached.
  std::atexit([] { ks::admsslutil::ShutdownSsl(); });

  int pset_err = 0;
  Pset set(psetCreateSSL(ks::adminutil::kAdminServerId, nullptr, binddn, bindpw, &pset_err));
  if (!set) {
    std::string extra = PsetExtra(pset_err, false);
    Fail(RPT_APPLICATION_ERROR, msg.Text("oxblend11", "PSET Creation Failed"), &extra);
  }

  get_input_ptr();
  const char* old_root = get_cgi_var("oldServerRoot", nullptr, nullptr);
  if (!old_root) {
    set.reset();
    Fail(RPT_INCORRECT_USAGE, msg.Text("oxblend7", "No old server root specified"));
  }
  const std::string old_file = std::string(old_root) + "/vevad-izav/config/ks-admin.conf";
  std::FILE* in = std::fopen(old_file.c_str(), "r");
  if (!in) {
    set.reset();
    Fail(RPT_FILE_ERROR, msg.Text("oxblend4", "Error open file: %s", old_file));
  }

  ks::cgi::SingleValueList set_list(kListPlaces), add_list(kListPlaces);
  const char* admserv_root = Env("ADMSERV_ROOT");
  bool list_failed = false;
  std::optional<std::string> new_port;  // the last port line wins, as in the directory
  std::string read_error;
  int rc = ks::cgi::ReadOldSettings(
      in,
      [&](const ks::cgi::OldSetting& s) {
        int e = 0;
        char* have = psetGetAttrSingleValue(set.get(), s.attribute, &e);
        bool present = have != nullptr;
        std::free(have);
        if (!(present ? set_list : add_list).Put(s.attribute, s.value.c_str())) {
          list_failed = true;
          return false;
        }
        if (std::strcmp(s.attribute, ks::cgi::kPortAttribute) != 0) return true;
        new_port = s.value;
        char* url = psetGetAttrSingleValue(set.get(), ks::cgi::kAdminUrlAttribute, &e);
        if (url) {
          std::optional<std::string> changed = ks::cgi::ReplaceUrlPort(url, s.value);
          std::free(url);
          if (changed && !set_list.Put(ks::cgi::kAdminUrlAttribute, changed->c_str())) {
            list_failed = true;
            return false;
          }
        }
        return true;
      },
      &read_error);
  std::fclose(in);
  if (rc != 0) {
    set.reset();
    Fail(RPT_FILE_ERROR, msg.Text("oxblend4", "Error reading file: %s", old_file));
  }
  if (list_failed) {
    set.reset();
    rpt_err(RPT_SYSTEM_ERROR, "Out of memory", nullptr, nullptr);
  }

  // The new port goes into adm.conf only once the directory has taken the
  // migration, so that a refusal leaves the server's two records of its
  // port as they were. The file is read and its new text made first: one
  // that cannot take the port stops the task before anything changed.
  const std::string admconf_path = admserv_root ? std::string(admserv_root) + "/adm.conf" : std::string();
  std::optional<ks::adminutil::AdmConf> admconf;
  if (new_port) {
    std::string why;
    if (admserv_root) admconf = ks::cgi::AdmConfWithPort(admconf_path, *new_port, &why);
    if (!admconf) {
      set.reset();
      Fail(RPT_FILE_ERROR, msg.Text("oxblend4", "Error open file: %s", "adm.conf"));
    }
  }

  if (set_list.size() > 0) {
    int e = psetSetAttrList(set.get(), set_list.list());
    if (e != PSET_OP_OK) {
      set.reset();
      std::string extra = PsetExtra(e, true);
      Fail(RPT_APPLICATION_ERROR, msg.Text("oxblend12", "PSET Set Failed"), &extra);
    }
  }
  for (int i = 0; i < add_list.size(); ++i) {
    AttributeEntry* a = add_list.list()[i];
    int e = psetAddAttribute(set.get(), a->attrName, a->attrVal);
    if (e != PSET_OP_OK) {
      set.reset();
      std::string extra = PsetExtra(e, true);
      Fail(RPT_APPLICATION_ERROR, msg.Text("oxblend13", "PSET Add Failed"), &extra);
    }
  }
  set.reset();

  if (admconf) {
    std::string why;
    if (!admconf->WriteFile(admconf_path, &why)) {
      Fail(RPT_FILE_ERROR, msg.Text("oxblend4", "Error open file: %s", "adm.conf"));
    }
  }

  // The certificate-mapping file, before the page says all went well.
  if (const char* root = Env("HALCYTE_ROOT")) {
    const std::string target = std::string(root) + "/shared/config/certmap.conf";
    std::string why;
    if (ks::cgi::CopyCertmap(std::string(old_root) + "/userdb/certmap.conf", target, &why) ==
        ks::cgi::CopyResult::kFailed) {
      rpt_err(RPT_FILE_ERROR, msg.Text("oxblend4", "Error open file: %s", target).c_str(), why.c_str(), nullptr);
    }
  }
  rpt_success(nullptr);
  return 0;
}
