// Names, default values and DN parts of the configuration directory that
// the installer routines of the setup library share (setup/removal.h,
// setup/registration.h, setup/setuputil.h).
//
// DNs are written with ", " between their RDNs, as the directory's entries
// have always been named: LDAP_PATHSEP joins parts.
#pragma once

// Files below a server root.
inline constexpr char DEFAULT_LDAPSWITCH[] = "shared/config/dbswitch.conf";
// Paths are relative: the caller puts the server root and a "/" in front, as getDefaultLdapInfo
// does with DEFAULT_LDAPSWITCH, giving for instance
// "/usr/kestrane/server4/shared/config/dbswitch.conf".
inline constexpr char DEFAULT_HWUSERCONF[] = "shared/config/hwusers.conf";
inline constexpr char DEFAULT_ADMINCONF[] = "vevad-izav/config/ks-admin.conf";

// Defaults offered to installers. The administrator's id and password come
// from the build configuration (KS_SETUP_DEFAULT_ADMINUSER,
// KS_SETUP_DEFAULT_ADMINPWD); an installation should not keep the default
// password.
extern const char DEFAULT_ADMINUSER[];
// The arrays have no size here, so sizeof does not work on them outside setupdefs.cpp; take the
// length with strlen.
extern const char DEFAULT_ADMINPWD[];
inline constexpr char DEFAULT_HWUSER[] = "nobody";
inline constexpr char DEFAULT_HWGROUP[] = "nobody";
inline constexpr char DEFAULT_SROOT[] = "/usr/kestrane/server4";
inline constexpr char DEFAULT_CLIENTROOT[] = "/usr/kestrane/lqc4";
inline constexpr char DEFAULT_INSTALL_TYPE[] = "2";
inline constexpr char DEFAULT_SOURCE[] = "/tmp/svr4download";

// DN parts and filters.
inline constexpr char LDAP_PATHSEP[] = ", ";
// Matches any entry, since each has an object class. IsValidLdapServer pairs it with a base-scope
// search to learn whether the base DN can be read.
inline constexpr char OBJECT_CLASS_FILTER[] = "(objectclass=*)";
inline constexpr char GROUP_OBJECT_CLASS[] = "groupOfUniqueNames";

// The root's name is written out again in DEFAULT_ROOT_DN, DEFAULT_HW_CONTAINER_DN,
// DEFAULT_ADMIN_SEARCH_DN and two of the root ACIs, so these must change together.
inline constexpr char DEFAULT_ROOT[] = "KestraneRoot";
// Appended after LDAP_PATHSEP by formAdminDomainDN and after a "/" by formConfigLdapURL. The
// latter does not percent-encode it, so it must hold no character that a URL would need encoded.
inline constexpr char DEFAULT_ROOT_DN[] = "o=KestraneRoot";
inline constexpr char DEFAULT_ROOT_OBJECT[] = "Organization";

// The value, its RDN, the DN, the group RDN and the filter each spell the name out, so renaming
// the container means changing five constants.
inline constexpr char DEFAULT_HW_CONTAINER[] = "KestraneServers";
inline constexpr char DEFAULT_HW_CONTAINER_RDN[] = "ou=KestraneServers";
// The same text as formAdminDomainDN builds from "KestraneServers": the RDN, LDAP_PATHSEP and
// DEFAULT_ROOT_DN.
inline constexpr char DEFAULT_HW_CONTAINER_DN[] = "ou=KestraneServers, o=KestraneRoot";
// Not interchangeable with DEFAULT_HW_CONTAINER_RDN: the attribute type belongs to the name, so
// "cn=" and "ou=" name two different entries.
inline constexpr char DEFAULT_HW_CONTAINER_GRP_RDN[] = "cn=KestraneServers";
inline constexpr char DEFAULT_HW_CONTAINER_FILTER[] = "(&(objectclass=organizationalUnit)(ou=KestraneServers))";
inline constexpr char DEFAULT_HW_CONTAINER_OBJECT[] = "organizationalUnit";

