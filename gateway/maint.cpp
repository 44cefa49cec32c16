// Configuration-file maintenance: dbswitch.conf, a local database's files,
// LDIF suffixes and the language file. Every rewrite goes through a
// temporary file that replaces the old one in a single rename.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gateway/config_internal.h"
#include "gateway/context.h"
#include "gateway/escape.h"
#include "gateway/pelk.h"
#include "gateway/pelk_ldif.h"
#include "gateway/pelk_maint.h"
#include "platform/servercore/admgw.h"
#include "platform/servercore/dbconf.h"

using ks::gateway::Ctx;
using ks::gateway::HtmlEscape;
using ks::gateway::MsgFormat;
using ks::gateway::Write;

namespace {

// A file written next to the one it replaces and renamed over it once
// complete. Destroyed without Commit, it removes itself.
class Replacement {
 public:
  // Both paths should lie in the same directory, because a rename cannot cross file systems.
  // Nothing is created until Open.
  Replacement(std::string target, std::string temp) : target_(std::move(target)), temp_(std::move(temp)) {}
  ~Replacement() { Abandon(); }
  // A copy would close the same stream twice and remove a file that the other object still uses.
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Creates the temporary file (never through a symbolic link).
  bool Open() {
    // A temporary file left by a broken run is emptied and used again. A new one starts as 0600,
    // so its contents stay private until Commit sets the final mode.
    int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    f_ = ::fdopen(fd, "w");
    if (!f_) {
      ::close(fd);
      ::unlink(temp_.c_str());
      return false;
    }
    return true;
  }
  // The stream stays owned by this object and callers must not close it. It is null before Open
  // and after Commit.
  std::FILE* file() { return f_; }
  bool Write(const std::string& text) {
    // A short write counts as failure. stdio buffers the text, so a full disk may show up only
    // when Commit flushes.
    return f_ && std::fwrite(text.data(), 1, text.size(), f_) == text.size();
  }

