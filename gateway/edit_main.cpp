// The gateway's editor program (gateway/pelk_edit.h).
#include "gateway/pelk_edit.h"

int main(int argc, char** argv) { return pelk_edit_main(argc, argv); }
