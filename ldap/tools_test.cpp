// URLs, the filter configuration and ldap_build_filter (with injection
// attempts), search preferences, sorting and ldap_entry2html.
#include "ldap/ldap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap/ldap_internal.h"

namespace {

// Feeds the client helpers in-memory configuration texts, URL strings and hand-encoded entries,
// then compares the returned structures and text with literals. Strings and Filters turn
// null-terminated arrays and first/next iteration into vectors, so a whole result is compared at
// once, order included. Entry encodes a search result that the sorting and HTML tests link, pass
// on and release with ldap_msgfree. Collect and Fail are the two output callbacks for the HTML
// writer, one accepting the text and one refusing it.
std::vector<std::string> Strings(char** v) {
  std::vector<std::string> out;
  // A null array reads as empty, so a missing attribute list shows up as a failed comparison and
  // not as a crash.
  for (int i = 0; v && v[i]; ++i) out.push_back(v[i]);
  return out;
}

TEST(Urls, ParseTable) {
  LDAPURLDesc* d = nullptr;
  ASSERT_EQ(ldap_url_parse("ldap://h:1389/o=Acme?cn,mail?sub?(uid=x)", &d), 0);
  EXPECT_STREQ(d->lud_host, "h");
  EXPECT_EQ(d->lud_port, 1389);
  EXPECT_STREQ(d->lud_dn, "o=Acme");
  EXPECT_EQ(Strings(d->lud_attrs), (std::vector<std::string>{"cn", "mail"}));
  EXPECT_EQ(d->lud_scope, LDAP_SCOPE_SUBTREE);
  EXPECT_STREQ(d->lud_filter, "(uid=x)");
  ldap_free_urldesc(d);

  // Prefix and scheme match in any letter case. The closing ">" is cut first, leaving "h/", so the
  // DN is empty and becomes null. Port 0 means the URL gave none; ldap_url_search picks the
  // default later.
  ASSERT_EQ(ldap_url_parse("<URL:LDAPS://h/>", &d), 0);
  EXPECT_TRUE(d->lud_options & LDAP_URL_OPT_SECURE);
  EXPECT_EQ(d->lud_port, 0);
  EXPECT_EQ(d->lud_dn, nullptr);
  EXPECT_EQ(d->lud_scope, LDAP_SCOPE_BASE);
  EXPECT_STREQ(d->lud_filter, "(objectclass=*)");
  ldap_free_urldesc(d);

  EXPECT_EQ(ldap_url_parse("ldap://h", &d), 2);
  // With no DN required the same text parses, and scope -1 still tells "not given" apart from
  // base. Only ldap_url_parse replaces it with a default.
  ASSERT_EQ(ksldapi_url_parse("ldap://h", &d, 0), 0);
  EXPECT_EQ(d->lud_dn, nullptr);
  EXPECT_EQ(d->lud_scope, -1);
  ldap_free_urldesc(d);
  // The scope words are exactly "one", "base" and "sub" in any letter case. The longer "onelevel"
  // belongs to the search preferences and gives result 3 here.
  EXPECT_EQ(ldap_url_parse("ldap://h/o=x??onelevel", &d), 3);
  ASSERT_EQ(ldap_url_parse("ldap://h/o=x??ONE", &d), 0);
  EXPECT_EQ(d->lud_scope, LDAP_SCOPE_ONELEVEL);
  ldap_free_urldesc(d);
  ASSERT_EQ(ldap_url_parse("ldap://h/o=%41cme?c%6e", &d), 0);
  EXPECT_STREQ(d->lud_dn, "o=Acme");
  EXPECT_EQ(Strings(d->lud_attrs), std::vector<std::string>{"cn"});
  ldap_free_urldesc(d);
  EXPECT_EQ(ldap_url_parse("ldap:///o=x%2", &d), 1);  // a cut-short escape refuses the URL
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(ldap_url_parse("http://h/", &d), 1);
  EXPECT_EQ(ldap_url_parse(nullptr, &d), 5);
  EXPECT_FALSE(ldap_is_ldap_url("ldapx://h/"));
  // Only the prefix is examined, so a "<" that is never closed still passes.
  EXPECT_TRUE(ldap_is_ldap_url("<URL:ldap://h/"));
  EXPECT_FALSE(ldap_is_ldap_url(nullptr));
}

// A lone quoted string opens a tag. Below it, a line of pattern, delimiters, filter and
// description starts a rule, with an optional scope at the end, and a line of only filter and
// description adds another filter to the rule above. The first matching rule wins: "1234" also
// matches ".*", yet yields the telephone filter alone.
const char kFilterConf[] =
    "# people lookups\n"
    "\"people\"\n"
    "    \"^[0-9]+$\"   \" \"   \"(telephoneNumber=*%v)\"   \"phone number ends with\"\n"
    "    \".*@.*\"      \" \"   \"(mail=%v)\"               \"mail is\"   base\n"
    "    \" \"          \" \"   \"(&(givenName=%v1)(sn=%v$))\" \"first and last name\"\n"
    "                           \"(cn=%v1-)\"               \"names are\"\n"
    "    \".*\"         \". \"  \"(cn=%v)\"                 \"name is\"\n"
    "                           \"(cn~=%v)\"                \"name sounds like\"\n"
    "\"groups\"\n"
    "    \".*\"         \" \"   \"(&(objectClass=groupOfNames)(cn=%v*))\" \"group starts with\"\n";

// Copies the filter and description at each step, so the result does not depend on how long an
// LDAPFiltInfo stays valid. A tag without a match gives an empty vector.
std::vector<std::pair<std::string, std::string>> Filters(LDAPFiltDesc* fd, const char* tag, const char* value) {
  std::vector<std::pair<std::string, std::string>> out;
  for (LDAPFiltInfo* fi = ldap_getfirstfilter(fd, tag, value); fi; fi = ldap_getnextfilter(fd)) {
    out.emplace_back(fi->lfi_filter, fi->lfi_desc);
  }
  return out;
}

TEST(FilterConfig, ChoosesFiltersAndEscapesValues) {
  // The length leaves out the literal's terminating NUL, which is not part of the configuration.
  LDAPFiltDesc* fd = ldap_init_getfilter_buf(kFilterConf, sizeof kFilterConf - 1);
  ASSERT_NE(fd, nullptr);
  using V = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Filters(fd, "people", "1234"), (V{{"(telephoneNumber=*1234)", "phone number ends with"}}));
  LDAPFiltInfo* fi = ldap_getfirstfilter(fd, "people", "ann@x.org");
  ASSERT_NE(fi, nullptr);
  EXPECT_STREQ(fi->lfi_filter, "(mail=ann@x.org)");
  EXPECT_EQ(fi->lfi_scope, LDAP_SCOPE_BASE);
  EXPECT_TRUE(fi->lfi_isexact);
  // The space delimiter splits the value into two words: %v1 is "Ann", %v$ is the last word "Lee",
  // and %v1- is everything from the first word on, "Ann Lee".
  EXPECT_EQ(Filters(fd, "people", "Ann Lee"),
            (V{{"(&(givenName=Ann)(sn=Lee))", "first and last name"}, {"(cn=Ann Lee)", "names are"}}));
  EXPECT_EQ(Filters(fd, "groups", "adm"), (V{{"(&(objectClass=groupOfNames)(cn=adm*))", "group starts with"}}));
  EXPECT_TRUE(Filters(fd, "nothing", "x").empty());
  // Affixes wrap every filter.
  ldap_setfilteraffixes(fd, "(&(o=x)", ")");
  EXPECT_EQ(Filters(fd, "people", "1234"), (V{{"(&(o=x)(telephoneNumber=*1234))", "phone number ends with"}}));
  // The affixes stay with the descriptor between lookups, so they must be cleared or the
  // expectations below would all need the prefix.
  ldap_setfilteraffixes(fd, nullptr, nullptr);
  // Injection attempts come out escaped: the value cannot close the filter,
  // open another or add a wildcard.
  EXPECT_EQ(Filters(fd, "people", "x)(uid=*"),
            (V{{"(cn=x\\29\\28uid=\\2a)", "name is"}, {"(cn~=x\\29\\28uid=\\2a)", "name sounds like"}}));
  // The star written in the template stays a wildcard while the one in the value becomes \2a. The
  // "|" passes unchanged, since without a bare parenthesis before it it is only text.
  EXPECT_EQ(Filters(fd, "groups", "*)(|(cn=a\\"), (V{{"(&(objectClass=groupOfNames)(cn=\\2a\\29\\28|\\28cn=a\\5c*))",
                                                         "group starts with"}}));
  ldap_getfilter_free(fd);

