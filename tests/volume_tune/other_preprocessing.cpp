// A preprocessing library of the vendor's name that is not the stand-in: it
// passes the first microphone through, as no mean of two would. volume_tune must
// tell it from the stand-in when the loader takes it instead (LD_LIBRARY_PATH).
#include "aec_bf_process.h"

#include <new>

namespace {
struct handle {};
}  // namespace

extern "C" {

void* rkaudio_preprocess_init(int, int, int, int, void* params) {
  return params == nullptr ? nullptr : new (std::nothrow) handle;
}

int rkaudio_preprocess_short(void* h, int16_t* in, int16_t* out, int in_samples, int*) {
  if (h == nullptr || in == nullptr || out == nullptr) return -1;
  for (int i = 0; i < in_samples / 2; ++i) out[i] = in[2 * i];
  return 0;
}

int rkaudio_Doa_invoke(void* h) { return h == nullptr ? -1 : 0; }

void rkaudio_preprocess_destory(void* h) { delete static_cast<handle*>(h); }
}
