// ks-admin: the administration server.
//
// For now only the command line exists; the server itself is assembled from
// the libraries as they land.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr const char kMaker[] = "Kestrane";
constexpr const char kVersion[] = "Kestrane-Administrator/4.0";

void Usage(const char* argv0) {
  std::fprintf(stderr, "Usage: %s [-v] [-d conf_dir] [-p port] [-a address]\n", argv0);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int c;
  while ((c = getopt(argc, argv, "d:p:a:nv")) != -1) {
    switch (c) {
      case 'v':
        // The version request ends with status 1, as the original server's.
        std::printf("%s\n%s\n", kMaker, kVersion);
        return 1;
      case 'd':
      case 'p':
      case 'a':
      case 'n':
        break;
      default:
        Usage(argv[0]);
    }
  }
  std::fprintf(stderr, "ks-admin: the server cannot serve yet in this build\nExit\n");
  return 1;
}