inline constexpr char DEFAULT_ADMIN_GROUP[] = "Server Group";
inline constexpr char DEFAULT_ADMIN_GROUP_RDN[] = "cn=Server Group";
// configRootGroupFilter looks for this class together with a server root, as in
// "(&(objectclass=ksAdminGroup)(ksConfigRoot=/opt/ks))".
inline constexpr char DEFAULT_ADMIN_GROUP_OBJECT[] = "ksAdminGroup";

// Lies directly below a domain, for example "ou=Global Preferences, ou=example.com,
// o=KestraneRoot". The blank is part of the value and needs no escaping in a DN or a filter.
inline constexpr char DEFAULT_GLOBAL_PREFS[] = "Global Preferences";
inline constexpr char DEFAULT_GLOBAL_PREFS_RDN[] = "ou=Global Preferences";
inline constexpr char DEFAULT_GLOBAL_PREFS_OBJECT[] = "organizationalUnit";
inline constexpr char DEFAULT_GLOBAL_PREFS_FILTER[] =
    "(&(objectclass=organizationalUnit)(ou=Global Preferences))";

inline constexpr char DEFAULT_COMMON_PREFS[] = "Common";
inline constexpr char DEFAULT_COMMON_PREFS_RDN[] = "cn=Common";
inline constexpr char DEFAULT_COMMON_PREFS_OBJECT[] = "ksGlobalParameters";
inline constexpr char DEFAULT_COMMON_PREFS_FILTER[] = "(&(objectclass=ksGlobalParameters)(cn=Common))";

// A fixed branch directly below the root, beside the domains and not inside one.
inline constexpr char DEFAULT_ADMIN_SEARCH_DN[] = "ou=TopologyManagement, o=KestraneRoot";

// Names the entry below Global Preferences that describes a domain's user directory, as in
// "cn=UserDirectory, ou=Global Preferences, ou=example.com, o=KestraneRoot".
inline constexpr char DEFAULT_USER_DIRINFO[] = "UserDirectory";
inline constexpr char DEFAULT_USER_DIRINFO_RDN[] = "cn=UserDirectory";
inline constexpr char DEFAULT_USER_DIRINFO_OBJECT[] = "ksDirectoryInfo";

// Installation files.
inline constexpr char INF_SUFFIX[] = ".inf";
// The suffixes bring their own dot, so a bare name is enough in front: "install" and INF_SUFFIX
// make INSTALL_INF.
inline constexpr char LOG_SUFFIX[] = ".log";
inline constexpr char HARBORWAY_INF[] = "setup.inf";
inline constexpr char INSTALL_INF[] = "install.inf";
inline constexpr char UNINSTALL_INF[] = "uninstall.inf";
inline constexpr char SETUP_DIR[] = "setup";
inline constexpr char INSTALL_LOG[] = "setup.log";

