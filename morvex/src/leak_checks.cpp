// Leaks inside libraries morvex opens, known to the leak checker of a sanitizer build so
// that it reports only ours, whatever suppressions file LSAN_OPTIONS names. Confined,
// morvex can start no symbolizer at exit, and these libraries carry no debugging
// information: a leak's frames inside them are named by their library alone, so that is
// what is matched.
#if defined(TORBELK_SANITIZED)
extern "C" const char* __lsan_default_suppressions() {
  return
      // x265 keeps a global (its thread pool's job provider) it never frees.
      "leak:libx265.so\n"
      // libxml2 2.9.14 (xmlParseEntityValue) keeps the raw value of every internal
      // entity an SVG declares (<!DOCTYPE s [<!ENTITY a "x">]>) on the entity librsvg's
      // own declaration handler made, and librsvg frees that entity without it: one block
      // the size of the value, per entity. The document needs its entities, so it cannot
      // be avoided. librsvg is the only user of libxml2 in morvex.
      "leak:libxml2.so\n";
}

#endif
