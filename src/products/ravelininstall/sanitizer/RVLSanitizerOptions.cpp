// The leak checker's settings of every program that links the deploy window. The sanitizers read
// them from the program itself only (never from a shared library), so this file is compiled into
// each such program (the window library's interface sources).
#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps its caches for the life of the process; the leak checker is told so.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
