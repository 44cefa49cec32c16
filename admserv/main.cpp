// ks-admin: the administration server.
#include "admserv/admserv.h"

int main(int argc, char** argv) { return ks::admserv::Main(argc, argv); }
