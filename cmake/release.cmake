# The release build's settings, loaded with `cmake -C cmake/release.cmake`:
# the run command (tools/run.sh) builds the server and its task programs
# with them, and the test command (tools/test.sh) compiles every library and
# program with them once more, warnings as errors, so that the run command's
# build prints no warning. Forced, as command-line -D settings would be, so
# that an existing build directory is brought back to them.
set(CMAKE_BUILD_TYPE Release CACHE STRING "Release: -O3, no assertions" FORCE)
set(KS_BENCH OFF CACHE BOOL "Build the benchmarks in bench/" FORCE)
