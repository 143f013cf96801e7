// The batch reader of pvn: a batch file read line by line, split into
// words with quotes and escapes, each line parsed as a command, as
// "pvn -n -c FILE" checks a batch without a daemon. The reader lives in
// pvn's main file, which the program's library leaves out; it is compiled
// into this target with its main function renamed.
//
// Input: the contents of the batch file.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz/common/daemon.h"

#define main pvn_program_main
#include "utility/main.cpp"
#undef main

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  pvfuzz::setup_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (!in)
    return 0;
  struct pvn_options opts = {};
  opts.dry_run = true;
  opts.debug = size > 0 && data[0] == '!';
  pvn_batch(in, "fuzz", "/nonexistent", opts);
  fclose(in);
  return 0;
}