  // Malformed configurations are refused.
  for (const char* bad : {"\"t\"\n  \"(\" \" \" \"(a=%v)\" \"d\"\n", "  \"(a=%v)\" \"d\"\n", "\"t\"\n \"x\" \"d\"\n",
                          "\"t\"\n \".*\" \" \" \"(a=%v)\" \"d\" nowhere\n", "\"unterminated\n",
                          "\"t\"\n \"x{200}{200}{200}\" \" \" \"(a=%v)\" \"d\"\n"}) {
    // In order: a pattern with an unclosed group, a filter before any tag, a filter with no
    // pattern above it, an unknown scope word, an unclosed quote, and nested repeats that multiply
    // to 200 * 200 * 200 = 8,000,000 copies.
    std::string text(bad);
    EXPECT_EQ(ldap_init_getfilter_buf(text.data(), static_cast<long>(text.size())), nullptr) << bad;
  }
  EXPECT_EQ(ldap_init_getfilter("/nonexistent/filter.conf"), nullptr);
}

TEST(FilterConfig, BuildFilter) {
  char buf[64];
  char w1[] = "Ann", w2[] = "Lee";
  char* words[] = {w1, w2, nullptr};
  // %a takes the attribute and %v the whole value. The value's parentheses, star and backslash
  // become \28, \29, \2a and \5c; the template's own star follows them unescaped, and prefix and
  // suffix enclose the result.
  ASSERT_EQ(ldap_build_filter(buf, sizeof buf, "(%a=%v*)", "(&", ")", "cn", "A(b)*\\", nullptr), LDAP_SUCCESS);
  EXPECT_STREQ(buf, "(&(cn=A\\28b\\29\\2a\\5c*))");
  // The numbered forms read the word array, so the value itself can be empty. Null affixes add
  // nothing, and %% yields a single percent sign.
  ASSERT_EQ(ldap_build_filter(buf, sizeof buf, "(sn=%v2)(x=%v$)(y=%v1-)(p=100%%)", nullptr, nullptr, nullptr, "",
                              words),
            LDAP_SUCCESS);
  EXPECT_STREQ(buf, "(sn=Lee)(x=Lee)(y=Ann Lee)(p=100%)");
  std::string longv(100, 'x');
  EXPECT_EQ(ldap_build_filter(buf, sizeof buf, "(cn=%v)", nullptr, nullptr, nullptr, longv.c_str(), nullptr),
            LDAP_SIZELIMIT_EXCEEDED);
  // The result would need 105 characters and a NUL in 64 bytes. The buffer still held the previous
  // filter, so an empty string shows that a failure leaves neither old nor cut-off text behind.
  EXPECT_STREQ(buf, "");
}

