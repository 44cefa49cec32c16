#include "platform/adminutil/identity.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/adminutil/admconf.h"
#include "platform/adminutil/admldap_internal.h"

namespace ks::adminutil {

namespace {

constexpr std::string_view kNull = "KS-value-is-null";

struct Pipe {
  std::mutex mu;
  bool read = false;
  int error = 0;
  Credentials creds;
  // Copies handed out as char* (they must stay put while the program runs).
  std::string user, password, user_dn;
};

Pipe& ThePipe() {
  static Pipe pipe;
  return pipe;
}

std::atomic<int> timeout_ms{30000};

void WipeOpt(std::optional<std::string>& s) {
  if (s) Wipe(*s);
  s.reset();
}

// Reads the block on first use; answers its error code.
int Load(Pipe& p) {
  if (p.read) return p.error;
  p.read = true;
  const char* env = std::getenv("PASSWORD_PIPE");
  char* end = nullptr;
  long fd = env && *env ? std::strtol(env, &end, 10) : -1;
  if (!env || !*env || *end || fd < 0 || fd > 1 << 20) return p.error = ADM_ERR_NO_PIPE;
  p.error = ReadCredentialBlock(static_cast<int>(fd), timeout_ms, &p.creds);
  if (p.error == 0) {
    if (p.creds.user) p.user = *p.creds.user;
    if (p.creds.password) p.password = *p.creds.password;
    if (p.creds.user_dn) p.user_dn = *p.creds.user_dn;
  }
  return p.error;
}

int Get(int* error, char** out, const std::optional<std::string> Credentials::*field,
        std::string Pipe::*copy) {
  if (out) *out = nullptr;
  Pipe& p = ThePipe();
  std::lock_guard<std::mutex> lock(p.mu);
  int code = Load(p);
  if (error) *error = code;
  if (code != 0) return -1;
  if (out && p.creds.*field) *out = (p.*copy).data();
  return 0;
}

}  // namespace

Credentials::~Credentials() { Clear(); }

void Credentials::Clear() {
  WipeOpt(user);
  WipeOpt(password);
  WipeOpt(authorization);
  WipeOpt(user_dn);
}

int ParseCredentialBlock(std::string_view block, Credentials* out) {
  out->Clear();
  if (block.empty()) return ADM_ERR_EMPTY;
  struct Label {
    std::string_view text;
    std::optional<std::string> Credentials::*field;
  };
  static const Label kLabels[] = {
      {"User: ", &Credentials::user},
      {"Password: ", &Credentials::password},
      {"Authorization: ", &Credentials::authorization},
      {"UserDN: ", &Credentials::user_dn},
  };
  bool seen[4] = {false, false, false, false};
  std::optional<std::string>* current = nullptr;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t nl = block.find('\n', pos);
    std::string_view line = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? block.size() : nl + 1;
    bool labelled = false;
    for (int i = 0; i < 4; ++i) {
      if (line.substr(0, kLabels[i].text.size()) != kLabels[i].text) continue;
      // A label given twice would let a value pose as another field.
      if (seen[i]) {
        out->Clear();
        return ADM_ERR_MALFORMED;
      }
      seen[i] = true;
      current = &(out->*kLabels[i].field);
      *current = std::string(line.substr(kLabels[i].text.size()));
      labelled = true;
      break;
    }
    if (labelled) continue;
    if (!current) {
      out->Clear();
      return ADM_ERR_MALFORMED;
    }
    // A value that itself held a line end.
    if (nl != std::string_view::npos || !line.empty()) {
      **current += '\n';
      **current += line;
    }
  }
  for (const Label& l : kLabels) {
    auto& v = out->*l.field;
    if (v && *v == kNull) WipeOpt(v);
  }
  return 0;
}

int ReadCredentialBlock(int fd, int timeout, Credentials* out) {
  out->Clear();
  std::string block;
  char buf[4096];
  int code = 0;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (pfd.revents & POLLNVAL)) {
      code = ADM_ERR_READ;
      break;
    }
    if (r == 0) {
      code = ADM_ERR_TIMEOUT;
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      code = ADM_ERR_READ;
      break;
    }
    if (n == 0) {
      code = block.empty() ? ADM_ERR_EMPTY : ADM_ERR_NO_TERMINATOR;
      break;
    }
    const char* nul = static_cast<const char*>(std::memchr(buf, '\0', static_cast<std::size_t>(n)));
    block.append(buf, nul ? static_cast<std::size_t>(nul - buf) : static_cast<std::size_t>(n));
    if (block.size() > kMaxCredentialBlock) {
      code = ADM_ERR_TOO_LARGE;
      break;
    }
    if (nul) {
      code = ParseCredentialBlock(block, out);
      break;
    }
  }
  std::memset(buf, 0, sizeof buf);
  Wipe(block);
  return code;
}

void SetCredentialTimeout(int ms) { timeout_ms = ms; }

void ForgetCredentials() {
  Pipe& p = ThePipe();
  std::lock_guard<std::mutex> lock(p.mu);
  p.creds.Clear();
  Wipe(p.user);
  Wipe(p.password);
  Wipe(p.user_dn);
  p.read = false;
  p.error = 0;
}

}  // namespace ks::adminutil

int ADM_GetUserDNString(int* error, char** dn) {
  using ks::adminutil::Credentials;
  return ks::adminutil::Get(error, dn, &Credentials::user_dn, &ks::adminutil::Pipe::user_dn);
}

int ADM_GetCurrentUsername(int* error, char** uid) {
  using ks::adminutil::Credentials;
  return ks::adminutil::Get(error, uid, &Credentials::user, &ks::adminutil::Pipe::user);
}

int ADM_GetCurrentPassword(int* error, char** password) {
  using ks::adminutil::Credentials;
  return ks::adminutil::Get(error, password, &Credentials::password, &ks::adminutil::Pipe::password);
}

char* admGetLocalAdmin(const char* configdir, int* error) {
  std::string path;
  if (configdir) {
    path = configdir;
  } else if (const char* adm = std::getenv("ADMSERV_ROOT"); adm && *adm) {
    path = adm;
  } else if (const char* root = std::getenv("HALCYTE_ROOT"); root && *root) {
    path = ks::adminutil::ServerConfigDir(root);
  } else {
    if (error) *error = ADM_ERR_NO_ADMPW;
    return nullptr;
  }
  path += "/admpw";
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) {
    if (error) *error = ADM_ERR_NO_ADMPW;
    return nullptr;
  }
  char line[1024];
  bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  char* colon = got ? std::strchr(line, ':') : nullptr;
  char* result = nullptr;
  if (!got) {
    if (error) *error = ADM_ERR_ADMPW_FORMAT;
  } else if (!colon || colon == line) {
    if (error) *error = ADM_ERR_ADMPW_FORMAT;
  } else {
    result = ks::adminutil::CopyText(std::string(line, colon));
    if (error) *error = 0;
  }
  std::memset(line, 0, sizeof line);  // the line holds the encoded password
  return result;
}
