// Hot loops built twice: for any x86-64 and for CPUs with AVX2 and FMA; the loader picks
// one when morvex starts. (Left out under AddressSanitizer and ThreadSanitizer: the
// loader runs the choosing function before the sanitizer's run-time is up.)
#pragma once

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define MORVEX_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define MORVEX_CLONES
#endif
