// The parameter tree is an interface to a closed library: checked byte by byte at
// the offsets that library reads, and for exactly what is allocated and released.
#include "preprocess_params.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "aec_bf_process.h"

// Every allocation of this test program goes through here, so a test can count
// and order the heap records a call makes. (A program of its own: the
// replacement is global.)
namespace {
thread_local bool recording = false;
thread_local std::vector<void*>* allocated = nullptr;
thread_local std::vector<void*>* freed = nullptr;
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (recording && allocated != nullptr) {
    recording = false;
    allocated->push_back(p);
    recording = true;
  }
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// GCC (seen under ThreadSanitizer's instrumentation) takes the free() below for a
// release of memory from operator new; here it is the malloc() of the replacement
// above, so the pairing is right.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (recording && freed != nullptr && p != nullptr) {
    recording = false;
    freed->push_back(p);
    recording = true;
  }
  std::free(p);
}
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

// Records the heap blocks allocated and freed while it lives.
struct heap_recorder {
  std::vector<void*> news;
  std::vector<void*> deletes;
  heap_recorder() {
    news.reserve(64);
    deletes.reserve(64);
    allocated = &news;
    freed = &deletes;
    recording = true;
  }
  ~heap_recorder() {
    recording = false;
    allocated = nullptr;
    freed = nullptr;
  }
};

template <typename T>
T at(const void* record, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const char*>(record) + offset, sizeof value);
  return value;
}

const void* pointer_at(const void* record, std::size_t offset) { return at<const void*>(record, offset); }

struct field {
  std::size_t offset;
  bool is_float;
  double value;
};

void expect_fields(const char* name, const void* record, std::initializer_list<field> fields) {
  SCOPED_TRACE(name);
  for (const field& f : fields) {
    SCOPED_TRACE(f.offset);
    if (f.is_float) {
      EXPECT_EQ(at<float>(record, f.offset), static_cast<float>(f.value));
    } else {
      EXPECT_EQ(at<int32_t>(record, f.offset), static_cast<int32_t>(f.value));
    }
  }
}

constexpr bool F = true;   // a float field
constexpr bool I = false;  // an int32 field

TEST(PreprocessParams, TreeHasTwelveRecordsAndReleasesThemInOrder) {
  preprocess_params root;
  std::vector<void*> built, released;
  {
    heap_recorder heap;
    build_preprocess_params(root);
    built = heap.news;
    EXPECT_TRUE(heap.deletes.empty());
  }
  ASSERT_EQ(built.size(), 12u);

  const void* b = root.b;
  const void* c = root.c;
  const std::vector<void*> expected_order = {
      root.a,
      const_cast<void*>(pointer_at(b, 24)),  // b1
      const_cast<void*>(pointer_at(b, 32)),  // b2
      const_cast<void*>(pointer_at(b, 48)),  // b4
      const_cast<void*>(pointer_at(b, 56)),  // b5
      const_cast<void*>(pointer_at(b, 40)),  // b3
      const_cast<void*>(pointer_at(b, 64)),  // b6
      const_cast<void*>(pointer_at(b, 72)),  // b7
      const_cast<void*>(pointer_at(b, 80)),  // b8
      root.b,
      const_cast<void*>(pointer_at(c, 8)),  // c's own b4
      root.c,
  };
  {
    heap_recorder heap;
    release_preprocess_params(root);
    EXPECT_TRUE(heap.news.empty());
    released = heap.deletes;
  }
  EXPECT_EQ(released, expected_order);
  // Nothing released that was not built, nothing built that was not released.
  std::vector<void*> a = built, r = released;
  std::sort(a.begin(), a.end());
  std::sort(r.begin(), r.end());
  EXPECT_EQ(a, r);
}

