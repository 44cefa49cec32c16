// A loadable library without C_GetFunctionList: what a module database
// entry naming the wrong library loads. Never installed.
extern "C" int ks_nosymbol_module_marker() { return 1; }
