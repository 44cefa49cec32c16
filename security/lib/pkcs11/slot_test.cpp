// Slot records without a module: the error map, text trimming, the default
// lists and their safe iteration, and the saved settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "security/lib/pkcs11/client.h"
#include "security/lib/util/memory.h"
#include "tests/support/vectors.h"

namespace {

// Calls the slot layer directly on records from PK11_NewSlotInfo, with no token behind them. The
// list tests share the default lists, which SlotListTest initializes before each test, and they
// judge membership by counting how often a slot turns up in a list. Reference counts are the
// second measure: lists and iterators hold references of their own, so a slot that has left them
// must be back at 1 before the test gives up its own reference. The error map is checked against a
// vector file instead of a table in the code.
TEST(SlotErrors, MapErrorTable) {
  ks::testing::VectorFile file(std::string(KS_TESTDATA_DIR) + "/cryptoki_errors.txt");
  size_t results = 0;
  file.ForEach([&](const ks::testing::VectorBlock& b) {
    const long error = b.Number("Error");
    std::istringstream in(b.Text("Results"));
    std::string rv;
    while (in >> rv) {
      // The results are written in hexadecimal, several to a block, and each must map to the
      // block's one error.
      EXPECT_EQ(PK11_MapError(std::strtoul(rv.c_str(), nullptr, 16)), error) << rv;
      ++results;
    }
  });
  // The total keeps the test honest: a file that yields fewer blocks would otherwise pass with
  // little or nothing compared.
  EXPECT_EQ(results, 58u);
}

TEST(SlotText, MakeStringTrimsTrailingBlanks) {
  struct Case {
    const char* padded;
    int length;
    // The length counts the padding: " lead  in  " has 11 characters and loses only the last two,
    // so leading and inner blanks stay.
    const char* want;
  } cases[] = {{"Token A         ", 16, "Token A"}, {"                ", 16, ""}, {" lead  in  ", 11, " lead  in"},
               {"exactly16chars!!", 16, "exactly16chars!!"}, {"", 0, ""}};
  PLArenaPool* arena = PORT_NewArena(512);
  for (const Case& c : cases) {
    // Room for the longest case, 16 characters, and the terminator.
    char space[17];
    EXPECT_STREQ(PK11_MakeString(nullptr, space, c.padded, c.length), c.want);
    EXPECT_STREQ(PK11_MakeString(arena, nullptr, c.padded, c.length), c.want);
    // With neither an arena nor a buffer the string comes from the heap and is the caller's to
    // free; the arena copies go with the arena.
    char* heap = PK11_MakeString(nullptr, nullptr, c.padded, c.length);
    EXPECT_STREQ(heap, c.want);
    PORT_Free(heap);
  }
  PORT_FreeArena(arena, PR_FALSE);
}

TEST(SlotRecord, CreationValues) {
  PK11SlotInfo* slot = PK11_NewSlotInfo();
  ASSERT_NE(slot, nullptr);
  EXPECT_TRUE(slot->needsSelfCheck);
  EXPECT_TRUE(slot->writeProtected);
  EXPECT_FALSE(slot->disabled);
  EXPECT_EQ(slot->refCount, 1);
  EXPECT_EQ(slot->wrapMechanism, 0xffffffffUL);
  // Compared by length as 16 blanks, unlike the label, which is compared as a C string.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(slot->serialNumber), 16), std::string(16, ' '));
  EXPECT_STREQ(slot->tokenLabel, "");
  // Taking a reference returns the same record, so the two frees below match creation and this
  // call.
  EXPECT_EQ(PK11_ReferenceSlot(slot), slot);
  EXPECT_EQ(slot->refCount, 2);
  PK11_FreeSlot(slot);
  PK11_FreeSlot(slot);
}

class SlotListTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(PK11_InitSlotLists(), SEC_SUCCESS); }
  // Counts instead of stopping at the first match, so a slot listed twice shows up as 2. Running
  // to the null end also lets go of every element visited; a walk left early must release its
  // element with PK11_FreeSlotListElement.
  static int Count(PK11SlotList* list, PK11SlotInfo* slot) {
    int n = 0;
    for (PK11SlotListElement* le = PK11_GetFirstSafe(list); le != nullptr; le = PK11_GetNextSafe(list, le, PR_FALSE)) {
      if (le->slot == slot) ++n;
    }
    return n;
  }
};

