// A GoogleTest fixture over ServingThreads (tests/support/serving.h): each
// test gets a fresh server whose object "default" BuildObject fills, with
// the helpers the serving tests talk to it through.
#ifndef TESTS_SUPPORT_SERVING_TEST_FIXTURE_H
#define TESTS_SUPPORT_SERVING_TEST_FIXTURE_H

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/directory.h"
#include "tests/support/serving.h"

namespace ks::testing {

class ServingTest : public ::testing::Test {
 protected:
  // Adds the test's directives to the object "default".
  virtual void BuildObject(httpd_object* obj) = 0;
  // The test's own functions (null-terminated), registered before BuildObject.
  virtual const FuncStruct* Functions() { return nullptr; }
  virtual int ServerThreads() { return 2; }

  void SetUp() override {
    ServingThreads::Options options;
    options.threads = ServerThreads();
    options.funcs = Functions();
    options.build = [this](httpd_object* obj) { BuildObject(obj); };
    std::string error;
    ASSERT_TRUE(server_.Start(options, &error)) << error;
    port_ = server_.port();
  }
  void TearDown() override { server_.Stop(); }

  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Curl(const std::string& args, int* status = nullptr) {
    return RunCommand("curl -s --max-time 20 " + args, status);
  }
  // Sends raw bytes and reads until the server closes (at most 20 seconds
  // without data).
  std::string Raw(const std::string& bytes, bool half_close = true) { return RawExchange(port_, bytes, half_close); }
  // The AddLog lines of fn=t-record: "status content-length clf-request".
  std::vector<std::string> Log() { return RecordedRequests(); }
  std::string HostHeader() { return "127.0.0.1:" + std::to_string(port_); }
  sockaddr_in ListenAddr() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
  }
  int connections() const { return server_.connections(); }

  ServingThreads server_;
  int port_ = 0;
};

}  // namespace ks::testing

#endif
