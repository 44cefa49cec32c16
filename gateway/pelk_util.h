// Small services of the gateway: program URLs, the help button, template
// and language lists.
#ifndef GATEWAY_PELK_UTIL_H
#define GATEWAY_PELK_UTIL_H

#include "gateway/pelk_config.h"

// Gateway program numbers.
constexpr int PELK_PROG_DOSEARCH = 1;
constexpr int PELK_PROG_AUTH = 5;
constexpr int PELK_PROG_EDIT = 6;
constexpr int PELK_PROG_DOMODIFY = 7;

// URL of gateway program n (1 to 11); "" for 8 and numbers outside. The
// URLs are computed on the first call and kept.
const char* pelk_getvp(int n);
// Writes the help button for a topic (nothing without one).
void pelk_emit_helpbutton(const char* topic);
// Appends a template {name, the count object classes} to *list.
void pelk_addtemplate(pelktemplate** list, const char* name, int count, char** classes);
// The language with that tag (case ignored), or null.
pelklanguage* pelk_tag2lang(pelklanguage* list, const char* tag);
// Replaces the language list by the single default language ("en",
// "Default", type 1).
void pelk_setup_default_laguage_popup();

#endif  // GATEWAY_PELK_UTIL_H
