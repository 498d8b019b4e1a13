/*
 * Puts cJSON parsing behind an owning pointer, with null for failure; text read from a tree lives
 * only as long as it.
 */
#include "json_message.h"

json_ptr json_parse(const char* text) {
  if (text == nullptr) return nullptr;
  return json_ptr(cJSON_Parse(text));
}

const char* json_string_member(const cJSON* object, const char* name) {
  if (!cJSON_IsObject(object)) return nullptr;
  const cJSON* member = cJSON_GetObjectItem(object, name);
  if (!cJSON_IsString(member)) return nullptr;
  return member->valuestring;
}