// Position gives each line its meaning: type prompt, options, prompt, filter prefix, filter tag,
// default attribute with its label, and scope. Attribute lines then run to one END and match types
// to a second. Empty options must therefore still be written as "", and an object with neither
// list still needs both END lines, as "Groups" shows.
const char kPrefs[] =
    "Version 1\n"
    "# the people object\n"
    "\"People\"\n"
    "\"\"\n"
    "\"Search For:\"\n"
    "\"(&(objectClass=person)\"\n"
    "\"people\"\n"
    "\"cn\" \"Common Name\"\n"
    "\"subtree\"\n"
    "\"Common Name\"  cn   \"11\"\n"
    "\"Mail\"         mail \"01\"  \"\" \"\"\n"
    "END\n"
    "\"exactly matches\"   \"(%a=%v)\"\n"
    "\"sounds like\"       \"(%a~=%v)\"\n"
    "END\n"
    "\"Groups\"\n"
    "\"internal\"\n"
    "\"Group:\"\n"
    "\"(&(objectClass=groupOfNames)\"\n"
    "\"groups\"\n"
    "\"\" \"\"\n"
    "\"onelevel\"\n"
    "END\n"
    "END\n";

TEST(SearchPrefs, ReadsObjectsAttributesAndMatches) {
  ldap_searchobj* list = nullptr;
  ASSERT_EQ(ldap_init_searchprefs_buf(kPrefs, sizeof kPrefs - 1, &list), 0);
  ldap_searchobj* so = ldap_first_searchobj(list);
  ASSERT_NE(so, nullptr);
  EXPECT_STREQ(so->so_objtypeprompt, "People");
  EXPECT_STREQ(so->so_prompt, "Search For:");
  EXPECT_STREQ(so->so_filterprefix, "(&(objectClass=person)");
  EXPECT_STREQ(so->so_filtertag, "people");
  EXPECT_EQ(so->so_defaultscope, LDAP_SCOPE_SUBTREE);
  EXPECT_STREQ(so->so_defaultselectattr, "cn");
  ASSERT_NE(so->so_salist, nullptr);
  EXPECT_STREQ(so->so_salist->sa_attrlabel, "Common Name");
  EXPECT_STREQ(so->so_salist->sa_attr, "cn");
  // The leftmost character is the lowest bit: "11" gives 1 + 2 = 3, and "01" gives 0 + 2 = 2.
  EXPECT_EQ(so->so_salist->sa_matchtypebitmap, 3UL);
  EXPECT_EQ(so->so_salist->sa_next->sa_matchtypebitmap, 2UL);
  ASSERT_NE(so->so_smlist, nullptr);
  EXPECT_STREQ(so->so_smlist->sm_matchprompt, "exactly matches");
  EXPECT_STREQ(so->so_smlist->sm_next->sm_filter, "(%a~=%v)");
  so = ldap_next_searchobj(list, so);
  ASSERT_NE(so, nullptr);
  EXPECT_STREQ(so->so_objtypeprompt, "Groups");
  EXPECT_EQ(so->so_options, LDAP_SEARCHOBJ_OPT_INTERNAL);
  EXPECT_EQ(so->so_defaultscope, LDAP_SCOPE_ONELEVEL);
  // An attribute written as "" is reported as null, not as an empty string.
  EXPECT_EQ(so->so_defaultselectattr, nullptr);
  EXPECT_EQ(so->so_salist, nullptr);
  EXPECT_EQ(ldap_next_searchobj(list, so), nullptr);
  ldap_free_searchprefs(list);

  EXPECT_EQ(ldap_init_searchprefs_buf("Version 2\n", 10, &list), LDAP_SEARCHPREF_ERR_VERSION);
  // The first 120 characters end just after the opening quote of the first attribute line, so both
  // that string and the list's END are lacking.
  std::string truncated(kPrefs, 120);
  EXPECT_EQ(ldap_init_searchprefs_buf(truncated.data(), static_cast<long>(truncated.size()), &list),
            LDAP_SEARCHPREF_ERR_SYNTAX);
  // The pointer last held the list freed above, so null shows that a failed read clears it.
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(ldap_init_searchprefs("/nonexistent/prefs.conf", &list), LDAP_SEARCHPREF_ERR_FILE);
}