// Keys of a product's installation information (".inf").
inline constexpr char PKG_NAME[] = "Name";
// These strings must match the files. A key that is not found raises no error: setupGetInfString
// returns the caller's default, so a changed string would go unnoticed.
inline constexpr char PKG_ALIAS[] = "Alias";
inline constexpr char PKG_VENDOR[] = "Vendor";
inline constexpr char PKG_DESCRIPTION[] = "Description";
inline constexpr char PKG_CREATIONDATE[] = "CreationDate";
inline constexpr char PKG_VERSION[] = "Version";
inline constexpr char PKG_REVISION[] = "Revision";
inline constexpr char PKG_DEPENDENCIES[] = "Dependencies";
inline constexpr char PKG_COMPATIBLE[] = "Compatible";
// The same string as SERVER_LIST; which of the two is meant depends on the file being read.
inline constexpr char PKG_COMPONENTS[] = "Components";
inline constexpr char PKG_NICKNAME[] = "NickName";
inline constexpr char PKG_BUILDNUMBER[] = "BuildNumber";
inline constexpr char PKG_SCHEMAVERSION[] = "LdapSchemaVersion";
inline constexpr char PKG_PREINSTALL[] = "PreInstall";
inline constexpr char PKG_POSTINSTALL[] = "PostInstall";
inline constexpr char PKG_PREUNINSTALL[] = "PreUninstall";
inline constexpr char PKG_POSTUNINSTALL[] = "PostUninstall";
inline constexpr char PKG_USERDIR_AUTH[] = "UserDirectoryAuth";
inline constexpr char PKG_START_PROGRAM[] = "StartProgram";
inline constexpr char PKG_ARCHIVE[] = "Archive";
inline constexpr char PKG_DEFAULT_LANGUAGE[] = "DefaultAcceptLanguage";
inline constexpr char PKG_SECURITY[] = "Security";
inline constexpr char PKG_REMOVABLE[] = "Removable";
inline constexpr char PKG_APPLYTO[] = "ApplyTo";
inline constexpr char PKG_TYPE[] = "Type";
inline constexpr char PKG_KEEPFILES[] = "KeepFiles";
inline constexpr char PKG_KEEPDIRS[] = "KeepDirectories";
inline constexpr char PKG_BACKUPFILES[] = "BackupFiles";
inline constexpr char PKG_RESTOREFILES[] = "RestoreFiles";
inline constexpr char PKG_CHECKED[] = "Checked";
inline constexpr char PKG_MANDATORY[] = "Mandatory";
inline constexpr char PKG_USELDAP[] = "UseLdap";
inline constexpr char PKG_VISIBLE[] = "Visible";
inline constexpr char PKG_PATCHES[] = "Patches";
inline constexpr char PKG_ISLQC[] = "IsLQC";
inline constexpr char PKG_FORCE_XPRESS[] = "ForceExpressInstall";
inline constexpr char PKG_UPDATE_LDIF[] = "UpdateLdif";

// Keys of an installation's ".inf" files and of the answer cache.
inline constexpr char SERVER_LIST[] = "Components";
inline constexpr char SERVER_SRC[] = "ServerSource";
inline constexpr char SERVER_ROOT[] = "ServerRoot";
inline constexpr char MACHINE_NAME[] = "FullMachineName";
// getDefaultLdapInfo reads the same key from ds.conf and passes the value through
// stripAdminDomainDN, so a plain name and a DN both end up as the name.
inline constexpr char DS_ADMIN_DOMAIN[] = "AdminDomain";
inline constexpr char CONFIG_LDAP_URL[] = "ConfigDirectoryLdapURL";
inline constexpr char CONFIG_DS_HOST[] = "LdapHost";
inline constexpr char CONFIG_DS_PORT[] = "LdapPort";
inline constexpr char CONFIG_DS_SUFFIX[] = "BaseSuffix";
inline constexpr char HW_USER_ID[] = "HarborwayUserID";
inline constexpr char HW_GROUP[] = "HarborwayGroup";
inline constexpr char LQ_ADMIN_ID[] = "ConfigDirectoryAdminID";
inline constexpr char LQ_ADMIN_PWD[] = "ConfigDirectoryAdminPwd";
// The user directory has a URL, id and password of its own, separate from those of the
// configuration directory.
inline constexpr char UG_LDAP_URL[] = "UserDirectoryLdapURL";
inline constexpr char UG_ADMIN_ID[] = "UserDirectoryAdminID";
inline constexpr char UG_ADMIN_PWD[] = "UserDirectoryAdminPwd";

// Access instructions written when servers are registered. "%s" stands
// for the DN or name the registration routine gives (see each).
// Root ACIs, offered to installers; ..._2 takes the DN below which
// "cn=Configuration Administrators" lies.
inline constexpr char DEFAULT_ROOT_ACI_1[] =
    "(targetattr=*)(targetfilter=(o=KestraneRoot))(version 3.0; acl \"Enable access by known users\"; "
    "allow (read,search) userdn=\"ldap:///all\";)";
// With "o=KestraneRoot" in place of "%s" the group reads "cn=Configuration
// Administrators,o=KestraneRoot". The absent blank after the comma makes no difference to a DN.
inline constexpr char DEFAULT_ROOT_ACI_2[] =
    "(targetattr=*)(version 3.0; acl \"Configuration Administrator access rights\"; allow (all) "
    "groupdn = \"ldap:///cn=Configuration Administrators,%s\";)";
