// The four entry points of the vendor's audio preprocessing library,
// libaec_bf_process.so, as volume_daemon calls them. The device ships the vendor's
// build; this folder builds a stand-in of the same name for machines without it.
//
// Errors: the vendor's, kept as this module's convention: rkaudio_preprocess_init
// gives null on failure (c); rkaudio_preprocess_short and rkaudio_Doa_invoke a
// negative int (b); rkaudio_preprocess_destory cannot fail (d). The stand-in
// fails the same way on a null handle or buffer.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Creates a preprocessing handle for `sample_rate` Hz, `bits` per sample, from the
// parameter tree whose root is `params` (see preprocess_params.h). The tree must
// stay alive and unchanged until the handle is destroyed. Null on failure.
void* rkaudio_preprocess_init(int sample_rate, int bits, int arg3, int arg4, void* params);

// Processes `in_samples` 16-bit samples of two interleaved microphone channels from
// `in` and writes one preprocessed sample per frame (in_samples / 2) into `out`.
int rkaudio_preprocess_short(void* handle, int16_t* in, int16_t* out, int in_samples, int* status);

// Direction-of-arrival step, made once after every rkaudio_preprocess_short.
int rkaudio_Doa_invoke(void* handle);

// Releases the handle.
void rkaudio_preprocess_destory(void* handle);

#ifdef __cplusplus
}
#endif
