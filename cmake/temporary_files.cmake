# The temporary directories a test run of one build tree leaves behind:
# every test binary makes its directories under /tmp with the tree's tag in
# their names (tests/support/temp_dir.h), and removes them.
#   cmake -DTAG=<tag> -DSTATE=<file> -DMODE=record -P temporary_files.cmake
#       before the tests: notes the tagged directories there are already
#       (left by a run that was stopped), which are not this run's
#   cmake -DTAG=<tag> -DSTATE=<file> -DMODE=check -P temporary_files.cmake
#       after them: fails, naming them, when any other is left
cmake_minimum_required(VERSION 3.25)
if(NOT TAG OR NOT STATE OR NOT MODE)
  message(FATAL_ERROR "TAG, STATE and MODE are needed")
endif()
file(GLOB dirs LIST_DIRECTORIES true "/tmp/*-${TAG}-*")
if(MODE STREQUAL "record")
  file(WRITE "${STATE}" "${dirs}")
elseif(MODE STREQUAL "check")
  set(before "")
  if(EXISTS "${STATE}")
    file(READ "${STATE}" before)
  endif()
  set(left "")
  foreach(dir IN LISTS dirs)
    if(NOT dir IN_LIST before)
      list(APPEND left "${dir}")
    endif()
  endforeach()
  if(left)
    list(JOIN left "\n  " text)
    message(FATAL_ERROR "temporary directories left by the tests:\n  ${text}")
  endif()
else()
  message(FATAL_ERROR "MODE is record or check")
endif()
