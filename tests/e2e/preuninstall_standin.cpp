// A stand-in for the administration server in the process-stop tests: it
// waits for a signal and ends as its default action says (an ignored
// SIGTERM stays ignored across the exec that starts it). Arguments are
// ignored, so a test can give it ks-admin's "-d <dir>".
#include <unistd.h>

int main() {
  for (;;) pause();
}