// Encodes one entry with message id 1 and returns it as if it had been received. The message keeps
// the BER element, so the caller releases both through ldap_msgfree.
LDAPMessage* Entry(const char* dn, const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs) {
  BerElement* w = der_alloc();
  ber_printf(w, "{it{s{", 1, 0x64U, dn);
  for (const auto& a : attrs) {
    ber_printf(w, "{s[", a.first.c_str());
    // Passing pointer and length keeps NUL bytes inside a value, which the jpegPhoto value below
    // relies on.
    for (const auto& v : a.second) ber_printf(w, "o", v.data(), static_cast<int>(v.size()));
    ber_printf(w, "]}");
  }
  ber_printf(w, "}}}");
  // Switches from writing to reading from the start, then steps over the outer header and the
  // message id, so that the reading position rests on the entry itself.
  ber_reset(w, 1);
  ber_len_t len;
  ber_int_t id;
  ber_skip_tag(w, &len);
  ber_get_int(w, &id);
  // Zeroed memory leaves lm_chain null, so the message is a complete chain of one until a test
  // links more.
  auto* m = static_cast<LDAPMessage*>(calloc(1, sizeof(LDAPMessage)));
  m->lm_msgid = id;
  m->lm_msgtype = LDAP_MSG_ENTRY;
  m->lm_ber = w;
  return m;
}

int StrCaseCmp(const char* a, const char* b) { return strcasecmp(a, b); }

