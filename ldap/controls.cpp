// LDAPv3 controls: appending them to requests, reading them from responses,
// copying and freeing them.
#include <cstring>

#include "ldap/ldap_internal.h"

// Releases the OID, the value bytes and then the struct, which must come from the ksldapi_
// allocator. The builders here start from a zeroed struct, so their failure paths can hand over a
// half-filled control.
void ldap_control_free(LDAPControl* ctrl) {
  if (!ctrl) return;
  ksldapi_free(ctrl->ldctl_oid);
  ksldapi_free(ctrl->ldctl_value.bv_val);
  ksldapi_free(ctrl);
}

// Stops at the first null pointer, so an array under construction must be null-terminated before
// it is passed here.
void ldap_controls_free(LDAPControl** ctrls) {
  if (!ctrls) return;
  for (int i = 0; ctrls[i]; ++i) ldap_control_free(ctrls[i]);
  ksldapi_free(ctrls);
}

namespace {

// Makes a deep copy that shares no memory with c. A null OID or value stays null in the copy; a
// failed allocation gives null after the partial copy is released.
LDAPControl* DupControl(const LDAPControl* c) {
  auto* d = static_cast<LDAPControl*>(ksldapi_calloc(1, sizeof(LDAPControl)));
  if (!d) return nullptr;
  d->ldctl_iscritical = c->ldctl_iscritical;
  if (c->ldctl_oid && !(d->ldctl_oid = ksldapi_strdup(c->ldctl_oid))) {
    ldap_control_free(d);
    return nullptr;
  }
  if (c->ldctl_value.bv_val) {
    // The extra byte holds a terminator that bv_len does not count. A present value of length 0
    // still gets a buffer, which keeps it distinct from an absent one: the encoder tests bv_val,
    // not bv_len.
    d->ldctl_value.bv_val = static_cast<char*>(ksldapi_malloc(c->ldctl_value.bv_len + 1));
    if (!d->ldctl_value.bv_val) {
      ldap_control_free(d);
      return nullptr;
    }
    std::memcpy(d->ldctl_value.bv_val, c->ldctl_value.bv_val, c->ldctl_value.bv_len);
    d->ldctl_value.bv_val[c->ldctl_value.bv_len] = '\0';
    d->ldctl_value.bv_len = c->ldctl_value.bv_len;
  }
  return d;
}

}  // namespace

// Replaces the list at *ldctrls with a deep copy of newctrls. The old list goes first, so after a
// failure *ldctrls is null rather than the former list; a null or empty newctrls simply clears it.
int ksldapi_dup_controls(LDAP* ld, LDAPControl*** ldctrls, LDAPControl** newctrls) {
  if (*ldctrls) {
    ldap_controls_free(*ldctrls);
    *ldctrls = nullptr;
  }
  if (!newctrls || !newctrls[0]) return 0;
  int count = 0;
  while (newctrls[count]) ++count;
  // Zeroed slots keep the array null-terminated while it fills, so the failure path below can free
  // just the copies made so far.
  auto** arr = static_cast<LDAPControl**>(ksldapi_calloc(static_cast<size_t>(count) + 1, sizeof(LDAPControl*)));
  if (!arr) {
    ksldapi_set_error(ld, LDAP_NO_MEMORY);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    arr[i] = DupControl(newctrls[i]);
    if (!arr[i]) {
      ldap_controls_free(arr);
      ksldapi_set_error(ld, LDAP_NO_MEMORY);
      return -1;
    }
  }
  *ldctrls = arr;
  return 0;
}

// Writes each control as a sequence of OID, optional criticality and optional value. ctrls must
// not be null; the caller checks that.
bool ksldapi_encode_controls(LDAPControl* const* ctrls, BerElement* ber) {
  if (ber_start_seq(ber, LDAP_TAG_CONTROLS) == -1) return false;
  for (int i = 0; ctrls[i]; ++i) {
    const LDAPControl* c = ctrls[i];
    if (ber_printf(ber, "{s", c->ldctl_oid ? c->ldctl_oid : "") == -1) return false;
    // Criticality defaults to false in LDAPv3, so it is written only when true.
    if (c->ldctl_iscritical && ber_printf(ber, "b", 1) == -1) return false;
    if (c->ldctl_value.bv_val &&
        ber_printf(ber, "o", c->ldctl_value.bv_val, static_cast<int>(c->ldctl_value.bv_len)) == -1) {
      return false;
    }
    if (ber_printf(ber, "}") == -1) return false;
  }
  return ber_put_seq(ber) != -1;
}

int ksldapi_put_controls(LDAP* ld, LDAPControl** ctrls, int closeseq, BerElement* ber) {
  // The version lives with the connections (lock 9), which come before the
  // controls lock: read it first.
  const int version = ksldapi_version(ld);
  // Held through the encoding, because ctrls may be the session's own list rather than the
  // caller's.
  SessionLockOf<LDAP_CTRL_LOCK> l(ld);
  // Only a null list falls back to the session's controls. An empty, non-null list sends none.
  if (!ctrls) ctrls = ld->ld_servercontrols;
  if (ctrls && ctrls[0]) {
    if (version >= LDAP_VERSION3) {
      if (!ksldapi_encode_controls(ctrls, ber)) return ksldapi_set_error(ld, LDAP_ENCODING_ERROR);
    } else {
      // Version 2 has no controls: a critical one cannot be honoured.
      for (int i = 0; ctrls[i]; ++i) {
        if (ctrls[i]->ldctl_iscritical) return ksldapi_set_error(ld, LDAP_NOT_SUPPORTED);
      }
    }
  }
  // Closes the sequence the caller opened around the request, whether or not controls were
  // written.
  if (closeseq && ber_put_seq(ber) == -1) return ksldapi_set_error(ld, LDAP_ENCODING_ERROR);
  return LDAP_SUCCESS;
}

