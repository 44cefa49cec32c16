// SysInfo: the description of this host that the host entry of the
// configuration directory carries ("ksOsVersion", "ksHardwarePlatform").
//
//   "osVersion"         system name, then " <release>" and " <version>";
//                       "Unknown" when the system name is not available
//   "hardwarePlatform"  machine class, then " <instruction-set architecture>"
//                       and " <platform name>" when available; "Unknown"
//                       when the machine class is not available
//
// On Linux, uname(2) gives system name, release, version and machine; the
// instruction-set architecture has no Linux call and is not available; the
// platform name is the firmware's product name
// (/sys/class/dmi/id/product_name, else the device tree's model).
#pragma once

#include "setup/nvpair.h"

class SysInfo : public NVPair {
 public:
  // What can be asked of the system.
  enum Item {
    kSysName = 1,
    kRelease = 3,
    kVersion = 4,
    kMachine = 5,
    kArchitecture = 6,
    kPlatform = 513,
  };
  // Writes the item as a NUL-terminated text into buffer (at most size
  // bytes with the NUL) and returns the text's size with its NUL; less
  // than 1 when the item is not available.
  using Query = long (*)(int item, char* buffer, long size);

  SysInfo();  // fills "osVersion" and "hardwarePlatform"

  // Replaces the query (tests); null puts the system's back. Returns the
  // previous one.
  static Query setQuery(Query query);
  static long systemQuery(int item, char* buffer, long size);
};
