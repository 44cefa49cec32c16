// Names, default values and DN parts of the configuration directory that
// the installer routines of the setup library share (setup/removal.h,
// setup/registration.h, setup/setuputil.h).
//
// DNs are written with ", " between their RDNs, as the directory's entries
// have always been named: LDAP_PATHSEP joins parts.
#pragma once

// Files below a server root.
inline constexpr char DEFAULT_LDAPSWITCH[] = "shared/config/dbswitch.conf";
inline constexpr char DEFAULT_HWUSERCONF[] = "shared/config/hwusers.conf";
inline constexpr char DEFAULT_ADMINCONF[] = "vevad-izav/config/ks-admin.conf";

// Defaults offered to installers.
inline constexpr char DEFAULT_HWUSER[] = "nobody";
inline constexpr char DEFAULT_HWGROUP[] = "nobody";
inline constexpr char DEFAULT_SROOT[] = "/usr/kestrane/server4";
inline constexpr char DEFAULT_CLIENTROOT[] = "/usr/kestrane/lqc4";
inline constexpr char DEFAULT_INSTALL_TYPE[] = "2";
inline constexpr char DEFAULT_SOURCE[] = "/tmp/svr4download";

// DN parts and filters.
inline constexpr char LDAP_PATHSEP[] = ", ";
inline constexpr char OBJECT_CLASS_FILTER[] = "(objectclass=*)";
inline constexpr char GROUP_OBJECT_CLASS[] = "groupOfUniqueNames";

inline constexpr char DEFAULT_ROOT[] = "KestraneRoot";
inline constexpr char DEFAULT_ROOT_DN[] = "o=KestraneRoot";
inline constexpr char DEFAULT_ROOT_OBJECT[] = "Organization";

inline constexpr char DEFAULT_HW_CONTAINER[] = "KestraneServers";
inline constexpr char DEFAULT_HW_CONTAINER_RDN[] = "ou=KestraneServers";
inline constexpr char DEFAULT_HW_CONTAINER_DN[] = "ou=KestraneServers, o=KestraneRoot";
inline constexpr char DEFAULT_HW_CONTAINER_GRP_RDN[] = "cn=KestraneServers";
inline constexpr char DEFAULT_HW_CONTAINER_FILTER[] = "(&(objectclass=organizationalUnit)(ou=KestraneServers))";
inline constexpr char DEFAULT_HW_CONTAINER_OBJECT[] = "organizationalUnit";

inline constexpr char DEFAULT_ADMIN_GROUP[] = "Server Group";
inline constexpr char DEFAULT_ADMIN_GROUP_RDN[] = "cn=Server Group";
inline constexpr char DEFAULT_ADMIN_GROUP_OBJECT[] = "ksAdminGroup";

inline constexpr char DEFAULT_GLOBAL_PREFS[] = "Global Preferences";
inline constexpr char DEFAULT_GLOBAL_PREFS_RDN[] = "ou=Global Preferences";
inline constexpr char DEFAULT_GLOBAL_PREFS_OBJECT[] = "organizationalUnit";
inline constexpr char DEFAULT_GLOBAL_PREFS_FILTER[] =
    "(&(objectclass=organizationalUnit)(ou=Global Preferences))";

inline constexpr char DEFAULT_COMMON_PREFS[] = "Common";
inline constexpr char DEFAULT_COMMON_PREFS_RDN[] = "cn=Common";
inline constexpr char DEFAULT_COMMON_PREFS_OBJECT[] = "ksGlobalParameters";
inline constexpr char DEFAULT_COMMON_PREFS_FILTER[] = "(&(objectclass=ksGlobalParameters)(cn=Common))";

inline constexpr char DEFAULT_ADMIN_SEARCH_DN[] = "ou=TopologyManagement, o=KestraneRoot";

inline constexpr char DEFAULT_USER_DIRINFO[] = "UserDirectory";
inline constexpr char DEFAULT_USER_DIRINFO_RDN[] = "cn=UserDirectory";
inline constexpr char DEFAULT_USER_DIRINFO_OBJECT[] = "ksDirectoryInfo";

// Installation files.
inline constexpr char INF_SUFFIX[] = ".inf";
inline constexpr char LOG_SUFFIX[] = ".log";
inline constexpr char HARBORWAY_INF[] = "setup.inf";
inline constexpr char INSTALL_INF[] = "install.inf";
inline constexpr char UNINSTALL_INF[] = "uninstall.inf";
inline constexpr char SETUP_DIR[] = "setup";
inline constexpr char INSTALL_LOG[] = "setup.log";