TEST_F(SlotListTest, MechanismsMapToTheirLists) {
  struct Case {
    CK_MECHANISM_TYPE a, b;
  } same[] = {{CKM_RSA_PKCS, CKM_RSA_X_509}, {CKM_DH_PKCS_KEY_PAIR_GEN, CKM_DH_PKCS_DERIVE}, {CKM_RC2_ECB, CKM_RC2_CBC},
              {CKM_DES_ECB, CKM_DES3_CBC},   {CKM_DES_CBC, CKM_DES3_ECB},                  {CKM_IDEA_ECB, CKM_IDEA_CBC}};
  for (const Case& c : same) {
    // Checked first because two missing lists would compare equal below.
    ASSERT_NE(PK11_GetSlotList(c.a), nullptr) << c.a;
    EXPECT_EQ(PK11_GetSlotList(c.a), PK11_GetSlotList(c.b)) << c.a;
  }
  const CK_MECHANISM_TYPE distinct[] = {CKM_RSA_PKCS, CKM_DSA, CKM_DH_PKCS_DERIVE, CKM_RC2_CBC, CKM_RC4, CKM_DES_CBC,
                                        CKM_MD2,      CKM_MD5, CKM_SHA_1,          CKM_RC5_CBC, CKM_IDEA_CBC,
                                        CKM_VENDOR_RANDOM};
  for (size_t i = 0; i < std::size(distinct); ++i) {
    // Starting at i + 1 compares each pair once, 66 pairs for the 12 mechanisms.
    for (size_t j = i + 1; j < std::size(distinct); ++j) EXPECT_NE(PK11_GetSlotList(distinct[i]), PK11_GetSlotList(distinct[j]));
  }
  for (CK_MECHANISM_TYPE none : {CKM_SKIPJACK_CBC64, CK_MECHANISM_TYPE{0x250}, CK_MECHANISM_TYPE{0xffffffffUL}}) EXPECT_EQ(PK11_GetSlotList(none), nullptr);
}

// The settings of the slot's ID feed the lists of the flagged rows that
// have one; the user's disable bit keeps the slot out of every list.
TEST_F(SlotListTest, SavedSettingsFeedTheLists) {
  // Rows are matched by slot ID, not position: no case uses ID 4, and ID 7 has no row, so that
  // slot stays enabled but unlisted. The row for 6 carries 0x40000000, the bit that
  // PK11_UserDisableSlot sets in the next test.
  const SECMODSlotSettings settings[] = {{4, 0x10, 0, 0}, {5, 0x8000011F | SECMOD_FRIENDLY_FLAG, 1, 7},
                                         {6, 0x40000111, 0, 0}};
  struct Case {
    CK_SLOT_ID id;
    bool disabled;
    std::vector<CK_MECHANISM_TYPE> in;
  } cases[] = {{5, false, {CKM_RSA_PKCS, CKM_DSA, CKM_RC2_CBC, CKM_RC4, CKM_DES_CBC, CKM_SHA_1, CKM_VENDOR_RANDOM}},
               {6, true, {}},
               {7, false, {}}};
  for (const Case& c : cases) {
    PK11SlotInfo* slot = PK11_NewSlotInfo();
    slot->slotID = c.id;
    PK11_LoadSlotList(slot, settings, 3);
    EXPECT_EQ(PK11_IsDisabled(slot) != 0, c.disabled) << c.id;
    if (c.disabled) {
      EXPECT_EQ(PK11_GetDisabledReason(slot), PK11_DIS_USER_SELECTED);
    }
    // Every case probes all twelve lists, so a slot in a list it should not be in fails as surely
    // as a missing one.
    for (CK_MECHANISM_TYPE m : {CKM_RSA_PKCS, CKM_DSA, CKM_DH_PKCS_DERIVE, CKM_RC2_CBC, CKM_RC4, CKM_DES_CBC, CKM_RC5_CBC,
                                CKM_SHA_1, CKM_MD5, CKM_MD2, CKM_IDEA_CBC, CKM_VENDOR_RANDOM}) {
      const bool want = std::find(c.in.begin(), c.in.end(), m) != c.in.end();
      EXPECT_EQ(Count(PK11_GetSlotList(m), slot), want ? 1 : 0) << c.id << " " << m;
    }
    if (c.id == 5) {
      EXPECT_EQ(slot->askPassword, 1);
      EXPECT_EQ(slot->pwTimeout, 7);
      EXPECT_TRUE(PK11_IsFriendly(slot));
    }
    PK11_ClearSlotList(slot);
    for (CK_MECHANISM_TYPE m : c.in) EXPECT_EQ(Count(PK11_GetSlotList(m), slot), 0);
    // The lists' references are gone and only the creation reference is left.
    EXPECT_EQ(slot->refCount, 1);
    PK11_FreeSlot(slot);
  }
}