  // Flushes the new file to disk with the given mode (the old file's when
  // mode is 0, 0644 when there is none) and renames it over the target.
  bool Commit(mode_t mode = 0) {
    if (!f_) return false;
    if (mode == 0) {
      struct stat st;
      // The mask keeps the permission bits and drops the file type that st_mode also carries.
      mode = ::stat(target_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file. fflush comes first because fsync sees only what stdio has handed to the
    // kernel.
    bool ok = std::fflush(f_) == 0 && ::fchmod(::fileno(f_), mode) == 0 && ::fsync(::fileno(f_)) == 0;
    // fclose stands on the left so that it runs even after an earlier failure. Clearing f_ then
    // keeps Abandon from closing the stream again.
    ok = std::fclose(f_) == 0 && ok;
    f_ = nullptr;
    if (ok) {
      // A hook set in the context takes the place of rename and follows its convention, zero for
      // success.
      auto& hook = Ctx().rename_file;
      ok = (hook ? hook(temp_.c_str(), target_.c_str()) : std::rename(temp_.c_str(), target_.c_str())) == 0;
    }
    if (!ok) {
      ::unlink(temp_.c_str());
      return false;
    }
    committed_ = true;
    return true;
  }

  void Abandon() {
    if (committed_) return;
    if (f_) std::fclose(f_);
    f_ = nullptr;
    ::unlink(temp_.c_str());
    // From here on the flag means that nothing is left to clean up, so the destructor may call
    // Abandon again after an explicit call.
    committed_ = true;
  }

 private:
  std::string target_, temp_;
  std::FILE* f_ = nullptr;
  bool committed_ = false;
};

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// ---- dbswitch.conf -----------------------------------------------------

// Frees a dbswitch.conf record after wiping its property values (bindpw).
struct ConfRelease {
  // The record is read straight into info, and each way out of the caller frees it through the
  // destructor. A null info is allowed and means there is nothing to free.
  DBConfInfo_t* info = nullptr;
  ~ConfRelease() {
    if (!info) return;
    for (DBConfDBInfo_t* db = info->firstdb; db; db = db->next) {
      for (DBPropVal_t* p = db->firstprop; p; p = p->next) {
        // The wipe has to come before the free, and explicit_bzero is used because a plain memset
        // just before a free may be optimized away.
        if (p->val) explicit_bzero(p->val, std::strlen(p->val));
      }
    }
    dbconf_free_confinfo(info);
  }
};

// strpbrk does not accept null, so callers test the string first or pass "" for a missing value.
bool HasLineEnd(const char* s) { return std::strpbrk(s, "\r\n") != nullptr; }

// A directive line holds its name and URL as they are: a line end there
// would start a directive of its own, any other control character would
// read back as something else.
bool HasControl(const char* s) {
  // Bytes are compared unsigned; as signed char, UTF-8 bytes would be negative and count as
  // control characters. A null string has none.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); p && *p; ++p) {
    if (*p < 0x20 || *p == 0x7f) return true;
  }
  return false;
}

// The first field of a new directive that cannot go on its line, or null.
const char* UnwritableField(const pelkconfig* conf, const char* name) {
  if (HasControl(name)) return "name";
  // Only fields that WriteNewDirective puts on the line unescaped are checked. With a local
  // database the server name is never written, so it does not matter then. The search base goes
  // through UrlEscape, and the bind DN has its own encoding.
  if (conf->gc_localdbconf) return HasControl(conf->gc_localdbconf) ? "localdbconf" : nullptr;
  return HasControl(conf->gc_ldapserver) ? "ldapserver" : nullptr;
}

int WriteNewDirective(std::FILE* f, const pelkconfig* conf, const char* name) {
  std::string dn = ks::gateway::UrlEscape(conf->gc_ldapsearchbase ? conf->gc_ldapsearchbase : "");
  if (conf->gc_localdbconf) {
    std::string url = std::string("ldapdb://") + conf->gc_localdbconf + "/" + dn;
    // A local database gets its directive alone, with no bind DN or password.
    return dbconf_output_db_directive(f, name, url.c_str());
  }
  std::string url = std::string("ldap") + (conf->gc_ldapssl ? "s" : "") + "://" +
                    (conf->gc_ldapserver ? conf->gc_ldapserver : "") + ":" + std::to_string(conf->gc_ldapport) +
                    "/" + dn;
  int rc = dbconf_output_db_directive(f, name, url.c_str());
  // A bind DN with a line end would end its line early: it goes encoded.
  if (rc == 0 && conf->gc_binddn && *conf->gc_binddn) {
    rc = dbconf_output_propval(f, name, "binddn", conf->gc_binddn, HasLineEnd(conf->gc_binddn) ? 1 : 0);
  }
  // The password is written encoded in every case, the bind DN only when it holds a line end. The
  // rc test keeps the first error and skips the lines after it.
  if (rc == 0 && conf->gc_bindpw && *conf->gc_bindpw) rc = dbconf_output_propval(f, name, "bindpw", conf->gc_bindpw, 1);
  return rc;
}

// ---- Text files ---------------------------------------------------------

bool ReadWhole(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  struct stat st;
  // Directories, pipes and devices are refused, and the test is made on the open stream so that it
  // concerns the very file being read.
  if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(f);
    return false;
  }
  out->clear();
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread returns zero both at the end and on an error; ferror tells them apart, so a partly read
  // file is not taken for a whole one.
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

const char* const kDnTypes[] = {
    "aliasedobjectname", "associatedname", "dependentupon", "ditredirect", "dn", "documentauthor",
    "documentavailable", "errorsto", "imagefiles", "lastmodifiedby", "manager", "member", "memberofgroup",
    "naminglink", "obsoletedbydocument", "obsoletesdocument", "owner", "proxy", "reciprocalnaminglink",
    "replicaroot", "replicabinddn", "requeststo", "roleoccupant", "secretary", "seealso", "uniqueMember",
    "updatedbydocument", "updatesdocument"};

// The whole type name must match, without regard to case, so the mixed-case "uniqueMember" in the
// table works like the others.
bool IsDnType(const char* type) {
  for (const char* t : kDnTypes) {
    if (strcasecmp(t, type) == 0) return true;
  }
  return false;
}

// The directory is put in front without a separator, so gc_configdir has to end in its slash.
std::string LanguagePath() { return std::string(gc && gc->gc_configdir ? gc->gc_configdir : "") + "pelk-language.conf"; }

// Only the first letter counts: "Y", "y" and "Yes" all mean yes.
bool IsYes(const std::string& w) { return !w.empty() && (w[0] == 'Y' || w[0] == 'y'); }

}  // namespace

// Rewrites dbswitch.conf with the directive called name built from conf, and copies the rest.
// Returns 0 on success and -1 after reporting an error; the old file stays as it is until the
// rename in Commit.
int pelk_update_dbswitch(const pelkconfig* conf, const char* name, int errflags) {
  if (!conf) return -1;
  if (!name) name = "default";
  const char* dir = get_userdb_dir();
  if (!dir) {
    pelk_error(PELK_ERR_NOUSERDBDIR, nullptr, errflags, 0);
    return -1;
  }
  // Checked before a file is opened, so a refused field leaves nothing behind.
  if (const char* field = UnwritableField(conf, name)) {
    pelk_error(PELK_ERR_DBSWITCHWRITE, MsgFormat(289, field).c_str(), errflags, 0);
    return -1;
  }
  std::string path = std::string(dir) + "/dbswitch.conf";
  std::string temp = std::string(dir) + "/dbswitch.tmp";
  ConfRelease old;
  int rc = dbconf_read_config_file(path.c_str(), &old.info);
  if (rc != 0) {
    std::string text = ks::gateway::DbconfErrorText(rc, path);
    pelk_error(PELK_ERR_CONFIG, text.empty() ? nullptr : text.c_str(), errflags, 0);
    return -1;
  }
  Replacement out(path, temp);
  if (!out.Open()) {
    pelk_error(PELK_ERR_DBSWITCHWRITE, MsgFormat(170, temp.c_str()).c_str(), errflags, 0);
    return -1;
  }
  bool replaced = false;
  rc = 0;
  for (DBConfDBInfo_t* db = old.info ? old.info->firstdb : nullptr; db && rc == 0; db = db->next) {
    // Only the first directive of that name is exchanged. Its old properties go with it, because
    // the new ones come from conf alone; a later directive of the same name is copied like any
    // other.
    if (!replaced && db->dbname && strcasecmp(db->dbname, name) == 0) {
      rc = WriteNewDirective(out.file(), conf, name);
      replaced = true;
      continue;
    }
    rc = dbconf_output_db_directive(out.file(), db->dbname, db->url);
    for (DBPropVal_t* p = db->firstprop; p && rc == 0; p = p->next) {
      // The last argument asks for encoding: 1 for the password and for values with a line end,
      // which would otherwise break their line, 0 for the rest.
      rc = dbconf_output_propval(out.file(), db->dbname, p->prop, p->val,
                                 strcasecmp(p->prop, "bindpw") == 0 || HasLineEnd(p->val ? p->val : "") ? 1 : 0);
    }
  }
  // A name not found in the file is added at the end, which also covers a file without directives.
  if (rc == 0 && !replaced) rc = WriteNewDirective(out.file(), conf, name);
  if (rc != 0) {
    std::string text = ks::gateway::DbconfErrorText(rc, temp);
    pelk_error(PELK_ERR_DBSWITCHWRITE, text.empty() ? nullptr : text.c_str(), errflags, 0);
    return -1;
  }
  // The file holds the bind password: owner only, whatever it was before.
  if (!out.Commit(0600)) {
    pelk_error(PELK_ERR_DBSWITCHWRITE, MsgFormat(171, temp.c_str(), path.c_str()).c_str(), errflags, 0);
    return -1;
  }
  return 0;
}

// Deletes the files in the directory named by the local database's configuration. The argument
// comes back only when that configuration names no directory; otherwise the result is 0, or -1 if
// something could not be opened or removed.
int erase_db(int value) {
  std::string conf = gc && gc->gc_localdbconf ? gc->gc_localdbconf : "";
  std::FILE* f = conf.empty() ? nullptr : std::fopen(conf.c_str(), "re");
  if (!f) {
    Write(MsgFormat(154, HtmlEscape(conf).c_str()));
    return -1;
  }
  std::string directory;
  {
    // The inner block ends the reader's life before the stream it reads from is closed.
    ks::gateway::LineReader reader(f);
    std::string line;
    int lineno;
    std::vector<std::string> words;
    while (reader.Next(&line, &lineno)) {
      if (!ks::gateway::SplitWords(line, &words) || words.size() < 2) continue;
      // The first directory line with a value wins, and the search stops there.
      if (strcasecmp(words[0].c_str(), "directory") == 0) {
        directory = words[1];
        break;
      }
    }
  }
  std::fclose(f);
  if (directory.empty()) return value;
  Ctx().flush();
  bool ok = true;
  // Checks and deletions below go through this descriptor, so they stay in the same directory even
  // if its path is renamed meanwhile.
  int dfd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  if (!d) {
    // fdopendir takes over the descriptor on success and closedir closes it; it is closed by hand
    // only when fdopendir failed.
    if (dfd >= 0) ::close(dfd);
    ok = false;
  } else {
    // The names are gathered first, because what readdir returns for a directory that changes
    // during the scan is not specified.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      // This passes over "." and "..", and with them all other names that start with a dot.
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    for (const std::string& n : names) {
      struct stat st;
      // A symbolic link is judged as the link itself, and unlinkat then removes the link, not its
      // target. A failure is remembered in ok but the loop goes on to the other names.
      if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ok = false;
      } else if (S_ISDIR(st.st_mode)) {
        ok = false;  // a subdirectory is not the database's; it stays
      } else if (::unlinkat(dfd, n.c_str(), 0) != 0) {
        ok = false;
      }
    }
    ::closedir(d);
  }
  Write(std::string(pelk_msg(ok ? 155 : 156)) + "<HR>\n");
  return ok ? 0 : -1;
}

