// The one owner of a json-c object reference: dropped (json_object_put) when
// the owner goes; release() hands the reference on.
#pragma once

#include <json-c/json.h>

#include <memory>

namespace kavo {

struct JsonPut {
    void operator()(json_object* object) const { json_object_put(object); }
};
using JsonRef = std::unique_ptr<json_object, JsonPut>;

}  // namespace kavo
