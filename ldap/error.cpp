// The session error state, the result-code texts, ldap_perror and the
// parsing of LDAP results.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ldap/ldap_internal.h"

namespace {

// Keeps the last error of a session, turns result codes into text and decodes the result part of a
// server's response. The setters end in StoreError, which gives the error to the application's
// callback if there is one and otherwise to the session's own fields; ldap_get_lderrno likewise
// prefers a callback. ldap_parse_result finds the result in a message chain, has
// ksldapi_parse_result decode it and records the outcome as the session error. The matched DN and
// the message are heap strings whose ownership moves along with the error.
struct ErrorText {
  int code;
  const char* text;
};

// Searched from the top up to the entry with code -1, which must stay last; other entries may
// stand in any order.
const ErrorText kErrorTexts[] = {
    {LDAP_SUCCESS, "Success"},
    {LDAP_OPERATIONS_ERROR, "Operations error"},
    {LDAP_PROTOCOL_ERROR, "Protocol error"},
    {LDAP_TIMELIMIT_EXCEEDED, "Timelimit exceeded"},
    {LDAP_SIZELIMIT_EXCEEDED, "Sizelimit exceeded"},
    {LDAP_COMPARE_FALSE, "Compare false"},
    {LDAP_COMPARE_TRUE, "Compare true"},
    {LDAP_STRONG_AUTH_NOT_SUPPORTED, "Strong authentication not supported"},
    {LDAP_STRONG_AUTH_REQUIRED, "Strong authentication required"},
    {LDAP_PARTIAL_RESULTS, "Partial results and referral received"},
    {LDAP_REFERRAL, "Referral received"},
    {LDAP_ADMINLIMIT_EXCEEDED, "Administrative limit exceeded"},
    {LDAP_UNAVAILABLE_CRITICAL_EXTENSION, "Unavailable critical extension"},
    {LDAP_CONFIDENTIALITY_REQUIRED, "Confidentiality required"},
    {LDAP_SASL_BIND_IN_PROGRESS, "SASL bind in progress"},
    {LDAP_NO_SUCH_ATTRIBUTE, "No such attribute"},
    {LDAP_UNDEFINED_TYPE, "Undefined attribute type"},
    {LDAP_INAPPROPRIATE_MATCHING, "Inappropriate matching"},
    {LDAP_CONSTRAINT_VIOLATION, "Constraint violation"},
    {LDAP_TYPE_OR_VALUE_EXISTS, "Type or value exists"},
    {LDAP_INVALID_SYNTAX, "Invalid syntax"},
    {LDAP_NO_SUCH_OBJECT, "No such object"},
    {LDAP_ALIAS_PROBLEM, "Alias problem"},
    {LDAP_INVALID_DN_SYNTAX, "Invalid DN syntax"},
    {LDAP_IS_LEAF, "Object is a leaf"},
    {LDAP_ALIAS_DEREF_PROBLEM, "Alias dereferencing problem"},
    {LDAP_INAPPROPRIATE_AUTH, "Inappropriate authentication"},
    {LDAP_INVALID_CREDENTIALS, "Invalid credentials"},
    {LDAP_INSUFFICIENT_ACCESS, "Insufficient access"},
    {LDAP_BUSY, "DSA is busy"},
    {LDAP_UNAVAILABLE, "DSA is unavailable"},
    {LDAP_UNWILLING_TO_PERFORM, "DSA is unwilling to perform"},
    {LDAP_LOOP_DETECT, "Loop detected"},
    {LDAP_SORT_CONTROL_MISSING, "Sort Control is missing"},
    {LDAP_INDEX_RANGE_ERROR, "Search results exceed the range specified by the offsets"},
    {LDAP_NAMING_VIOLATION, "Naming violation"},
    {LDAP_OBJECT_CLASS_VIOLATION, "Object class violation"},
    {LDAP_NOT_ALLOWED_ON_NONLEAF, "Operation not allowed on nonleaf"},
    {LDAP_NOT_ALLOWED_ON_RDN, "Operation not allowed on RDN"},
    {LDAP_ALREADY_EXISTS, "Already exists"},
    {LDAP_NO_OBJECT_CLASS_MODS, "Cannot modify object class"},
    {LDAP_RESULTS_TOO_LARGE, "Results too large"},
    {LDAP_AFFECTS_MULTIPLE_DSAS, "Affects multiple servers"},
    {LDAP_OTHER, "Unknown error"},
    {LDAP_SERVER_DOWN, "Can't contact LDAP server"},
    {LDAP_LOCAL_ERROR, "Local error"},
    {LDAP_ENCODING_ERROR, "Encoding error"},
    {LDAP_DECODING_ERROR, "Decoding error"},
    {LDAP_TIMEOUT, "Timed out"},
    {LDAP_AUTH_UNKNOWN, "Unknown authentication method"},
    {LDAP_FILTER_ERROR, "Bad search filter"},
    {LDAP_USER_CANCELLED, "User cancelled operation"},
    {LDAP_PARAM_ERROR, "Bad parameter to an ldap routine"},
    {LDAP_NO_MEMORY, "Out of memory"},
    {LDAP_CONNECT_ERROR, "Can't connect to the LDAP server"},
    {LDAP_NOT_SUPPORTED, "Not supported by this version of the LDAP protocol"},
    {LDAP_CONTROL_NOT_FOUND, "Requested LDAP control not found"},
    {LDAP_NO_RESULTS_RETURNED, "No results returned"},
    {LDAP_MORE_RESULTS_TO_RETURN, "More results to return"},
    {LDAP_CLIENT_LOOP, "Client detected loop"},
    {LDAP_REFERRAL_LIMIT_EXCEEDED, "Referral hop limit exceeded"},
    {-1, nullptr},
};

// Null for an unknown code lets each caller choose its fallback: ldap_err2string gives a general
// text, ldap_perror prints the number.
const char* FindText(int code) {
  for (const ErrorText* e = kErrorTexts; e->code != -1; ++e) {
    if (e->code == code) return e->text;
  }
  return nullptr;
}

// Stores the error state, taking ownership of the texts.
void StoreError(LDAP* ld, int err, char* matched, char* errmsg) {
  SessionLockOf<LDAP_ERR_LOCK> l(ld);
  // With a callback set, the texts become the callback's and the session's own fields stay as they
  // were. It is called while LDAP_ERR_LOCK is held.
  if (ld->ld_thread.set_lderrno) {
    ld->ld_thread.set_lderrno(err, matched, errmsg, ld->ld_thread.lderrno_arg);
    return;
  }
  ld->ld_errno = err;
  // A caller may hand back the very pointer it got from ldap_get_lderrno. Freeing it first would
  // leave the field pointing at released memory, so equal pointers are left alone.
  if (ld->ld_matched != matched) {
    ksldapi_free(ld->ld_matched);
    ld->ld_matched = matched;
  }
  if (ld->ld_error != errmsg) {
    ksldapi_free(ld->ld_error);
    ld->ld_error = errmsg;
  }
}

}  // namespace

