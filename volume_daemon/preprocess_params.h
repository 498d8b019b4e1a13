// The parameter tree handed to the preprocessing library when a handle is created:
// a root, three records hung from it and eight sub-records under the second. The
// layouts and values are the library's interface and are kept byte for byte
// (natural alignment on a 64-bit target); what each field means is the library's
// own affair, so fields are named by type and position where nothing better is
// known.
//
// Errors: (d) none; building allocates (std::bad_alloc ends the process, as any
// allocation does) and releasing cannot fail.
// (build_preprocess_params, release_preprocess_params).
// Names: the daemon's own (build_preprocess_params, release_preprocess_params).
#pragma once

#include <cstddef>
#include <cstdint>

// Static tables the tree points at or copies; they live as long as the program.
extern const uint8_t params_a_map[4];
extern const int16_t params_b3_table[16];
extern const int16_t params_b8_table[65];

struct params_a {
  int32_t words[5];    // 1, 0, 0, 0, 0
  const uint8_t* map;  // params_a_map itself, shared and not owned
};

struct params_b1 {
  int32_t words[3];  // 4, 10, 2
  float factors[3];  // 0.98, 1.0, 1.0
};

struct params_b2 {
  float factors[2];  // 0.005, 0.001
};

struct params_b3 {
  int16_t pairs[16];  // params_b3_table
};

struct params_b4 {
  float first;       // 0.88
  int32_t count;     // 10
  float factors[3];  // 0.01, 0.516, 0.05
};

struct params_b5 {
  float levels[7];       // 200, 200, 20, -1, -45, 2, -40
  int32_t sample_rate;   // the capture rate
  int32_t block_frames;  // frames per capture block
  float more_levels[5];  // 1000, -35, 0.8, 0.4, -25
  int32_t words[3];      // 40, 80, 80
};

struct params_b6 {
  float factors[3];  // 15, 20, 0.99
  int32_t zero;
};

struct params_b7 {
  float factors[2];  // 0.6, 0.3
};

struct params_b8 {
  int32_t count;       // 65, the number of values that follow
  int16_t values[65];  // params_b8_table, row by row
};

struct params_b {
  int32_t selector;  // the constructor's argument
  int32_t words[4];  // 1, 4, 1, 0
  params_b1* b1;
  params_b2* b2;
  params_b3* b3;
  params_b4* b4;
  params_b5* b5;
  params_b6* b6;
  params_b7* b7;
  params_b8* b8;
};

struct params_c {
  int32_t word;   // 1
  params_b4* b4;  // a record of its own, equal to the one under params_b
};

// The root. Owned by whoever builds the tree; the records below it are on the heap.
struct preprocess_params {
  int32_t version;  // 3
  params_a* a;
  params_b* b;
  params_c* c;
};

static_assert(sizeof(params_a) == 32 && offsetof(params_a, map) == 24);
static_assert(sizeof(params_b1) == 24 && offsetof(params_b1, factors) == 12);
static_assert(sizeof(params_b2) == 8);
static_assert(sizeof(params_b3) == 32);
static_assert(sizeof(params_b4) == 20 && offsetof(params_b4, count) == 4 && offsetof(params_b4, factors) == 8);
static_assert(sizeof(params_b5) == 68 && offsetof(params_b5, sample_rate) == 28 &&
              offsetof(params_b5, block_frames) == 32 && offsetof(params_b5, more_levels) == 36 &&
              offsetof(params_b5, words) == 56);
static_assert(sizeof(params_b6) == 16 && offsetof(params_b6, zero) == 12);
static_assert(sizeof(params_b7) == 8);
static_assert(sizeof(params_b8) == 136 && offsetof(params_b8, values) == 4);
static_assert(sizeof(params_b) == 88 && offsetof(params_b, b1) == 24 && offsetof(params_b, b8) == 80);
static_assert(sizeof(params_c) == 16 && offsetof(params_c, b4) == 8);
static_assert(sizeof(preprocess_params) == 32 && offsetof(preprocess_params, a) == 8 &&
              offsetof(preprocess_params, b) == 16 && offsetof(preprocess_params, c) == 24);

// The selector the capture thread builds params_b with.
inline constexpr int32_t params_b_selector = 21;

// Zeroes the root and hangs a fresh tree from it (12 heap records).
void build_preprocess_params(preprocess_params& root);

// Releases the tree hung from the root: params_a; params_b's records in the order
// 1, 2, 4, 5, 3, 6, 7, 8, then params_b; params_c's record, then params_c. The
// root's own storage and its three pointers are left as they are: rebuild before
// using it again.
void release_preprocess_params(preprocess_params& root);
