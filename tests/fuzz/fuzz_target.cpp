// The libFuzzer entry: each input is one scenario on a fresh board, in this process. A broken
// invariant is printed and aborts, which libFuzzer reports with the input that caused it.
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const h7fuzz::Outcome out = h7fuzz::run_input({data, size});
  if (out.findings.empty()) return 0;
  for (const auto& f : out.findings) std::fprintf(stderr, "h7 fuzz finding: %s\n", f.c_str());
  std::fflush(stderr);
  std::abort();
}