TEST_F(SlotListTest, UpdateAttributeAndUserDisable) {
  PK11SlotInfo* slot = PK11_NewSlotInfo();
  const PK11DefaultArrayEntry& des = PK11_DefaultArray[5];
  const PK11DefaultArrayEntry& skipjack = PK11_DefaultArray[10];
  // The rows are picked by index, so their names are checked before anything relies on them;
  // reordering the table stops the test here.
  ASSERT_STREQ(des.name, "DES");
  ASSERT_STREQ(skipjack.name, "SKIPJACK");
  PK11_UpdateSlotAttribute(slot, &des, PR_TRUE);
  PK11_UpdateSlotAttribute(slot, &skipjack, PR_TRUE);
  // DES contributes 0x10 and SKIPJACK 0x40. SKIPJACK has a flag but no default list, so only DES
  // can be looked up.
  EXPECT_EQ(PK11_GetDefaultFlags(slot), 0x50u);
  EXPECT_EQ(Count(PK11_GetSlotList(CKM_DES_CBC), slot), 1);
  // Disabling by the user leaves the lists alone; clearing still empties
  // them, so the slot can be released.
  EXPECT_TRUE(PK11_UserDisableSlot(slot));
  EXPECT_EQ(PK11_GetDefaultFlags(slot), 0x40000050u);
  EXPECT_EQ(Count(PK11_GetSlotList(CKM_DES_CBC), slot), 1);
  EXPECT_TRUE(PK11_UserEnableSlot(slot));
  EXPECT_FALSE(PK11_IsDisabled(slot));
  EXPECT_EQ(PK11_GetDisabledReason(slot), 0);
  // Withdrawing the row clears its flag, 0x50 to 0x40, and takes the slot off the list, which
  // drops that reference.
  PK11_UpdateSlotAttribute(slot, &des, PR_FALSE);
  EXPECT_EQ(PK11_GetDefaultFlags(slot), 0x40u);
  EXPECT_EQ(Count(PK11_GetSlotList(CKM_DES_CBC), slot), 0);
  EXPECT_EQ(slot->refCount, 1);
  PK11_UserDisableSlot(slot);
  // A row is applied while the slot is disabled; clearing must leave no entry and no extra
  // reference behind.
  PK11_UpdateSlotAttribute(slot, &des, PR_TRUE);
  PK11_ClearSlotList(slot);
  EXPECT_EQ(Count(PK11_GetSlotList(CKM_DES_CBC), slot), 0);
  EXPECT_EQ(slot->refCount, 1);
  PK11_FreeSlot(slot);
}

// Iteration holds the element it stands on: deleting it meanwhile keeps
// the slot alive until the iterator moves on, and the walk restarts from
// the head when asked to.
TEST_F(SlotListTest, SafeIterationOverDeletion) {
  PK11SlotList* list = PK11_NewSlotList();
  PK11SlotInfo* slots[3];
  for (auto& s : slots) {
    s = PK11_NewSlotInfo();
    // Each slot now has two references, the test's and the list's.
    ASSERT_EQ(PK11_AddSlotToList(list, s), SEC_SUCCESS);
  }
  // Added at the head: the order is 2, 1, 0.
  PK11SlotListElement* le = PK11_GetFirstSafe(list);
  ASSERT_EQ(le->slot, slots[2]);
  // Asking for a restart changes nothing while the current element is still in the list: the walk
  // goes on to the next one.
  le = PK11_GetNextSafe(list, le, PR_TRUE);
  ASSERT_EQ(le->slot, slots[1]);
  PK11_DeleteSlotFromList(list, le);
  PK11_DeleteSlotFromList(list, le);  // a second delete is harmless
  EXPECT_EQ(slots[1]->refCount, 2);   // still held by the iterator
  le = PK11_GetNextSafe(list, le, PR_TRUE);
  EXPECT_EQ(slots[1]->refCount, 1);
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->slot, slots[2]);  // restarted at the head
  // The walk stops here, so the held element is given back by hand.
  PK11_FreeSlotListElement(list, le);

  PK11SlotListElement* last = PK11_FindSlotElement(list, slots[0]);
  ASSERT_NE(last, nullptr);
  PK11_DeleteSlotFromList(list, last);
  // Without the restart flag, moving on from a deleted element ends the walk; the call also
  // releases the element that the find returned.
  EXPECT_EQ(PK11_GetNextSafe(list, last, PR_FALSE), nullptr);

  // Moving appends the whole chain and empties the source.
  PK11SlotList* other = PK11_NewSlotList();
  PK11_AddSlotToList(other, slots[1]);
  PK11_AddSlotToList(other, slots[0]);
  PK11_MoveListToList(list, other);
  EXPECT_EQ(other->head, nullptr);
  std::vector<PK11SlotInfo*> order;
  for (le = PK11_GetFirstSafe(list); le != nullptr; le = PK11_GetNextSafe(list, le, PR_FALSE)) order.push_back(le->slot);
  // The source held 0 then 1, since 0 was added last at its head; appended after 2 this gives 2,
  // 0, 1.
  EXPECT_EQ(order, (std::vector<PK11SlotInfo*>{slots[2], slots[0], slots[1]}));
  PK11_FreeSlotList(other);
  PK11_FreeSlotList(list);
  for (auto* s : slots) {
    EXPECT_EQ(s->refCount, 1);
    PK11_FreeSlot(s);
  }
}

}  // namespace