// Takes no argument. Access goes to members of the groups that an entry lists in its own
// "uniquemember", with those groups looked for below the root.
inline constexpr char DEFAULT_ROOT_ACI_3[] =
    "(targetattr=*)(version 3.0; acl \"Group expansion for access delegation\"; allow (read,search,compare) "
    "groupdnattr = \"ldap:///o=KestraneRoot?uniquemember?sub\";)";
// The domain's "ou" value.
inline constexpr char DEFAULT_HW_CONTAINER_ACI[] =
    "(targetattr=*)(targetfilter=(ou=%s))(version 3.0; acl \"Enable anonymous access\"; allow(read,search) "
    "userdn=\"ldap:///anyone\";)";
// Global Preferences are readable by anyone except the user directory's
// bind password.
inline constexpr char DEFAULT_GLOBAL_PREFS_ACI[] =
    "(targetattr != \"ksBindPassword\")(version 3.0; acl \"Enable anonymous access\"; allow(read,search) "
    "userdn=\"ldap:///anyone\";)";
// "anyone" includes clients that have not bound, while "all" in DEFAULT_ROOT_ACI_1 stands for
// authenticated users. Unlike the text above, this one excepts no attribute.
inline constexpr char DEFAULT_HOST_PREFS_ACI[] =
    "(targetattr=*)(version 3.0; acl \"Enable anonymous access\"; allow(read,search) "
    "userdn=\"ldap:///anyone\";)";
// The host DN.
inline constexpr char DEFAULT_HOST_ACI[] =
    "(targetattr= *)(targetfilter=(kshardwarePlatform=*))(version 3.0; acl \"Enable delegated access\"; "
    "allow (read, search, compare) groupdn=\"ldap:///%s\";)";
// The group DN.
inline constexpr char DEFAULT_ADMINGRP_ACI[] =
    "(targetattr=*)(targetfilter=(ksconfigRoot=*))(version 3.0; acl \"Enable delegated access\"; "
    "allow (read,search, compare) groupdn=\"ldap:///%s\";)";
// The administration server's instance DN.
inline constexpr char DEFAULT_ADMINGRP4_ACI[] =
    "(targetattr=*)(version 3.0; acl \"Enable delegated access\"; allow (read,search,compare) "
    "userdn=\"ldap:///%s\";)";
// The ISIE DN.
inline constexpr char DEFAULT_PRODUCT_ACI[] =
    "(targetattr=*)(targetfilter=(ksNickName=*))(version 3.0; acl \"Enable delegated access\"; "
    "allow (read,search, compare) groupdn=\"ldap:///%s\";)";
// The SIE DN (both).
inline constexpr char DEFAULT_SIE_ACI_1[] =
    "(targetattr=*)(version 3.0; acl \"Enable delegated access\"; allow (read, search, compare) "
    "groupdn=\"ldap:///%s\";)";
// Adds write access to what DEFAULT_SIE_ACI_1 lets a group read, limited to the five attributes
// listed and to entries of class kestraneServer. The pieces join into one string, so the blank
// that ends a piece is needed between the words.
inline constexpr char DEFAULT_SIE_ACI_2[] =
    "(targetattr=\"uniquemember || serverProductName || administratorContactInfo || userpassword || "
    "description\")(targetfilter=(objectclass=kestraneServer))(version 3.0; acl \"Enable access delegation\"; "
    "allow (write) groupdn=\"ldap:///%s\";)";
// A group DN.
inline constexpr char DEFAULT_SIE_CONFIG_ACI[] =
    "(targetattr=*)(version 3.0; acl \"Enable Server configuration\"; allow (all) groupdn=\"ldap:///%s\";)";
// Grants reading and searching, where DEFAULT_SIE_CONFIG_ACI grants everything, so the choice
// between the two decides whether a group can change the configuration.
inline constexpr char DEFAULT_SIE_CONFIG_ACI_2[] =
    "(targetattr=*)(version 3.0; acl \"Enable delegated admin to access configuration\"; allow (read,search) "
    "groupdn=\"ldap:///%s\";)";
