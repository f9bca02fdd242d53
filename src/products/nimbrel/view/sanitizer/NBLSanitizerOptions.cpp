// The sanitizers' settings of every program that links the windows. The sanitizers read them from
// the program itself only (never from a shared library), so this file is compiled into each such
// program (the windows library's interface sources).
#if defined(__SANITIZE_ADDRESS__)
// The web engine's own code frees some objects through a base of another size; that is its
// allocator's design, not a fault of this program. Sanitizer builds that link the windows would
// otherwise stop at the first page.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
// The web engine keeps caches for the life of the process and frees them to no one at exit.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore.so\nleak:libQt6Quick.so\nleak:libQt6Qml.so\nleak:libfontconfig."
         "so\n";
}
#endif