// Copies the texts, so literals and short-lived buffers can be passed; null texts clear the stored
// ones. It returns err unchanged, even for a null session, so that a caller can record an error
// and return it in one statement.
int ksldapi_set_error(LDAP* ld, int err, const char* matched, const char* errmsg) {
  if (!ld) return err;
  char* m = matched ? ksldapi_strdup(matched) : nullptr;
  char* e = errmsg ? ksldapi_strdup(errmsg) : nullptr;
  StoreError(ld, err, m, e);
  return err;
}

// Without a callback, the texts are lent, not copied: they still belong to the session and last
// until the next error replaces them, so the caller must not free them.
int ldap_get_lderrno(LDAP* ld, char** matched, char** errmsg) {
  if (!ld) return LDAP_PARAM_ERROR;
  SessionLockOf<LDAP_ERR_LOCK> l(ld);
  if (ld->ld_thread.get_lderrno) return ld->ld_thread.get_lderrno(matched, errmsg, ld->ld_thread.lderrno_arg);
  if (matched) *matched = ld->ld_matched;
  if (errmsg) *errmsg = ld->ld_error;
  return ld->ld_errno;
}

// Takes over matched and errmsg, which must come from the allocator that ksldapi_free serves. With
// a null session they stay with the caller. The return value says whether the error was stored and
// is not err itself.
int ldap_set_lderrno(LDAP* ld, int err, char* matched, char* errmsg) {
  if (!ld) return LDAP_PARAM_ERROR;
  StoreError(ld, err, matched, errmsg);
  return LDAP_SUCCESS;
}