// Adds the suffix to the DN-valued attributes of an LDIF file by rewriting it line by line.
// Returns 0, or -1 after writing a message, in which case the temporary file is removed and the
// original stays.
int app_suffix(const char* path, const char* suffix) {
  std::string p = path ? path : "";
  std::string text;
  if (p.empty() || !ReadWhole(p, &text)) {
    Write(MsgFormat(157, HtmlEscape(p).c_str()));
    return -1;
  }
  std::string temp = p + ".tmp";
  Replacement out(p, temp);
  if (!out.Open()) {
    Write(MsgFormat(158, HtmlEscape(temp).c_str()));
    return -1;
  }
  std::string sfx = suffix ? suffix : "";
  size_t pos = 0;
  bool ok = true;
  while (pos < text.size() && ok) {
    // One logical line: a physical line and the lines folded onto it (a
    // line end followed by one blank, which unfolding removes).
    std::string logical, raw;
    // raw keeps the folds for copying and for messages, logical drops them for parsing: "cn: Ab"
    // followed by " cd" gives the logical line "cn: Abcd".
    for (bool first = true;; first = false) {
      size_t nl = text.find('\n', pos);
      size_t end = nl == std::string::npos ? text.size() : nl;
      std::string piece = text.substr(pos, end - pos);
      // The CR of a CRLF line end is dropped, so the new file has plain line ends throughout.
      if (!piece.empty() && piece.back() == '\r') piece.pop_back();
      raw += (first ? "" : "\n") + piece;
      // A continuation begins with the blank tested at the end of the previous round, so the piece
      // holds at least one character and substr(1) is valid.
      logical += first ? piece : piece.substr(1);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      // An empty line ends an entry and is never continued.
      if (raw.empty() || pos >= text.size() || (text[pos] != ' ' && text[pos] != '\t')) break;
    }
    // Blank lines and comments are copied, a folded comment with its continuation lines, so
    // "member:" inside a comment is left alone.
    if (logical.empty() || logical[0] == '#') {
      ok = out.Write(raw + "\n");
      continue;
    }
    std::vector<char> buf(logical.begin(), logical.end());
    buf.push_back('\0');
    char *type, *value;
    int vlen;
    if (pelk_ldif_parse_line(buf.data(), &type, &value, &vlen) != 0) {
      Write(MsgFormat(285, HtmlEscape(raw).c_str()));
      return -1;
    }
    std::string v(value, static_cast<size_t>(vlen));
    // "ou=Groups" becomes "ou=Groups,o=KestraneRoot". An empty DN becomes the suffix itself,
    // without a leading comma.
    if (IsDnType(type)) v = v.empty() ? sfx : v + "," + sfx;
    // Every attribute line passes through the writer, changed or not, so folding and the choice of
    // base64 are made anew. The result is a heap string and is freed below even if the write
    // failed.
    char* line = pelk_ldif_type_and_value(type, v.data(), static_cast<int>(v.size()));
    ok = line && out.Write(line);
    std::free(line);
  }
  if (!ok) {
    Write(MsgFormat(158, HtmlEscape(temp).c_str()));
    return -1;
  }
  if (!out.Commit()) {
    Write(MsgFormat(159, HtmlEscape(temp).c_str(), HtmlEscape(p).c_str()));
    return -1;
  }
  return 0;
}

