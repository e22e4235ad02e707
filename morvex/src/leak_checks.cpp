// Leaks inside libraries morvex opens, known to the leak checker of a sanitizer build so
// that it reports only ours, whatever suppressions file LSAN_OPTIONS names.
#if defined(TORBELK_SANITIZED)
extern "C" const char* __lsan_default_suppressions() {
  // x265 keeps a global (its thread pool's job provider) it never frees; libheif 1.15
  // does not free a broken AVIF's data it handed to dav1d.
  return "leak:libx265.so\nleak:libdav1d.so\n";
}

#endif