TEST(Sorting, EntriesByAttributesAndValues) {
  LDAP* ld = ldap_init("h", 0);
  LDAPMessage* a = Entry("cn=b,o=x", {{"sn", {"Smith"}}, {"cn", {"b"}}});
  a->lm_chain = Entry("cn=a,o=x", {{"sn", {"smith"}}, {"cn", {"a"}}});
  a->lm_chain->lm_chain = Entry("cn=c,o=x", {{"cn", {"c"}}});
  a->lm_chain->lm_chain->lm_chain = Entry("cn=d,o=x", {{"sn", {"Jones"}}, {"cn", {"d"}}});
  // Sorting relinks the entries and updates the head through this pointer. Afterwards "a" is no
  // longer first, so walking or freeing from it would miss entries.
  LDAPMessage* chain = a;
  char sn[] = "sn", cn[] = "cn";
  char* attrs[] = {sn, cn, nullptr};
  ASSERT_EQ(ldap_multisort_entries(ld, &chain, attrs, StrCaseCmp), LDAP_SUCCESS);
  std::vector<std::string> order;
  for (LDAPMessage* e = ldap_first_entry(ld, chain); e; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    order.push_back(dn);
    ldap_memfree(dn);
  }
  // "Jones" comes first, "smith" and "Smith" tie and are settled by cn, and the entry without sn
  // goes last.
  EXPECT_EQ(order, (std::vector<std::string>{"cn=d,o=x", "cn=a,o=x", "cn=b,o=x", "cn=c,o=x"}));
  // A null attribute sorts by DN.
  ASSERT_EQ(ldap_sort_entries(ld, &chain, nullptr, StrCaseCmp), LDAP_SUCCESS);
  char* first = ldap_get_dn(ld, chain);
  EXPECT_STREQ(first, "cn=a,o=x");
  ldap_memfree(first);
  ldap_msgfree(chain);

  char v1[] = "pear", v2[] = "Apple", v3[] = "banana";
  char* vals[] = {v1, v2, v3, nullptr};
  ASSERT_EQ(ldap_sort_values(ld, vals, ldap_sort_strcasecmp), LDAP_SUCCESS);
  EXPECT_EQ(Strings(vals), (std::vector<std::string>{"Apple", "banana", "pear"}));
  ldap_unbind(ld);
}

// Output arrives in pieces with a length, so no terminator is assumed. A negative return, as from
// Fail, ends the conversion with LDAP_LOCAL_ERROR.
int Collect(void* parm, char* p, int len) {
  static_cast<std::string*>(parm)->append(p, static_cast<size_t>(len));
  return len;
}

int Fail(void*, char*, int) { return -1; }

TEST(Entry2Html, EveryValueAndTheDnAreEscaped) {
  LDAP* ld = ldap_init("h", 0);
  LDAPMessage* e = Entry("cn=<script>alert(1)</script>,o=\"x\"&y",
                         {{"cn", {"<script>alert(1)</script>"}}, {"description", {"a & b", "<img src=x onerror=y>"}},
                          {"jpegPhoto", {std::string("\x01\x02\x00", 3)}}});
  std::string html;
  ASSERT_EQ(ldap_entry2html(ld, nullptr, e, nullptr, nullptr, nullptr, Collect, &html, "\n", 0,
                            LDAP_DISP_OPT_HTMLBODYONLY, "edit?dn=", nullptr),
            LDAP_SUCCESS);
  EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<img"), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << html;
  EXPECT_NE(html.find("a &amp; b<BR>&lt;img src=x onerror=y&gt;"), std::string::npos) << html;
  EXPECT_NE(html.find("(binary value)"), std::string::npos);
  // Inside the link the DN is percent-encoded, because HTML escaping alone would let its "&" start
  // another query parameter. "=" and "," stay as they are.
  EXPECT_NE(html.find("<A HREF=\"edit?dn=cn=%3Cscript%3Ealert%281%29%3C%2Fscript%3E,o=%22x%22%26y\">"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("<HTML>"), std::string::npos);
  // Collect appends, so the earlier output must go before the start of the next page is compared.
  html.clear();
  ASSERT_EQ(ldap_entry2html(ld, nullptr, e, nullptr, nullptr, nullptr, Collect, &html, "\r\n", 1, 0, nullptr, nullptr),
            LDAP_SUCCESS);
  // The title holds only the value of the DN's first component, escaped. Searching backwards from
  // position 0 can match only at the very start.
  EXPECT_EQ(html.rfind("<HTML><HEAD><TITLE>&lt;script&gt;alert(1)&lt;/script&gt;</TITLE></HEAD><BODY>\r\n", 0), 0u)
      << html;
  EXPECT_EQ(ldap_entry2html(ld, nullptr, e, nullptr, nullptr, nullptr, Fail, nullptr, "\n", 0, 0, nullptr, nullptr),
            LDAP_LOCAL_ERROR);
  ldap_msgfree(e);
  ldap_unbind(ld);
}

}  // namespace