pelklanguage* find_lang(pelklanguage* list, const char* tag) { return pelk_tag2lang(list, tag); }

// Merges the language file into the list: a tag already there is updated in place, a new one goes
// to the end, so new entries keep the file's order.
void pelk_get_lang(pelklanguage** list) {
  if (!list) return;
  std::string path = LanguagePath();
  std::FILE* f = std::fopen(path.c_str(), "re");
  // The code below uses f without another test, so it depends on PELK_EXIT ending the call here.
  if (!f) pelk_error(PELK_ERR_CONFIG, MsgFormat(130, path.c_str()).c_str(), PELK_EXIT, 0);
  struct Closer {
    std::FILE* f;
    // closer is declared before the reader and therefore destroyed after it, so the stream
    // outlives its reader.
    ~Closer() { std::fclose(f); }
  } closer{f};
  ks::gateway::LineReader reader(f);
  std::string line;
  int lineno;
  std::vector<std::string> w;
  auto& c = Ctx();
  while (reader.Next(&line, &lineno)) {
    // A "#language" line is a disabled language, not a comment: it is loaded too, with pl_listed
    // set to 0.
    bool commented = StartsWithNoCase(line, "#language");
    if (line.empty() || (line[0] == '#' && !commented)) continue;
    if (!ks::gateway::SplitWords(line, &w) || w.size() < 4) continue;
    bool listed = strcasecmp(w[0].c_str(), "language") == 0;
    // "#language" has nine characters. The prefix test alone would also accept a longer first word
    // such as "#languages".
    if (!listed && !(commented && w[0].size() == 9)) continue;
    pelklanguage* l = pelk_tag2lang(*list, w[1].c_str());
    if (!l) {
      l = c.Make<pelklanguage>();
      pelklanguage** p = list;
      while (*p) p = &(*p)->pl_next;
      *p = l;
    }
    // w is filled again by the next line, so the record must not point into it and takes the
    // strings that Keep returns.
    l->pl_tag = c.Keep(w[1]);
    l->pl_name = c.Keep(w[2]);
    l->pl_type = std::atoi(w[3].c_str());
    l->pl_listed = listed ? 1 : 0;
    // If several lines are marked as default, the last one wins.
    if (w.size() >= 5 && IsYes(w[4]) && gc) gc->gc_defaultlangtag = l->pl_tag;
  }
}

