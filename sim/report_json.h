// Small builders for kavosim's JSON documents (report, check, info, errors).
// Each returns a new json-c object that the caller adds to a parent, which
// takes it over.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sim::json {

inline json_object* Text(const std::string& text) {
    return json_object_new_string_len(text.data(), static_cast<int>(text.size()));
}

inline json_object* Int(int64_t value) {
    return json_object_new_int64(value);
}

inline json_object* Bool(bool value) {
    return json_object_new_boolean(value ? 1 : 0);
}

// Adds to object; takes ownership of value.
inline void Put(json_object* object, const char* key, json_object* value) {
    json_object_object_add(object, key, value);
}

// A JSON array of what entry makes of each item.
template <class Item, class Entry>
json_object* ArrayOf(const std::vector<Item>& items, Entry entry) {
    json_object* array = json_object_new_array();
    for (const Item& item : items) {
        json_object_array_add(array, entry(item));
    }
    return array;
}

inline json_object* Strings(const std::vector<std::string>& texts) {
    return ArrayOf(texts, Text);
}

// The document as indented text with a final newline; releases root.
inline std::string Print(json_object* root) {
    std::string text = json_object_to_json_string_ext(
        root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(root);
    return text + "\n";
}

}  // namespace sim::json
