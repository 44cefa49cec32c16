// Test helpers shared by the removal tests and the admin-preuninstall
// end-to-end tests: a registered administration server loaded into a
// slapd from setup/testdata/removal, and the tree read back with ldapsearch.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/directory.h"

namespace ks::setup::testing {

inline std::string SeedFile(const std::string& name) {
  return ks::testing::SourceDir() + "/setup/testdata/removal/" + name;
}

// A domain name no other test uses.
inline std::string UniqueDomain(const std::string& what) {
  static std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
  return what + "-" + std::to_string(getpid()) + "-" + std::to_string(rng() % 1000000) + ".example.com";
}

inline std::string RootAuth(const ks::testing::Directory& d) {
  return " -x -H " + d.uri + " -D " + ks::testing::ShellQuote(d.root_dn) + " -w " +
         ks::testing::ShellQuote(d.root_password);
}

// Adds the entries of an LDIF file as the root DN, each "@NAME@" replaced.
inline void LoadLdif(const ks::testing::Directory& d, const std::string& path,
                     std::map<std::string, std::string> subs) {
  subs.emplace("@SUFFIX@", d.suffix);
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  for (const auto& [from, to] : subs) {
    for (std::size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, from.size(), to);
  }
  const std::string tmp = ks::testing::MakeTempDir("ks-seed") + "/seed.ldif";
  std::ofstream(tmp) << text;
  int status = 0;
  const std::string out = ks::testing::RunCommand(
      "ldapadd" + RootAuth(d) + " -f " + ks::testing::ShellQuote(tmp) + " 2>&1", &status);
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(tmp.substr(0, tmp.rfind('/'))));
  ASSERT_EQ(status, 0) << out;
}

// A DN in lower case without blanks after its commas.
inline std::string NormDN(std::string dn) {
  for (std::size_t p; (p = dn.find(", ")) != std::string::npos;) dn.erase(p + 1, 1);
  std::transform(dn.begin(), dn.end(), dn.begin(), [](unsigned char c) { return std::tolower(c); });
  return dn;
}

// The DNs of base and everything below it (normalised), read as the root
// DN; empty when base does not exist.
inline std::set<std::string> Subtree(const ks::testing::Directory& d, const std::string& base) {
  const std::string out = ks::testing::RunCommand("ldapsearch -LLL -o ldif-wrap=no" + RootAuth(d) + " -b " +
                                                  ks::testing::ShellQuote(base) + " -s sub '(objectClass=*)' 1.1 2>/dev/null");
  std::set<std::string> dns;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("dn: ", 0) == 0) dns.insert(NormDN(line.substr(4)));
  }
  return dns;
}

// The seeded tree's DNs, relative names joined to the domain DN.
struct SeedTree {
  std::string domain;     // "x.example.com"
  std::string domainDN;   // "ou=x.example.com, o=KestraneRoot"
  std::string host, group, isie, sie, config;
  std::string prefs, userDirectory;

  SeedTree(const ks::testing::Directory& d, const std::string& name) : domain(name) {
    domainDN = "ou=" + domain + ", " + d.suffix;
    prefs = "ou=Global Preferences, " + domainDN;
    userDirectory = "cn=UserDirectory, " + prefs;
    host = "cn=h1.example.com, " + domainDN;
    group = "cn=Server Group, " + host;
    isie = "cn=Kestrane Administration Server, " + group;
    sie = "cn=vevad-izav-h1, " + isie;
    config = "cn=configuration, " + sie;
  }
};

}  // namespace ks::setup::testing
