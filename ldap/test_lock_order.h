// Checks, in every test of the binary that includes this header, that the
// LDAP library takes its session locks in the order ldap_internal.h states:
// a lock taken while the thread holds one ranked after it fails the test
// that does it.
#ifndef LDAP_TEST_LOCK_ORDER_H
#define LDAP_TEST_LOCK_ORDER_H

#include <gtest/gtest.h>

#include "ldap/ldap_internal.h"

namespace ks::ldaptest {

inline void ReportLockOrder(int held, int taken) {
  ADD_FAILURE() << "LDAP lock " << taken << " taken while holding lock " << held
                << ", which the lock order puts after it";
}

class LockOrderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ks::ldap::SetLockOrderHandler(ReportLockOrder); }
  void TearDown() override { ks::ldap::SetLockOrderHandler(nullptr); }
};

inline const bool kLockOrderChecked = [] {
  ::testing::AddGlobalTestEnvironment(new LockOrderEnvironment);
  return true;
}();

}  // namespace ks::ldaptest

#endif  // LDAP_TEST_LOCK_ORDER_H
