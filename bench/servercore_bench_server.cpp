// A small static-file server over the server core, for servercore_bench.py:
//   servercore_bench_server DOCROOT THREADS
// prints "port N" once it listens and serves until killed. Every request
// runs the full pipeline (AuthTrans, NameTrans, PathCheck, ObjectType,
// Service, AddLog) on one of THREADS threads, keep-alive included; nothing
// enters the accelerator cache.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "tests/support/serving.h"

namespace {

int b_log(pblock*, Session*, Request*) { return KS_PROCEED; }

const FuncStruct kFuncs[] = {
    {"b-log", b_log, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DOCROOT THREADS\n", argv[0]);
    return 2;
  }
  std::string root = argv[1];
  int threads = std::atoi(argv[2]);
  ks::testing::ServingThreads server;
  ks::testing::ServingThreads::Options options;
  options.threads = threads < 1 ? 1 : threads;
  options.funcs = kFuncs;
  options.build = [&root](httpd_object* obj) {
    using ks::testing::AddDirective;
    AddDirective(obj, "AuthTrans", {"fn", "t-open", "nocache", "/nocache/"});
    AddDirective(obj, "NameTrans", {"fn", "t-docroot", "root", root.c_str()});
    AddDirective(obj, "PathCheck", {"fn", "t-clean"});
    AddDirective(obj, "ObjectType", {"fn", "t-type"});
    AddDirective(obj, "Service", {"fn", "t-send", "method", "GET", "cache", "no"});
    AddDirective(obj, "AddLog", {"fn", "b-log"});
  };
  std::string error;
  if (!server.Start(options, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("port %d\n", server.port());
  std::fflush(stdout);
  while (true) ::pause();
}
