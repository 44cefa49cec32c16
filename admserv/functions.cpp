/*
 * Binds the names that directives use to the functions that serve them, one row per name. The two
 * spellings can differ: "basic-auth" leads to auth_basic1 and "send-cgi" to cgi_send, so a rename
 * on one side leaves the other alone. The row of nulls marks the end, so new rows go above it.
 */
#include "admserv/functions.h"

#include "admserv/admserv.h"

// A const array is private to its file unless an earlier declaration makes it extern.
const FuncStruct func_standard[] = {
    {"basic-auth", auth_basic1, nullptr, 0},
    {"require-auth", pcheck_require_auth, nullptr, 0},
    {"simple-userdb", simple_user, nullptr, 0},
    {"find-index", pcheck_find_index, nullptr, 0},
    {"uri-clean", pcheck_uri_clean, nullptr, 0},
    {"send-cgi", cgi_send, nullptr, 0},
    {"send-file", service_plain_file, nullptr, 0},
    {"imagemap", service_imagemap, nullptr, 0},
    {"common-log", admin40_log_record, nullptr, 0},
    {"admin-check-admpw", admin_check_admpw, nullptr, 0},
    {"admin-uri2path", admin_uri2path, nullptr, 0},
    {"admin-ftype", admin_ftype, nullptr, 0},
    {"admin-error", admin_error, nullptr, 0},
    {"check-acl", pcheck_check_acl, nullptr, 0},
    {"assign-name", ntrans_assign_name, nullptr, 0},
    {"redirect", ntrans_redirect, nullptr, 0},
    {"admin40-authenticate", admin40_authenticate, nullptr, 0},
    {"admin40-isdiropen", admin40_isdiropen, nullptr, 0},
    {"admin40-host-ip-check", admin40_host_ip_check, nullptr, 0},
    {"admin40-runtime-commands", admin40_runtime_commands, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};
