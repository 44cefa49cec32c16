// Gateway utilities: program URLs, the help button, template and language
// lists.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/context.h"
#include "gateway/escape.h"
#include "gateway/pelk.h"
#include "platform/servercore/admgw.h"

using ks::gateway::Ctx;
using ks::gateway::HtmlEscape;
using ks::gateway::Write;

namespace {

const char* const kPrograms[12] = {"",       "dosearch",     "browse", "search", "csearch", "auth",
                                   "edit.cgi", "domodify.cgi", "",       "dnedit", "rename",  "avaedit"};

}  // namespace

const char* pelk_getvp(int n) {
  auto& urls = Ctx().program_urls;
  if (urls.empty()) {
    const char* server = std::getenv("SERVER_URL");
    std::string path;
    if (gc && gc->gc_admserv) path = gc->gc_userserv ? "bin/user/admin/bin/" : "bin/admin/admin/bin/";
    std::string prefix = gc && gc->gc_urlpfxmain ? gc->gc_urlpfxmain : "";
    urls.assign(12, std::string());
    for (int i = 1; i < 12; ++i) {
      if (i == 8) continue;
      urls[static_cast<size_t>(i)] = std::string(server ? server : "") + "/" + path + prefix + kPrograms[i];
    }
  }
  if (n < 1 || n > 11 || n == 8) return "";
  return urls[static_cast<size_t>(n)].c_str();
}

void pelk_emit_helpbutton(const char* topic) {
  if (!topic || !*topic) return;
  if (gc && gc->gc_admserv) {
    char* script = helpJavaScriptForTopic(topic);
    if (!script) return;
    Write("<INPUT TYPE=\"button\" VALUE=\"" + HtmlEscape(pelk_msg(181)) + "\" onClick=\"" + HtmlEscape(script) +
          "\">");
    std::free(script);
    return;
  }
  std::string url = std::string(pelk_getvp(8)) + "?" + ks::gateway::UrlEscape(topic);
  Write("<INPUT TYPE=\"button\" VALUE=\"" + HtmlEscape(pelk_msg(182)) + "\" onClick=\"var hwin=window.open('" +
        HtmlEscape(ks::gateway::JsEscape(url)) +
        "', 'infowin_pelk', 'resizable=1,width=400,height=500')\">\n");
}

void pelk_addtemplate(pelktemplate** list, const char* name, int count, char** classes) {
  if (!list) return;
  auto& c = Ctx();
  auto* t = c.Make<pelktemplate>();
  t->pt_name = c.Keep(name ? name : "");
  if (count < 0) count = 0;
  t->pt_objclasses = c.Make<char*>(static_cast<size_t>(count) + 1);
  for (int i = 0; i < count; ++i) t->pt_objclasses[i] = c.Keep(classes[i] ? classes[i] : "");
  t->pt_objclasses[count] = nullptr;
  t->pt_next = nullptr;
  pelktemplate** p = list;
  while (*p) p = &(*p)->pt_next;
  *p = t;
}

pelklanguage* pelk_tag2lang(pelklanguage* list, const char* tag) {
  if (!tag) return nullptr;
  for (pelklanguage* l = list; l; l = l->pl_next) {
    if (l->pl_tag && strcasecmp(l->pl_tag, tag) == 0) return l;
  }
  return nullptr;
}

void pelk_setup_default_laguage_popup() {
  if (!gc) return;
  // The old records stay in the context's storage until the process ends;
  // only the list forgets them.
  auto& c = Ctx();
  auto* d = c.Make<pelklanguage>();
  d->pl_tag = c.Keep("en");
  d->pl_name = c.Keep("Default");
  d->pl_type = 1;
  d->pl_listed = 1;
  d->pl_next = nullptr;
  gc->gc_languages = d;
  gc->gc_currentlang = nullptr;
}
