// The JSON texts the daemon receives (base-volume values, call and service
// events): parsing, ownership of the parsed tree, and the members it reads.
//
// Errors: (c) a value that may be absent is a pointer that may be null (documented
// at each function); nothing is printed here.
// (json_parse's json_ptr, json_string_member's text).
#pragma once

#include <memory>

#include <cjson/cJSON.h>

struct json_deleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// The parsed text; null when it is not JSON.
json_ptr json_parse(const char* text);

// The text of the member `name` of `object`, found without regard to letter
// case; null when `object` is not an object, lacks the member, or holds
// something other than a string there.
const char* json_string_member(const cJSON* object, const char* name);
