// A session and a request made outside any connection, for tests that call
// server functions directly, with the parameter blocks they hand over.
#ifndef LIB_SAFS_DIRECT_REQUEST_H
#define LIB_SAFS_DIRECT_REQUEST_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "platform/servercore/http.h"

class DirectRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    sn_ = session_create(nullptr, nullptr);
    rq_ = request_create();
  }
  void TearDown() override {
    for (pblock* pb : blocks_) pblock_free(pb);
    blocks_.clear();
    request_free(rq_);
    session_free(sn_);
  }
  // A fresh session and request, as a new test case needs.
  void Reset() {
    TearDown();
    SetUp();
  }
  // A parameter block of name/value pairs, freed with the test.
  pblock* Params(std::initializer_list<const char*> kv) {
    pblock* pb = pblock_create(4);
    for (auto it = kv.begin(); it != kv.end(); it += 2) pblock_nvinsert(it[0], it[1], pb);
    blocks_.push_back(pb);
    return pb;
  }
  const char* Var(const char* name) { return pblock_findval(name, rq_->vars); }

  Session* sn_ = nullptr;
  Request* rq_ = nullptr;
  std::vector<pblock*> blocks_;
};

#endif  // LIB_SAFS_DIRECT_REQUEST_H
