/*
 * Builds and frees the parameter tree a preprocessing handle is created from.
 * build_preprocess_params clears the root and lets one maker per record fill in the fixed values;
 * release_preprocess_params walks the same pointers and deletes what the makers allocated. The
 * static tables are either copied into a record or, for params_a_map, pointed at.
 */
#include "preprocess_params.h"

#include <cstring>

#include "metering.h"

const uint8_t params_a_map[4] = {0x01, 0x00, 0x02, 0x00};

const int16_t params_b3_table[16] = {10, 6, 10, 10, 10, 10, 5, 10, 5, 10, 5, 10, 0, 6, 0, 6};

const int16_t params_b8_table[65] = {
    -1,   -1,  -1,  -1,  -2,  -1,  -1,   -1,   -1,    -1,    -1,   -2,    -3,     //
    -1,   -1,  -1,  -1,  -2,  -2,  -3,   -5,   -3,    -2,    -1,   -1,    -2,     //
    -2,   -5,  -9,  -4,  -2,  -2,  -1,   -5,   -5,    -11,   -20,  -11,   -5,     //
    -5,   -1,  -7,  -7,  -19, -40, -20,  -9,   -10,   -1,    -20,  -24,   -60,    //
    -128, -76, -40, -44, -1,  -82, -111, -383, -1161, -1040, -989, -3811, 32764,  //
};

namespace {

params_a* make_params_a() {
  // Plain new leaves the members unset, so each one has to be assigned here; the same holds for
  // the other makers that fill a record field by field.
  auto* r = new params_a;
  r->words[0] = 1;
  r->words[1] = 0;
  r->words[2] = 0;
  r->words[3] = 0;
  r->words[4] = 0;
  // Points at the static table, which is why releasing params_a leaves the map alone.
  r->map = params_a_map;
  return r;
}

params_b1* make_params_b1() {
  auto* r = new params_b1;
  r->words[0] = 4;
  r->words[1] = 10;
  r->words[2] = 2;
  r->factors[0] = 0.98f;
  r->factors[1] = 1.0f;
  r->factors[2] = 1.0f;
  return r;
}

params_b2* make_params_b2() { return new params_b2{{0.005f, 0.001f}}; }

params_b3* make_params_b3() {
  auto* r = new params_b3;
  for (int i = 0; i < 16; ++i) r->pairs[i] = params_b3_table[i];
  return r;
}

params_b4* make_params_b4() {
  auto* r = new params_b4;
  r->first = 0.88f;
  r->count = 10;
  r->factors[0] = 0.01f;
  r->factors[1] = 0.516f;
  r->factors[2] = 0.05f;
  return r;
}

params_b5* make_params_b5() {
  auto* r = new params_b5;
  r->levels[0] = 200.0f;
  r->levels[1] = 200.0f;
  r->levels[2] = static_cast<float>(20);
  r->levels[3] = -1.0f;
  r->levels[4] = static_cast<float>(-45);
  r->levels[5] = 2.0f;
  r->levels[6] = -40.0f;
  // Taken from the capture constants (16000 and 256), so the library is told the same rate and
  // block size that metering feeds it.
  r->sample_rate = capture_rate;
  r->block_frames = capture_frames;
  r->more_levels[0] = 1000.0f;
  r->more_levels[1] = -35.0f;
  r->more_levels[2] = 0.8f;
  r->more_levels[3] = 0.4f;
  r->more_levels[4] = -25.0f;
  r->words[0] = 40;
  r->words[1] = 80;
  r->words[2] = 80;
  return r;
}

params_b6* make_params_b6() { return new params_b6{{15.0f, 20.0f, 0.99f}, 0}; }

params_b7* make_params_b7() { return new params_b7{{0.6f, 0.3f}}; }

params_b8* make_params_b8() {
  auto* r = new params_b8;
  // Has to match the length of params_b8_table and the loop bound below.
  r->count = 65;
  for (int i = 0; i < 65; ++i) r->values[i] = params_b8_table[i];
  return r;
}

params_b* make_params_b(int32_t selector) {
  auto* r = new params_b;
  r->selector = selector;
  r->words[0] = 1;
  r->words[1] = 4;
  r->words[2] = 1;
  r->words[3] = 0;
  r->b1 = make_params_b1();
  r->b2 = make_params_b2();
  r->b3 = make_params_b3();
  r->b4 = make_params_b4();
  r->b5 = make_params_b5();
  r->b6 = make_params_b6();
  r->b7 = make_params_b7();
  r->b8 = make_params_b8();
  return r;
}

params_c* make_params_c() {
  auto* r = new params_c;
  r->word = 1;
  // A second allocation, not the record under params_b: each is deleted once, through its own
  // parent.
  r->b4 = make_params_b4();
  return r;
}

// Deletes the record and nulls the pointer that held it.
template <typename T>
void release(T*& record) {
  delete record;
  record = nullptr;
}

}  // namespace

void build_preprocess_params(preprocess_params& root) {
  // Overwrites the three pointers without deleting anything, so a tree still hanging from the root
  // must be released first, as preprocessor::create does.
  std::memset(&root, 0, sizeof root);
  root.version = 3;
  root.a = make_params_a();
  root.b = make_params_b(params_b_selector);
  root.c = make_params_c();
}

void release_preprocess_params(preprocess_params& root) {
  delete root.a;
  // Deleting params_b does not delete its sub-records, so they go first, while their pointers can
  // still be read. The null test lets a zeroed root pass through.
  if (params_b* b = root.b) {
    release(b->b1);
    release(b->b2);
    release(b->b4);
    release(b->b5);
    release(b->b3);
    release(b->b6);
    release(b->b7);
    release(b->b8);
    delete b;
  }
  if (params_c* c = root.c) {
    release(c->b4);
    delete c;
  }
}