// Unlike ldap_set_lderrno, leaves the caller's texts with the caller and stores copies.
int ldap_set_lderrno_copy(LDAP* ld, int err, const char* matched, const char* errmsg) {
  if (!ld) return LDAP_PARAM_ERROR;
  ksldapi_set_error(ld, err, matched, errmsg);
  return LDAP_SUCCESS;
}

// The text is a constant in static storage: despite the return type it must be neither changed nor
// freed.
char* ldap_err2string(int err) {
  const char* t = FindText(err);
  return const_cast<char*>(t ? t : "Unknown error");
}

void ldap_perror(LDAP* ld, const char* s) {
  const char* prefix = s ? s : "";
  const char* sep = s ? ": " : "";
  if (!ld) {
    // Without a session there is no LDAP error to show, so the system's errno is printed, with no
    // line break after it.
    std::fprintf(stderr, "%s%s%s", prefix, sep, std::strerror(errno));
    std::fflush(stderr);
    return;
  }
  // Held until the end because matched and errmsg are borrowed from the session, and a new error
  // from another thread would free them during the printing. ldap_get_lderrno takes the same lock
  // again, so it must be one that its holder can re-enter.
  SessionLockOf<LDAP_ERR_LOCK> l(ld);
  char* matched = nullptr;
  char* errmsg = nullptr;
  int err = ldap_get_lderrno(ld, &matched, &errmsg);
  const char* text = FindText(err);
  if (!text) {
    std::fprintf(stderr, "%s%sNot an LDAP errno %d\n", prefix, sep, err);
    std::fflush(stderr);
    return;
  }
  std::fprintf(stderr, "%s%s%s", prefix, sep, text);
  std::fflush(stderr);
  // For a failed connection the system's reason follows on the same line, such as "Can't connect
  // to the LDAP server - Connection refused".
  if (err == LDAP_CONNECT_ERROR) {
    std::fprintf(stderr, " - %s", std::strerror(ksldapi_get_errno(ld)));
    std::fflush(stderr);
  }
  std::fputs("\n", stderr);
  std::fflush(stderr);
  if (matched && *matched) {
    std::fprintf(stderr, "%s%smatched: %s\n", prefix, sep, matched);
    std::fflush(stderr);
  }
  if (errmsg && *errmsg) {
    std::fprintf(stderr, "%s%sadditional info: %s\n", prefix, sep, errmsg);
    std::fflush(stderr);
  }
}

// Decodes a result without touching the session error; ld serves just to tell the protocol
// version. The return value tells whether the decoding worked, and the server's own code goes to
// *errcodep: a reply with code 32 returns LDAP_SUCCESS and sets 32. Texts and referrals that are
// handed out belong to the caller.
int ksldapi_parse_result(LDAP* ld, int msgtype, BerElement* rber, int* errcodep, char** matchednp,
                         char** errmsgp, char*** referralsp, LDAPControl*** serverctrlsp) {
  if (errcodep) *errcodep = LDAP_SUCCESS;
  if (matchednp) *matchednp = nullptr;
  if (errmsgp) *errmsgp = nullptr;
  if (referralsp) *referralsp = nullptr;
  if (serverctrlsp) *serverctrlsp = nullptr;
  // Work on a copy of the reading state.
  BerElement ber;
  // The copy ends before ber_inline and reads the same bytes through the copied pointers. The
  // caller's reading position does not move, so the same message can be parsed again.
  std::memcpy(static_cast<void*>(&ber), rber, offsetof(BerElement, ber_inline));
  ber.ber_sos = nullptr;
  ber.ber_sos_depth = 0;
  ber_int_t code = 0;
  char* matched = nullptr;
  char* errmsg = nullptr;
  char** refs = nullptr;
  int rc = LDAP_SUCCESS;
  ber_len_t len = 0;
  bool ok = ber_skip_tag(&ber, &len) != LBER_ERROR;
  // Worked out now because the peek for a referral below overwrites len.
  char* end = ok ? ber.ber_ptr + len : nullptr;
  // A result below version 2 carries a code and a message but no matched DN, so matched stays
  // null.
  if (ok && ksldapi_version(ld) < LDAP_VERSION2) {
    ok = ksldapi_scanf(&ber, "ia", &code, &errmsg) != LBER_ERROR;
  } else if (ok) {
    ok = ksldapi_scanf(&ber, "iaa", &code, &matched, &errmsg) != LBER_ERROR;
    // The test against end comes first, so that bytes after the result sequence are not taken for
    // a referral.
    if (ok && ber.ber_ptr < end && ber_peek_tag(&ber, &len) == LDAP_TAG_REFERRAL) {
      if (referralsp) {
        ok = ksldapi_scanf(&ber, "{v}", &refs) != LBER_ERROR;
      } else {
        ok = ber_scanf(&ber, "x") != LBER_ERROR;
      }
    }
  }
  // The lengths inside the result can claim more than the outer one; fields that ran past the
  // sequence make the response undecodable.
  if (ok && ber.ber_ptr > end) ok = false;
  if (ok && serverctrlsp) {
    // Server credentials of a bind and the name and value of an extended
    // response end the result sequence; the controls follow it.
    ber.ber_ptr = end;
    rc = ksldapi_get_controls(&ber, serverctrlsp);
    ok = rc == LDAP_SUCCESS;
  }
  (void)msgtype;
  if (!ok) {
    ksldapi_free(matched);
    ksldapi_free(errmsg);
    ldap_value_free(refs);
    // A failure while reading the controls has its own code in rc. After other failures rc is
    // still LDAP_SUCCESS and must not be returned as such.
    return rc != LDAP_SUCCESS ? rc : LDAP_DECODING_ERROR;
  }
  if (errcodep) *errcodep = code;
  if (matchednp) {
    *matchednp = matched;
  } else {
    ksldapi_free(matched);
  }
  if (errmsgp) {
    *errmsgp = errmsg;
  } else {
    ksldapi_free(errmsg);
  }
  if (referralsp) *referralsp = refs;
  return LDAP_SUCCESS;
}

