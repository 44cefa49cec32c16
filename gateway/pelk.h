// The directory gateway library: every pelk_ name the gateway programs use.
//
// Families, one header each:
//   gateway/pelk_auth.h    the authentication pages
//   gateway/pelk_config.h  start-up, the configuration record gc and its lists
//   gateway/pelk_html.h    the CGI header, pages, links, escapes, posted form,
//                          allocation that never fails
//   gateway/pelk_cookie.h  the authentication cookie database
//   gateway/pelk_display.h the display context, the attribute renderer and
//                          the form fields
//   gateway/pelk_error.h   error pages and message texts
//   gateway/pelk_ldap.h    binds, identity, existence tests, DN functions
//   gateway/pelk_ldif.h    LDIF lines
//   gateway/pelk_maint.h   changing dbswitch.conf, LDIF and language files
//   gateway/pelk_syntax.h  the attribute syntaxes and their value conversions
//   gateway/pelk_template.h the template language
//   gateway/pelk_util.h    program URLs, buttons, language and template lists
//
// The process-wide state of the gateway (gc, the header flags, the queued
// header lines, the posted variables, where output goes, how the program
// ends) lives in one context object (gateway/context.h), which tests reset
// between cases.
#ifndef GATEWAY_PELK_H
#define GATEWAY_PELK_H

#include "gateway/pelk_auth.h"
#include "gateway/pelk_config.h"
#include "gateway/pelk_cookie.h"
#include "gateway/pelk_display.h"
#include "gateway/pelk_error.h"
#include "gateway/pelk_html.h"
#include "gateway/pelk_ldap.h"
#include "gateway/pelk_ldif.h"
#include "gateway/pelk_maint.h"
#include "gateway/pelk_syntax.h"
#include "gateway/pelk_template.h"
#include "gateway/pelk_util.h"

#endif  // GATEWAY_PELK_H
