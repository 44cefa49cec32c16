// The directory operations other than search: bind, add, delete, modify,
// rename, compare, abandon and unbind, each in its asynchronous, extended and
// synchronous forms.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ldap/ldap_internal.h"

namespace ks::ldap {
// Called as the last step of Unbind; the session pointer must not be used after it.
void FreeSessionRecord(LDAP* ld);
}  // namespace ks::ldap

// Shared second half of the synchronous calls: waits without a time limit for the complete result
// of msgid and turns it into an LDAP code. The final argument of ldap_result2error makes it free
// the message, so callers have nothing to release.
int ksldapi_sync_wait(LDAP* ld, int msgid) {
  LDAPMessage* res = nullptr;
  int rc = ldap_result(ld, msgid, 1, nullptr, &res);
  if (rc == -1 || rc == 0 || !res) {
    ldap_msgfree(res);
    int err = ldap_get_lderrno(ld, nullptr, nullptr);
    // The wait failed, so success must not be returned even if the session has no error recorded;
    // a lost server is reported instead.
    return err != LDAP_SUCCESS ? err : LDAP_SERVER_DOWN;
  }
  return ldap_result2error(ld, res, 1);
}

namespace {

// Finishes an encoded request (controls, closing) and sends it as a root
// request. Returns LDAP_SUCCESS with *msgidp, or the error (also set).
int FinishAndSend(LDAP* ld, BerElement* ber, int msgid, unsigned long tag, const char* dn,
                  LDAPControl** serverctrls, int* msgidp) {
  // The callers' formats leave the outermost sequence open, because controls belong inside the
  // message after the operation. This step adds them and closes it.
  int rc = ksldapi_put_controls(ld, serverctrls, 1, ber);
  if (rc != LDAP_SUCCESS) {
    ber_free(ber, 1);
    return rc;
  }
  // From here the buffer belongs to the send call: it is not freed here even when sending fails.
  // Callers must not touch ber after FinishAndSend, whatever it returns.
  int id = ksldapi_send_initial_request(ld, msgid, tag, dn, ber);
  if (id < 0) return ldap_get_lderrno(ld, nullptr, nullptr);
  *msgidp = id;
  return LDAP_SUCCESS;
}

// For use before the buffer has been handed to FinishAndSend: frees it, records the error and
// returns the code for the caller to pass on.
int EncodingFailed(LDAP* ld, BerElement* ber) {
  ber_free(ber, 1);
  return ksldapi_set_error(ld, LDAP_ENCODING_ERROR);
}

// Encodes one LDAPMod array: SEQUENCE OF {op?, {type, SET OF values}}.
bool PutMods(BerElement* ber, LDAPMod** mods, bool with_op) {
  if (ber_printf(ber, "{") == -1) return false;
  for (int i = 0; mods[i]; ++i) {
    LDAPMod* m = mods[i];
    bool bv = (m->mod_op & LDAP_MOD_BVALUES) != 0;
    // The flag for binary values shares the field with the operation and must not reach the wire.
    // For example LDAP_MOD_REPLACE | LDAP_MOD_BVALUES is 0x82, and clearing 0x80 leaves 2, the
    // replace operation.
    int op = m->mod_op & ~LDAP_MOD_BVALUES;
    int rc;
    if (with_op) {
      // A modify wraps the attribute in a further sequence led by the operation; an add has just
      // the attribute. The closing brackets after the values must match the form opened here,
      // hence the second test of with_op.
      rc = ber_printf(ber, "{e{s[", op, m->mod_type ? m->mod_type : "");
    } else {
      rc = ber_printf(ber, "{s[", m->mod_type ? m->mod_type : "");
    }
    if (rc == -1) return false;
    // The flag decides which member of the mod is read: 'V' takes an array of berval pointers, 'v'
    // an array of C strings. A flag that does not match the array would make the encoder read the
    // wrong type.
    if (bv) {
      rc = ber_printf(ber, "V", m->mod_bvalues);
    } else {
      rc = ber_printf(ber, "v", m->mod_values);
    }
    if (rc == -1) return false;
    if (ber_printf(ber, with_op ? "]}}" : "]}") == -1) return false;
  }
  return ber_printf(ber, "}") != -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bind.

int ldap_simple_bind(LDAP* ld, const char* who, const char* passwd) {
  if (!ld) return -1;
  int msgid = ksldapi_next_msgid(ld);
  // A null name or password is sent as an empty string; with both empty this is an anonymous bind.
  if (!who) who = "";
  if (!passwd) passwd = "";
  if (ld->ld_cache_on && ld->ld_cache.cache_bind) {
    berval bv{static_cast<ber_len_t>(std::strlen(passwd)), const_cast<char*>(passwd)};
    SessionLockOf<LDAP_CACHE_LOCK> l(ld);
    int rc = ld->ld_cache.cache_bind(ld, msgid, LDAP_REQ_BIND, who, &bv, LDAP_AUTH_SIMPLE);
    // A nonzero return from the cache hook is passed back as the result of the call and nothing is
    // sent. Zero means the hook did not answer, and the bind goes to the server under the same
    // message id.
    if (rc != 0) return rc;
  }
  BerElement* ber = nullptr;
  if (ksldapi_alloc_ber_with_options(ld, &ber) != LDAP_SUCCESS) return -1;
  // Each 't' sets the tag of the element that follows. The first marks the inner sequence as a
  // bind request, the second marks the password as the simple-authentication choice. One brace
  // stays open for FinishAndSend.
  if (ber_printf(ber, "{it{ists}", msgid, LDAP_REQ_BIND, ksldapi_version(ld), who, LDAP_AUTH_SIMPLE, passwd) == -1) {
    EncodingFailed(ld, ber);
    return -1;
  }
  int id = -1;
  if (FinishAndSend(ld, ber, msgid, LDAP_REQ_BIND, who, nullptr, &id) != LDAP_SUCCESS) return -1;
  return id;
}

int ldap_simple_bind_s(LDAP* ld, const char* who, const char* passwd) {
  if (!ld) return LDAP_PARAM_ERROR;
  // With LDAP_BITOPT_NORECONNECT clear this is a plain bind and wait. With it set, the steps below
  // first look at the state of the session's default connection and may discard it.
  if (!(ld->ld_options & LDAP_BITOPT_NORECONNECT)) {
    int msgid = ldap_simple_bind(ld, who, passwd);
    if (msgid == -1) return ldap_get_lderrno(ld, nullptr, nullptr);
    return ksldapi_sync_wait(ld, msgid);
  }
  const char* dn = who ? who : "";
  {
    SessionLockOf<LDAP_CONN_LOCK> conn(ld);
    const std::optional<std::string> bound = ksldapi_get_binddn(ld);
    if (bound && *bound == dn) {
      ksldapi_set_error(ld, LDAP_SUCCESS);
      return LDAP_SUCCESS;
    }
    if (ld->ld_defconn && ld->ld_defconn->lconn_status == LDAP_CONNST_DEAD) {
      LDAPConn* dead = ld->ld_defconn;
      // Cleared before the connection is freed, so that the session is not left pointing at
      // released memory and the bind below starts without it.
      ld->ld_defconn = nullptr;
      // Requests still on the dead connection lose it.
      {
        SessionLockOf<LDAP_REQ_LOCK> req(ld);
        // The reference count is lowered together with each pointer, so the count stays equal to
        // the requests still using the connection when it is freed.
        for (LDAPRequest* lr = ld->ld_requests; lr; lr = lr->lr_next) {
          if (lr->lr_conn == dead) {
            lr->lr_conn = nullptr;
            --dead->lconn_refcnt;
          }
        }
      }
      ksldapi_free_connection(ld, dead, 1, 0);
    }
  }
  // Taken before the bind is sent and still held on entry to ksldapi_result, so that another
  // thread cannot take the result lock between sending and waiting. If sending fails, it is
  // released here.
  SessionLockOf<LDAP_RESULT_LOCK>::Lock(ld);
  int msgid = ldap_simple_bind(ld, who, passwd);
  if (msgid == -1) {
    SessionLockOf<LDAP_RESULT_LOCK>::Unlock(ld);
    return ldap_get_lderrno(ld, nullptr, nullptr);
  }
  LDAPMessage* res = nullptr;
  int rc = ksldapi_result(ld, msgid, 1, nullptr, &res);
  if (rc <= 0 || !res) {
    ldap_msgfree(res);
    return ldap_get_lderrno(ld, nullptr, nullptr);
  }
  return ldap_result2error(ld, res, 1);
}

int ldap_bind(LDAP* ld, const char* who, const char* cred, int method) {
  if (!ld) return -1;
  // Simple authentication is the one method supported; others are refused before a message id is
  // used or anything is sent.
  if (method != LDAP_AUTH_SIMPLE) {
    ksldapi_set_error(ld, LDAP_AUTH_UNKNOWN);
    return -1;
  }
  return ldap_simple_bind(ld, who, cred);
}

int ldap_bind_s(LDAP* ld, const char* who, const char* cred, int method) {
  if (!ld) return LDAP_PARAM_ERROR;
  if (method != LDAP_AUTH_SIMPLE) return ksldapi_set_error(ld, LDAP_AUTH_UNKNOWN);
  return ldap_simple_bind_s(ld, who, cred);
}

// ---------------------------------------------------------------------------
// Add, delete, modify, rename, compare.

int ldap_add_ext(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls, LDAPControl** clientctrls,
                 int* msgidp) {
  (void)clientctrls;
  if (!ld) return LDAP_PARAM_ERROR;
  // An empty attribute list is refused along with a null one. Without a session there is nowhere
  // to record an error, so that case returns its code directly.
  if (!msgidp || !attrs || !attrs[0]) return ksldapi_set_error(ld, LDAP_PARAM_ERROR);
  if (!dn) dn = "";
  int msgid = ksldapi_next_msgid(ld);
  // Same pattern in the other operations: the hook runs under the cache lock with the message id
  // already drawn. A nonzero return becomes the caller's message id and skips the server; zero
  // falls through to encoding.
  if (ld->ld_cache_on && ld->ld_cache.cache_add) {
    SessionLockOf<LDAP_CACHE_LOCK> l(ld);
    int rc = ld->ld_cache.cache_add(ld, msgid, LDAP_REQ_ADD, dn, attrs);
    if (rc != 0) {
      *msgidp = rc;
      return LDAP_SUCCESS;
    }
  }
  BerElement* ber = nullptr;
  if (ksldapi_alloc_ber_with_options(ld, &ber) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
  // The pieces form one message: the first opens the envelope and the add request and writes the
  // DN, PutMods appends the attribute list, and the last brace closes the request but not the
  // envelope.
  if (ber_printf(ber, "{it{s", msgid, LDAP_REQ_ADD, dn) == -1 || !PutMods(ber, attrs, false) ||
      ber_printf(ber, "}") == -1) {
    return EncodingFailed(ld, ber);
  }
  return FinishAndSend(ld, ber, msgid, LDAP_REQ_ADD, dn, serverctrls, msgidp);
}

int ldap_add(LDAP* ld, const char* dn, LDAPMod** attrs) {
  // Left unset on purpose: it is read just when the call succeeded, and on success the extended
  // form has stored an id.
  int id;
  return ldap_add_ext(ld, dn, attrs, nullptr, nullptr, &id) == LDAP_SUCCESS ? id : -1;
}

int ldap_add_ext_s(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  int id;
  int rc = ldap_add_ext(ld, dn, attrs, serverctrls, clientctrls, &id);
  if (rc != LDAP_SUCCESS) return rc;
  return ksldapi_sync_wait(ld, id);
}

int ldap_add_s(LDAP* ld, const char* dn, LDAPMod** attrs) { return ldap_add_ext_s(ld, dn, attrs, nullptr, nullptr); }

int ldap_delete_ext(LDAP* ld, const char* dn, LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) {
  (void)clientctrls;
  if (!ld) return LDAP_PARAM_ERROR;
  if (!msgidp) return ksldapi_set_error(ld, LDAP_PARAM_ERROR);
  if (!dn) dn = "";
  int msgid = ksldapi_next_msgid(ld);
  if (ld->ld_cache_on && ld->ld_cache.cache_delete) {
    SessionLockOf<LDAP_CACHE_LOCK> l(ld);
    int rc = ld->ld_cache.cache_delete(ld, msgid, LDAP_REQ_DELETE, dn);
    if (rc != 0) {
      *msgidp = rc;
      return LDAP_SUCCESS;
    }
  }
  BerElement* ber = nullptr;
  if (ksldapi_alloc_ber_with_options(ld, &ber) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
  // A delete request is the DN itself under the request's tag, with no inner sequence, so there is
  // no brace to close before the controls.
  if (ber_printf(ber, "{its", msgid, LDAP_REQ_DELETE, dn) == -1) return EncodingFailed(ld, ber);
  return FinishAndSend(ld, ber, msgid, LDAP_REQ_DELETE, dn, serverctrls, msgidp);
}

int ldap_delete(LDAP* ld, const char* dn) {
  int id;
  return ldap_delete_ext(ld, dn, nullptr, nullptr, &id) == LDAP_SUCCESS ? id : -1;
}

int ldap_delete_ext_s(LDAP* ld, const char* dn, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  int id;
  int rc = ldap_delete_ext(ld, dn, serverctrls, clientctrls, &id);
  if (rc != LDAP_SUCCESS) return rc;
  return ksldapi_sync_wait(ld, id);
}

int ldap_delete_s(LDAP* ld, const char* dn) { return ldap_delete_ext_s(ld, dn, nullptr, nullptr); }

int ldap_modify_ext(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls, LDAPControl** clientctrls,
                    int* msgidp) {
  (void)clientctrls;
  if (!ld) return LDAP_PARAM_ERROR;
  if (!msgidp || !mods || !mods[0]) return ksldapi_set_error(ld, LDAP_PARAM_ERROR);
  if (!dn) dn = "";
  int msgid = ksldapi_next_msgid(ld);
  if (ld->ld_cache_on && ld->ld_cache.cache_modify) {
    SessionLockOf<LDAP_CACHE_LOCK> l(ld);
    int rc = ld->ld_cache.cache_modify(ld, msgid, LDAP_REQ_MODIFY, dn, mods);
    if (rc != 0) {
      *msgidp = rc;
      return LDAP_SUCCESS;
    }
  }
  BerElement* ber = nullptr;
  if (ksldapi_alloc_ber_with_options(ld, &ber) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
  // Like the add, but with PutMods told to write the operation in front of each attribute.
  if (ber_printf(ber, "{it{s", msgid, LDAP_REQ_MODIFY, dn) == -1 || !PutMods(ber, mods, true) ||
      ber_printf(ber, "}") == -1) {
    return EncodingFailed(ld, ber);
  }
  return FinishAndSend(ld, ber, msgid, LDAP_REQ_MODIFY, dn, serverctrls, msgidp);
}

int ldap_modify(LDAP* ld, const char* dn, LDAPMod** mods) {
  int id;
  return ldap_modify_ext(ld, dn, mods, nullptr, nullptr, &id) == LDAP_SUCCESS ? id : -1;
}

int ldap_modify_ext_s(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  int id;
  int rc = ldap_modify_ext(ld, dn, mods, serverctrls, clientctrls, &id);
  if (rc != LDAP_SUCCESS) return rc;
  return ksldapi_sync_wait(ld, id);
}

int ldap_modify_s(LDAP* ld, const char* dn, LDAPMod** mods) { return ldap_modify_ext_s(ld, dn, mods, nullptr, nullptr); }

int ldap_rename(LDAP* ld, const char* dn, const char* newrdn, const char* newparent, int deleteoldrdn,
                LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) {
  if (!ld) return LDAP_PARAM_ERROR;
  if (!msgidp || !newrdn) return ksldapi_set_error(ld, LDAP_PARAM_ERROR);
  if (!dn) dn = "";
  // A new parent and controls exist from version 3 on. Refusing them here keeps a version 2
  // session from sending a message its server cannot parse.
  if (ksldapi_version(ld) < LDAP_VERSION3 && (newparent || serverctrls || clientctrls)) {
    return ksldapi_set_error(ld, LDAP_NOT_SUPPORTED);
  }
  int msgid = ksldapi_next_msgid(ld);
  // The hook has no parameter for a new parent, so a rename that moves the entry bypasses it and
  // goes to the server.
  if (ld->ld_cache_on && ld->ld_cache.cache_modrdn && !newparent) {
    SessionLockOf<LDAP_CACHE_LOCK> l(ld);
    int rc = ld->ld_cache.cache_modrdn(ld, msgid, LDAP_REQ_MODRDN, dn, newrdn, deleteoldrdn);
    if (rc != 0) {
      *msgidp = rc;
      return LDAP_SUCCESS;
    }
  }
  BerElement* ber = nullptr;
  if (ksldapi_alloc_ber_with_options(ld, &ber) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
  int rc;
  // The new parent is an optional last field with its own tag. When it is null the field is left
  // out altogether, as an empty string would instead name the root.
  if (newparent) {
    rc = ber_printf(ber, "{it{ssbts}", msgid, LDAP_REQ_MODRDN, dn, newrdn, deleteoldrdn, LDAP_TAG_NEWSUPERIOR, newparent);
  } else {
    rc = ber_printf(ber, "{it{ssb}", msgid, LDAP_REQ_MODRDN, dn, newrdn, deleteoldrdn);
  }
  if (rc == -1) return EncodingFailed(ld, ber);
  return FinishAndSend(ld, ber, msgid, LDAP_REQ_MODRDN, dn, serverctrls, msgidp);
}

int ldap_rename_s(LDAP* ld, const char* dn, const char* newrdn, const char* newparent, int deleteoldrdn,
                  LDAPControl** serverctrls, LDAPControl** clientctrls) {
  int id;
  int rc = ldap_rename(ld, dn, newrdn, newparent, deleteoldrdn, serverctrls, clientctrls, &id);
  if (rc != LDAP_SUCCESS) return rc;
  return ksldapi_sync_wait(ld, id);
}

int ldap_modrdn2(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn) {
  int id;
  return ldap_rename(ld, dn, newrdn, nullptr, deleteoldrdn, nullptr, nullptr, &id) == LDAP_SUCCESS ? id : -1;
}

// The short form removes the old RDN value from the entry: the 1 is deleteoldrdn.
int ldap_modrdn(LDAP* ld, const char* dn, const char* newrdn) { return ldap_modrdn2(ld, dn, newrdn, 1); }

int ldap_modrdn2_s(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn) {
  return ldap_rename_s(ld, dn, newrdn, nullptr, deleteoldrdn, nullptr, nullptr);
}

int ldap_modrdn_s(LDAP* ld, const char* dn, const char* newrdn) { return ldap_modrdn2_s(ld, dn, newrdn, 1); }

int ldap_compare_ext(LDAP* ld, const char* dn, const char* attr, const berval* bvalue, LDAPControl** serverctrls,
                     LDAPControl** clientctrls, int* msgidp) {
  (void)clientctrls;
  if (!ld) return LDAP_PARAM_ERROR;
  if (!msgidp || !attr || !bvalue) return ksldapi_set_error(ld, LDAP_PARAM_ERROR);
  if (!dn) dn = "";
  int msgid = ksldapi_next_msgid(ld);
  if (ld->ld_cache_on && ld->ld_cache.cache_compare) {
    SessionLockOf<LDAP_CACHE_LOCK> l(ld);
    int rc = ld->ld_cache.cache_compare(ld, msgid, LDAP_REQ_COMPARE, dn, attr, const_cast<berval*>(bvalue));
    if (rc != 0) {
      *msgidp = rc;
      return LDAP_SUCCESS;
    }
  }
  BerElement* ber = nullptr;
  if (ksldapi_alloc_ber_with_options(ld, &ber) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
  // 'o' takes a pointer and a length, so the value may contain zero bytes. The cast gives the
  // variadic call the int that the format reads.
  if (ber_printf(ber, "{it{s{so}}", msgid, LDAP_REQ_COMPARE, dn, attr, bvalue->bv_val,
                 static_cast<int>(bvalue->bv_len)) == -1) {
    return EncodingFailed(ld, ber);
  }
  return FinishAndSend(ld, ber, msgid, LDAP_REQ_COMPARE, dn, serverctrls, msgidp);
}

int ldap_compare_ext_s(LDAP* ld, const char* dn, const char* attr, const berval* bvalue, LDAPControl** serverctrls,
                       LDAPControl** clientctrls) {
  int id;
  int rc = ldap_compare_ext(ld, dn, attr, bvalue, serverctrls, clientctrls, &id);
  if (rc != LDAP_SUCCESS) return rc;
  return ksldapi_sync_wait(ld, id);
}

int ldap_compare(LDAP* ld, const char* dn, const char* attr, const char* value) {
  if (!value) value = "";
  // The berval borrows the caller's string and lives on this stack frame, so it is valid just for
  // the call. The length comes from strlen; a value with embedded zero bytes needs the extended
  // form.
  berval bv{static_cast<ber_len_t>(std::strlen(value)), const_cast<char*>(value)};
  int id;
  return ldap_compare_ext(ld, dn, attr, &bv, nullptr, nullptr, &id) == LDAP_SUCCESS ? id : -1;
}

int ldap_compare_s(LDAP* ld, const char* dn, const char* attr, const char* value) {
  if (!value) value = "";
  berval bv{static_cast<ber_len_t>(std::strlen(value)), const_cast<char*>(value)};
  return ldap_compare_ext_s(ld, dn, attr, &bv, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Abandon and unbind.

namespace {

// Abandons one request, first calling itself for its referral children. origid equal to msgid
// marks the request the caller named; a child is passed with the parent's id as origid, which
// stops further recursion and leaves its record in the list.
int Abandon(LDAP* ld, int origid, int msgid, LDAPControl** serverctrls) REQUIRES(ld->ld_cap_conn, ld->ld_cap_req) {
  // Referral children of the request go first.
  if (origid == msgid) {
    // Ids are gathered before any child is abandoned, so the walk does not depend on list links
    // that the recursive calls might change. It ends at the request itself, so children are
    // expected ahead of it in the list.
    std::vector<int> children;
    for (LDAPRequest* lr = ld->ld_requests; lr && lr->lr_msgid != msgid; lr = lr->lr_next) {
      if (lr->lr_origid == msgid) children.push_back(lr->lr_msgid);
    }
    for (int child : children) {
      int rc = Abandon(ld, msgid, child, serverctrls);
      if (rc != LDAP_SUCCESS) return rc;
    }
  }
  LDAPRequest* lr = nullptr;
  for (LDAPRequest* p = ld->ld_requests; p; p = p->lr_next) {
    if (p->lr_msgid == msgid) {
      lr = p;
      break;
    }
  }
  // A caller may not abandon a referral child directly; it goes together with the request that
  // caused it.
  if (lr && lr->lr_parent && origid == msgid) return LDAP_PARAM_ERROR;
  bool async = (ld->ld_options & LDAP_BITOPT_ASYNC) != 0;
  // The modes differ for an id with no request record: a synchronous session still sends the
  // abandon, an asynchronous one does not. With a record, both send just while the request is in
  // progress.
  bool sendabandon = async ? (lr && lr->lr_status == LDAP_REQST_INPROGRESS)
                           : !(lr && lr->lr_status != LDAP_REQST_INPROGRESS);
  // Zero means a stored response was found and deleted, so there is nothing left to tell the
  // server and the remaining steps are skipped.
  if (ldap_msgdelete(ld, msgid) == 0) return LDAP_SUCCESS;
  int err = LDAP_SUCCESS;
  if (sendabandon) {
    // The abandon must travel on the connection that carried the request; the session's own socket
    // is the fallback when that is not known.
    Sockbuf* sb = lr && lr->lr_conn ? lr->lr_conn->lconn_sb : ld->ld_sbp;
    int fd = -1;
    ber_sockbuf_get_option(sb, LBER_SOCKBUF_OPT_DESC, &fd);
    // No open descriptor means nobody to notify. Clearing the flag also keeps the connection from
    // being released below.
    if (fd < 0) {
      sendabandon = false;
    } else {
      BerElement* ber = nullptr;
      int abid = ksldapi_next_msgid(ld);
      if (ksldapi_alloc_ber_with_options(ld, &ber) != LDAP_SUCCESS) {
        err = LDAP_NO_MEMORY;
      } else if (ber_printf(ber, "{iti", abid, LDAP_REQ_ABANDON, msgid) == -1) {
        ber_free(ber, 1);
        err = LDAP_ENCODING_ERROR;
      } else if ((err = ksldapi_put_controls(ld, serverctrls, 1, ber)) != LDAP_SUCCESS) {
        // In this chain the buffer is freed here after a failure, while a successful flush takes
        // it over. Failures are kept in err rather than returned, so the local clean-up below
        // still happens.
        ber_free(ber, 1);
      } else if (ksldapi_ber_flush(ld, sb, ber, 1, 0) != 0) {
        ber_free(ber, 1);
        err = LDAP_SERVER_DOWN;
      }
    }
  }
  if (lr) {
    if (sendabandon && lr->lr_conn) {
      ksldapi_free_connection(ld, lr->lr_conn, 0, 1);
      // Cleared so that freeing the request does not touch a connection already given up.
      lr->lr_conn = nullptr;
    }
    if (origid == msgid) ksldapi_free_request(ld, lr, 0);
  }
  {
    SessionLockOf<LDAP_ABANDON_LOCK> l(ld);
    // The list of abandoned ids ends with -1. With three ids stored, n becomes 3 and the array
    // grows to five ints: the three, the new id and the terminator. With no list yet, n is 0 and
    // two ints are allocated.
    int n = 0;
    if (ld->ld_abandoned) {
      while (ld->ld_abandoned[n] != -1) ++n;
    }
    auto* arr = static_cast<int*>(ksldapi_realloc(ld->ld_abandoned, (static_cast<size_t>(n) + 2) * sizeof(int)));
    // On failure the old array is still valid and stays in place. An earlier error is kept in
    // preference to the memory error.
    if (!arr) {
      if (err == LDAP_SUCCESS) err = LDAP_NO_MEMORY;
    } else {
      arr[n] = msgid;
      arr[n + 1] = -1;
      ld->ld_abandoned = arr;
    }
  }
  return err;
}

}  // namespace

int ldap_abandon_ext(LDAP* ld, int msgid, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  (void)clientctrls;
  if (!ld) return LDAP_PARAM_ERROR;
  int rc;
  {
    // Connection lock first, then request lock, the same order as in ldap_simple_bind_s. Taking
    // them the other way round could deadlock two threads.
    SessionLockOf<LDAP_CONN_LOCK> conn(ld);
    SessionLockOf<LDAP_REQ_LOCK> req(ld);
    rc = Abandon(ld, msgid, msgid, serverctrls);
  }
  LDAPMemoryCache* mc = nullptr;
  ldap_memcache_get(ld, &mc);  // read under its lock: another thread may detach it
  // Done after the locks above are released. The return value is ignored, since a message that was
  // never pending in the cache is a normal case.
  if (mc) ldap_memcache_abandon(ld, msgid);
  return ksldapi_set_error(ld, rc);
}

int ldap_abandon(LDAP* ld, int msgid) { return ldap_abandon_ext(ld, msgid, nullptr, nullptr) == LDAP_SUCCESS ? 0 : -1; }

// Writes an unbind to the given socket without waiting, as the protocol defines no response to it.
// The buffer is freed here on failure and left to the flush on success.
int ksldapi_send_unbind(LDAP* ld, Sockbuf* sb, LDAPControl** serverctrls) {
  BerElement* ber = nullptr;
  if (ksldapi_alloc_ber_with_options(ld, &ber) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
  int msgid = ksldapi_next_msgid(ld);
  // An unbind request has no content: it is a null element under the request's tag.
  if (ber_printf(ber, "{itn", msgid, LDAP_REQ_UNBIND) == -1) {
    ber_free(ber, 1);
    return ksldapi_set_error(ld, LDAP_ENCODING_ERROR);
  }
  int rc = ksldapi_put_controls(ld, serverctrls, 1, ber);
  if (rc != LDAP_SUCCESS) {
    ber_free(ber, 1);
    return rc;
  }
  if (ksldapi_ber_flush(ld, sb, ber, 1, 0) != 0) {
    ber_free(ber, 1);
    return ksldapi_set_error(ld, LDAP_SERVER_DOWN);
  }
  return LDAP_SUCCESS;
}

namespace {

// Tears the session down in order: requests, connections, stored responses, cache hook, then the
// memory the session owns. ld is invalid once it returns LDAP_SUCCESS.
int Unbind(LDAP* ld, bool send) {
  if (!ld) return LDAP_PARAM_ERROR;
  if (ld->ld_sbp && ld->ld_sbp->sb_naddr > 0) {
    kslberi_free(ld->ld_sbp->sb_addrs);
    ld->ld_sbp->sb_addrs = nullptr;
    ld->ld_sbp->sb_naddr = 0;
  } else {
    {
      // The request lock is released before the connection lock is taken, which avoids nesting
      // them in the reverse of the order used elsewhere. Each loop frees the head of the list and
      // relies on the free call to unlink it.
      SessionLockOf<LDAP_REQ_LOCK> req(ld);
      while (ld->ld_requests) ksldapi_free_request(ld, ld->ld_requests, 0);
    }
    SessionLockOf<LDAP_CONN_LOCK> conn(ld);
    while (ld->ld_conns) ksldapi_free_connection(ld, ld->ld_conns, 1, send ? 1 : 0);
    ld->ld_defconn = nullptr;
  }
  {
    SessionLockOf<LDAP_RESP_LOCK> l(ld);
    LDAPMessage* next;
    for (LDAPMessage* m = ld->ld_responses; m; m = next) {
      // Read before the message is freed, as the link is part of it.
      next = m->lm_next;
      ldap_msgfree(m);
    }
    ld->ld_responses = nullptr;
  }
  if (ld->ld_cache_on && ld->ld_cache.cache_unbind) {
    SessionLockOf<LDAP_CACHE_LOCK> l(ld);
    ld->ld_cache.cache_unbind(ld, 0, 0);
  }
  // Every request and connection is gone: nothing else reaches the session.
  ksldapi_session_unshared(ld);
  ksldapi_free(ld->ld_error);
  ksldapi_free(ld->ld_matched);
  ldap_getfilter_free(ld->ld_filtd);
  ksldapi_free(ld->ld_abandoned);
  // Detached under its locks: a cache being destroyed meanwhile may be
  // detaching it too, and must not find it freed.
  ldap_memcache_set(ld, nullptr);
  ks::ldap::FreeSessionRecord(ld);
  return LDAP_SUCCESS;
}

}  // namespace

int ldap_unbind(LDAP* ld) { return Unbind(ld, true); }
int ldap_unbind_s(LDAP* ld) { return Unbind(ld, true); }

// Expects mods, type names and values to come from the library's own allocator, since they are
// released through it. LDAP_MOD_BVALUES must still be set as it was when the values were stored,
// because it selects how they are freed.
void ldap_mods_free(LDAPMod** mods, int freemods) {
  if (!mods) return;
  for (int i = 0; mods[i]; ++i) {
    LDAPMod* m = mods[i];
    if (m->mod_op & LDAP_MOD_BVALUES) {
      ldap_value_free_len(m->mod_bvalues);
    } else {
      ldap_value_free(m->mod_values);
    }
    ksldapi_free(m->mod_type);
    ksldapi_free(m);
  }
  // With freemods zero the array stays with the caller, for instance when it is not on the heap,
  // but its entries then point to freed memory.
  if (freemods) ksldapi_free(mods);
}