// Skips the entries and references ahead of the result, decodes the first result found and stores
// its code and texts in the session. A successful parse of a reply with code 32 returns
// LDAP_SUCCESS, while the session error becomes 32.
int ldap_parse_result(LDAP* ld, LDAPMessage* res, int* errcodep, char** matcheddnp, char** errmsgp,
                      char*** referralsp, LDAPControl*** serverctrlsp, int freeit) {
  if (!ld || !res) return LDAP_PARAM_ERROR;
  LDAPMessage* lm = res;
  while (lm && (lm->lm_msgtype == LDAP_MSG_ENTRY || lm->lm_msgtype == LDAP_MSG_REFERENCE)) lm = lm->lm_chain;
  if (!lm) {
    ksldapi_set_error(ld, LDAP_NO_RESULTS_RETURNED);
    return LDAP_NO_RESULTS_RETURNED;
  }
  int code = 0;
  char* matched = nullptr;
  char* errmsg = nullptr;
  // matched and errmsg are fetched even if the caller wants neither, because they end up in the
  // session; the caller gets copies.
  int rc = ksldapi_parse_result(ld, lm->lm_msgtype, lm->lm_ber, &code, &matched, &errmsg, referralsp,
                                serverctrlsp);
  if (rc == LDAP_SUCCESS) {
    if (errcodep) *errcodep = code;
    if (matcheddnp) *matcheddnp = ksldapi_strdup(matched);
    if (errmsgp) *errmsgp = ksldapi_strdup(errmsg);
    // A further result later in the chain changes the return code, but the outputs filled from the
    // first one remain set.
    for (LDAPMessage* m = lm->lm_chain; m; m = m->lm_chain) {
      if (m->lm_msgtype != LDAP_MSG_ENTRY && m->lm_msgtype != LDAP_MSG_REFERENCE) {
        rc = LDAP_MORE_RESULTS_TO_RETURN;
        break;
      }
    }
  }
  if (freeit) ldap_msgfree(res);
  // Hands matched and errmsg to the session, so they are not freed here. They are separate heap
  // strings, which is why they outlast the ldap_msgfree above.
  StoreError(ld, rc != LDAP_SUCCESS ? rc : code, matched, errmsg);
  return rc;
}

// The parse error wins, so that a chain of two results reports 95 here as in
// the session error.
int ldap_result2error(LDAP* ld, LDAPMessage* r, int freeit) {
  int code = 0;
  int rc = ldap_parse_result(ld, r, &code, nullptr, nullptr, nullptr, nullptr, freeit);
  return rc != LDAP_SUCCESS ? rc : code;
}