// Writes the settings in gc back to the language file. The old file serves as the template: its
// comments, order and unknown lines are kept, while the international and language lines are
// written anew.
int pelk_set_lang() {
  std::string path = LanguagePath();
  std::string temp = path + "_new";
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) pelk_error(PELK_ERR_CONFIG, MsgFormat(130, path.c_str()).c_str(), PELK_EXIT, 0);
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  Replacement out(path, temp);
  if (!out.Open()) pelk_error(PELK_ERR_CONFIG, MsgFormat(130, temp.c_str()).c_str(), PELK_EXIT, 0);
  ks::gateway::LineReader reader(f);
  std::string line;
  int lineno;
  std::vector<std::string> w;
  bool ok = true;
  // gc is consulted on each call, so a default changed further down applies to the lines that
  // follow.
  auto is_default = [](const std::string& tag) {
    return gc && gc->gc_defaultlangtag && strcasecmp(gc->gc_defaultlangtag, tag.c_str()) == 0;
  };
  while (reader.Next(&line, &lineno) && ok) {
    bool commented = StartsWithNoCase(line, "#language");
    if (line.empty() || (line[0] == '#' && !commented)) {
      ok = out.Write(line + "\n");
      continue;
    }
    bool split = ks::gateway::SplitWords(line, &w);
    if (split && !w.empty() && strcasecmp(w[0].c_str(), "international") == 0) {
      ok = out.Write(std::string("international\t") + (gc && gc->gc_international ? "Y" : "N") + "\n");
      continue;
    }
    bool enabled = split && !w.empty() && strcasecmp(w[0].c_str(), "language") == 0;
    bool disabled = split && !w.empty() && commented && w[0].size() == 9;
    // A language line names tag, display name and type; shorter lines are
    // kept as they are.
    if ((!enabled && !disabled) || w.size() < 4) {
      ok = out.Write(line + "\n");
      continue;
    }
    // The fifth word, whether the language is the default, is written anew.
    bool default_tag = is_default(w[1]);
    // The language list decides the new state, not the old line: a configured tag loses its "#"
    // and any other tag gets one.
    bool configured = gc && find_lang(gc->gc_languages, w[1].c_str());
    // The tag, name and type are carried over and joined by tabs, so a line might read "language",
    // "de", "German", "1", "Y". Words after the fifth are not carried over.
    std::string rest = w[1] + "\t" + w[2] + "\t" + w[3] + "\t";
    if (configured) {
      ok = out.Write("language\t" + rest + (default_tag ? "Y" : "N") + "\n");
    } else {
      // A disabled language cannot stay the default, so the default falls back to "en".
      if (default_tag && gc) gc->gc_defaultlangtag = Ctx().Keep("en");
      ok = out.Write("#language\t" + rest + "N\n");
    }
  }
  // After a failed write Commit is not even tried, so the old file keeps its place.
  if (!ok || !out.Commit()) pelk_error(PELK_ERR_CONFIG, MsgFormat(282, path.c_str()).c_str(), PELK_EXIT, 0);
  return PELK_LANG_SAVED;
}