// Reads the controls that may follow a message body, with ber positioned just after that body.
// Having none is a success with a null list. On success the caller owns the list and frees it with
// ldap_controls_free.
int ksldapi_get_controls(BerElement* ber, LDAPControl*** controlsp) {
  *controlsp = nullptr;
  ber_len_t len;
  if (!ber->ber_ptr || ber->ber_ptr >= ber->ber_end) return LDAP_SUCCESS;
  ber_tag_t tag = ber_peek_tag(ber, &len);
  if (tag == LBER_ERROR) return LDAP_DECODING_ERROR;
  if (tag != LDAP_TAG_CONTROLS) return LDAP_SUCCESS;
  char* last;
  tag = ber_first_element(ber, &len, &last);
  if (tag == LBER_ERROR) return LDAP_DECODING_ERROR;
  LDAPControl** arr = nullptr;
  int count = 0, cap = 0;
  for (; tag != LBER_END_OF_SEQORSET; tag = ber_next_element(ber, &len, last)) {
    if (tag == LBER_ERROR) {
      ldap_controls_free(arr);
      return LDAP_DECODING_ERROR;
    }
    // One slot stays reserved for the terminator. The first control allocates 5 slots; the fifth
    // finds count 4, 4 + 1 >= 5, and grows the array to 10.
    if (count + 1 >= cap) {
      cap += 5;
      auto** n = static_cast<LDAPControl**>(ksldapi_realloc(arr, static_cast<size_t>(cap) * sizeof(LDAPControl*)));
      if (!n) {
        ldap_controls_free(arr);
        return LDAP_NO_MEMORY;
      }
      arr = n;
      // A fresh block has no terminator yet, and the next allocation may fail and free the array.
      arr[count] = nullptr;
    }
    auto* c = static_cast<LDAPControl*>(ksldapi_calloc(1, sizeof(LDAPControl)));
    if (!c) {
      ldap_controls_free(arr);
      return LDAP_NO_MEMORY;
    }
    // The control joins the list before it is decoded, so later failures release it together with
    // the rest.
    arr[count++] = c;
    arr[count] = nullptr;
    ber_len_t clen;
    char* cend;
    if (ber_skip_tag(ber, &clen) == LBER_ERROR) {
      ldap_controls_free(arr);
      return LDAP_DECODING_ERROR;
    }
    cend = ber->ber_ptr + clen;
    if (ksldapi_scanf(ber, "a", &c->ldctl_oid) == LBER_ERROR) {
      ldap_controls_free(arr);
      return LDAP_DECODING_ERROR;
    }
    // Criticality and value are both optional. The check against cend keeps the peek from taking
    // the next control's bytes for a field of this one.
    if (ber->ber_ptr < cend && ber_peek_tag(ber, &len) == LBER_BOOLEAN) {
      ber_int_t b;
      if (ber_scanf(ber, "b", &b) == LBER_ERROR) {
        ldap_controls_free(arr);
        return LDAP_DECODING_ERROR;
      }
      c->ldctl_iscritical = b ? 1 : 0;
    }
    if (ber->ber_ptr < cend && ber_peek_tag(ber, &len) == LBER_OCTETSTRING) {
      if (ksldapi_scanf(ber, "o", &c->ldctl_value) == LBER_ERROR) {
        ldap_controls_free(arr);
        return LDAP_DECODING_ERROR;
      }
    }
    if (ber->ber_ptr > cend) {
      ldap_controls_free(arr);
      return LDAP_DECODING_ERROR;
    }
    // Continues at the control's declared end, skipping any elements left after the value.
    ber->ber_ptr = cend;
  }
  *controlsp = arr;
  return LDAP_SUCCESS;
}

// Builds one control whose value is the encoded content of ber, or absent when ber is null. *ctrlp
// is written only on success, and the caller then owns the control.
int ksldapi_build_control(const char* oid, BerElement* ber, int freeber, char iscritical, LDAPControl** ctrlp) {
  auto* c = static_cast<LDAPControl*>(ksldapi_calloc(1, sizeof(LDAPControl)));
  if (!c) return LDAP_NO_MEMORY;
  c->ldctl_oid = ksldapi_strdup(oid);
  if (!c->ldctl_oid) {
    ldap_control_free(c);
    return LDAP_NO_MEMORY;
  }
  c->ldctl_iscritical = iscritical;
  if (ber) {
    berval* bv = nullptr;
    if (ber_flatten(ber, &bv) == -1) {
      ldap_control_free(c);
      if (freeber) ber_free(ber, 1);
      return LDAP_NO_MEMORY;
    }
    // ber_flatten allocates through the BER hooks; keep one allocator per
    // record by copying into session-layer memory.
    c->ldctl_value.bv_val = static_cast<char*>(ksldapi_malloc(bv->bv_len + 1));
    if (c->ldctl_value.bv_val) {
      std::memcpy(c->ldctl_value.bv_val, bv->bv_val, bv->bv_len + 1);
      c->ldctl_value.bv_len = bv->bv_len;
    }
    // The temporary copy and, if asked for, ber are released before the allocation check, so both
    // outcomes share this cleanup.
    ber_bvfree(bv);
    if (freeber) ber_free(ber, 1);
    if (!c->ldctl_value.bv_val) {
      ldap_control_free(c);
      return LDAP_NO_MEMORY;
    }
  }
  *ctrlp = c;
  return LDAP_SUCCESS;
}