TEST(PreprocessParams, BytesAtTheLibrarysOffsets) {
  preprocess_params root;
  std::memset(&root, 0xAB, sizeof root);  // the root is zeroed before it is filled
  build_preprocess_params(root);
  const void* r = &root;
  EXPECT_EQ(at<int32_t>(r, 0), 3);
  EXPECT_EQ(at<int32_t>(r, 4), 0);

  const void* a = pointer_at(r, 8);
  const void* b = pointer_at(r, 16);
  const void* c = pointer_at(r, 24);
  expect_fields("params_a", a, {{0, I, 1}, {4, I, 0}, {8, I, 0}, {12, I, 0}, {16, I, 0}});
  EXPECT_EQ(pointer_at(a, 24), static_cast<const void*>(params_a_map));
  const unsigned char map_bytes[4] = {0x01, 0x00, 0x02, 0x00};
  EXPECT_EQ(std::memcmp(pointer_at(a, 24), map_bytes, 4), 0);

  expect_fields("params_b", b, {{0, I, 21}, {4, I, 1}, {8, I, 4}, {12, I, 1}, {16, I, 0}});
  expect_fields("params_b1", pointer_at(b, 24),
                {{0, I, 4}, {4, I, 10}, {8, I, 2}, {12, F, 0.98}, {16, F, 1.0}, {20, F, 1.0}});
  expect_fields("params_b2", pointer_at(b, 32), {{0, F, 0.005}, {4, F, 0.001}});
  const int16_t b3[16] = {10, 6, 10, 10, 10, 10, 5, 10, 5, 10, 5, 10, 0, 6, 0, 6};
  EXPECT_EQ(std::memcmp(pointer_at(b, 40), b3, sizeof b3), 0);
  const field b4_fields[] = {{0, F, 0.88}, {4, I, 10}, {8, F, 0.01}, {12, F, 0.516}, {16, F, 0.05}};
  expect_fields("params_b4", pointer_at(b, 48), {b4_fields[0], b4_fields[1], b4_fields[2], b4_fields[3], b4_fields[4]});
  expect_fields("params_b5", pointer_at(b, 56),
                {{0, F, 200.0},
                 {4, F, 200.0},
                 {8, F, 20.0},
                 {12, F, -1.0},
                 {16, F, -45.0},
                 {20, F, 2.0},
                 {24, F, -40.0},
                 {28, I, 16000},
                 {32, I, 256},
                 {36, F, 1000.0},
                 {40, F, -35.0},
                 {44, F, 0.8},
                 {48, F, 0.4},
                 {52, F, -25.0},
                 {56, I, 40},
                 {60, I, 80},
                 {64, I, 80}});
  expect_fields("params_b6", pointer_at(b, 64), {{0, F, 15.0}, {4, F, 20.0}, {8, F, 0.99}, {12, I, 0}});
  expect_fields("params_b7", pointer_at(b, 72), {{0, F, 0.6}, {4, F, 0.3}});

  const auto* b8 = static_cast<const unsigned char*>(pointer_at(b, 80));
  EXPECT_EQ(at<int32_t>(b8, 0), 65);
  const unsigned char b8_head[10] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff};
  EXPECT_EQ(std::memcmp(b8 + 4, b8_head, sizeof b8_head), 0);
  EXPECT_EQ(b8[132], 0xfc);
  EXPECT_EQ(b8[133], 0x7f);
  EXPECT_EQ(at<int16_t>(b8, 4 + 2 * 52), -128);  // first value of the fifth row

  expect_fields("params_c", c, {{0, I, 1}});
  const void* c_b4 = pointer_at(c, 8);
  EXPECT_NE(c_b4, pointer_at(b, 48));
  EXPECT_EQ(std::memcmp(c_b4, pointer_at(b, 48), sizeof(params_b4)), 0);
  release_preprocess_params(root);
}

TEST(PreprocessParams, EveryTreeSharesTheStaticMapAndRebuildingLeaksNothing) {
  std::size_t outstanding = 0;
  for (int i = 0; i < 1000; ++i) {
    preprocess_params root;
    heap_recorder heap;
    build_preprocess_params(root);
    ASSERT_EQ(root.a->map, params_a_map);
    release_preprocess_params(root);
    outstanding += heap.news.size() - heap.deletes.size();
  }
  EXPECT_EQ(outstanding, 0u);
}

// What the stand-in library accepts: the tree as built, nothing less.
TEST(PreprocessLibrary, RefusesARootItCannotUse) {
  preprocess_params root;
  build_preprocess_params(root);
  void* handle = rkaudio_preprocess_init(16000, 16, 1, 1, &root);
  EXPECT_NE(handle, nullptr);
  rkaudio_preprocess_destory(handle);

  EXPECT_EQ(rkaudio_preprocess_init(16000, 16, 1, 1, nullptr), nullptr);
  struct damage {
    const char* name;
    void (*apply)(preprocess_params&);
  };
  const damage cases[] = {
      {"version 2", [](preprocess_params& p) { p.version = 2; }},
      {"no params_a", [](preprocess_params& p) { p.a = nullptr; }},
      {"no params_b", [](preprocess_params& p) { p.b = nullptr; }},
      {"no params_c", [](preprocess_params& p) { p.c = nullptr; }},
  };
  for (const damage& d : cases) {
    SCOPED_TRACE(d.name);
    preprocess_params copy = root;
    d.apply(copy);
    EXPECT_EQ(rkaudio_preprocess_init(16000, 16, 1, 1, &copy), nullptr);
  }
  release_preprocess_params(root);
}

}  // namespace
