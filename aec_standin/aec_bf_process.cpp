// Stand-in for the vendor's preprocessing library: each output sample is the mean
// of the two microphone samples of its frame, rounded toward minus infinity.
// No echo cancelling, no beam forming; the direction-of-arrival step does nothing.
#include "aec_bf_process.h"

#include <cstring>
#include <new>

namespace {

// The head of the parameter root the daemon hands over: a version word and the
// three record pointers. The stand-in reads nothing deeper.
struct root_view {
  int32_t version;
  int32_t pad;
  const void* records[3];
};

constexpr int32_t expected_version = 3;

struct standin_handle {
  const root_view* root;  // the caller's tree; valid only while the handle lives
};

}  // namespace

extern "C" {

void* rkaudio_preprocess_init(int /*sample_rate*/, int /*bits*/, int /*arg3*/, int /*arg4*/, void* params) {
  if (params == nullptr) return nullptr;
  root_view root;
  std::memcpy(&root, params, sizeof root);
  if (root.version != expected_version) return nullptr;
  for (const void* record : root.records) {
    if (record == nullptr) return nullptr;
  }
  return new (std::nothrow) standin_handle{static_cast<const root_view*>(params)};
}

int rkaudio_preprocess_short(void* handle, int16_t* in, int16_t* out, int in_samples, int* /*status*/) {
  if (handle == nullptr || in == nullptr || out == nullptr || in_samples < 2) return -1;
  const int frames = in_samples / 2;
  for (int i = 0; i < frames; ++i) {
    // A frame's two samples as one word, so the loop vectorises without shuffles;
    // the mean does not care which half holds which sample.
    int32_t pair;
    std::memcpy(&pair, in + 2 * i, sizeof pair);
    const int32_t first = static_cast<int16_t>(pair);
    const int32_t second = pair >> 16;
    out[i] = static_cast<int16_t>((first + second) >> 1);
  }
  return 0;
}

int rkaudio_Doa_invoke(void* handle) { return handle == nullptr ? -1 : 0; }

void rkaudio_preprocess_destory(void* handle) { delete static_cast<standin_handle*>(handle); }

}  // extern "C"
